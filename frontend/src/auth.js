// Browser sign-in (proof key, state, callback) and the signed-in session.
import { invoke, errorText } from './bridge.js';
import { pageState } from './state.js';
import { $, openGenericConfirm, openInBrowser, showToast, trackEvent, onClickAction } from './ui.js';
import { readStoredSession, removeStoredSession, writeStoredSession } from './session-store.js';
import { renderPanel } from './panels.js';
import { holdSessionGate, beginSessionRestore, settleSessionRestore, showAppScreen, showAuthScreen } from './screens.js';
import { loadInboxItems, startInboxPolling, startNotificationPolling, stopInboxPolling, stopNotificationPolling, nextBackoff } from './inbox.js';
import { fetchAgentList, loadAgents, applyAgentList } from './agents.js';
import { loadWatchedFolders } from './watched.js';
import { loadComposioToolkits } from './connect-apps.js';
import { signOutHooks } from './hooks.js';

// The sign-ins started in this run and not completed yet, oldest first: {challengeId, state,
// codeVerifier} each. A hurried user may have approved any of them; the first to complete wins.
let pendingSignIns = [];
// Keys of callbacks already taken, oldest first.
const seenCallbacks = new Set();
const SEEN_CALLBACKS_MAX = 20;

/** The newest sign-in in progress, or null. */
export function getPendingSignIn() {
  return pendingSignIns.at(-1) ?? null;
}

// ---------- one outcome per attempt ----------

// The start-up's restore, each sign-in's exchange and a sign-out are attempts on the one
// session; a newer one voids the one before, whatever that one finds afterwards. While one
// runs, files that arrive wait for its outcome (the session gate).
let currentAttempt = null;

function beginAttempt(release = holdSessionGate()) {
  const previous = currentAttempt;
  const attempt = { release };
  currentAttempt = attempt;
  if (previous) previous.release();
  return attempt;
}

const isCurrent = (attempt) => attempt === currentAttempt;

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

// The card's status before any attempt.
const FIRST_STATUS = 'We will open your browser to approve desktop access.';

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
    pendingSignIns.push({ challengeId: res.challenge_id, state: res.state, codeVerifier });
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

export const STALE_APPROVAL_TEXT = 'This approval belongs to an older sign-in. Approve in the newest browser tab, or start again.';

// Exchanges run one after another: the first to complete wins, and the callbacks waiting
// behind it are then void.
let exchanges = Promise.resolve();

export function handleAuthCallback(url) {
  let params;
  try {
    params = new URL(url).searchParams;
  } catch {
    return Promise.resolve();
  }
  const code = params.get('code');
  const state = params.get('state');
  const challengeId = params.get('challenge_id');
  if (!code || !state || !challengeId) return Promise.resolve();

  const key = `${challengeId}:${state}:${code}`;
  if (seenCallbacks.has(key)) {
    console.log('[PT] Ignoring duplicate desktop auth callback');
    return Promise.resolve();
  }
  rememberCallback(key);

  if (!pendingSignIns.length) {
    if (pageState.token && pageState.refreshToken) {
      console.log('[PT] Callback received after session already established; ignoring.');
    } else {
      showLoginFailure(new Error('No pending desktop auth session found. Start login again.'));
    }
    return Promise.resolve();
  }
  const signIn = pendingSignIns.find((p) => p.state === state && p.challengeId === challengeId);
  if (!signIn) {
    // From a sign-in of an earlier run, or not from the service at all: the one going on stays,
    // and the card says which browser tab to use.
    console.warn('[PT] Ignoring a desktop auth callback that matches no sign-in in progress');
    if (!pageState.token) setAuthStatus(STALE_APPROVAL_TEXT, true);
    return Promise.resolve();
  }
  const run = exchanges.then(() => completeSignIn(signIn, challengeId, code));
  exchanges = run.catch(() => {});
  return run;
}

function showLoginFailure(err) {
  showAuthError(`Login failed: ${String(err)}`);
  setAuthStatus('Login failed. Please try again.', true);
}

async function completeSignIn(signIn, challengeId, code) {
  if (!pendingSignIns.includes(signIn)) {
    console.log('[PT] Callback received after session already established; ignoring.');
    return;
  }
  const attempt = beginAttempt();
  try {
    setAuthStatus('Completing login…');
    const res = await invoke('desktop_auth_exchange', {
      challengeId,
      code,
      codeVerifier: signIn.codeVerifier,
      platform: authPlatform(),
      deviceName: buildDeviceName(),
    });
    if (!isCurrent(attempt)) return;
    // This sign-in won: every other one still in progress is void.
    pendingSignIns = [];
    stopOfflineRetry();
    pageState.token = res.access_token;
    pageState.refreshToken = res.refresh_token;
    pageState.user = res.user && res.user.email ? res.user.email : null;
    attempt.release();
    console.log('[PT] desktop_auth_exchange success for user:', pageState.user || 'unknown');
    persistSession();
    trackEvent('desktop_signin_completed', appInfoProps());

    await loadAgents();
    if (!isCurrent(attempt)) return;
    console.log('[PT] Desktop session active; agents load succeeded.');
    await startSession(attempt);
  } catch (err) {
    if (!isCurrent(attempt)) return;
    showLoginFailure(err);
    // The sign-in screen stays: the backend holds no token while it does (a restore overtaken
    // by this sign-in may have handed it one).
    if (!pageState.token) invoke('clear_session', {}).catch(() => {});
    attempt.release();
  }
}

// ---------- session ----------

let persistChain = Promise.resolve();

// Said once a run: the credential store would not keep the session.
let toldNotKept = false;

/** Why the credential store did not keep the session, as the end of a sentence. */
export function notKeptReason(text) {
  if (/did not answer/i.test(text)) return 'the system keyring did not answer (is it locked?)';
  if (/No credential store is available/i.test(text)) return 'no system keyring (Secret Service) is running';
  return `the system keyring could not store it (${cutMessage(text, 80)})`;
}

function tellNotKept(text) {
  if (toldNotKept) return;
  toldNotKept = true;
  showToast(`This sign-in will not be kept after Plumtrax Desktop quits: ${notKeptReason(text)}.`, 'warn', { lifetimeMs: 10000 });
}

// Writes and removals of the stored session run one after another, in the order asked.
function storeSession(session) {
  persistChain = persistChain
    .then(() => writeStoredSession(session))
    .then((refused) => { if (refused) tellNotKept(refused); })
    .catch((err) => console.warn('[PT] Could not store the session:', err));
  return persistChain;
}

function dropStoredSession() {
  persistChain = persistChain.then(() => removeStoredSession()).catch(() => {});
  return persistChain;
}

/** Writes the stored session when both tokens are held; writes run one after another. */
export function persistSession() {
  if (!pageState.token || !pageState.refreshToken) return persistChain;
  return storeSession({
    accessToken: pageState.token,
    refreshToken: pageState.refreshToken,
    user: { email: pageState.user || null },
  });
}

/** Everything a session does when it begins, after a sign-in or a restore. */
async function startSession(attempt) {
  await loadInboxItems();
  if (!isCurrent(attempt)) return;
  startInboxPolling();
  startNotificationPolling();
  await loadWatchedFolders();
  if (!isCurrent(attempt)) return;
  showAppScreen();
  renderPanel(pageState.panel);
  try {
    await loadComposioToolkits();
  } catch {
    // the connected apps stay empty
  }
}

// The watchdog showed the sign-in screen while the restore still runs: the backend holds no
// token until that restore brings the session in, but for the restore's own probe of it.
let restoreOutlastedScreen = false;

export function restoreOutlasted() {
  if (pageState.token) return;
  restoreOutlastedScreen = true;
  invoke('clear_session', {}).catch(() => {});
}

// ---------- the service out of reach at start ----------

/** The cause of a failure to reach the service ("Network error: …"), or null for any other. */
export function unreachableCause(err) {
  const m = /^Network error: (.*?)(?: \((?:error sending request|error following redirect)\b.*)?$/s.exec(errorText(err));
  return m ? m[1] : null;
}

// While the stored session cannot be checked because the service is out of reach, the sign-in
// card says so and the restore is tried again, with the feeds' back-off, until the service
// answers; a sign-in or a sign-out meanwhile ends the waiting.
const offline = { timer: null, delayMs: 0 };

export function stopOfflineRetry() {
  if (offline.timer !== null) clearTimeout(offline.timer);
  offline.timer = null;
  offline.delayMs = 0;
}

function waitForService(cause) {
  offline.delayMs = nextBackoff(offline.delayMs);
  setAuthStatus(`Plumtrax could not be reached (${cutMessage(cause)}). You are still signed in: your session is kept, and the app will try again in ${Math.round(offline.delayMs / 1000)} s.`, true);
  if (offline.timer !== null) clearTimeout(offline.timer);
  const attemptThen = currentAttempt;
  offline.timer = setTimeout(() => {
    offline.timer = null;
    // a sign-in, a sign-out or another restore came meanwhile: theirs is the screen
    if (currentAttempt !== attemptThen || pageState.token) return;
    restoreStoredSession({ retry: true }).catch(() => {});
  }, offline.delayMs);
}

/** A refresh the service refused (a 4xx status): the stored session is dead. */
export function refreshRefused(err) {
  return /^Desktop auth refresh failed: HTTP 4\d\d /.test(errorText(err));
}

// A restore that failed: the sign-in screen comes, and nothing of the session stays in the
// backend; a refused refresh also ends the stored session, while one that could not reach the
// service leaves it for the next start.
async function failRestore(attempt, err, { refused = false } = {}) {
  console.warn('[PT] ✗ Could not restore stored auth:', String(err));
  const cause = refused ? null : unreachableCause(err);
  try {
    await invoke('clear_session', {});
  } catch {
    // nothing held there to keep
  }
  if (refused) dropStoredSession();
  attempt.release();
  if (cause !== null) {
    waitForService(cause);
  } else if (offline.delayMs) {
    // it answered at last, and said no
    stopOfflineRetry();
    setAuthStatus(FIRST_STATUS);
  }
  return false;
}

/**
 * Signs in from the stored session: true when it brought the session in, false when the
 * start-up goes on to the sign-in screen, null when a newer sign-in overtook it (whatever it
 * found then is ignored, and the screen is that sign-in's).
 */
export async function restoreStoredSession({ retry = false } = {}) {
  if (!retry) beginSessionRestore();
  const attempt = retry ? beginAttempt() : beginAttempt(settleSessionRestore);
  const overtaken = () => {
    if (isCurrent(attempt)) return false;
    console.log('[PT] The stored session\'s restore was overtaken by a newer sign-in or a sign-out; what it found is ignored');
    return true;
  };
  try {
    await persistChain;
    const stored = await readStoredSession();
    if (overtaken()) return null;
    if (!stored || !stored.accessToken || !stored.refreshToken) {
      attempt.release();
      return false;
    }
    const user = stored.user && stored.user.email ? stored.user.email : null;
    let session = { token: stored.accessToken, refreshToken: stored.refreshToken };

    await invoke('save_session', { token: session.token, user: user || '' });
    if (overtaken()) return null;
    console.log('[PT] Attempting to restore session and load agents…');
    let agents = await fetchAgentList();
    if (overtaken()) return null;
    // Out of reach is not refused: the session stays, to be checked once the service answers.
    if (!agents.ok && unreachableCause(agents.error) !== null) return failRestore(attempt, agents.error);
    if (!agents.ok) {
      // behind the sign-in screen, the token goes again as soon as its probe has answered
      if (restoreOutlastedScreen) await invoke('clear_session', {});
      let res;
      try {
        res = await invoke('desktop_auth_refresh', { refreshToken: session.refreshToken });
      } catch (err) {
        return overtaken() ? null : failRestore(attempt, err, { refused: refreshRefused(err) });
      }
      if (overtaken()) return null;
      session = { token: res.access_token, refreshToken: res.refresh_token };
      storeSession({ accessToken: session.token, refreshToken: session.refreshToken, user: { email: user } });
      await invoke('save_session', { token: session.token, user: user || '' });
      if (overtaken()) return null;
      agents = await fetchAgentList();
      if (overtaken()) return null;
    }
    if (restoreOutlastedScreen) {
      // the sign-in screen took the token away meanwhile
      await invoke('save_session', { token: session.token, user: user || '' });
      if (overtaken()) return null;
      restoreOutlastedScreen = false;
    }
    // The session is in: every sign-in still in progress is void.
    stopOfflineRetry();
    pendingSignIns = [];
    pageState.token = session.token;
    pageState.refreshToken = session.refreshToken;
    pageState.user = user;
    applyAgentList(agents);
    attempt.release();
    if (stored.notKept) tellNotKept(stored.notKept);
    console.log('[PT] ✓ Agents restored, count:', pageState.agents.length);
    trackEvent('desktop_app_opened', { ...appInfoProps(), restored: true });
    await startSession(attempt);
    return true;
  } catch (err) {
    return overtaken() ? null : failRestore(attempt, err);
  }
}

export function confirmSignOut() {
  openGenericConfirm('Sign Out?', 'Are you sure you want to sign out?', handleSignOut);
}

// The sign-out controls (the header's button and the settings panel's) while signing out.
function showSigningOut(on) {
  for (const btn of document.querySelectorAll('#header-sign-out, .btn-signout')) {
    if (on) {
      btn._ptLabel ??= btn.innerHTML;
      btn.disabled = true;
      btn.textContent = 'Signing out…';
    } else if (btn._ptLabel !== undefined) {
      btn.innerHTML = btn._ptLabel;
      delete btn._ptLabel;
      btn.disabled = false;
    }
  }
}

let signingOut = null;

/** Signs out; a second call while one runs waits for that one. */
export function handleSignOut() {
  signingOut ??= signOut().finally(() => { signingOut = null; });
  return signingOut;
}

async function signOut() {
  // Files that come meanwhile wait, then meet the sign-in screen.
  const attempt = beginAttempt();
  stopOfflineRetry();
  showSigningOut(true);
  try {
    trackEvent('desktop_signed_out', {});
    stopInboxPolling();
    stopNotificationPolling();
    // The stored session goes at once, behind any write still on its way, while the service
    // is told: the two waits overlap.
    const removal = dropStoredSession();
    if (pageState.refreshToken) {
      try {
        await invoke('desktop_auth_logout', { refreshToken: pageState.refreshToken });
      } catch {
        // signing out goes on without the service
      }
    }
    await removal;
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
    setAuthStatus(FIRST_STATUS);
    showAuthScreen();
  } finally {
    showSigningOut(false);
    attempt.release();
  }
}

onClickAction('start-browser-auth', () => startBrowserAuth());
onClickAction('sign-out', () => handleSignOut());
