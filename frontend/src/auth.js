// Browser sign-in (proof key, state, callback) and the signed-in session.
import { invoke } from './bridge.js';
import { pageState } from './state.js';
import { $, openGenericConfirm, openInBrowser, trackEvent, onClickAction } from './ui.js';
import { readStoredSession, removeStoredSession, writeStoredSession } from './session-store.js';
import { renderPanel } from './panels.js';
import { showAppScreen, showAuthScreen } from './screens.js';
import { loadInboxItems, startInboxPolling, startNotificationPolling, stopInboxPolling, stopNotificationPolling } from './inbox.js';
import { loadAgents } from './agents.js';
import { loadComposioToolkits } from './connect-apps.js';
import { signOutHooks } from './hooks.js';

// The sign-in in progress: {challengeId, state, codeVerifier}, or null.
let pendingSignIn = null;
// Keys of callbacks already taken, oldest first.
const seenCallbacks = new Set();
const SEEN_CALLBACKS_MAX = 20;

export function getPendingSignIn() {
  return pendingSignIn;
}

// ---------- proof key ----------

function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function randomHex(byteCount = 16) {
  const bytes = new Uint8Array(byteCount);
  crypto.getRandomValues(bytes);
  return toHex(bytes);
}

export function base64UrlEncode(bytes) {
  const arr = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let bin = '';
  for (const b of arr) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export async function sha256Base64Url(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return base64UrlEncode(new Uint8Array(digest));
}

export function authPlatform(appInfo = pageState.appInfo) {
  return appInfo && appInfo.platform ? appInfo.platform : 'desktop';
}

export function buildDeviceName(appInfo = pageState.appInfo) {
  return appInfo && appInfo.platform ? `Desktop ${appInfo.platform}` : 'Desktop';
}

function appInfoProps() {
  const props = {};
  if (pageState.appInfo) {
    if (pageState.appInfo.version !== undefined) props.version = pageState.appInfo.version;
    if (pageState.appInfo.platform !== undefined) props.platform = pageState.appInfo.platform;
  }
  return props;
}

// ---------- the sign-in card ----------

export function setAuthStatus(text, isError = false) {
  const el = $('auth-status');
  if (!el) return;
  el.textContent = text;
  el.style.color = isError ? 'var(--danger)' : 'var(--text-muted)';
}

function showAuthError(text) {
  const el = $('auth-error');
  if (!el) return;
  el.textContent = text;
  el.style.display = 'block';
}

function hideAuthError() {
  const el = $('auth-error');
  if (el) el.style.display = 'none';
}

export function cutMessage(text, max = 120) {
  return text.length > max ? `${text.slice(0, max)}...` : text;
}

// ---------- start ----------

export async function startBrowserAuth() {
  const btn = $('auth-submit');
  hideAuthError();
  if (btn) {
    btn.disabled = true;
    btn.textContent = 'Opening Browser…';
  }
  setAuthStatus('Preparing secure login challenge…');
  try {
    const codeVerifier = randomHex(32);
    const codeChallenge = await sha256Base64Url(codeVerifier);
    const stateValue = randomHex(16);
    const res = await invoke('desktop_auth_start', {
      codeChallenge,
      stateValue,
      platform: authPlatform(),
      deviceName: buildDeviceName(),
    });
    pendingSignIn = { challengeId: res.challenge_id, state: res.state, codeVerifier };
    setAuthStatus('Browser opened. Approve login there, then return to desktop.');
    await openInBrowser(res.connect_url);
  } catch (err) {
    const text = String(err);
    console.error('[PT] startBrowserAuth failed:', text);
    showAuthError(`Could not start browser login: ${cutMessage(text)}`);
    setAuthStatus('Login did not start. Please try again.', true);
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.textContent = 'Continue In Browser';
    }
  }
}

// ---------- callback ----------

function rememberCallback(key) {
  seenCallbacks.add(key);
  if (seenCallbacks.size > SEEN_CALLBACKS_MAX) {
    seenCallbacks.delete(seenCallbacks.values().next().value);
  }
}

export async function handleAuthCallback(url) {
  try {
    let params;
    try {
      params = new URL(url).searchParams;
    } catch {
      return;
    }
    const code = params.get('code');
    const state = params.get('state');
    const challengeId = params.get('challenge_id');
    if (!code || !state || !challengeId) return;

    const key = `${challengeId}:${state}:${code}`;
    if (seenCallbacks.has(key)) {
      console.log('[PT] Ignoring duplicate desktop auth callback');
      return;
    }
    rememberCallback(key);

    if (!pendingSignIn) {
      if (pageState.token && pageState.refreshToken) {
        console.log('[PT] Callback received after session already established; ignoring.');
        return;
      }
      throw new Error('No pending desktop auth session found. Start login again.');
    }
    if (state !== pendingSignIn.state || challengeId !== pendingSignIn.challengeId) {
      throw new Error('Desktop auth state mismatch. Please retry login.');
    }

    setAuthStatus('Completing login…');
    const res = await invoke('desktop_auth_exchange', {
      challengeId,
      code,
      codeVerifier: pendingSignIn.codeVerifier,
      platform: authPlatform(),
      deviceName: buildDeviceName(),
    });
    pageState.token = res.access_token;
    pageState.refreshToken = res.refresh_token;
    pageState.user = res.user && res.user.email ? res.user.email : null;
    console.log('[PT] desktop_auth_exchange success for user:', pageState.user || 'unknown');
    persistSession();
    trackEvent('desktop_signin_completed', appInfoProps());

    await loadAgents();
    pendingSignIn = null;
    console.log('[PT] Desktop session active; agents load succeeded.');
    await startSession();
  } catch (err) {
    showAuthError(`Login failed: ${String(err)}`);
    setAuthStatus('Login failed. Please try again.', true);
  }
}

// ---------- session ----------

let persistChain = Promise.resolve();

/** Writes the stored session when both tokens are held; writes run one after another. */
export function persistSession() {
  if (!pageState.token || !pageState.refreshToken) return persistChain;
  const session = {
    accessToken: pageState.token,
    refreshToken: pageState.refreshToken,
    user: { email: pageState.user || null },
  };
  persistChain = persistChain
    .then(() => writeStoredSession(session))
    .catch((err) => console.warn('[PT] Could not store the session:', err));
  return persistChain;
}

async function fetchWatchedFolders() {
  try {
    const folders = await invoke('get_watched_folders', {});
    if (Array.isArray(folders)) pageState.watchedFolders = folders;
  } catch {
    // keeps the list it had
  }
}

/** Everything a session does when it begins, after a sign-in or a restore. */
async function startSession() {
  await loadInboxItems();
  startInboxPolling();
  startNotificationPolling();
  await fetchWatchedFolders();
  showAppScreen();
  renderPanel(pageState.panel);
  try {
    await loadComposioToolkits();
  } catch {
    // the connected apps stay empty
  }
}

/** Signs in from the stored session; true when the app screen was entered. */
export async function restoreStoredSession() {
  try {
    await persistChain;
    const stored = await readStoredSession();
    if (!stored || !stored.accessToken || !stored.refreshToken) return false;
    const email = stored.user && stored.user.email ? stored.user.email : null;
    pageState.token = stored.accessToken;
    pageState.refreshToken = stored.refreshToken;
    pageState.user = email;

    await invoke('save_session', { token: stored.accessToken, user: email || '' });
    console.log('[PT] Attempting to restore session and load agents…');
    const ok = await loadAgents();
    if (!ok) {
      const res = await invoke('desktop_auth_refresh', { refreshToken: stored.refreshToken });
      pageState.token = res.access_token;
      pageState.refreshToken = res.refresh_token;
      persistSession();
      await invoke('save_session', { token: res.access_token, user: email || '' });
      await loadAgents();
    }
    console.log('[PT] ✓ Agents restored, count:', pageState.agents.length);
    trackEvent('desktop_app_opened', { ...appInfoProps(), restored: true });
    await startSession();
    return true;
  } catch (err) {
    console.warn('[PT] ✗ Could not restore stored auth:', String(err));
    return false;
  }
}

export function confirmSignOut() {
  openGenericConfirm('Sign Out?', 'Are you sure you want to sign out?', handleSignOut);
}

export async function handleSignOut() {
  trackEvent('desktop_signed_out', {});
  if (pageState.refreshToken) {
    try {
      await invoke('desktop_auth_logout', { refreshToken: pageState.refreshToken });
    } catch {
      // signing out goes on without the service
    }
  }
  await persistChain;
  await removeStoredSession();
  stopInboxPolling();
  stopNotificationPolling();
  pageState.inboxEventsCursor = null;
  pageState.desktopNotifCursor = null;
  pageState.token = null;
  pageState.refreshToken = null;
  pageState.user = null;
  pageState.inboxItems = [];
  for (const forget of signOutHooks) {
    try {
      forget();
    } catch (err) {
      console.error('[PT] Clearing account data failed:', err);
    }
  }
  try {
    await invoke('clear_session', {});
  } catch {
    // the page is signed out whatever the backend says
  }
  // The card starts afresh rather than showing the last sign-in's texts.
  hideAuthError();
  setAuthStatus('We will open your browser to approve desktop access.');
  showAuthScreen();
}

onClickAction('start-browser-auth', () => startBrowserAuth());
onClickAction('sign-out', () => handleSignOut());
