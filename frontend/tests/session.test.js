// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, mockBridge, credentialHandlers, flush, visible, appScreenHandlers, recordToasts } from './page-harness.js';

const SESSION_KEY = 'pt_desktop_auth_v2';
const ACCESS = 'pt_desktop_access_token';
const REFRESH = 'pt_desktop_refresh_token';

let m;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
});
afterEach(() => m.auth.stopOfflineRetry?.());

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

  it('ignores a callback that matches no sign-in in progress, says to use the newest tab, and takes the right one after', async () => {
    const { handlers } = signInHandlers();
    const bridge = mockBridge(handlers);
    const warn = vi.spyOn(console, 'warn');
    await m.auth.startBrowserAuth();
    await m.auth.handleAuthCallback(cb('c1', 'WRONG', 'SECRETCODE'));
    await m.auth.handleAuthCallback(cb('c7', 's1', 'SECRETCODE'));
    expect(authError()).toBeNull();
    expect(document.getElementById('auth-status').textContent)
      .toBe('This approval belongs to an older sign-in. Approve in the newest browser tab, or start again.');
    expect(bridge.named('desktop_auth_exchange').length).toBe(0);
    const lines = warn.mock.calls.map((c) => c.join(' ')).filter((l) => l.includes('matches no sign-in'));
    expect(lines.length).toBe(2);
    for (const l of lines) expect(l).not.toMatch(/SECRETCODE|WRONG|c7/);
    warn.mockRestore();
    await m.auth.handleAuthCallback(cb('c1', 's1', 'k'));
    expect(bridge.named('desktop_auth_exchange').length).toBe(1);
    expect(visible('app-screen')).toBe(true);
  });

  it('takes the callback of any sign-in started in this run; the first to complete wins and the others are void', async () => {
    const { handlers } = signInHandlers();
    const bridge = mockBridge(handlers);
    await m.auth.startBrowserAuth();
    await m.auth.startBrowserAuth();
    // approved in the first browser tab
    await m.auth.handleAuthCallback(cb('c1', 's1', 'k1'));
    expect(authError()).toBeNull();
    const ex = bridge.named('desktop_auth_exchange');
    expect(ex.map((c) => c.args.challengeId)).toEqual(['c1']);
    const starts = bridge.named('desktop_auth_start').map((c) => c.args.codeChallenge);
    expect(await sha256url(ex[0].args.codeVerifier)).toBe(starts[0]);
    expect(visible('app-screen')).toBe(true);
    // then in the second: void
    await m.auth.handleAuthCallback(cb('c2', 's2', 'k2'));
    expect(bridge.named('desktop_auth_exchange').length).toBe(1);
    expect(m.state.pageState.token).toBe('AT');
  });

  it('completes callbacks one after another: a failed one leaves the next its turn, a completed one voids it', async () => {
    let answer = 0;
    const outcomes = [() => { throw 'Desktop auth exchange failed: HTTP 400 (used)'; }, () => ({ access_token: 'AT2', refresh_token: 'RT2', user: null }),
      () => ({ access_token: 'AT3', refresh_token: 'RT3', user: null })];
    const { handlers } = signInHandlers({ desktop_auth_exchange: () => outcomes[answer++]() });
    const bridge = mockBridge(handlers);
    for (let i = 0; i < 3; i++) await m.auth.startBrowserAuth();
    await Promise.all([
      m.auth.handleAuthCallback(cb('c1', 's1', 'k')),
      m.auth.handleAuthCallback(cb('c2', 's2', 'k')),
      m.auth.handleAuthCallback(cb('c3', 's3', 'k')),
    ]);
    expect(bridge.named('desktop_auth_exchange').map((c) => c.args.challengeId)).toEqual(['c1', 'c2']);
    expect(m.state.pageState.token).toBe('AT2');
    expect(visible('app-screen')).toBe(true);
    // the failed exchange left no token behind in the backend while the sign-in screen stood
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c === 'clear_session' || c === 'desktop_auth_exchange'))
      .toEqual(['desktop_auth_exchange', 'clear_session', 'desktop_auth_exchange']);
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

  it.each([
    ['could not reach the service', 'Network error: error sending request', true],
    ['met a service error', 'Desktop auth refresh failed: HTTP 502 ()', true],
    ['was refused', 'Desktop auth refresh failed: HTTP 401 (expired)', false],
    ['was refused as malformed', 'Desktop auth refresh failed: HTTP 400 (bad token)', false],
  ])('falls back to the sign-in screen with no token anywhere when the refresh %s', async (_what, refusal, kept) => {
    const { creds, handlers } = signInHandlers({
      save_session: null,
      clear_session: null,
      list_team_agents: () => { throw 'API error: HTTP 401'; },
      desktop_auth_refresh: () => { throw refusal; },
      upload_to_loftbin: () => ({ ok: true, uploaded: [], failed: [] }),
    });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(false);
    await flush();
    expect(m.state.pageState.token).toBeNull();
    expect(m.state.pageState.refreshToken).toBeNull();
    const order = bridge.calls.map((c) => c.cmd).filter((c) => ['save_session', 'desktop_auth_refresh', 'clear_session'].includes(c));
    expect(order).toEqual(['save_session', 'desktop_auth_refresh', 'clear_session']);
    // kept for the next start only when the service did not say no
    expect(creds.store.get(ACCESS) ?? null).toBe(kept ? 'OLD_AT' : null);
    expect(localStorage.getItem(SESSION_KEY) !== null).toBe(kept);
    const { uploadPaths } = await import('../src/upload.js');
    await uploadPaths(['/home/me/a.txt']);
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
    expect(document.querySelector('.notif-msg').textContent).toBe('Please sign in first to upload files');
  });

  it.each([
    ['finds its token refused and its refresh refused', () => { throw 'Desktop auth refresh failed: HTTP 401 (expired)'; }],
    ['finds the service unreachable', () => { throw 'Network error: connection refused'; }],
    ['refreshes its session', () => ({ access_token: 'REFRESHED_AT', refresh_token: 'REFRESHED_RT' })],
  ])('a restore that a fresh sign-in overtook is ignored when it then %s', async (_what, refresh) => {
    let answerProbe;
    let probes = 0;
    const { creds, handlers } = signInHandlers({
      save_session: null,
      clear_session: null,
      // the restore's probe waits; the sign-in's own agent load answers at once
      list_team_agents: () => (++probes === 1 ? new Promise((_r, reject) => { answerProbe = reject; }) : []),
      desktop_auth_refresh: refresh,
    });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    const restore = m.auth.restoreStoredSession();
    await vi.waitFor(() => expect(answerProbe).toBeTypeOf('function'));

    await m.auth.startBrowserAuth();
    await m.auth.handleAuthCallback(cb('c1', 's1', 'k'));
    expect(visible('app-screen')).toBe(true);
    const before = bridge.calls.length;
    answerProbe('API error: HTTP 401');
    expect(await restore).toBeNull();
    await flush();

    expect(visible('app-screen')).toBe(true);
    expect(m.state.pageState.token).toBe('AT');
    expect([creds.store.get(ACCESS), creds.store.get(REFRESH)]).toEqual(['AT', 'RT']);
    expect(localStorage.getItem(SESSION_KEY)).not.toBeNull();
    // nothing the restore found reached the backend or the stored session
    const after = bridge.calls.slice(before).map((c) => c.cmd);
    expect(after.filter((c) => ['save_session', 'clear_session', 'credentials:set', 'credentials:delete'].includes(c))).toEqual([]);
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

describe('a service out of reach at start', () => {
  const unreachable = 'Network error: timed out: app.test did not answer within 15 s (error sending request for url (https://app.test/desktop/agents))';
  const status = () => document.getElementById('auth-status').textContent;

  it('keeps the session, says so, and enters by itself once the service answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let reachable = false;
    const { creds, handlers } = signInHandlers({
      save_session: null,
      clear_session: null,
      list_team_agents: () => { if (!reachable) throw unreachable; return []; },
    });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(false);
    expect(status()).toBe('Plumtrax could not be reached (timed out: app.test did not answer within 15 s). You are still signed in: your session is kept, and the app will try again in 15 s.');
    // not refused, so neither refreshed nor forgotten; the backend holds no token meanwhile
    expect(bridge.named('desktop_auth_refresh')).toEqual([]);
    expect(creds.store.get(ACCESS)).toBe('OLD_AT');
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c === 'clear_session').length).toBe(1);

    // still out of reach on the first try: the next waits longer
    await vi.advanceTimersByTimeAsync(15000);
    expect(bridge.named('list_team_agents').length).toBe(2);
    expect(status()).toMatch(/try again in 30 s\.$/);
    reachable = true;
    await vi.advanceTimersByTimeAsync(30000);
    await vi.waitFor(() => expect(visible('app-screen')).toBe(true));
    expect(m.state.pageState.token).toBe('OLD_AT');
    expect(bridge.named('save_session').map((c) => c.args.token)).toEqual(['OLD_AT', 'OLD_AT', 'OLD_AT']);
    expect(bridge.named('desktop_auth_refresh')).toEqual([]);
    // once in, nothing tries again
    const probes = bridge.named('list_team_agents').length;
    await vi.advanceTimersByTimeAsync(400000);
    expect(bridge.named('list_team_agents').length).toBe(probes);
  });

  it('signs out as before once the service answers with a refusal', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let reachable = false;
    const { creds, handlers } = signInHandlers({
      save_session: null,
      clear_session: null,
      list_team_agents: () => { throw reachable ? 'API error: HTTP 401' : unreachable; },
      desktop_auth_refresh: () => { throw 'Desktop auth refresh failed: HTTP 401 (expired)'; },
    });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(false);
    reachable = true;
    await vi.advanceTimersByTimeAsync(15000);
    await vi.waitFor(() => expect(creds.store.get(ACCESS) ?? null).toBeNull());
    expect(status()).toBe('We will open your browser to approve desktop access.');
    await vi.advanceTimersByTimeAsync(400000);
    expect(bridge.named('desktop_auth_refresh').length).toBe(1);
    expect(m.state.pageState.token).toBeNull();
  });

  it('stops waiting once the user signs in anew', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { creds, handlers } = signInHandlers({
      save_session: null,
      clear_session: null,
      list_team_agents: () => { throw unreachable; },
    });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    expect(await m.auth.restoreStoredSession()).toBe(false);
    handlers.list_team_agents = () => [];
    await m.auth.startBrowserAuth();
    await m.auth.handleAuthCallback(cb('c1', 's1', 'k'));
    expect(visible('app-screen')).toBe(true);
    const probes = bridge.named('list_team_agents').length;
    await vi.advanceTimersByTimeAsync(400000);
    expect(bridge.named('list_team_agents').length).toBe(probes);
    expect(m.state.pageState.token).toBe('AT');
  });
});

describe('sign-out', () => {
  it('shows at once that it is signing out, with its controls disabled, and signs out once', async () => {
    let answerLogout;
    const { creds, handlers } = signInHandlers({
      save_session: null,
      clear_session: null,
      desktop_auth_logout: () => new Promise((resolve) => { answerLogout = resolve; }),
    });
    storeSession(creds);
    const bridge = mockBridge(handlers);
    await m.auth.restoreStoredSession();
    const header = document.getElementById('header-sign-out');
    const label = header.innerHTML;
    const first = m.auth.handleSignOut();
    const second = m.auth.handleSignOut();
    expect(header.disabled).toBe(true);
    expect(header.textContent).toBe('Signing out…');
    await vi.waitFor(() => expect(answerLogout).toBeTypeOf('function'));
    // the stored session goes while the service is still being told
    expect(creds.store.size).toBe(0);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
    expect(visible('app-screen')).toBe(true);
    answerLogout({ ok: true, revoked: true });
    await Promise.all([first, second]);
    expect(bridge.named('desktop_auth_logout').length).toBe(1);
    expect(bridge.named('clear_session').length).toBe(1);
    expect(visible('auth-screen')).toBe(true);
    expect(header.disabled).toBe(false);
    expect(header.innerHTML).toBe(label);
  });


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
    expect(m.inbox.inboxPoller.loop.timer).toBeNull();
    expect(visible('auth-screen')).toBe(true);
    expect(visible('app-screen')).toBe(false);
  });

  it("forgets the account's tasks board and chat, so the next account never sees them", async () => {
    const { creds, handlers } = signInHandlers({ save_session: null, desktop_auth_logout: null, clear_session: null });
    storeSession(creds);
    mockBridge(handlers);
    const { tasksState } = await import('../src/tasks-shared.js');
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

describe('a credential store that cannot keep the session', () => {
  it('is told once, in one sentence, and the sign-in works as before', async () => {
    const creds = credentialHandlers(new Map());
    creds.handlers['credentials:set'] = () => { throw 'The credential store did not answer in time (is the keyring unlocked?)'; };
    const { handlers } = signInHandlers({ ...creds.handlers, clear_session: null, desktop_auth_logout: null });
    mockBridge(handlers);
    const shownToasts = recordToasts();
    for (const n of [1, 2]) {
      await m.auth.startBrowserAuth();
      await m.auth.handleAuthCallback(cb(`c${n}`, `s${n}`, 'k'));
      expect(visible('app-screen')).toBe(true);
      await m.auth.persistSession();
      await m.auth.handleSignOut();
    }
    expect(shownToasts().filter((t) => t.startsWith('This sign-in'))).toEqual([
      'This sign-in will not be kept after Plumtrax Desktop quits: the system keyring did not answer (is it locked?).',
    ]);
  });

  it.each([
    ['The credential store did not answer in time (is the keyring unlocked?)', 'the system keyring did not answer (is it locked?)'],
    ['No credential store is available (no Secret Service is running): x', 'no system keyring (Secret Service) is running'],
    ['Credential store error: Access denied', 'the system keyring could not store it (Credential store error: Access denied)'],
  ])('says why: %s', (text, reason) => {
    expect(m.auth.notKeptReason(text)).toBe(reason);
  });
});

describe('files that come while a sign-in completes', () => {
  it('wait for it and go with the new session', async () => {
    let answerExchange;
    const { handlers } = signInHandlers({
      desktop_auth_exchange: () => new Promise((resolve) => { answerExchange = resolve; }),
      upload_to_loftbin: ({ paths }) => ({ ok: true, uploaded: paths.map(() => ({})), failed: [] }),
      list_loftbin_files: { files: [] },
    });
    const bridge = mockBridge(handlers);
    await m.auth.startBrowserAuth();
    const signIn = m.auth.handleAuthCallback(cb('c1', 's1', 'k'));
    await vi.waitFor(() => expect(answerExchange).toBeTypeOf('function'));
    const { uploadPaths } = await import('../src/upload.js');
    const upload = uploadPaths(['/home/me/a.txt']);
    await flush();
    expect(document.querySelector('.notif-msg')).toBeNull();
    answerExchange({ access_token: 'AT', refresh_token: 'RT', user: null });
    await Promise.all([signIn, upload]);
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/home/me/a.txt']]);
  });
});
