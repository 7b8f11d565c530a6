// Helpers every panel uses: escaping, times, toasts, the confirm dialog, links, usage events.
import { invoke, shell } from './bridge.js';
import { pageState } from './state.js';

export const $ = (id) => document.getElementById(id);

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** Text safe for element content and quoted attribute values. */
export function escapeHtml(value) {
  if (value === undefined || value === null || value === '') return '';
  return String(value).replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
}

/** "just now", "5m ago", "3h ago", "yesterday", or a short date. */
export function formatRelativeTime(timestamp, now = Date.now()) {
  if (timestamp === undefined || timestamp === null || timestamp === '') return '';
  const t = new Date(timestamp).getTime();
  if (Number.isNaN(t)) return '';
  const d = now - t;
  if (d < 60_000) return 'just now';
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}m ago`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)}h ago`;
  if (d < 172_800_000) return 'yesterday';
  return new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

export function isWebUrl(url) {
  try {
    const u = new URL(String(url));
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

/** Opens a web address in the system browser; never reports an error. */
export function openExternalUrl(url) {
  try {
    if (!isWebUrl(url)) {
      console.warn('[PT] Refusing to open a non-web link');
      return;
    }
    shell.open(String(url)).catch(() => {});
  } catch {
    // nothing to tell the user
  }
}

/** Opens a link and waits for the hand-over; rejects for anything but http and https. */
export async function openInBrowser(url) {
  if (!isWebUrl(url)) throw new Error('Refusing to open a link that is not http or https');
  await shell.open(String(url));
}

/** Sends a usage event without waiting; errors are swallowed. */
export function trackEvent(eventName, properties = {}) {
  try {
    invoke('track_analytics', { eventName, properties }).catch(() => {});
  } catch {
    // usage reporting never disturbs the page
  }
}

export function updateInboxBadge(count) {
  const badge = $('inbox-badge');
  if (!badge) return;
  if (count > 0) {
    badge.textContent = count > 99 ? '99+' : String(count);
    badge.style.display = 'inline';
  } else {
    badge.textContent = '';
    badge.style.display = 'none';
  }
}

const TOAST_SYMBOLS = { success: '✓', error: '✕', info: '›', warn: '⚠' };
export const TOAST_LIFETIME_MS = 3500;

export function showToast(message, kind = 'info') {
  let container = $('notif-container');
  if (!container) {
    container = document.createElement('div');
    container.id = 'notif-container';
    container.className = 'notif-container';
    document.body.appendChild(container);
  }
  const toast = document.createElement('div');
  toast.className = `notif ${kind}`;
  toast.innerHTML = `<span class="notif-icon">${TOAST_SYMBOLS[kind] ?? '›'}</span><span class="notif-msg">${escapeHtml(message)}</span>`;
  container.appendChild(toast);
  setTimeout(() => {
    toast.style.opacity = '0';
    toast.style.transform = 'translateX(12px)';
    setTimeout(() => toast.remove(), 300);
  }, TOAST_LIFETIME_MS);
}

export function openGenericConfirm(title, message, action) {
  const titleEl = $('modal-confirm-title');
  const msgEl = $('modal-confirm-msg');
  const btn = $('modal-confirm-btn');
  if (titleEl) titleEl.textContent = title ?? '';
  if (msgEl) msgEl.textContent = message ?? '';
  if (btn) btn.textContent = 'Confirm';
  pageState.pendingConfirmAction = action;
  $('modal-confirm')?.classList.remove('hidden');
}

export function closeModal(id) {
  $(id)?.classList.add('hidden');
}

export function executeConfirmAction() {
  closeModal('modal-confirm');
  const action = pageState.pendingConfirmAction;
  pageState.pendingConfirmAction = null;
  if (typeof action !== 'function') return;
  try {
    Promise.resolve(action()).catch((err) => console.error('[PT] Confirmed action failed:', err));
  } catch (err) {
    console.error('[PT] Confirmed action failed:', err);
  }
}

// Markup built by the panels carries data-action names instead of inline script,
// so ids and names from the service only ever travel as attribute data.
const clickActions = new Map();
const inputActions = new Map();
const enterActions = new Map();
const changeActions = new Map();

export function onClickAction(name, fn) { clickActions.set(name, fn); }
export function onChangeAction(name, fn) { changeActions.set(name, fn); }
export function onInputAction(name, fn) { inputActions.set(name, fn); }
export function onEnterAction(name, fn) { enterActions.set(name, fn); }

function runAction(fn, el, event) {
  try {
    const r = fn(el, event);
    if (r && typeof r.catch === 'function') r.catch((err) => console.error('[PT] Action failed:', err));
  } catch (err) {
    console.error('[PT] Action failed:', err);
  }
}

export function installActionDelegation(root = document.body) {
  root.addEventListener('click', (event) => {
    const el = event.target.closest?.('[data-action]');
    if (!el || !root.contains(el)) return;
    const fn = clickActions.get(el.dataset.action);
    if (fn) runAction(fn, el, event);
  });
  root.addEventListener('input', (event) => {
    const el = event.target.closest?.('[data-input-action]');
    if (!el) return;
    const fn = inputActions.get(el.dataset.inputAction);
    if (fn) runAction(fn, el, event);
  });
  root.addEventListener('change', (event) => {
    const el = event.target.closest?.('[data-change-action]');
    if (!el) return;
    const fn = changeActions.get(el.dataset.changeAction);
    if (fn) runAction(fn, el, event);
  });
  root.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    const el = event.target.closest?.('[data-enter-action]');
    if (!el) return;
    const fn = enterActions.get(el.dataset.enterAction);
    if (!fn) return;
    event.preventDefault();
    runAction(fn, el, event);
  });
}
