// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, vi } from 'vitest';
import { freshPage, mockBridge, credentialHandlers, flush, visible, appScreenHandlers } from './page-harness.js';

const SESSION_KEY = 'pt_desktop_auth_v2';
const ACCESS = 'pt_desktop_access_token';
const REFRESH = 'pt_desktop_refresh_token';

let m;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
});

async function sha256url(text) {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return btoa(String.fromCharCode(...d)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function signInHandlers(extra = {}) {
  const creds = credentialHandlers();
  let n = 0;
  const handlers = {
    ...creds.handlers,
    desktop_auth_start: () => { n += 1; return { challenge_id: `c${n}`, state: `s${n}`, connect_url: 'https://service.test/approve' }; },
    'shell:open': null,
    desktop_auth_exchange: { access_token: 'AT', refresh_token: 'RT', user: { email: 'u@x.test' } },
    ...appScreenHandlers(),
    ...extra,
  };
  return { creds, handlers };
}

const cb = (c, s, code) => `plumtrax://auth/callback?code=${code}&state=${s}&challenge_id=${c}`;
const authError = () => {
  const el = document.getElementById('auth-error');
  return el.style.display === 'block' ? el.textContent : null;
};

describe('browser sign-in', () => {
  it('starts with a proof key and completes once from a callback delivered twice', async () => {
    const { creds, handlers } = signInHandlers();
    const bridge = mockBridge(handlers);
    await m.auth.startBrowserAuth();
    const start = bridge.named('desktop_auth_start')[0].args;
    expect(start.codeChallenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(start.stateValue).toMatch(/^[0-9a-f]{32}$/);
    expect([start.platform, start.deviceName]).toEqual(['desktop', 'Desktop']);
    expect(bridge.named('shell:open')[0].args).toEqual({ path: 'https://service.test/approve' });
    expect(document.getElementById('auth-submit').textContent).toBe('Continue In Browser');

    await Promise.all([m.auth.handleAuthCallback(cb('c1', 's1', 'k')), m.auth.handleAuthCallback(cb('c1', 's1', 'k'))]);
    const ex = bridge.named('desktop_auth_exchange');
    expect(ex.length).toBe(1);
    expect(ex[0].args.codeVerifier).toMatch(/^[0-9a-f]{64}$/);
    expect(await sha256url(ex[0].args.codeVerifier)).toBe(start.codeChallenge);
    expect(ex[0].args).toMatchObject({ challengeId: 'c1', code: 'k' });

    expect(m.state.pageState.token).toBe('AT');
    expect(visible('app-screen')).toBe(true);
    // tokens go to the credential store, never to local storage
    expect(creds.store.get(ACCESS)).toBe('AT');
    expect(creds.store.get(REFRESH)).toBe('RT');
    expect(localStorage.getItem(SESSION_KEY)).toBe('{"user":{"email":"u@x.test"}}');
    expect(bridge.named('track_analytics').map((c) => c.args.eventName)).toContain('desktop_signin_completed');
  });

  it('refuses a wrong state, keeps the pending sign-in, and takes the right callback after', async () => {
    const { handlers } = signInHandlers();
    const bridge = mockBridge(handlers);
    await m.auth.startBrowserAuth();
    await m.auth.handleAuthCallback(cb('c1', 'WRONG', 'k'));
    expect(authError()).toBe('Login failed: Error: Desktop auth state mismatch. Please retry login.');
    expect(document.getElementById('auth-status').textContent).toBe('Login failed. Please try again.');
    expect(bridge.named('desktop_auth_exchange').length).toBe(0);
    await m.auth.handleAuthCallback(cb('c1', 's1', 'k'));
    expect(bridge.named('desktop_auth_exchange').length).toBe(1);
  });

  it('lets a second start replace the first', async () => {
    const { handlers } = signInHandlers();
    const bridge = mockBridge(handlers);
    await m.auth.startBrowserAuth();
    await m.auth.startBrowserAuth();
    await m.auth.handleAuthCallback(cb('c1', 's1', 'k'));
    expect(authError()).toContain('state mismatch');
    await m.auth.handleAuthCallback(cb('c2', 's2', 'k'));
    expect(bridge.named('desktop_auth_exchange')[0].args.challengeId).toBe('c2');
  });

  it('refuses a callback with no sign-in pending, ignores an incomplete one, forgets after 20 others', async () => {
    const { handlers } = signInHandlers();
    mockBridge(handlers);
    await m.auth.handleAuthCallback('plumtrax://auth/callback?code=k&state=s');
    expect(authError()).toBeNull();
    await m.auth.handleAuthCallback(cb('c9', 's9', 'k'));
    expect(authError()).toBe('Login failed: Error: No pending desktop auth session found. Start login again.');

    const errorBox = document.getElementById('auth-error');
    const resetBox = () => { errorBox.style.display = 'none'; };
    resetBox();
    await m.auth.handleAuthCallback(cb('c9', 's9', 'k'));
    expect(authError()).toBeNull(); // remembered: ignored
    for (let i = 0; i < 20; i++) await m.auth.handleAuthCallback(cb(`o${i}`, 's', 'k'));
    resetBox();
    await m.auth.handleAuthCallback(cb('c9', 's9', 'k'));
    expect(authError()).not.toBeNull(); // forgotten after 20 newer ones: taken again
  });

  it('shows a failed start cut to 120 characters and keeps the button usable', async () => {
    mockBridge({ desktop_auth_start: () => { throw 'x'.repeat(121); } });
    await m.auth.startBrowserAuth();
    expect(authError()).toBe(`Could not start browser login: ${'x'.repeat(120)}...`);
    expect(document.getElementById('auth-status').textContent).toBe('Login did not start. Please try again.');
    expect(document.getElementById('auth-submit').disabled).toBe(false);
  });

  it('shows the backend text of a failed exchange', async () => {
    const { handlers } = signInHandlers({ desktop_auth_exchange: () => { throw 'Exchange failed: invalid code'; } });
    mockBridge(handlers);
    await m.auth.startBrowserAuth();
    await m.auth.handleAuthCallback(cb('c1', 's1', 'k'));
    expect(authError()).toBe('Login failed: Exchange failed: invalid code');
  });
});

function storeSession(creds, { access = 'OLD_AT', refresh = 'OLD_RT', email = 'u@x.test' } = {}) {
  localStorage.setItem(SESSION_KEY, JSON.stringify({ user: { email } }));
  if (access) creds.store.set(ACCESS, access);
  if (refresh) creds.store.set(REFRESH, refresh);
}

describe('restoring the stored session', () => {
  it('hands the token back once and never refreshes when the agent list loads', async () => {
    const { creds, handlers } = signInHandlers({ save_session: null });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(true);
    expect(bridge.named('save_session').map((c) => c.args)).toEqual([{ token: 'OLD_AT', user: 'u@x.test' }]);
    expect(bridge.named('desktop_auth_refresh').length).toBe(0);
    expect(visible('app-screen')).toBe(true);
  });

  it('refreshes exactly once when the token is refused, and enters even if the second load fails', async () => {
    const { creds, handlers } = signInHandlers({
      save_session: null,
      list_team_agents: () => { throw 'API error: HTTP 401'; },
      desktop_auth_refresh: { access_token: 'NEW_AT', refresh_token: 'NEW_RT' },
    });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(true);
    expect(bridge.named('desktop_auth_refresh').map((c) => c.args)).toEqual([{ refreshToken: 'OLD_RT' }]);
    expect(bridge.named('save_session').map((c) => c.args.token)).toEqual(['OLD_AT', 'NEW_AT']);
    expect(bridge.named('list_team_agents').length).toBe(2);
    await flush();
    expect([creds.store.get(ACCESS), creds.store.get(REFRESH)]).toEqual(['NEW_AT', 'NEW_RT']);
    expect(localStorage.getItem(SESSION_KEY)).not.toContain('NEW_AT');
  });

  it('falls back to the sign-in screen when the refresh fails, keeping the stored session', async () => {
    const { creds, handlers } = signInHandlers({
      save_session: null,
      list_team_agents: () => { throw 'API error: HTTP 401'; },
      desktop_auth_refresh: () => { throw 'Refresh failed'; },
    });
    storeSession(creds);
    mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(false);
    expect(creds.store.get(ACCESS)).toBe('OLD_AT');
    expect(localStorage.getItem(SESSION_KEY)).not.toBeNull();
  });

  it('does not restore a session with only one token', async () => {
    const { creds, handlers } = signInHandlers({ save_session: null });
    storeSession(creds, { refresh: null });
    const bridge = mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(false);
    expect(bridge.named('save_session').length).toBe(0);
  });

  it('moves a record left with tokens in the clear into the credential store once', async () => {
    const { creds, handlers } = signInHandlers({ save_session: null });
    localStorage.setItem(SESSION_KEY, JSON.stringify({ accessToken: 'CLEAR_AT', refreshToken: 'CLEAR_RT', user: { email: 'old@x.test' } }));
    const bridge = mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(true);
    expect(localStorage.getItem(SESSION_KEY)).toBe('{"user":{"email":"old@x.test"}}');
    expect([creds.store.get(ACCESS), creds.store.get(REFRESH)]).toEqual(['CLEAR_AT', 'CLEAR_RT']);
    expect(bridge.named('save_session')[0].args).toEqual({ token: 'CLEAR_AT', user: 'old@x.test' });
  });

  it('without a keyring still takes a clear record off local storage and goes on for this run', async () => {
    const creds = credentialHandlers(new Map(), { failing: true });
    const { handlers } = signInHandlers({ ...creds.handlers, save_session: null });
    localStorage.setItem(SESSION_KEY, JSON.stringify({ accessToken: 'CLEAR_AT', refreshToken: 'CLEAR_RT', user: { email: null } }));
    mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(true);
    expect(localStorage.getItem(SESSION_KEY)).not.toContain('CLEAR');
    expect(m.state.pageState.token).toBe('CLEAR_AT');
  });

  it('shows the sign-in screen when the keyring cannot be read', async () => {
    const creds = credentialHandlers(new Map(), { failing: true });
    const { handlers } = signInHandlers({ ...creds.handlers, save_session: null });
    localStorage.setItem(SESSION_KEY, JSON.stringify({ user: { email: 'u@x.test' } }));
    mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(false);
  });
});

describe('sign-out', () => {
  it('signs out with the service unreachable', async () => {
    const { creds, handlers } = signInHandlers({
      save_session: null,
      desktop_auth_logout: () => { throw 'Network error: connection refused'; },
      clear_session: () => { throw 'boom'; },
    });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    await m.auth.restoreStoredSession();
    await m.auth.handleSignOut();
    expect(bridge.named('track_analytics').map((c) => c.args.eventName)).toContain('desktop_signed_out');
    expect(bridge.named('desktop_auth_logout')[0].args).toEqual({ refreshToken: 'OLD_RT' });
    expect(bridge.named('clear_session').length).toBe(1);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
    expect(creds.store.size).toBe(0);
    expect(m.state.pageState.token).toBeNull();
    expect(m.state.pageState.inboxPollTimer).toBeNull();
    expect(visible('auth-screen')).toBe(true);
    expect(visible('app-screen')).toBe(false);
  });

  it("forgets the account's tasks board and chat, so the next account never sees them", async () => {
    const { creds, handlers } = signInHandlers({ save_session: null, desktop_auth_logout: null, clear_session: null });
    storeSession(creds);
    mockBridge(handlers);
    const { tasksState } = await import('../src/tasks.js');
    const { quickChatState } = await import('../src/quick-chat.js');
    await m.auth.restoreStoredSession();
    tasksState.tasks = [{ id: 't1', title: 'Secret plan' }];
    tasksState.meta = { agents: [{ id: 'a1' }], members: [{ id: 'm1' }], tags: ['q3'] };
    tasksState.metaLoaded = true;
    tasksState.filterAssignee = 'agent:a1';
    quickChatState.conversationId = 'conv-1';
    quickChatState.messages = [{ role: 'user', content: 'private' }];
    quickChatState.conversations = [{ id: 'conv-1' }];
    await m.auth.handleSignOut();
    expect(tasksState.tasks).toEqual([]);
    expect(tasksState.meta).toEqual({ agents: [], members: [], tags: [] });
    expect(tasksState.metaLoaded).toBe(false);
    expect(tasksState.filterAssignee).toBe('');
    expect(quickChatState.conversationId).toBeNull();
    expect(quickChatState.messages).toEqual([]);
    expect(quickChatState.conversations).toEqual([]);
  });
});
