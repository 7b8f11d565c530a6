// The session through the real window when the service is slow or refuses: a slow restore
// overtaken by a fresh sign-in, a refused refresh followed by a command-line upload, two
// sign-in clicks approved in the first tab, and a keyring that never answers.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { launchApp, runSecondLaunch, startEnvironment, startFakeService, stopAll, waitFor } from './harness.mjs';
import {
  click, fakeBrowser, fakeGet, fakePost, invokeResult, quitBySignal, recordToasts, requestsTo, uploadsAt, screenshot, shown, signInThroughBrowser,
  storeSignedInSession, textOf, toastsOf, settled,
} from './page.mjs';

after(stopAll);

// A fresh environment with a keyring and a fake service, where a session was signed in through
// the browser and is stored (access token pt-e2e-access-1).
async function storedSession() {
  const s = { env: await startEnvironment({ keyring: true }), service: await startFakeService() };
  s.browser = fakeBrowser(s.env);
  s.launch = (options = {}) => launchApp(s.env, { service: s.service, vars: s.browser.vars, ...options });
  await storeSignedInSession(s.env, s.service, s.browser);
  s.stop = async () => {
    await s.service.stop();
    await s.env.stop();
  };
  return s;
}

// The token the backend sends now: the bearer of a call made from the page, or its refusal.
async function backendToken(app, service) {
  const before = (await requestsTo(service, 'GET', '/desktop/loftbin/files')).length;
  const r = await app.page.evaluate(invokeResult('list_loftbin_files', {}));
  if (!r.ok) return r.error;
  return (await requestsTo(service, 'GET', '/desktop/loftbin/files'))[before].authorization;
}

const storedTokens = (app) => app.page.evaluate(`Promise.all(['pt_desktop_access_token', 'pt_desktop_refresh_token']
  .map((key) => window.__PLUMTRAX_INTERNALS__.invoke('credentials:get', { key })))`);

const restoreEnded = (app) =>
  app.page.consoleLines().find((l) => /restore was overtaken|Could not restore stored auth|Agents restored/.test(l));

describe('a slow restore followed by a fresh sign-in', () => {
  const outcomes = [
    ['gives up (the token and then the refresh refused)', async (service) => {
      await fakePost(service, '/__fake/revoke', { token: 'pt-e2e-access-1' });
      await fakePost(service, '/__fake/refresh', { status: 401, body: '{"ok":false,"error":"refresh token revoked"}' });
    }],
    ['succeeds late', async () => {}],
  ];
  for (const [how, script] of outcomes) {
    test(`the new sign-in stands when the old restore ${how}`, async () => {
      const s = await storedSession();
      let app;
      try {
        await fakePost(s.service, '/__fake/slow', { token: 'pt-e2e-access-1', ms: 9000 });
        await script(s.service);
        app = await s.launch();
        // the start-up watchdog puts up the sign-in screen while the restore waits
        await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
        await signInThroughBrowser(s.env, s.service, app, s.browser);
        await waitFor(() => restoreEnded(app), 30000, 'the old restore to end');
        await settled(app.page); // a screen it put up would be drawn by now
        assert.ok(await shown(app.page, 'app-screen'), 'the app screen stays');
        assert.ok(!(await shown(app.page, 'auth-screen')));
        assert.equal(await backendToken(app, s.service), 'Bearer pt-e2e-access-2');
        assert.deepEqual(await storedTokens(app), ['pt-e2e-access-2', 'pt-e2e-refresh-2']);
        // nothing of it reached the service either, not even the report of a restored session
        const reports = (await requestsTo(s.service, 'POST', '/app/analytics/track')).map((r) => JSON.parse(r.body).eventName);
        assert.ok(!reports.includes('desktop_app_opened'), reports.join(', '));
        console.log(`# after the old restore: ${await screenshot(app.page, `slow-restore-${how.split(' ')[0]}`)}`);
      } finally {
        await app?.stop();
        await s.stop();
      }
    });
  }
});

describe('a refresh the service refuses', () => {
  test('ends the session on both sides: a command-line upload asks for a sign-in, and the next start does not refresh again', async () => {
    const s = await storedSession();
    let app;
    try {
      await fakePost(s.service, '/__fake/revoke', { token: 'pt-e2e-access-1' });
      await fakePost(s.service, '/__fake/refresh', { status: 401, body: '{"ok":false,"error":"refresh token revoked"}' });
      app = await s.launch();
      await recordToasts(app.page, { present: true });
      await waitFor(() => app.page.consoleLines().some((l) => l.includes('Could not restore stored auth')), 20000, 'the failed restore');
      await waitFor(() => shown(app.page, 'auth-screen'), 10000, 'the sign-in screen');
      assert.equal((await requestsTo(s.service, 'POST', '/app/auth/desktop/refresh')).length, 1);

      const file = path.join(s.env.dirs.home, 'from-the-file-manager.txt');
      writeFileSync(file, 'x\n');
      assert.equal((await runSecondLaunch(s.env, ['--loftbin-upload', file])).code, 0);
      await waitFor(async () => (await toastsOf(app.page)).includes('Please sign in first to upload files'), 10000, 'the request to sign in');
      assert.equal((await uploadsAt(s.service)).length, 0, 'an upload went out with the dead token');
      assert.equal(await backendToken(app, s.service), 'not_authenticated');
      await waitFor(async () => (await storedTokens(app)).every((t) => t === null), 10000, 'the stored session removed');
      assert.equal(await app.page.evaluate(`localStorage.getItem('pt_desktop_auth_v2')`), null);
      await quitBySignal(app);

      app = await s.launch();
      await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
      // an upload link is answered only once the start's restore has settled: a refresh it
      // made would be at the service by then
      await recordToasts(app.page, { present: true });
      const link = `plumtrax://loftbin/upload?paths=${encodeURIComponent(file)}`;
      assert.equal((await runSecondLaunch(s.env, [link])).code, 0);
      await waitFor(async () => (await toastsOf(app.page)).includes('Please sign in first to upload files'), 10000, 'the answer to the link');
      assert.equal((await requestsTo(s.service, 'POST', '/app/auth/desktop/refresh')).length, 1, 'the next start refreshed again');
    } finally {
      await app?.stop();
      await s.stop();
    }
  });
});

describe('a hurried sign-in', () => {
  test('two clicks on "Continue In Browser", approved in the first tab, sign in; the second tab then changes nothing', async () => {
    const env = await startEnvironment({ keyring: true });
    const service = await startFakeService();
    const browser = fakeBrowser(env);
    let app;
    try {
      app = await launchApp(env, { service, vars: browser.vars });
      await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
      for (const n of [1, 2]) {
        await waitFor(() => app.page.evaluate(`!document.getElementById('auth-submit').disabled`), 10000, 'the button');
        await click(app.page, '#auth-submit');
        await waitFor(() => browser.opened().filter((u) => u.includes('/connect?')).length === n, 10000, `browser tab ${n}`);
      }
      const starts = await requestsTo(service, 'POST', '/app/auth/desktop/start');
      const tabs = browser.opened().filter((u) => u.includes('/connect?')).map((u, i) => {
        const challengeId = new URL(u).searchParams.get('challenge_id');
        const { state } = JSON.parse(starts[i].body);
        return `plumtrax://auth/callback?code=code-${challengeId}&state=${state}&challenge_id=${challengeId}`;
      });
      assert.equal((await runSecondLaunch(env, [tabs[0]])).code, 0);
      await waitFor(() => shown(app.page, 'app-screen'), 15000, 'the app screen');
      assert.ok(!(await shown(app.page, 'auth-error')), await textOf(app.page, '#auth-error'));

      assert.equal((await runSecondLaunch(env, [tabs[1]])).code, 0);
      await waitFor(() => app.page.consoleLines().some((l) => l.includes('Callback received after session already established')),
        10000, 'the second tab\'s callback');
      assert.ok(await shown(app.page, 'app-screen'));
      const auth = await fakeGet(service, '/__fake/auth');
      assert.deepEqual(auth.exchanges.map((e) => e.verified), [true]);
      assert.equal(await backendToken(app, service), 'Bearer pt-e2e-access-1');
      assert.ok(!app.log().includes('code-chal'), 'the callback query stays out of the log');
    } finally {
      await app?.stop();
      await service.stop();
      await env.stop();
    }
  });
});

describe('a keyring that never answers', () => {
  test('the user is told once that the sign-in will not be kept; sign-out shows at once and waits on the keyring at most once', async () => {
    const env = await startEnvironment({ keyring: 'hung' });
    const service = await startFakeService();
    const browser = fakeBrowser(env);
    let app;
    try {
      app = await launchApp(env, { service, vars: browser.vars });
      await recordToasts(app.page, { present: true });
      await signInThroughBrowser(env, service, app, browser);
      const notice = 'This sign-in will not be kept after Plumtrax Desktop quits: the system keyring did not answer (is it locked?).';
      await waitFor(async () => (await toastsOf(app.page)).includes(notice), 20000, 'the notice');
      console.log(`# the notice: ${await screenshot(app.page, 'sign-in-not-kept')}`);

      // what the click shows at once, before anything was waited for
      const atOnce = await app.page.evaluate(`(() => { const b = document.getElementById('header-sign-out');
        b.click(); return { text: b.textContent, disabled: b.disabled }; })()`);
      assert.deepEqual(atOnce, { text: 'Signing out…', disabled: true });
      await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
      assert.equal(await backendToken(app, service), 'not_authenticated');
      const waits = app.log().match(/The credential store did not answer within/g) || [];
      assert.equal(waits.length, 1, app.log());
      assert.equal((await toastsOf(app.page)).filter((t) => t === notice).length, 1);
    } finally {
      await app?.stop();
      await service.stop();
      await env.stop();
    }
  });
});
