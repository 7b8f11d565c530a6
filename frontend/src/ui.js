// Helpers every panel uses: escaping, times, toasts, dialogs, the clipboard, links, usage events, actions.
import { invoke, shell } from './bridge.js';
import { pageState } from './state.js';
import {
  shownWithin, isTabStop, tabStops, focusQuietly, locate, findAgain, lastFocused, installFocusHome,
} from './focus.js';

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

// Made once: a formatter per call costs more than the rest of a long list's row.
let shortDate = null;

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
  shortDate ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
  return shortDate.format(new Date(t));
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

/** Runs `fn(...args)`; what it throws or rejects with is logged as `what` failing, never passed on. */
export function callLogged(what, fn, ...args) {
  try {
    const r = fn(...args);
    if (r && typeof r.catch === 'function') r.catch((err) => console.error(`[PT] ${what} failed:`, err));
  } catch (err) {
    console.error(`[PT] ${what} failed:`, err);
  }
}

/** Sends a usage event without waiting; errors are swallowed. */
export function trackEvent(eventName, properties = {}) {
  try {
    invoke('track_analytics', { eventName, properties }).catch(() => {});
  } catch {
    // usage reporting never disturbs the page
  }
}

/** The "s" of a count's plural. */
export const plural = (n) => (n === 1 ? '' : 's');

/** Adds a style sheet to the page once, under this id. */
export function ensureStyleBlock(id, css) {
  if (document.getElementById(id)) return;
  const style = document.createElement('style');
  style.id = id;
  style.textContent = css;
  document.head.appendChild(style);
}

/** Turns the refresh icon with this id while a load runs. */
export function setSpinning(iconId, on) {
  const icon = $(iconId);
  if (icon) icon.style.animation = on ? 'spin 0.7s linear infinite' : '';
}

// A long list is drawn in slices, each a task of its own, so that no task holds the page. A
// slice draws as many items as the last one drew in SLICE_MS: enough that a list of thousands
// takes tens of slices rather than hundreds, since each slice also costs the window a frame.
export const SLICE_MS = 16;

/**
 * Calls `draw(n)` in tasks of their own until it returns false (nothing is left to draw): `n`
 * items at most, `first` in the first slice, then as many as fit in SLICE_MS by the last slice's
 * pace (at least `min`, at most twice as many as the last). `draw` should read the layout of what
 * it drew, so that the layout counts in its time. With `now`, the first slice runs at once.
 * Returns a handle whose stop() ends the drawing.
 */
export function drawInSlices(draw, { first, min = 5, max = 1000, now = false }) {
  const job = {
    stopped: false,
    timer: null,
    stop() {
      this.stopped = true;
      clearTimeout(this.timer);
    },
  };
  let n = first;
  const slice = () => {
    job.timer = null;
    if (job.stopped) return;
    const start = performance.now();
    const more = draw(n);
    if (!more) job.stopped = true;
    if (job.stopped) return;
    const took = Math.max(performance.now() - start, 0.5);
    n = Math.round(Math.min(max, 2 * n, Math.max(min, (n * SLICE_MS) / took)));
    job.timer = setTimeout(slice, 0);
  };
  if (now) slice();
  else job.timer = setTimeout(slice, 0);
  return job;
}

/** Puts text on the clipboard; false when neither the clipboard nor the copy command took it. */
export async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function' && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall back to the copy command
  }
  try {
    const area = document.createElement('textarea');
    area.value = text;
    area.readOnly = true;
    area.style.position = 'fixed';
    area.style.top = '-1000px';
    area.style.left = '0';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy') === true;
    } finally {
      area.remove();
    }
    return ok;
  } catch {
    return false;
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
// More would cover the panel: the toasts that come while this many stand are summed up in one.
export const MAX_TOASTS = 4;
const TOAST_GAP_PX = 8;
const TOAST_EDGE_PX = 24;

// What a toast that finds no room adds to, by kind, when its caller names no summary of its own.
const KIND_SUMMARIES = {
  error: (n) => `${n} more error${plural(n)}`,
  warn: (n) => `${n} more warning${plural(n)}`,
  success: (n) => `${n} more message${plural(n)}`,
  info: (n) => `${n} more message${plural(n)}`,
};

let toastSeq = 0;
let placementObserver = null;

function toastContainer() {
  let container = $('notif-container');
  if (!container) {
    container = document.createElement('div');
    container.id = 'notif-container';
    container.className = 'notif-container';
    // news is said when the reader is free; an error toast is an alert of its own
    container.setAttribute('aria-live', 'polite');
    document.body.appendChild(container);
  }
  if (!container._ptWatched) {
    container._ptWatched = true;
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

const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

// A toast's time runs only while the user can see it: not while it waits behind a dialog, nor
// while the window is hidden. The first moment it can be seen is reported to its caller.
function runClock(toast) {
  if (toast.dataset.leaving) return;
  const visible = toast.isConnected && toast.style.display !== 'none' && !pageHidden();
  if (visible && toast._ptTimer === null) {
    toast._ptStartedAt = Date.now();
    toast._ptTimer = setTimeout(() => leave(toast), toast._ptRemaining);
    if (!toast._ptSeen) {
      toast._ptSeen = true;
      if (toast._ptOnShown) callLogged('Toast shown', toast._ptOnShown);
    }
  } else if (!visible && toast._ptTimer !== null) {
    clearTimeout(toast._ptTimer);
    toast._ptTimer = null;
    toast._ptRemaining = Math.max(0, toast._ptRemaining - (Date.now() - toast._ptStartedAt));
  }
}

function runClocks(container) {
  for (const t of Array.from(container.children)) runClock(t);
}

/**
 * Keeps toasts off an open dialog: they stand above its panel, and those that do not fit in
 * the room there wait (newest first) until it closes, their time stopped meanwhile.
 */
export function placeToasts() {
  const container = $('notif-container');
  if (!container) return;
  const toasts = Array.from(container.children);
  const top = toasts.length ? openDialogTop() : null;
  if (top === null) {
    if (container.style.bottom) container.style.bottom = '';
    for (const t of toasts) setHeld(t, false);
    runClocks(container);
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
  runClocks(container);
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
      // nor does what a panel draws in the main area (the dialogs stand in the body): a long
      // list drawn there in slices would look through the whole page at every slice
      const main = $('main-content');
      if (main && records.every((r) => main.contains(r.target))) return;
      placeToasts();
    });
    window.addEventListener('resize', () => placeToasts());
    document.addEventListener('visibilitychange', () => {
      const current = $('notif-container');
      if (current) runClocks(current);
    });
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

function fillToast(toast, message, kind, lifetimeMs) {
  toast._ptSeq = ++toastSeq;
  toast.className = `notif ${kind}`;
  // an error interrupts; the rest waits its turn in the container's polite region
  if (kind === 'error') toast.setAttribute('role', 'alert');
  else toast.removeAttribute('role');
  toast.innerHTML = `<span class="notif-icon" aria-hidden="true">${TOAST_SYMBOLS[kind] ?? '›'}</span><span class="notif-msg">${escapeHtml(message)}</span>`;
  // its full time again, counted from when it can be seen
  clearTimeout(toast._ptTimer);
  toast._ptTimer = null;
  toast._ptRemaining = lifetimeMs;
}

const standing = (container) => Array.from(container.children).filter((t) => !t.dataset.leaving);

/**
 * Shows a toast. Toasts given the same `key` are one toast whose text and kind each call
 * replaces; it stays its full time (`lifetimeMs`) after the last call. A toast's time starts
 * when it can be seen; `onShown` runs at that moment (never for one summed up).
 * While MAX_TOASTS stand, a new toast without a key goes into one toast of its `summary`
 * ({ group, text(n) }; by default one per kind): the first shows as itself, those after it
 * turn it into their count, "3 more messages".
 */
export function showToast(message, kind = 'info', { key, lifetimeMs = TOAST_LIFETIME_MS, summary, onShown } = {}) {
  const container = toastContainer();
  let toast = key === undefined
    ? null
    : standing(container).find((t) => t._ptKey === key) || null;
  if (!toast && key === undefined) {
    const singles = standing(container).filter((t) => t._ptSummary === undefined);
    if (singles.length >= MAX_TOASTS) return sumUp(container, { message, kind, summary, lifetimeMs, onShown });
  }
  if (!toast) {
    toast = document.createElement('div');
    toast._ptKey = key;
    toast._ptOnShown = onShown;
    container.appendChild(toast);
  } else if (toast !== container.lastElementChild) {
    // its new text is the newest message, and the newest stands lowest
    container.appendChild(toast);
  }
  fillToast(toast, message, kind, lifetimeMs);
  placeToasts();
  return toast;
}

// The toast of the ones that found no room, one per group, itself the newest: the first one's
// own text, then their count.
function sumUp(container, { message, kind, summary, lifetimeMs, onShown }) {
  const group = summary?.group ?? `kind:${kind}`;
  const text = summary?.text ?? KIND_SUMMARIES[kind] ?? KIND_SUMMARIES.info;
  let toast = standing(container).find((t) => t._ptSummary === group) || null;
  if (!toast) {
    toast = document.createElement('div');
    toast._ptSummary = group;
    toast._ptCount = 0;
  }
  toast._ptCount += 1;
  // a message not seen before it was summed up is not reported seen
  if (toast._ptCount === 1) toast._ptOnShown = onShown;
  else if (!toast._ptSeen) toast._ptOnShown = undefined;
  container.appendChild(toast);
  fillToast(toast, toast._ptCount === 1 ? message : text(toast._ptCount), kind, lifetimeMs);
  toast.dataset.summary = group;
  placeToasts();
  return toast;
}

/** Says a text to a screen reader (politely); the same text again is said again. */
export function announce(text) {
  const region = $('pt-announcer');
  if (!region) return;
  region.textContent = '';
  // a change the reader sees as new, also for the text it said last
  setTimeout(() => { region.textContent = text; }, 50);
}

// ---------- dialogs ----------
// Every overlay and modal is a dialog while it is shown: it takes the focus, Tab and Shift+Tab
// stay inside it, Escape acts as its close button, and when it closes the focus goes back to
// what had it before. One observer follows the dialogs, however each is shown and hidden.

const DIALOG_SELECTOR = '.quick-overlay, .task-modal-overlay';
// The dialogs on show, the last opened on top: { el, opener, openerKey, last } (openerKey:
// how the opener is found again once drawn anew; last: its focus before a stray one left it).
const openDialogs = [];
let dialogObserver = null;

function dialogShown(el) {
  return el.isConnected && !el.hidden && !el.classList.contains('hidden') && el.style.display !== 'none';
}

export { isTabStop, tabStops };

export function topDialog() {
  return openDialogs.length ? openDialogs[openDialogs.length - 1].el : null;
}

function firstFocus(el) {
  const stops = tabStops(el);
  // a field to type in, else the first of the action buttons (Cancel comes first), else the first stop
  return stops.find((s) => s.matches('input:not([type="checkbox"]):not([type="radio"]), textarea, select'))
    || stops.find((s) => s.closest('.modal-actions, .task-modal-footer'))
    || stops[0]
    || null;
}

/** Where the focus rests when nothing near what had it is left: the panel's heading, or the screen's main control. */
export function focusFallback() {
  const heading = document.querySelector('#main-content .panel-title');
  if (heading && shownWithin(heading, document.documentElement)) return heading;
  const main = $('main-content');
  if (main && shownWithin(main, document.documentElement)) return main;
  const signIn = $('auth-submit');
  return signIn && shownWithin(signIn, document.documentElement) ? signIn : null;
}

// Where the focus goes back to: the opener while it is shown (found again when it was drawn
// anew), else the nearest shown stop around it (a menu's item gives way to the menu's
// button), else where the focus rests.
function returnTarget(entry) {
  let opener = entry.opener;
  if (opener && !opener.isConnected) opener = findAgain(entry.openerKey) || opener;
  if (opener && opener.isConnected && opener !== document.body) {
    if (shownWithin(opener, document.documentElement)) return opener;
    for (let n = opener.parentElement; n && n !== document.body; n = n.parentElement) {
      const stop = tabStops(n)[0];
      if (stop && shownWithin(stop, document.documentElement)) return stop;
    }
  }
  return focusFallback();
}

/** Brings the list of open dialogs up to date with the page; moves the focus as they open and close. */
export function syncDialogs() {
  const shown = Array.from(document.querySelectorAll(DIALOG_SELECTOR)).filter(dialogShown);
  const closed = [];
  for (let i = openDialogs.length - 1; i >= 0; i -= 1) {
    if (!shown.includes(openDialogs[i].el)) closed.push(...openDialogs.splice(i, 1));
  }
  // a focus that went to the body (its element hidden as the dialog opened) still counts
  const active = document.activeElement && document.activeElement !== document.body ? document.activeElement : lastFocused();
  const inClosed = closed.find((d) => d.el.contains(active));
  let opened = null;
  for (const el of shown) {
    if (openDialogs.some((d) => d.el === el)) continue;
    // an opener that the opening step already focused away from, or what has the focus now
    let opener = el._ptOpener !== undefined ? el._ptOpener : active;
    delete el._ptOpener;
    if (opener && el.contains(opener)) opener = null;
    // one dialog giving way to the next: the focus goes back to where the first came from
    let openerKey = opener ? locate(opener) : null;
    if (inClosed && (!opener || inClosed.el.contains(opener))) ({ opener, openerKey } = inClosed);
    opened = { el, opener, openerKey, last: null };
    openDialogs.push(opened);
  }
  if (opened) {
    if (!opened.el.contains(document.activeElement)) focusQuietly(firstFocus(opened.el));
    return;
  }
  if (!closed.length) return;
  const now = document.activeElement;
  const lost = !now || now === document.body || closed.some((d) => d.el.contains(now) || !now.isConnected);
  if (!lost) return;
  const top = openDialogs[openDialogs.length - 1];
  const back = returnTarget(closed[closed.length - 1]);
  if (top && !(back && top.el.contains(back))) focusQuietly(top.last || firstFocus(top.el));
  else focusQuietly(back);
}

function watchDialog(el) {
  if (el._ptWatched) return;
  el._ptWatched = true;
  dialogObserver.observe(el, { attributes: true, attributeFilter: ['class', 'style', 'hidden'] });
}

/** Follows the page's dialogs from now on (once per document). */
export function installDialogs(root = document.body) {
  if (typeof MutationObserver === 'undefined' || root._ptDialogs) return;
  root._ptDialogs = true;
  dialogObserver ??= new MutationObserver(() => {
    for (const el of document.querySelectorAll(DIALOG_SELECTOR)) watchDialog(el);
    syncDialogs();
  });
  for (const el of root.querySelectorAll(DIALOG_SELECTOR)) watchDialog(el);
  installFocusHome(root, {
    sync: syncDialogs,
    top: topDialog,
    first: firstFocus,
    fallback: focusFallback,
    // the panel's heading, once a panel drawn after the loss has one
    later: () => [() => {
      const heading = document.querySelector('#main-content .panel-title');
      return heading && shownWithin(heading, document.documentElement) ? heading : null;
    }],
  });
  // dialogs made by the script are put straight into the body
  dialogObserver.observe(root, { childList: true });
  root.addEventListener('focusin', (event) => {
    const target = event.target;
    const host = target.closest?.(DIALOG_SELECTOR);
    // focused by the step that opens it, before the observer saw it open
    if (host && dialogShown(host) && !openDialogs.some((d) => d.el === host) && host._ptOpener === undefined) {
      host._ptOpener = event.relatedTarget || (lastFocused() && !host.contains(lastFocused()) ? lastFocused() : null);
    }
    const top = openDialogs[openDialogs.length - 1];
    if (!top || !dialogShown(top.el)) return;
    if (top.el.contains(target)) {
      top.last = target;
      return;
    }
    const below = host && openDialogs.some((d) => d.el === host);
    // nothing behind the top dialog takes the focus; a dialog opening now may
    if (!host || !dialogShown(host) || below) {
      focusQuietly(top.last && top.last.isConnected && top.el.contains(top.last) ? top.last : firstFocus(top.el));
    }
  }, true);
}

/**
 * Tab, Shift+Tab and Escape while a dialog is open; true when the key was the dialog's. A key
 * that a field inside already took (its default prevented) is left to it.
 */
export function dialogKeydown(event) {
  syncDialogs();
  const top = openDialogs[openDialogs.length - 1];
  if (!top || event.defaultPrevented || event.isComposing) return false;
  if (event.key === 'Escape' && !event.ctrlKey && !event.metaKey && !event.altKey) {
    const close = top.el.querySelector('.quick-overlay-close, .task-modal-close');
    if (close) close.click();
    return true;
  }
  if (event.key === 'Tab' && !event.ctrlKey && !event.metaKey && !event.altKey) {
    event.preventDefault();
    const stops = tabStops(top.el);
    if (!stops.length) return true;
    const at = stops.indexOf(document.activeElement);
    let next;
    if (at < 0) next = event.shiftKey ? stops[stops.length - 1] : stops[0];
    else next = stops[(at + (event.shiftKey ? stops.length - 1 : 1)) % stops.length];
    focusQuietly(next);
    return true;
  }
  return false;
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
  if (typeof action === 'function') callLogged('Confirmed action', action);
}

// Markup built by the panels carries data-action names instead of inline script,
// so ids and names from the service only ever travel as attribute data.
const clickActions = new Map();
const inputActions = new Map();
const enterActions = new Map();
const changeActions = new Map();
const keyActions = new Map();

export function onClickAction(name, fn) { clickActions.set(name, fn); }
export function onChangeAction(name, fn) { changeActions.set(name, fn); }
export function onInputAction(name, fn) { inputActions.set(name, fn); }
export function onEnterAction(name, fn) { enterActions.set(name, fn); }
/** Every key-down inside an element marked `data-key-action`; one that prevents the default ends there. */
export function onKeyAction(name, fn) { keyActions.set(name, fn); }

const runAction = (fn, el, event) => callLogged('Action', fn, el, event);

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
  // no form of the page sends anything: none may load the page again
  root.addEventListener('submit', (event) => event.preventDefault());
  root.addEventListener('keydown', (event) => {
    const keyed = event.target.closest?.('[data-key-action]');
    const keyFn = keyed && keyActions.get(keyed.dataset.keyAction);
    if (keyFn) {
      runAction(keyFn, keyed, event);
      if (event.defaultPrevented) return;
    }
    // an element drawn as a button or link (a sidebar entry, a connected app) opens with the keys a real one does
    const role = event.target.getAttribute?.('role');
    if ((role === 'button' || role === 'link') && event.target.dataset.action && !event.isComposing
        && !event.ctrlKey && !event.metaKey && !event.altKey
        && (event.key === 'Enter' || (event.key === ' ' && role === 'button'))) {
      event.preventDefault();
      event.target.click();
      return;
    }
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
