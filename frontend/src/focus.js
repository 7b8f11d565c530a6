// Where the keyboard focus is, and where it goes when the element that has it is drawn again,
// goes away or is hidden: the same control drawn again, else the next row (or the one before),
// else the list's neighbourhood, else the panel's heading; never the page's body.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

// Rows of the page's lists: a row gone takes its place in the list with it.
const ROW = '.inbox-item, .folder-item, .note-item, .task-card, .sidebar-connected-app, .qc-history-item, .toolkit-card, .upload-link-file';
// Where rows stand in lists of their own that make one list: the cards of the board's columns.
const LIST = '.task-board';
const listOf = (row) => row.closest(LIST) || row.parentElement;
// What tells one row's control from another's.
const ROW_KEYS = ['fileId', 'itemId', 'path', 'taskId', 'agentId', 'noteId', 'slug', 'convId', 'accountId', 'panel', 'pref', 'modal'];
// A home found later still takes the focus (a list that comes once its reload answers).
export const PENDING_HOME_MS = 5000;
// A press of the pointer just before a focus went hidden: the user moved it, not the page.
const PRESS_GRACE_MS = 500;
// How long a control disabled under the focus (while what it started is on its way) gets the
// focus back once it is enabled again.
const DISABLED_WAIT_MS = 60_000;

export function shownWithin(el, root) {
  for (let n = el; n && n !== root.parentNode; n = n.parentElement) {
    if (n.hidden || n.classList.contains('hidden') || n.style.display === 'none') return false;
    if (typeof getComputedStyle === 'function') {
      const style = getComputedStyle(n);
      if (style.display === 'none' || (n === el && style.visibility === 'hidden')) return false;
    }
  }
  return true;
}

/** Whether Tab stops at the element: a control, a link or a tabindex of 0 or more, not disabled. */
export function isTabStop(el) {
  if (el.disabled || (el.tagName === 'INPUT' && el.type === 'hidden')) return false;
  if (el.hasAttribute('tabindex')) return Number(el.getAttribute('tabindex')) >= 0;
  return /^(BUTTON|INPUT|SELECT|TEXTAREA)$/.test(el.tagName) || (el.tagName === 'A' && el.hasAttribute('href'));
}

/** The elements inside `root` that Tab stops at, in document order. */
export function tabStops(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter((el) => isTabStop(el) && shownWithin(el, root));
}

export function focusQuietly(el) {
  if (!el) return;
  try {
    el.focus({ preventScroll: false });
  } catch {
    // an element that cannot take the focus
  }
}

const shownOnPage = (el) => Boolean(el) && el.isConnected && shownWithin(el, document.documentElement);

// ---------- finding a control again ----------

function actionOf(el) {
  const d = el.dataset || {};
  return d.action || d.changeAction || d.inputAction || d.enterAction || d.keyAction || null;
}

function keysOf(el) {
  const keys = {};
  for (const k of ROW_KEYS) if (el.dataset && el.dataset[k] !== undefined) keys[k] = el.dataset[k];
  return keys;
}

const sameKeys = (el, keys) => Object.entries(keys).every(([k, v]) => el.dataset[k] === v)
  && ROW_KEYS.every((k) => (k in keys) || el.dataset[k] === undefined);

const ACTION_ATTRS = ['data-action', 'data-change-action', 'data-input-action', 'data-enter-action', 'data-key-action'];

function matching(loc, root = document) {
  const selector = ACTION_ATTRS.map((a) => `${loc.tag}[${a}]`).join(', ');
  return Array.from(root.querySelectorAll(selector)).filter((x) => actionOf(x) === loc.action && sameKeys(x, loc.keys));
}

/**
 * How a control is found again in markup drawn afresh: by its id, else by its action, the
 * keys of its row and its place among the controls alike. Null for one that has none of them.
 */
export function locate(el) {
  if (!el || el.nodeType !== 1) return null;
  if (el.id) return { id: el.id };
  const action = actionOf(el);
  if (!action) return null;
  const loc = { tag: el.tagName.toLowerCase(), action, keys: keysOf(el), index: 0 };
  const root = el.isConnected ? document : topOf(el);
  loc.index = Math.max(0, matching(loc, root).indexOf(el));
  return loc;
}

/** The control a locator names, when the page holds it now. */
export function findAgain(loc) {
  if (!loc) return null;
  if (loc.id) return document.getElementById(loc.id);
  const all = matching(loc);
  return all[loc.index] || all[0] || null;
}

function topOf(el) {
  let n = el;
  while (n.parentNode && n.parentNode.nodeType === 1) n = n.parentNode;
  return n;
}

// ---------- the focus remembered ----------

// The element that last had the focus (it may have lost it since), and the time of the last press.
let last = null;
const press = { at: -Infinity };
// A home not there yet: { wanted (functions giving an element or null), placed (where the
// focus waits meanwhile), until }.
let pending = null;

/** The element that had the focus last, also once it lost it to the body. */
export function lastFocused() {
  return last;
}

// The row of the element focused last and the rows of its kind around it then: what a row
// removed on its own, or a control removed from its row, leaves to go by.
let around = { el: null, row: null, rows: [] };

function noteAround(el) {
  const row = el.closest ? el.closest(ROW) : null;
  const list = row && listOf(row);
  const rows = list ? Array.from(list.querySelectorAll(ROW)).filter((r) => r.className === row.className) : [];
  around = { el, row, rows };
}

// Those of `rows` after `row`, then those before it, nearest first.
function outward(rows, row) {
  const at = rows.indexOf(row);
  return at < 0 ? [] : [...rows.slice(at + 1), ...rows.slice(0, at).reverse()];
}

// Rows that stood after the lost one, then those before it, nearest first (in the markup it
// was part of, which may be gone from the page by now).
function neighbourRows(row, records) {
  const kind = row.className;
  const sameKind = (n) => n && n.nodeType === 1 && n !== row && n.className === kind;
  const out = [];
  // the list it stands in, or the part of one that was taken off the page with it
  const root = row.isConnected ? listOf(row) : topOf(row);
  if (root && root !== row) out.push(...outward(Array.from(root.querySelectorAll(ROW)).filter((r) => r.className === kind), row));
  // removed itself: with the others of its list drawn again, or where the record says it stood
  for (const r of records) {
    const removed = Array.from(r.removedNodes);
    if (!removed.includes(row)) continue;
    out.push(...outward(removed.filter((n) => n === row || sameKind(n)), row));
    for (let n = r.nextSibling; n; n = n.nextSibling) if (sameKind(n) && n.matches(ROW)) out.push(n);
    for (let n = r.previousSibling; n; n = n.previousSibling) if (sameKind(n) && n.matches(ROW)) out.push(n);
  }
  // and the rows that stood around it when it took the focus
  if (around.row === row) out.push(...outward(around.rows, row));
  return [...new Set(out)];
}

// The same control in a row of the page, else the row's first stop.
function inRow(row, action, scopeOk) {
  const inside = row.isConnected ? tabStops(row) : Array.from(row.querySelectorAll(FOCUSABLE)).filter(isTabStop);
  const stops = [...(isTabStop(row) ? [row] : []), ...inside]
    .map((s) => (s.isConnected ? s : findAgain(locate(s))))
    .filter((s) => shownOnPage(s) && scopeOk(s));
  return stops.find((s) => actionOf(s) === action) || stops[0] || null;
}

/**
 * Where the focus goes for the element `lost` that had it: the candidates in order, each a
 * function that gives an element to focus or null. `scopeOk` keeps them inside an open dialog.
 */
export function homesFor(lost, records = [], scopeOk = () => true) {
  const loc = locate(lost);
  const action = actionOf(lost);
  const wanted = [() => {
    const again = lost.isConnected ? null : findAgain(loc);
    return shownOnPage(again) && scopeOk(again) ? again : null;
  }];
  // a control removed from its row on its own keeps no way back to it but the one noted
  const row = lost.closest(ROW) || (around.el === lost ? around.row : null);
  if (row) {
    if (row.isConnected) wanted.push(() => (shownOnPage(row) ? inRow(row, action, scopeOk) : null));
    for (const other of neighbourRows(row, records)) wanted.push(() => inRow(other, action, scopeOk));
  }
  return wanted;
}

function firstOf(wanted) {
  for (const w of wanted) {
    const el = w();
    if (el) return el;
  }
  return null;
}

// Whether a batch of changes took the remembered element off the page or hid it.
function touched(records, el) {
  if (!el.isConnected) return true;
  return records.some((r) => r.type === 'attributes' && r.target.contains(el)) && !shownWithin(el, document.documentElement);
}

/**
 * Follows the focus from now on (once per document). `dialogs` tells about the dialogs:
 * `sync()` brings them up to date (a dialog that closes gives the focus back itself),
 * `top()` the dialog on top or null, `first(dialog)` where a dialog's focus starts, and
 * `fallback(lost)` where the focus goes when nothing near the lost element is left.
 */
export function installFocusHome(root, dialogs) {
  if (typeof MutationObserver === 'undefined' || root._ptFocusHome) return;
  root._ptFocusHome = true;
  root.addEventListener('focusin', (event) => {
    last = event.target;
    noteAround(last);
    if (pending && event.target !== pending.placed) pending = null;
  }, true);
  root.addEventListener('mousedown', () => { press.at = Date.now(); }, true);

  const observer = new MutationObserver((records) => {
    const active = document.activeElement;
    const idle = !active || active === document.body || active === document.documentElement;
    if (pending) {
      if (Date.now() > pending.until || !(idle || active === pending.placed)) {
        pending = null;
      } else {
        const el = firstOf(pending.wanted);
        if (el) {
          pending = null;
          focusQuietly(el);
          return;
        }
      }
    }
    const lost = last;
    if (!lost || lost === document.body) return;
    // disabled while it had the focus: the engine put the focus on the body; it comes back to
    // the control once that is enabled again
    if (idle && lost.isConnected && lost.disabled && shownOnPage(lost)) {
      if (!pending || pending.waitingOn !== lost) {
        pending = { wanted: [() => (!lost.disabled && shownOnPage(lost) ? lost : null)], placed: null,
          waitingOn: lost, until: Date.now() + DISABLED_WAIT_MS };
      }
      return;
    }
    if (!(idle || active === lost) || !touched(records, lost)) return;
    // hidden under a press of the pointer: the user put the focus elsewhere
    if (lost.isConnected && Date.now() - press.at < PRESS_GRACE_MS) return;
    dialogs.sync();
    const now = document.activeElement;
    if (now && now !== document.body && now !== lost && now.isConnected) return;
    const top = dialogs.top();
    const scopeOk = (el) => !top || top.contains(el);
    const wanted = homesFor(lost, records, scopeOk);
    const home = firstOf(wanted);
    if (home) {
      focusQuietly(home);
      return;
    }
    const placed = top ? dialogs.first(top) : dialogs.fallback(lost);
    focusQuietly(placed);
    // what belongs there may come with the list's next drawing
    pending = { wanted: [...wanted, ...(top ? [] : dialogs.later(lost))], placed, until: Date.now() + PENDING_HOME_MS };
  });
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style', 'hidden', 'disabled'] });
}
