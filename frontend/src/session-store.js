// The stored session: the record in local storage carries no tokens; the two tokens
// live in the OS-protected credential store.
import { credentials, errorText } from './bridge.js';

export const SESSION_KEY = 'pt_desktop_auth_v2';
export const ACCESS_TOKEN_KEY = 'pt_desktop_access_token';
export const REFRESH_TOKEN_KEY = 'pt_desktop_refresh_token';

function userOf(record) {
  const email = record && record.user && typeof record.user.email === 'string' ? record.user.email : null;
  return { email };
}

function writeRecord(storage, user) {
  storage.setItem(SESSION_KEY, JSON.stringify({ user }));
}

/**
 * Reads the stored session once per start: {accessToken, refreshToken, user} with
 * either token possibly null, or null when nothing is stored. Throws on a record that
 * cannot be read. A record left with tokens in the clear is moved to the credential
 * store and rewritten without them; `notKept` then carries the store's refusal, if any.
 */
export async function readStoredSession(storage = localStorage, store = credentials) {
  const raw = storage.getItem(SESSION_KEY);
  if (raw === null) return null;
  const record = JSON.parse(raw);
  if (!record || typeof record !== 'object') throw new Error('Stored session is not an object');
  const user = userOf(record);

  if ('accessToken' in record || 'refreshToken' in record) {
    const accessToken = typeof record.accessToken === 'string' ? record.accessToken : null;
    const refreshToken = typeof record.refreshToken === 'string' ? record.refreshToken : null;
    // The clear copy goes first, whether or not the store takes the tokens.
    writeRecord(storage, user);
    const notKept = accessToken && refreshToken ? await storeTokens(store, accessToken, refreshToken) : null;
    return { accessToken, refreshToken, user, ...(notKept ? { notKept } : {}) };
  }

  let accessToken = null;
  let refreshToken = null;
  try {
    // Both at once: a store that does not answer costs one time-out, not two.
    [accessToken, refreshToken] = await Promise.all([store.get(ACCESS_TOKEN_KEY), store.get(REFRESH_TOKEN_KEY)]);
  } catch (err) {
    console.warn('[PT] Credential store unavailable:', err);
  }
  return {
    accessToken: typeof accessToken === 'string' && accessToken ? accessToken : null,
    refreshToken: typeof refreshToken === 'string' && refreshToken ? refreshToken : null,
    user,
  };
}

// The two tokens into the store: null when it took them, else its refusal's text.
async function storeTokens(store, accessToken, refreshToken) {
  try {
    await store.set(ACCESS_TOKEN_KEY, accessToken);
    await store.set(REFRESH_TOKEN_KEY, refreshToken);
    return null;
  } catch (err) {
    console.warn('[PT] Credential store unavailable; the session lasts for this run only:', err);
    return errorText(err);
  }
}

/**
 * Writes the session. Answers null, or the credential store's refusal: the session then
 * lasts for this run only.
 */
export async function writeStoredSession({ accessToken, refreshToken, user }, storage = localStorage, store = credentials) {
  writeRecord(storage, userOf({ user }));
  return storeTokens(store, accessToken, refreshToken);
}

export async function removeStoredSession(storage = localStorage, store = credentials) {
  try {
    storage.removeItem(SESSION_KEY);
  } catch (err) {
    console.warn('[PT] Could not remove the stored session:', err);
  }
  await Promise.all([
    store.delete(ACCESS_TOKEN_KEY).catch(() => {}),
    store.delete(REFRESH_TOKEN_KEY).catch(() => {}),
  ]);
}
