// The settings panel with the Finder quick action, and the keyboard-shortcuts panel.
import { invoke, errorText, globalShortcut } from './bridge.js';
import { pageState } from './state.js';
import { APP_ORIGIN } from './config.js';
import { $, escapeHtml, showToast, openExternalUrl, onClickAction, onChangeAction } from './ui.js';
import { registerPanel } from './panels.js';
import {
  loadNotificationPrefs, toggleDesktopNotifications, updateNotificationPreference,
  notificationPermissionLabel, refreshNotificationPermission, inboxLoad,
} from './inbox.js';
import { confirmSignOut } from './auth.js';

const DASH = '—';

function originHost(origin) {
  try {
    return new URL(origin).host;
  } catch {
    return String(origin);
  }
}

/** The values of the settings card's rows, from the session and the app information. */
export function settingsRows(s = pageState, inbox = inboxLoad) {
  const info = s.appInfo && typeof s.appInfo === 'object' ? s.appInfo : null;
  let platform = DASH;
  if (info) platform = info.arch ? `${info.platform ?? ''} ${info.arch}` : String(info.platform ?? '');
  return {
    user: s.user || DASH,
    version: `v${(info && info.version) || DASH}`,
    platform,
    backend: (info && info.base_url) || '',
    // a count the inbox never loaded is not a count of 0
    inbox: inbox.error !== null && !inbox.loaded
      ? 'Could not load the inbox'
      : `${Array.isArray(s.inboxItems) ? s.inboxItems.length : 0} total`,
  };
}

const NOTIFICATION_ROWS = [
  ['inAppToasts', 'In-app toasts'],
  ['inboxNew', 'Notify on new inbox items'],
  ['inboxCompleted', 'Notify on completed inbox items'],
  ['uploadResults', 'Notify on upload results'],
];

function row(label, value) {
  return `<div class="settings-row"><span class="settings-label">${escapeHtml(label)}</span><span class="settings-value">${value}</span></div>`;
}

function checkbox(checked, label, attrs) {
  return `<input type="checkbox" class="settings-check" aria-label="${escapeHtml(label)}"${checked ? ' checked' : ''} ${attrs}>`;
}

export function renderSettingsPanel() {
  const r = settingsRows();
  const prefs = loadNotificationPrefs();
  const backend = r.backend ? `<span class="mono">${escapeHtml(r.backend)}</span>` : DASH;
  const dashboard = `<a class="settings-link" href="${escapeHtml(APP_ORIGIN)}" target="_blank" rel="noopener noreferrer" data-action="settings-dashboard">${escapeHtml(originHost(APP_ORIGIN))} →</a>`;
  const notifRows = [
    `<div class="settings-row"><span class="settings-label">Desktop notifications</span><span class="settings-value settings-toggle">${checkbox(prefs.desktopEnabled === true, 'Desktop notifications', 'data-change-action="settings-desktop-notif"')}<span class="settings-permission" title="What the system allows; the box says whether Plumtrax uses it">Permission: <span id="notif-permission-status">${escapeHtml(notificationPermissionLabel())}</span></span></span></div>`,
    ...NOTIFICATION_ROWS.map(([key, label]) =>
      `<div class="settings-row"><span class="settings-label">${label}</span><span class="settings-value settings-toggle">${checkbox(prefs[key] === true, label, `data-change-action="settings-pref" data-pref="${key}"`)}<span>Enabled</span></span></div>`),
  ].join('');
  const texts = quickActionTexts();
  const finder = texts
    ? `<h2 class="settings-heading">${texts.heading}</h2>
      <div class="panel-subtitle">${texts.subtitle}</div>
      <div class="settings-card">
        <div id="finder-action-row" class="settings-row"><span class="settings-label">Quick Action status</span><span id="finder-action-status" class="settings-value">Checking…</span></div>
        <button id="finder-action-btn" class="btn-primary finder-action-btn" type="button" disabled data-action="finder-toggle">Loading…</button>
      </div>`
    : '';
  return `<div class="panel-header"><h1 class="panel-title" tabindex="-1">Settings</h1></div>
    <div class="panel-subtitle">Your Plumtrax Desktop configuration.</div>
    <div class="settings-card">
      ${row('Connected as', escapeHtml(r.user))}
      ${row('App version', escapeHtml(r.version))}
      ${row('Platform', escapeHtml(r.platform))}
      ${row('Agent backend', backend)}
      ${row('Inbox items', escapeHtml(r.inbox))}
      ${row('Dashboard', dashboard)}
    </div>
    <h2 class="settings-heading">Notifications</h2>
    <div class="panel-subtitle">Choose when Plumtrax sends in-app and desktop notifications.</div>
    <div class="settings-card">${notifRows}</div>
    ${finder}
    <button class="btn-primary btn-signout" type="button" data-action="settings-sign-out">Sign Out</button>`;
}

// ---------- Finder quick action ----------

// The quick action is the Finder's on macOS and the file managers' on Linux; elsewhere there is none.
const QUICK_ACTION_TEXTS = {
  macos: {
    heading: 'Finder Integration',
    subtitle: 'Right-click files in Finder to send them to LoftBin.',
    installed: 'Finder Quick Action installed — right-click any file in Finder!',
    uninstalled: 'Finder Quick Action uninstalled',
  },
  linux: {
    heading: 'File Manager Integration',
    subtitle: 'Right-click files in Files (under Scripts), Dolphin or Nemo to send them to LoftBin.',
    installed: 'Quick Action installed — right-click any file in your file manager!',
    uninstalled: 'Quick Action uninstalled',
  },
};

function quickActionTexts() {
  const platform = pageState.appInfo && pageState.appInfo.platform;
  return Object.hasOwn(QUICK_ACTION_TEXTS, platform) ? QUICK_ACTION_TEXTS[platform] : null;
}

function setFinderButton(btn, installed) {
  btn.textContent = installed ? 'Uninstall Quick Action' : 'Install Quick Action';
  btn.classList.toggle('finder-installed', installed);
  btn.disabled = false;
}

export async function refreshFinderActionStatus() {
  const status = $('finder-action-status');
  const btn = $('finder-action-btn');
  if (!status || !btn) return;
  let installed;
  try {
    installed = (await invoke('check_finder_action_installed', {})) === true;
  } catch {
    status.textContent = 'Error checking status';
    status.style.color = '';
    setFinderButton(btn, false);
    return;
  }
  pageState._finderActionInstalled = installed;
  status.textContent = installed ? 'Installed' : 'Not installed';
  status.style.color = installed ? 'var(--success)' : 'var(--text-muted)';
  setFinderButton(btn, installed);
}

export async function toggleFinderAction() {
  const btn = $('finder-action-btn');
  if (btn) btn.disabled = true;
  const texts = quickActionTexts() || QUICK_ACTION_TEXTS.macos;
  try {
    if (pageState._finderActionInstalled === true) {
      await invoke('uninstall_finder_action', {});
      showToast(texts.uninstalled, 'success');
    } else {
      await invoke('install_finder_action', {});
      showToast(texts.installed, 'success');
    }
  } catch (err) {
    showToast(`Failed: ${errorText(err)}`, 'error');
  }
  await refreshFinderActionStatus();
}

// ---------- shortcuts ----------

// Keys as the system names them: its symbols on macOS, their names elsewhere.
const MAC_KEYS = { mod: '⌘', shift: '⇧', alt: '⌥' };
const OTHER_KEYS = { mod: 'Ctrl', shift: 'Shift', alt: 'Alt' };

/** Whether the page runs on macOS: the app information says, else the web view's own platform. */
export function onMac(info = pageState.appInfo) {
  if (info && typeof info === 'object' && info.platform) return info.platform === 'macos';
  return /^Mac/i.test(globalThis.navigator?.platform || '');
}

/** A key combination ("mod", "shift", "alt" and a key) as the system writes it: ⌘⇧C, or Ctrl+Shift+C. */
export function keyCombo(keys, mac = onMac()) {
  const names = mac ? MAC_KEYS : OTHER_KEYS;
  const parts = keys.map((k) => names[k] ?? k);
  return parts.join(mac ? '' : '+');
}

// The system-wide quick-task shortcut as the backend last reported it (null: not asked yet).
let shortcutStatus = null;

/** The quick-task row's text: the keys that fire it and where they work, as the system says. */
export function quickInvokeText(status = shortcutStatus, mac = onMac()) {
  const keys = status && status.keys ? status.keys : keyCombo(mac ? ['mod', 'shift', 'C'] : ['mod', 'alt', 'Space'], mac);
  switch (status && status.state) {
    case 'registered':
      return status.keys ? `${keys}  (global — works anywhere on screen)` : 'No keys set  (global — choose them in your desktop’s keyboard settings)';
    case 'pending': return `${keys}  (global once your desktop confirms it)`;
    case 'unavailable': return `${keys}  (in this window only)`;
    default: return mac ? `${keys}  (global — works anywhere on screen)` : keys;
  }
}

function quickInvokeNote(status = shortcutStatus) {
  return status && status.state === 'unavailable' && status.reason ? `No global shortcut: ${status.reason}.` : '';
}

// action, keys (none for a row that names no combination), the text after them
const SHORTCUTS = [
  ['Send quick task', null, 'Enter in Quick Task input'],
  ['Focus agents', ['mod', '2'], ''],
  ['My files', ['mod', '1'], ''],
  ['Upload file', ['mod', 'O'], ''],
  ['Settings', ['mod', ','], ''],
  ['Sign out', ['mod', 'shift', 'Q'], ''],
];

export function renderShortcutsPanel() {
  const mac = onMac();
  const row = (action, text, id = '') => `<tr><td>${action}</td><td><kbd${id}>${escapeHtml(text)}</kbd></td></tr>`;
  const rows = row('Quick invoke agent', quickInvokeText(shortcutStatus, mac), ' id="quick-invoke-keys"') +
    SHORTCUTS.map(([action, keys, after]) => row(action, (keys ? keyCombo(keys, mac) : '') + after)).join('');
  return `<div class="panel-header"><h1 class="panel-title" tabindex="-1">Keyboard Shortcuts</h1></div>
    <div class="panel-subtitle">Work faster with these shortcuts.</div>
    <table class="shortcuts-table">
      <thead><tr><th>Action</th><th>Shortcut</th></tr></thead>
      <tbody>${rows}</tbody>
    </table>
    <p class="panel-subtitle shortcuts-note" id="quick-invoke-note">${escapeHtml(quickInvokeNote())}</p>`;
}

/** Asks the backend what became of the global shortcut and shows it on the panel. */
export async function refreshShortcutStatus() {
  try {
    const status = await globalShortcut.status();
    if (status && typeof status === 'object') shortcutStatus = status;
  } catch {
    return; // a backend without the question: the panel names the keys only
  }
  if (pageState.panel !== 'shortcuts') return;
  const keys = $('quick-invoke-keys');
  if (keys) keys.textContent = quickInvokeText();
  const note = $('quick-invoke-note');
  if (note) note.textContent = quickInvokeNote();
}

// ---------- wiring ----------

registerPanel('settings', renderSettingsPanel, () => {
  refreshFinderActionStatus().catch((err) => console.error('[PT] Finder status failed:', err));
  refreshNotificationPermission().catch(() => {});
});
registerPanel('shortcuts', renderShortcutsPanel, () => refreshShortcutStatus());

onClickAction('finder-toggle', () => toggleFinderAction());
onClickAction('settings-sign-out', () => confirmSignOut());
// The dashboard opens in the system browser, never inside the app's window.
onClickAction('settings-dashboard', (el, event) => {
  event.preventDefault();
  openExternalUrl(APP_ORIGIN);
});
onChangeAction('settings-desktop-notif', (el) => toggleDesktopNotifications(el.checked));
onChangeAction('settings-pref', (el) => updateNotificationPreference(el.dataset.pref, el.checked));

