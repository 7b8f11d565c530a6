// A later launch while the first instance is still starting: what it hands over (a file from the
// file manager, an upload link, a sign-in link) reaches the page once the page listens, once
// each, at 0, 300 and 1000 ms after the start (and once the instance holds its rendezvous), with
// a stored session and without one.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { endedWithin, launchApp, runSecondLaunch, sleep, startEnvironment, startFakeService, stopAll, waitFor } from './harness.mjs';
import { fakeBrowser, quitBySignal, recordToasts, uploadsAt, shown, click, storeSignedInSession, textOf, textsOf, toastsOf, laterUpload, consentShownAt, pastConsentGuard } from './page.mjs';

after(stopAll);

const DELAYS = [0, 300, 1000];

describe('a later launch during the start-up', { concurrency: false }, () => {
  let env;
  let service;
  let browser;
  let app;
  before(async () => {
    env = await startEnvironment({ keyring: true });
    service = await startFakeService();
    browser = fakeBrowser(env);
  });
  after(async () => {
    await app?.stop();
    await service?.stop();
    await env?.stop();
  });

  const socket = () => path.join(env.dirs.runtime, 'plumtrax-desktop.sock');
  const file = (name) => {
    const p = path.join(env.dirs.home, name);
    writeFileSync(p, `${name}\n`);
    return p;
  };
  const uploadLink = (p) => `plumtrax://loftbin/upload?paths=${encodeURIComponent(p)}`;
  const uploadsOf = async (name) => (await uploadsAt(service)).filter((r) => r.part_filename === name);

  let laterChild = null;
  // Starts the application and, `delay` ms after its process began and once it holds the
  // rendezvous (on a busy machine that can take longer), a later launch with `args`; answers
  // once the later launch has ended.
  async function startWithLaterLaunch(delay, args) {
    let later;
    app = await launchApp(env, {
      service,
      vars: browser.vars,
      started: () => {
        const begun = Date.now();
        later = (async () => {
          while (!existsSync(socket()) && Date.now() - begun < 20000) await sleep(2);
          await sleep(Math.max(0, begun + delay - Date.now()));
          const launch = runSecondLaunch(env, args);
          laterChild = launch.child;
          return launch;
        })();
      },
    });
    const r = await endedWithin(later, 30000);
    assert.equal(r.code, 0, r.stderr);
    await recordToasts(app.page, { present: true });
  }

  afterEach(async () => {
    await app?.stop();
    app = null;
    // one that became an instance of its own would take every later start
    if (laterChild && laterChild.exitCode === null && laterChild.signalCode === null) laterChild.kill('SIGKILL');
    laterChild = null;
  });

  const quit = async () => {
    await quitBySignal(app);
    app = null;
  };

  for (const delay of DELAYS) {
    test(`signed out, at ${delay} ms: the file and the upload link ask for a sign-in, the sign-in link is answered on the card`, async () => {
      const a = file(`signed-out-${delay}-cli.txt`);
      const b = file(`signed-out-${delay}-link.txt`);
      const callback = `plumtrax://auth/callback?code=c-${delay}&state=s-${delay}&challenge_id=ch-${delay}`;
      await startWithLaterLaunch(delay, [callback, uploadLink(b), '--loftbin-upload', a]);
      await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
      await waitFor(async () => (await textOf(app.page, '#auth-error'))?.includes('No pending'), 10000, 'the answer to the sign-in link');
      assert.equal(await textOf(app.page, '#auth-error'), 'Login failed: Error: No pending desktop auth session found. Start login again.');
      const asked = async () => (await toastsOf(app.page)).filter((t) => t === 'Please sign in first to upload files').length;
      await waitFor(async () => (await asked()) === 2, 10000, 'one sign-in request for the file and one for the link');
      // a later launch is answered after anything delivered twice would have been
      assert.equal((await runSecondLaunch(env, ['--loftbin-upload', file(`signed-out-${delay}-after.txt`)])).code, 0);
      await waitFor(async () => (await asked()) >= 3, 10000, 'the answer to the later launch');
      assert.equal(await asked(), 3, 'nothing is delivered twice');
      assert.equal((await uploadsAt(service)).length, 0);
      await quit();
    });
  }

  test('(a session is stored)', () => storeSignedInSession(env, service, browser));

  for (const delay of DELAYS) {
    test(`with a stored session, at ${delay} ms: the file is uploaded once and the link is put to the user once`, async () => {
      const a = file(`stored-${delay}-cli.txt`);
      const b = file(`stored-${delay}-link.txt`);
      await startWithLaterLaunch(delay, [uploadLink(b), '--loftbin-upload', a]);
      await waitFor(() => shown(app.page, 'app-screen'), 15000, 'the restored session');
      await waitFor(async () => (await uploadsOf(path.basename(a))).length, 15000, 'the file at the service');
      const shownAt = await consentShownAt(app.page);
      assert.equal(await textOf(app.page, '#modal-loftbin-upload-count'), '1 file will be sent');
      assert.deepEqual(await textsOf(app.page, '#modal-loftbin-upload-paths .upload-link-real'), [`~/${path.basename(b)}`]);
      // agreed to, past the guard against a click aimed at something else
      await pastConsentGuard(app.page, shownAt);
      await click(app.page, '#modal-loftbin-upload-btn');
      await waitFor(async () => (await uploadsOf(path.basename(b))).length, 10000, 'the linked file at the service');
      // a later upload goes out after any second one of these
      await laterUpload(env, service, `stored-${delay}-after.txt`);
      assert.equal((await uploadsOf(path.basename(a))).length, 1, 'the file went once');
      assert.equal((await uploadsOf(path.basename(b))).length, 1, 'the linked file went once');
      assert.ok(!(await shown(app.page, 'modal-loftbin-upload-confirm')), 'no second request for the link');
      assert.ok(!(await toastsOf(app.page)).includes('Please sign in first to upload files'));
      await quit();
    });
  }
});
