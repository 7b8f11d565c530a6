// Agent inbox, quick task, the two polling loops, toasts and desktop notifications.
import { invoke, errorText, notification } from './bridge.js';
import { pageState } from './state.js';
import {
  $, escapeHtml, formatRelativeTime, showToast, trackEvent, updateInboxBadge, onClickAction, onEnterAction,
  loadFailedHtml, loadingHtml, setSpinning, plural,
} from './ui.js';
import { registerPanel, redrawIfCurrent } from './panels.js';
import { signOutHooks } from './hooks.js';

// ---------- notification preferences ----------

export const NOTIF_PREFS_KEY = 'pt_desktop_notif_prefs_v1';

export function defaultNotificationPrefs() {
  return { desktopEnabled: false, inAppToasts: true, inboxNew: true, inboxCompleted: true, uploadResults: true };
}

export function loadNotificationPrefs(storage = localStorage) {
  try {
    const raw = storage.getItem(NOTIF_PREFS_KEY);
    if (raw === null) return defaultNotificationPrefs();
    const parsed = JSON.parse(raw);
    const stored = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    return { ...defaultNotificationPrefs(), ...stored };
  } catch {
    return defaultNotificationPrefs();
  }
}

export function saveNotificationPrefs(prefs, storage = localStorage) {
  storage.setItem(NOTIF_PREFS_KEY, JSON.stringify(prefs));
}

export function updateNotificationPreference(key, value) {
  const prefs = loadNotificationPrefs();
  prefs[key] = Boolean(value);
  saveNotificationPrefs(prefs);
}

// ---------- permission and desktop notifications ----------

function webNotificationState() {
  return typeof Notification !== 'undefined' && Notification.permission ? Notification.permission : 'default';
}

export function notificationPermissionLabel(permission = pageState.notificationPermission) {
  switch (permission) {
    case 'granted': return 'Allowed';
    case 'unavailable': return 'Unavailable (no notification service is running)';
    case 'denied': return 'Blocked by system';
    case 'default': return 'Not requested';
    default: return 'Unknown';
  }
}

function refreshPermissionLabel() {
  const el = $('notif-permission-status');
  if (el) el.textContent = notificationPermissionLabel();
}

/** False only when the backend says the desktop runs no notification service. */
async function notificationServerRuns() {
  try {
    return (await notification.serverAvailable()) !== false;
  } catch {
    return true; // an older backend without the question: as before
  }
}

export async function refreshNotificationPermission() {
  try {
    // Without a notification service nothing shown reaches the user, whatever the permission.
    if (!(await notificationServerRuns())) {
      pageState.notificationPermission = 'unavailable';
      refreshPermissionLabel();
      return pageState.notificationPermission;
    }
    const state = webNotificationState();
    const granted = state !== 'default' ? state === 'granted' : Boolean(await notification.isPermissionGranted());
    pageState.notificationPermission = granted ? 'granted' : 'default';
  } catch {
    pageState.notificationPermission = 'unknown';
  }
  refreshPermissionLabel();
  return pageState.notificationPermission;
}

async function requestNotificationPermission() {
  if (typeof Notification !== 'undefined' && typeof Notification.requestPermission === 'function') {
    return Notification.requestPermission();
  }
  return notification.requestPermission();
}

export async function toggleDesktopNotifications(wanted) {
  const prefs = loadNotificationPrefs();
  if (!wanted) {
    prefs.desktopEnabled = false;
    saveNotificationPrefs(prefs);
    refreshPermissionLabel();
    return;
  }
  const permission = await refreshNotificationPermission();
  if (permission === 'unavailable') {
    // The choice is kept for when a notification service runs; until then only toasts show.
    prefs.desktopEnabled = true;
    saveNotificationPrefs(prefs);
    showToast('Desktop notifications are unavailable: no notification service is running', 'warn');
    return;
  }
  if (permission !== 'granted') {
    let answer;
    try {
      answer = await requestNotificationPermission();
    } catch (err) {
      pageState.notificationPermission = 'unknown';
      prefs.desktopEnabled = false;
      saveNotificationPrefs(prefs);
      showToast(`Could not request notification permission: ${errorText(err)}`, 'error');
      redrawIfCurrent('settings');
      return;
    }
    if (answer !== 'granted') {
      pageState.notificationPermission = answer || 'denied';
      prefs.desktopEnabled = false;
      saveNotificationPrefs(prefs);
      showToast('Desktop notifications were not enabled', 'warn');
      redrawIfCurrent('settings');
      return;
    }
    pageState.notificationPermission = 'granted';
  }
  prefs.desktopEnabled = true;
  saveNotificationPrefs(prefs);
  showToast('Desktop notifications enabled', 'success');
  refreshPermissionLabel();
}

/** Shows a desktop notification when the user wants them and a notification service runs;
 * true when it was handed to the desktop's service. */
export async function showDesktopNotification(title, body) {
  try {
    if (!loadNotificationPrefs().desktopEnabled) return false;
    if ((await refreshNotificationPermission()) !== 'granted') return false;
    // The facility may have granted what the web view has not been asked yet; a
    // notification made while the web state is undecided is dropped by the engine.
    if (webNotificationState() === 'default' && typeof Notification.requestPermission === 'function') {
      if ((await Notification.requestPermission()) !== 'granted') return false;
    }
    new Notification(title, { body });
    return true;
  } catch (err) {
    console.warn('[PT] Desktop notification failed:', err);
    return false;
  }
}

// ---------- seen-event memory ----------

export const SEEN_EVENT_LIFETIME_MS = 600_000;

export function pruneSeenEvents(now = Date.now()) {
  for (const [key, at] of pageState.seenPushEvents) {
    if (at < now - SEEN_EVENT_LIFETIME_MS) pageState.seenPushEvents.delete(key);
  }
}

export function isEventSeen(key, now = Date.now()) {
  if (!key) return false;
  pruneSeenEvents(now);
  return pageState.seenPushEvents.has(key);
}

export function markEventSeen(key, now = Date.now()) {
  if (!key) return;
  pruneSeenEvents(now);
  pageState.seenPushEvents.set(key, now);
}

export function inboxEventKey(ev) {
  if (ev.event_id) return String(ev.event_id);
  return `${ev.type || 'unknown'}:${ev.item_id || 'none'}:${ev.occurred_at || ''}`;
}

// ---------- polling loops ----------

export const POLL_INTERVAL_MS = 30_000;
export const POLL_FIRST_DELAY_MS = 5_000;
export const POLL_BACKOFF_FIRST_MS = 15_000;
export const POLL_BACKOFF_MAX_MS = 180_000;
export const INBOX_EVENTS_LIMIT = 100;

export function nextBackoff(current) {
  return current === 0 ? POLL_BACKOFF_FIRST_MS : Math.min(current * 2, POLL_BACKOFF_MAX_MS);
}

/**
 * A loop that asks the service for what is new since its cursor: first soon after the start,
 * then every POLL_INTERVAL_MS, backing off after failures. `command` and `args(cursor)` make the
 * request; `take(reply)` handles an answer. One request at a time, and only while signed in.
 */
function makePoller({ name, command, args, take }) {
  const loop = { cursor: null, timer: null, inFlight: false, backoffMs: 0 };

  function schedule(delay = POLL_INTERVAL_MS) {
    if (!pageState.token) return;
    if (loop.timer !== null) clearTimeout(loop.timer);
    loop.timer = setTimeout(tick, delay);
  }

  async function tick() {
    loop.timer = null;
    if (!pageState.token || loop.inFlight) {
      schedule(POLL_INTERVAL_MS);
      return;
    }
    loop.inFlight = true;
    try {
      const res = await invoke(command, args(loop.cursor));
      if (res && typeof res.next_cursor === 'string' && res.next_cursor) loop.cursor = res.next_cursor;
      await take(res);
      loop.backoffMs = 0;
      schedule(POLL_INTERVAL_MS);
    } catch (err) {
      console.warn(`[PT] ${name} poll failed:`, err);
      loop.backoffMs = nextBackoff(loop.backoffMs);
      schedule(loop.backoffMs);
    } finally {
      loop.inFlight = false;
    }
  }

  function stop() {
    if (loop.timer !== null) clearTimeout(loop.timer);
    loop.timer = null;
    loop.inFlight = false;
    loop.backoffMs = 0;
  }

  function start() {
    if (!pageState.token) return;
    stop();
    // each sign-in polls from its own start, not from an earlier account's cursor
    loop.cursor = new Date().toISOString();
    schedule(POLL_FIRST_DELAY_MS);
  }

  return { loop, start, stop };
}

// What the toasts of a poll that brings more than stand at once say in one.
const NEW_ITEMS_SUMMARY = { group: 'inbox-new', text: (n) => `${n} more new item${plural(n)} in the inbox` };
const COMPLETED_SUMMARY = { group: 'inbox-completed', text: (n) => `${n} more completed item${plural(n)} in the inbox` };
const NOTIFICATIONS_SUMMARY = { group: 'notifications', text: (n) => `${n} more notification${plural(n)}` };

async function takeInboxEvents(res) {
  const prefs = loadNotificationPrefs();
  const events = res && Array.isArray(res.events) ? res.events : [];
  let changed = false;
  for (const ev of events) {
    if (!ev || typeof ev !== 'object') continue;
    const key = inboxEventKey(ev);
    if (isEventSeen(key)) continue;
    markEventSeen(key);
    const message = ev.message || 'Inbox item';
    if (ev.type === 'inbox_new') {
      changed = true;
      if (prefs.inboxNew && prefs.inAppToasts) showToast(`New inbox item: ${message}`, 'info', { summary: NEW_ITEMS_SUMMARY });
    } else if (ev.type === 'inbox_completed') {
      changed = true;
      if (prefs.inboxCompleted && prefs.inAppToasts) showToast(`Completed: ${message}`, 'success', { summary: COMPLETED_SUMMARY });
    }
  }
  if (changed) {
    await loadInboxItems();
    redrawIfCurrent('inbox');
  }
}

// The service hears that a notification was delivered only once the user could see it: shown
// on the desktop, or its toast on screen (a toast waiting behind a dialog, or summed up with
// others, is not). Those seen together are acknowledged together.
const toAck = [];
let ackTimer = null;

function flushAcks() {
  clearTimeout(ackTimer);
  ackTimer = null;
  if (!toAck.length) return;
  const ids = toAck.splice(0);
  invoke('ack_desktop_notifications', { ids }).catch((err) => console.warn('[PT] Desktop notif ack failed:', err));
}

// the ids acknowledged lately: a notification seen on the desktop and then as a toast is told once
const acked = new Set();
const ACKED_KEPT = 500;

function ackWhenSeen(id) {
  if (acked.has(id)) return;
  acked.add(id);
  if (acked.size > ACKED_KEPT) acked.delete(acked.values().next().value);
  toAck.push(id);
  if (ackTimer === null) ackTimer = setTimeout(flushAcks, 0);
}

async function takeDesktopNotifications(res) {
  const prefs = loadNotificationPrefs();
  const list = res && Array.isArray(res.notifications) ? res.notifications : [];
  for (const n of list) {
    if (!n || typeof n !== 'object') continue;
    if (isEventSeen(n.id)) continue;
    markEventSeen(n.id);
    const id = n.id;
    if (await showDesktopNotification(n.title || 'Plumtrax', n.message || '')) ackWhenSeen(id);
    if (prefs.inAppToasts && n.message) {
      showToast(n.message, 'info', { summary: NOTIFICATIONS_SUMMARY, onShown: () => ackWhenSeen(id) });
    }
  }
  // those seen at once go in one acknowledgement, after the list
  flushAcks();
}

export const inboxPoller = makePoller({
  name: 'Inbox event',
  command: 'poll_inbox_events',
  args: (cursor) => ({ cursor, limit: INBOX_EVENTS_LIMIT }),
  take: takeInboxEvents,
});

export const notificationPoller = makePoller({
  name: 'Desktop notification',
  command: 'poll_desktop_notifications',
  args: (cursor) => ({ cursor }),
  take: takeDesktopNotifications,
});

export const startInboxPolling = () => inboxPoller.start();
export const stopInboxPolling = () => inboxPoller.stop();
export const startNotificationPolling = () => notificationPoller.start();
export const stopNotificationPolling = () => notificationPoller.stop();

// ---------- inbox list ----------

// How the list's loads went: a failed one keeps the items and the badge it had and says so in
// the panel, so that waiting items never pass for a clear inbox.
export const inboxLoad = { loading: false, loaded: false, error: null };

signOutHooks.push(() => {
  Object.assign(inboxLoad, { loaded: false, error: null });
  updateInboxBadge(0);
});

export async function loadInboxItems({ throwOnError = false } = {}) {
  inboxLoad.loading = true;
  if (!inboxLoad.loaded) drawInboxLists();
  try {
    const items = await invoke('list_inbox_items', {});
    pageState.inboxItems = Array.isArray(items) ? items : [];
    inboxLoad.loaded = true;
    inboxLoad.error = null;
  } catch (err) {
    console.error('[PT] loadInboxItems error:', err);
    inboxLoad.error = errorText(err);
    if (throwOnError) throw err;
    return false;
  } finally {
    inboxLoad.loading = false;
    drawInboxLists();
  }
  const count = pageState.inboxItems.filter((i) => i && i.status === 'pending').length;
  invoke('set_agent_unread', { count }).catch(() => {});
  updateInboxBadge(count);
  return true;
}

export async function refreshInbox() {
  setSpinning('inbox-refresh-icon', true);
  try {
    await loadInboxItems();
    redrawIfCurrent('inbox');
  } finally {
    // the panel may have been drawn again meanwhile: the icon is looked up afresh
    setSpinning('inbox-refresh-icon', false);
  }
}

const INTENTS = {
  'desktop-quick-task': { label: 'quick', icon: '💬' },
  'loftbin-upload': { label: 'upload', icon: '📁' },
  'page-save': { label: 'save', icon: '🔖' },
  screenshot: { label: 'screenshot', icon: '📸' },
};

export function intentInfo(intent) {
  if (typeof intent === 'string' && INTENTS[intent]) return INTENTS[intent];
  if (typeof intent === 'string' && intent) return { label: intent.replace(/_/g, ' '), icon: '📬' };
  return { label: '', icon: '📬' };
}

export function renderInboxItem(item, done = false) {
  const text = item.selected_text || item.page_title || item.source_url || 'Untitled';
  const time = formatRelativeTime(item.created_at);
  const { label, icon } = intentInfo(item.intent);
  const tag = label ? `<span class="inbox-tag${done ? ' done-tag' : ''}">${escapeHtml(label)}</span>` : '';
  const source = item.source_url ? `<span class="inbox-source-url">${escapeHtml(item.source_url)}</span>` : '';
  const button = done
    ? ''
    : `<button class="btn-done" type="button" data-action="inbox-ack" data-item-id="${escapeHtml(item.id)}">✓ Done</button>`;
  return `<div class="inbox-item${done ? ' done' : ''}">
    <div class="inbox-item-icon">${icon}</div>
    <div class="inbox-item-body">
      <div class="inbox-item-text">${escapeHtml(text)}</div>
      <div class="inbox-item-meta">${tag}<span class="inbox-item-time">${escapeHtml(time)}</span>${source}</div>
    </div>
    ${button}
  </div>`;
}

/** The panel's lists: pending and done items, the failure of the last load, or a clear inbox. */
export function renderInboxLists() {
  const items = pageState.inboxItems.filter((i) => i && typeof i === 'object');
  const pending = items.filter((i) => i.status === 'pending');
  const done = items.filter((i) => i.status === 'done');
  const failed = inboxLoad.error !== null ? loadFailedHtml('the inbox', inboxLoad.error, 'inbox-refresh') : '';
  let pendingHtml;
  if (pending.length) {
    pendingHtml = `<div class="inbox-section"><div class="inbox-section-label">Pending · ${pending.length}</div>${pending.map((i) => renderInboxItem(i)).join('')}</div>`;
  } else if (failed) {
    pendingHtml = ''; // unknown, not clear
  } else if (inboxLoad.loading && !inboxLoad.loaded) {
    pendingHtml = loadingHtml('the inbox');
  } else {
    pendingHtml = '<div class="empty-state"><i class="bi bi-inbox"></i><div>Inbox is clear</div></div>';
  }
  const doneHtml = done.length
    ? `<div class="inbox-section"><div class="inbox-section-label">Done · ${done.length}</div>${done.map((i) => renderInboxItem(i, true)).join('')}</div>`
    : '';
  return failed + pendingHtml + doneHtml;
}

function drawInboxLists() {
  const holder = $('inbox-lists');
  if (holder) holder.innerHTML = renderInboxLists();
}

export function renderInboxPanel() {
  const busy = quickTaskSending.panel;
  return `<div class="panel-header">
      <h1 class="panel-title" tabindex="-1">Agent Inbox</h1>
      <button class="btn-icon" type="button" title="Refresh" data-action="inbox-refresh"><i id="inbox-refresh-icon" class="bi bi-arrow-clockwise"></i></button>
    </div>
    <div class="panel-subtitle">Same inbox as your browser extension — tasks go to your Plumtrax agent.</div>
    <div class="quick-task-row">
      <input id="quick-task-input" class="quick-task-input" type="text" placeholder="Send a quick task to your agent…" aria-label="Quick task for your agent" autocomplete="off" data-enter-action="quick-task-submit">
      <button class="btn-primary quick-task-send" type="button" data-action="quick-task-submit"${busy ? ' disabled' : ''}>${busy ? 'Sending…' : 'Send'}</button>
    </div>
    <div id="inbox-lists">${renderInboxLists()}</div>`;
}

// ---------- quick task ----------

export function quickTaskPayload(text) {
  return {
    source_url: null,
    page_title: null,
    selected_text: text,
    intent: 'desktop-quick-task',
    payload: { text, source: 'desktop-app' },
    tags: ['desktop', 'quick-task'],
    notes: null,
  };
}

/** Submits a quick task; `onAccepted` runs as soon as the service has taken it. */
export async function sendQuickTask(text, { onAccepted } = {}) {
  const reply = await invoke('submit_to_inbox', { payload: quickTaskPayload(text) });
  if (onAccepted) onAccepted(reply);
  trackEvent('desktop_quick_task_sent', { has_source_url: false });
  showToast('Task sent to agent', 'success');
  await loadInboxItems();
  redrawIfCurrent('inbox');
  return reply;
}

// A quick task is cleared only once the service has taken it: until then its text stays where
// it was typed, and one task is on its way from each place at a time.
const quickTaskSending = { panel: false };

function setSendButton(button, busy, label) {
  if (!button) return;
  button.disabled = busy;
  button.textContent = busy ? 'Sending…' : label;
}

// Empties the field only while it still holds the sent text (the user may have typed on).
function clearIfStill(field, text) {
  if (field && field.value.trim() === text) field.value = '';
}

export async function submitQuickTaskFromInput() {
  const input = $('quick-task-input');
  if (!input || quickTaskSending.panel) return;
  const text = input.value.trim();
  if (!text) return;
  quickTaskSending.panel = true;
  setSendButton(document.querySelector('.quick-task-send'), true, 'Send');
  try {
    // the panel may have been drawn again meanwhile: the field is looked up afresh
    await sendQuickTask(text, { onAccepted: () => clearIfStill($('quick-task-input'), text) });
  } catch (err) {
    showToast(`Failed to send: ${errorText(err)}`, 'error');
  } finally {
    quickTaskSending.panel = false;
    setSendButton(document.querySelector('.quick-task-send'), false, 'Send');
  }
}

/**
 * An overlay that sends the task typed into it (its elements by id): it closes once the service
 * has taken the task; a task not sent stays in it with the reason, told by a toast as well when
 * the overlay was closed meanwhile. `unsent` says that its field holds such a task.
 * `open` fills the field with `text` unless it holds a task being sent, or one not sent that is
 * about the same `subject`; the focus goes in after `focusDelayMs` (not into an overlay closed
 * again meanwhile), with the caret at the end when `caretToEnd`.
 */
export function makeTaskOverlay({ overlayId, inputId, errorId, buttonId, label, notSentToast }) {
  const overlay = { sending: false, unsent: false };

  overlay.setError = (text) => {
    const line = $(errorId);
    if (!line) return;
    line.textContent = text;
    line.classList.toggle('hidden', !text);
  };
  overlay.shown = () => {
    const el = $(overlayId);
    return Boolean(el) && el.style.display !== 'none';
  };
  overlay.show = () => {
    const el = $(overlayId);
    if (el) el.style.display = 'flex';
  };
  overlay.hide = () => {
    const el = $(overlayId);
    if (el) el.style.display = 'none';
  };
  overlay.open = (text, { subject = null, focusDelayMs = 0, caretToEnd = false } = {}) => {
    const input = $(inputId);
    if (!$(overlayId) || !input) return;
    const keep = overlay.sending || (overlay.unsent && subject === overlay.subject);
    if (!keep) {
      overlay.subject = subject;
      overlay.unsent = false;
      overlay.setError('');
      input.value = text;
    }
    overlay.show();
    const focus = () => {
      input.focus();
      if (caretToEnd) input.setSelectionRange(input.value.length, input.value.length);
    };
    if (focusDelayMs > 0) setTimeout(() => { if (overlay.shown()) focus(); }, focusDelayMs);
    else focus();
  };
  overlay.submit = async () => {
    const input = $(inputId);
    if (!input || overlay.sending) return;
    const text = input.value.trim();
    if (!text) return;
    overlay.sending = true;
    const button = $(buttonId);
    setSendButton(button, true, label);
    overlay.setError('');
    try {
      await sendQuickTask(text, {
        onAccepted: () => {
          overlay.unsent = false;
          overlay.hide();
          clearIfStill(input, text);
        },
      });
    } catch (err) {
      console.warn('[PT] Task from an overlay failed:', err);
      overlay.unsent = true;
      overlay.setError(`The task was not sent: ${errorText(err)}`);
      // dismissed meanwhile: the user still learns of it, and finds the text on the next open
      if (!overlay.shown()) showToast(`${notSentToast}: ${errorText(err)}`, 'error');
    } finally {
      overlay.sending = false;
      setSendButton(button, false, label);
    }
  };
  return overlay;
}

const quickOverlay = makeTaskOverlay({
  overlayId: 'quick-invoke-overlay',
  inputId: 'quick-invoke-input',
  errorId: 'quick-invoke-error',
  buttonId: 'quick-invoke-send',
  label: 'Send to Agent',
  notSentToast: 'Quick task not sent',
});

// emptied as it opens, not later: it takes the focus at once, and what is typed then stays
export const showQuickInvoke = () => quickOverlay.open('', { focusDelayMs: 60 });

export const hideQuickInvoke = () => quickOverlay.hide();
export const submitQuickInvoke = () => quickOverlay.submit();

export async function ackItem(itemId) {
  try {
    await invoke('ack_inbox_item', { itemId });
  } catch (err) {
    showToast(`Failed: ${errorText(err)}`, 'error');
    return;
  }
  showToast('Marked as done', 'success');
  await loadInboxItems();
  // the user may have gone to another panel meanwhile
  redrawIfCurrent('inbox');
}

registerPanel('inbox', renderInboxPanel);
onClickAction('inbox-refresh', () => refreshInbox());
onClickAction('inbox-ack', (el) => ackItem(el.dataset.itemId));
onClickAction('quick-task-submit', () => submitQuickTaskFromInput());
onEnterAction('quick-task-submit', () => submitQuickTaskFromInput());
onClickAction('quick-invoke-hide', () => hideQuickInvoke());
onClickAction('quick-invoke-submit', () => submitQuickInvoke());
onEnterAction('quick-invoke-submit', () => submitQuickInvoke());
