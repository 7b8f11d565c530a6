// The main area: which panel is current and how it is drawn.
import { pageState } from './state.js';
import { $, trackEvent, onClickAction } from './ui.js';
import { signOutHooks } from './hooks.js';

const renderers = new Map();

/** A panel module registers its markup function and an optional follow-up step. */
export function registerPanel(key, render, after = null) {
  renderers.set(key, { render, after });
}

export const RENDER_DELAY_MS = 80;

// The key of the panel last drawn into the main area (the current panel key can differ: an
// upload from the Upload panel shows the files panel).
let panelOnScreen = null;

export function shownPanel() {
  return panelOnScreen;
}

const TEXT_FIELD_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'number', '']);

function isTextField(el) {
  if (el.tagName === 'TEXTAREA') return true;
  return el.tagName === 'INPUT' && TEXT_FIELD_TYPES.has((el.getAttribute('type') || '').toLowerCase());
}

// How a control is found again in markup drawn afresh: by its id, else as the same one of the
// controls with its action inside the nearest element with an id.
function controlKey(el) {
  if (el.id) return { id: el.id, action: null, index: 0 };
  const owner = el.parentElement && el.parentElement.closest('[id]');
  if (!owner || !el.dataset.action) return null;
  const index = controlsOf(owner, el.dataset.action).indexOf(el);
  return { id: owner.id, action: el.dataset.action, index };
}

const controlsOf = (owner, action) => Array.from(owner.querySelectorAll('[data-action]')).filter((c) => c.dataset.action === action);

function findControl(holder, { id, action, index }) {
  const el = document.getElementById(id);
  if (!el || !holder.contains(el)) return null;
  return action === null ? el : controlsOf(el, action)[index] || null;
}

/**
 * Replaces the markup of `holder` and keeps what the user was typing in it: the text of each
 * field (by id) and the focused field with its caret, or the focused button. Only a redraw of
 * the panel that is already there keeps anything.
 */
export function replaceKeepingInput(holder, markup, samePanel = true) {
  const kept = [];
  let focus = null;
  let control = null;
  if (samePanel) {
    for (const el of holder.querySelectorAll('input[id], textarea[id]')) {
      if (isTextField(el)) kept.push({ id: el.id, tag: el.tagName, value: el.value });
    }
    const active = document.activeElement;
    if (active && active.id && holder.contains(active) && isTextField(active)) {
      focus = { id: active.id, start: active.selectionStart, end: active.selectionEnd, dir: active.selectionDirection };
    } else if (active && active !== holder && holder.contains(active)) {
      control = controlKey(active);
    }
  }
  holder.innerHTML = markup;
  // a button that had the focus: its counterpart in the new markup takes it
  if (control) findControl(holder, control)?.focus();
  for (const k of kept) {
    const el = document.getElementById(k.id);
    if (el && el.tagName === k.tag && holder.contains(el) && isTextField(el) && el.value !== k.value) el.value = k.value;
  }
  if (focus) {
    const el = document.getElementById(focus.id);
    if (el && holder.contains(el)) {
      el.focus();
      try {
        el.setSelectionRange(focus.start, focus.end, focus.dir || 'none');
      } catch {
        // a field without a caret
      }
    }
  }
}

export function renderPanel(key) {
  const main = $('main-content');
  if (!main) return;
  panelOnScreen = key;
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
    replaceKeepingInput(main, markup, main.dataset.panel === key);
    main.dataset.panel = key;
    nameDocument(main);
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

/** The window's title names the panel on show, by its heading. */
export function nameDocument(main = $('main-content')) {
  const heading = main && main.querySelector('.panel-title');
  const name = heading ? heading.textContent.trim() : '';
  if (globalThis.document) document.title = name ? `${name} — Plumtrax` : 'Plumtrax';
}

function sidebarItemKey(item) {
  return item.dataset.action === 'switch-panel' ? item.dataset.panel || null : null;
}

export function markSidebar(key) {
  document.querySelectorAll('.sidebar-item').forEach((item) => {
    const current = key !== null && sidebarItemKey(item) === key;
    item.classList.toggle('active', current);
    if (current) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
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

// The next account starts with an empty main area, nothing typed by the last one kept.
signOutHooks.push(() => {
  const main = $('main-content');
  if (main) {
    main.innerHTML = '';
    delete main.dataset.panel;
  }
  panelOnScreen = null;
});

onClickAction('switch-panel', (el) => switchPanel(el.dataset.panel));
// The skip link: past the header and the sidebar, to the panel's heading.
onClickAction('skip-to-panel', (el, event) => {
  event.preventDefault();
  const main = $('main-content');
  const target = (main && main.querySelector('.panel-title')) || main;
  target?.focus();
});
onClickAction('show-settings', () => showSettings());
