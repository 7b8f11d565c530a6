// The main area: which panel is current and how it is drawn.
import { pageState } from './state.js';
import { $, trackEvent } from './ui.js';

const renderers = new Map();

/** A panel module registers its markup function and an optional follow-up step. */
export function registerPanel(key, render, after = null) {
  renderers.set(key, { render, after });
}

export const RENDER_DELAY_MS = 80;

export function renderPanel(key) {
  const main = $('main-content');
  if (!main) return;
  main.style.opacity = '0';
  main.style.transform = 'translateY(4px)';
  setTimeout(() => {
    const entry = renderers.get(key);
    let markup;
    try {
      markup = entry ? entry.render() : '<p class="coming-soon">Coming soon.</p>';
    } catch (err) {
      console.error('[PT] Rendering panel failed:', key, err);
      markup = '';
    }
    main.innerHTML = markup;
    if (entry && entry.after) {
      try {
        const r = entry.after();
        if (r && typeof r.catch === 'function') r.catch((err) => console.error('[PT] Panel follow-up failed:', key, err));
      } catch (err) {
        console.error('[PT] Panel follow-up failed:', key, err);
      }
    }
    main.style.opacity = '1';
    main.style.transform = 'none';
  }, RENDER_DELAY_MS);
}

function sidebarItemKey(item) {
  const m = /switchPanel\('([^']*)'\)/.exec(item.getAttribute('onclick') || '');
  return m ? m[1] : null;
}

export function markSidebar(key) {
  document.querySelectorAll('.sidebar-item').forEach((item) => {
    item.classList.toggle('active', key !== null && sidebarItemKey(item) === key);
  });
}

export function switchPanel(key) {
  const from = pageState.panel;
  if (key !== from) trackEvent('desktop_panel_switched', { panel: key, from });
  pageState.panel = key;
  markSidebar(key);
  renderPanel(key);
}

export function showSettings() {
  switchPanel('settings');
}

/** Draws the panel again only when it is the one on screen. */
export function redrawIfCurrent(key) {
  if (pageState.panel === key) renderPanel(key);
}
