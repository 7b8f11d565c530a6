// Helpers every panel uses: escaping, times, toasts, the confirm dialog, links, usage events.
import { invoke, shell } from './bridge.js';
import { pageState } from './state.js';

export const $ = (id) => document.getElementById(id);

// Where and when the last mouse press began: a click is judged by where its press was.
export const lastPress = { target: null, at: -Infinity };
if (globalThis.document) {
  document.addEventListener('mousedown', (event) => {
    lastPress.target = event.target;
    lastPress.at = Date.now();
  }, true);
}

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

/**
 * What a panel shows for a load from the service that failed: a sentence saying what could not
 * be loaded, the service's reason, and a Retry button that runs the click action `retryAction`
 * (with the `data` attributes given). `compact` is the one-line form for small places.
 */
export function loadFailedHtml(what, error, retryAction, { data = {}, compact = false } = {}) {
  const attrs = Object.entries(data).map(([k, v]) => ` data-${k}="${escapeHtml(v)}"`).join('');
  const reason = error ? `<div class="load-failed-reason">${escapeHtml(error)}</div>` : '';
  const tip = compact && error ? ` title="${escapeHtml(error)}"` : '';
  return `<div class="load-failed${compact ? ' compact' : ''}" role="alert"${tip}>`
    + '<i class="bi bi-exclamation-triangle load-failed-icon"></i>'
    + `<div class="load-failed-text"><div>Could not load ${escapeHtml(what)}.</div>${compact ? '' : reason}</div>`
    + `<button class="load-retry" type="button" data-action="${escapeHtml(retryAction)}"${attrs}>Retry</button></div>`;
}

/** What a panel shows while it waits for its first answer from the service. */
export function loadingHtml(what) {
  return `<div class="loading-state" role="status"><span class="loading-spinner"></span>Loading ${escapeHtml(what)}…</div>`;
}

const TOAST_SYMBOLS = { success: '✓', error: '✕', info: '›', warn: '⚠' };
export const TOAST_LIFETIME_MS = 3500;
export const TOAST_LEAVE_MS = 300;
// More would cover the panel; the oldest makes room for the newest.
export const MAX_TOASTS = 4;
const TOAST_GAP_PX = 8;
const TOAST_EDGE_PX = 24;

let toastSeq = 0;
let placementObserver = null;

function toastContainer() {
  let container = $('notif-container');
  if (!container) {
    container = document.createElement('div');
    container.id = 'notif-container';
    container.className = 'notif-container';
    document.body.appendChild(container);
    watchPlacement(container);
  }
  return container;
}

function isShown(el) {
  return !el.classList.contains('hidden') && el.style.display !== 'none'
    && (typeof getComputedStyle !== 'function' || getComputedStyle(el).display !== 'none');
}

/** The top edge (window coordinates, before any entry animation) of the highest open dialog, or null. */
export function openDialogTop() {
  let top = null;
  for (const overlay of document.querySelectorAll('.quick-overlay, .task-modal-overlay')) {
    if (!isShown(overlay)) continue;
    const panel = overlay.querySelector('.quick-overlay-panel, .task-modal');
    if (!panel) continue;
    // offsetTop ignores the panel's slide-in transform
    const y = overlay.getBoundingClientRect().top + panel.offsetTop;
    top = top === null ? y : Math.min(top, y);
  }
  return top;
}

function setHeld(toast, held) {
  const value = held ? 'none' : '';
  if (toast.style.display !== value) toast.style.display = value;
}

/**
 * Keeps toasts off an open dialog: they stand above its panel, and those that do not fit in
 * the room there wait (newest first) until it closes.
 */
export function placeToasts() {
  const container = $('notif-container');
  if (!container) return;
  const toasts = Array.from(container.children);
  const top = toasts.length ? openDialogTop() : null;
  if (top === null) {
    if (container.style.bottom) container.style.bottom = '';
    for (const t of toasts) setHeld(t, false);
    return;
  }
  const bottom = `${Math.max(0, Math.round(window.innerHeight - top + TOAST_GAP_PX))}px`;
  if (container.style.bottom !== bottom) container.style.bottom = bottom;
  let room = top - TOAST_GAP_PX - TOAST_EDGE_PX;
  for (const t of toasts) setHeld(t, false);
  for (const t of toasts.reverse()) {
    const h = t.offsetHeight + TOAST_GAP_PX;
    if (room >= h) room -= h;
    else room = -1; // nothing older shows above one that waits
    if (room < 0) setHeld(t, true);
  }
}

// Dialogs open, close and grow by many paths; the toasts follow every change of the page.
function watchPlacement(container) {
  if (typeof MutationObserver === 'undefined') return;
  if (!placementObserver) {
    placementObserver = new MutationObserver((records) => {
      const current = $('notif-container');
      if (!current || !current.children.length) return;
      // the toasts' own looks change nothing; a toast come or gone may free room
      if (records.every((r) => r.type === 'attributes' && current.contains(r.target))) return;
      placeToasts();
    });
    window.addEventListener('resize', () => placeToasts());
  }
  placementObserver.disconnect();
  placementObserver.observe(container.parentNode, {
    attributes: true, attributeFilter: ['class', 'style'], childList: true, subtree: true,
  });
}

function leave(toast) {
  clearTimeout(toast._ptTimer);
  toast.dataset.leaving = '1';
  toast.style.opacity = '0';
  toast.style.transform = 'translateX(12px)';
  toast._ptTimer = setTimeout(() => toast.remove(), TOAST_LEAVE_MS);
}

/**
 * Shows a toast. Toasts given the same `key` are one toast whose text and kind each call
 * replaces; it stays its full time (`lifetimeMs`) after the last call.
 */
export function showToast(message, kind = 'info', { key, lifetimeMs = TOAST_LIFETIME_MS } = {}) {
  const container = toastContainer();
  let toast = key === undefined
    ? null
    : Array.from(container.children).find((t) => t._ptKey === key && !t.dataset.leaving) || null;
  if (!toast) {
    // the oldest leaves at once, so no more than MAX_TOASTS ever stand
    const standing = Array.from(container.children).sort((a, b) => a._ptSeq - b._ptSeq);
    while (standing.length >= MAX_TOASTS) {
      const oldest = standing.shift();
      clearTimeout(oldest._ptTimer);
      oldest.remove();
    }
    toast = document.createElement('div');
    toast._ptKey = key;
    container.appendChild(toast);
  } else if (toast !== container.lastElementChild) {
    // its new text is the newest message, and the newest stands lowest
    container.appendChild(toast);
  }
  toast._ptSeq = ++toastSeq;
  toast.className = `notif ${kind}`;
  toast.innerHTML = `<span class="notif-icon">${TOAST_SYMBOLS[kind] ?? '›'}</span><span class="notif-msg">${escapeHtml(message)}</span>`;
  clearTimeout(toast._ptTimer);
  toast._ptTimer = setTimeout(() => leave(toast), lifetimeMs);
  placeToasts();
  return toast;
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
    // an overlay's own backdrop (not a click inside its panel) acts as its Cancel
    const backdrop = event.target?.dataset?.backdropAction;
    if (backdrop) {
      const fn = clickActions.get(backdrop);
      if (fn) runAction(fn, event.target, event);
      return;
    }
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

onClickAction('close-modal', (el) => closeModal(el.dataset.modal));
onClickAction('confirm-execute', () => executeConfirmAction());
onClickAction('select-text', (el) => el.select());
onClickAction('open-external', (el, event) => {
  event.preventDefault();
  openExternalUrl(el.dataset.url);
});
