// The page's frame: start-up, backend events, deep links, keys and clicks.
import { invoke, listen, deepLink } from './bridge.js';
import { pageState } from './state.js';
import { TELEGRAM_PREFIX, WEB_FONTS_FILE_ORIGIN, WEB_FONTS_STYLESHEET } from './config.js';
import { $, openExternalUrl, installActionDelegation, installDialogs, dialogKeydown, topDialog, callLogged } from './ui.js';
import { switchPanel } from './panels.js';
import { fileHooks, parseUploadLinkPaths } from './hooks.js';
import { startStartupWatchdog, showAuthScreen, beginSessionRestore, settleSessionRestore } from './screens.js';
import { handleAuthCallback, restoreStoredSession, restoreOutlasted, confirmSignOut } from './auth.js';
import * as inbox from './inbox.js';
import * as agents from './agents.js';
import * as apps from './connect-apps.js';
// panels that register themselves
import './tasks.js';
import './task-editor.js';
import './quick-chat.js';

// ---------- deep links ----------

/** Which handler a link goes to: {kind, ...}, or null for a link the page does not take. */
export function classifyDeepLink(url) {
  const text = String(url);
  if (text.startsWith('plumtrax://auth/callback')) return { kind: 'auth', url: text };
  if (text.startsWith('plumtrax://loftbin/upload')) {
    let paths = [];
    try {
      paths = parseUploadLinkPaths(text);
    } catch {
      paths = [];
    }
    return { kind: 'upload', url: text, paths };
  }
  if (text.startsWith('plumtrax://composio/connected')) return { kind: 'composio', url: text };
  return null;
}

export function routeDeepLink(url) {
  const link = classifyDeepLink(url);
  if (!link) return;
  if (link.kind === 'auth') {
    handleAuthCallback(link.url);
  } else if (link.kind === 'upload') {
    if (link.paths.length && fileHooks.handleLoftbinUploadLink) fileHooks.handleLoftbinUploadLink(link.url, link.paths);
  } else if (link.kind === 'composio') {
    apps.handleComposioConnected(link.url);
  }
}

function routeEach(payload) {
  if (!Array.isArray(payload)) return;
  for (const url of payload) routeDeepLink(String(url));
}

// ---------- start-up ----------

export async function bootstrapApp() {
  console.log('[PT] bootstrapApp starting…');
  try {
    const info = await invoke('get_app_info', {});
    pageState.appInfo = info;
    document.querySelector('.status-dot')?.classList.add('live');
    const status = $('conn-status');
    if (status) status.textContent = `v${info.version} · ${info.platform}`;
  } catch (err) {
    console.error('[PT] ✗ get_app_info failed:', err);
  }
  inbox.refreshNotificationPermission().catch(() => {});
  let restored = false;
  try {
    restored = await restoreStoredSession();
  } finally {
    settleSessionRestore();
  }
  // In, or overtaken by a newer sign-in whose screen stands.
  if (restored !== false) return;
  inbox.stopInboxPolling();
  inbox.stopNotificationPolling();
  console.log('[PT] Showing auth screen (no stored session or load failed)');
  showAuthScreen();
}

function startBoot() {
  startStartupWatchdog(restoreOutlasted);
  bootstrapApp().catch((err) => {
    console.error('[PT] bootstrapApp unhandled error:', err);
    settleSessionRestore();
    showAuthScreen();
  });
}

// ---------- listeners ----------

const safeCall = (fn, ...args) => callLogged('Handler', fn, ...args);

function registerBackendListeners() {
  listen('quick-invoke', () => inbox.showQuickInvoke())
    .catch((err) => console.error('[PT] quick-invoke listener registration failed:', err));
  listen('deep-link://new-url', (e) => routeEach(e && e.payload))
    .catch((err) => console.error('[PT] deep-link listener registration failed:', err));
  listen('pt-deep-link-forwarded', (e) => routeEach(e && e.payload))
    .catch((err) => console.error('[PT] forwarded deep-link listener registration failed:', err));
  listen('pt-loftbin-deep-link', (e) => {
    const payload = e && e.payload;
    if (!Array.isArray(payload) || !fileHooks.handleLoftbinUploadLink) return;
    for (const url of payload) safeCall(fileHooks.handleLoftbinUploadLink, String(url));
  }).catch(() => {});
  listen('pt-loftbin-cli-upload', (e) => {
    const payload = e && e.payload;
    if (Array.isArray(payload) && payload.length && fileHooks.uploadPaths) safeCall(fileHooks.uploadPaths, payload);
  }).catch(() => {});
  listen('folder-watcher-file-detected', (e) => {
    if (fileHooks.onFolderFileDetected) safeCall(fileHooks.onFolderFileDetected, e && e.payload);
  }).catch(() => {});
  listen('folder-watcher-files-detected', (e) => {
    if (fileHooks.onFolderFilesDetected) safeCall(fileHooks.onFolderFilesDetected, e && e.payload);
  }).catch(() => {});
  listen('loftbin-upload-progress', (e) => {
    if (fileHooks.onUploadProgress) safeCall(fileHooks.onUploadProgress, e && e.payload);
  }).catch(() => {});
  listen('window://drag-drop', (e) => {
    const paths = e && e.payload && e.payload.paths;
    if (Array.isArray(paths) && paths.length && pageState.panel === 'upload' && fileHooks.uploadPaths) {
      safeCall(fileHooks.uploadPaths, paths, { fromUploadPanel: true });
    }
  }).catch(() => {});

  deepLink.getCurrent()
    .then((urls) => { if (Array.isArray(urls)) urls.forEach((u) => routeDeepLink(String(u))); })
    .catch(() => {});
}

/**
 * The page's own shortcut for a key-down, or null: with ⌘ or Ctrl held, C with Shift (the quick
 * task), 1 (My Files), 2 (Agents), "," (Settings), O (the upload picker, with or without Shift)
 * and Q with Shift (sign out); also Ctrl+Alt+Space, the quick task's global keys on Linux, for a
 * desktop where no global shortcut can be had. Letters compare without regard to case.
 */
function shortcutOf(event) {
  if (!(event.metaKey || event.ctrlKey)) return null;
  const key = (event.key || '').toLowerCase();
  if (event.shiftKey && key === 'c') return 'quickInvoke';
  if (event.ctrlKey && event.altKey && !event.shiftKey && (key === ' ' || event.code === 'Space')) return 'quickInvoke';
  if (key === '1') return 'files';
  if (key === '2') return 'agents';
  if (key === ',') return 'settings';
  if (key === 'o') return 'upload';
  if (event.shiftKey && key === 'q') return 'signOut';
  return null;
}

const SHORTCUT_ACTIONS = {
  quickInvoke: () => inbox.showQuickInvoke(),
  files: () => switchPanel('files'),
  agents: () => switchPanel('agents'),
  settings: () => switchPanel('settings'),
  // the two that act on the session only while there is one, as their controls do
  upload: () => { if (pageState.token && fileHooks.pickFilesToUpload) safeCall(fileHooks.pickFilesToUpload); },
  signOut: () => { if (pageState.token) confirmSignOut(); },
};

export function handleKeydown(event) {
  if (dialogKeydown(event)) return;
  const action = shortcutOf(event);
  if (!action) return;
  event.preventDefault();
  // an open dialog keeps the keys: the window's shortcuts wait until it is closed
  if (topDialog()) return;
  SHORTCUT_ACTIONS[action]();
}

function handleDocumentClick(event) {
  const target = event.target;
  const tg = target && target.closest ? target.closest('[data-pt-tg-username]') : null;
  if (tg) {
    const username = tg.getAttribute('data-pt-tg-username');
    if (username) {
      event.preventDefault();
      openExternalUrl(TELEGRAM_PREFIX + encodeURIComponent(username));
    }
  }
  if (!(target && target.closest && target.closest('.agent-menu-container'))) agents.closeAgentMenus();
}

function installPageListeners() {
  document.addEventListener('keydown', handleKeydown);
  document.addEventListener('click', handleDocumentClick);
  installActionDelegation(document.body);
  installDialogs(document.body);
  agents.installAgentModalInputs();
  const items = Array.from(document.querySelectorAll('.sidebar-item'));
  for (const item of items) {
    item.addEventListener('click', () => {
      items.forEach((i) => i.classList.remove('active'));
      item.classList.add('active');
    });
  }
}

// ---------- web fonts ----------

/**
 * Asks the font service for the web fonts, once. Called when the page has loaded, so that a
 * slow or unreachable font service never holds up the start.
 */
export function requestWebFonts(doc = document) {
  if (doc.querySelector('link[data-pt-web-fonts]')) return;
  const files = doc.createElement('link');
  files.rel = 'preconnect';
  files.href = WEB_FONTS_FILE_ORIGIN;
  files.crossOrigin = '';
  const sheet = doc.createElement('link');
  sheet.rel = 'stylesheet';
  sheet.href = WEB_FONTS_STYLESHEET;
  sheet.setAttribute('data-pt-web-fonts', '');
  doc.head.append(files, sheet);
}

/** Runs once when the script loads. */
export function startPage() {
  // before any listener: a link or file that comes while the start-up decides waits for it
  beginSessionRestore();
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', startBoot, { once: true });
  } else {
    startBoot();
  }
  if (document.readyState === 'complete') requestWebFonts();
  else window.addEventListener('load', () => requestWebFonts(), { once: true });
  registerBackendListeners();
  installPageListeners();
}
