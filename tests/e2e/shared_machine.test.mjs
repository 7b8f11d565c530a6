// Another account on the same machine: what it can put in the shared temporary folder before
// this user starts (a folder or a link under the names this user's run would use) changes
// neither where a stored file is opened from nor the single-instance rule. The second account is
// a real local user, made for the test and removed after it.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { lstatSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

import {
  createOtherUser,
  endedWithin,
  eventsOf,
  launchApp,
  listenTo,
  runSecondLaunch,
  sharedTempDir,
  startEnvironment,
  startFakeService,
  stopAll,
  waitFor,
} from './harness.mjs';
import { fakeBrowser } from './page.mjs';

after(stopAll);

const uid = process.getuid?.() ?? 0;

describe('another user of the machine', () => {
  const plantings = [
    ['folders of theirs', ['mkdir', '-m', '755'], 'folder'],
    ['links of theirs to a folder they can read', ['ln', '-s'], 'link'],
  ];
  for (const [what, plant, kind] of plantings) {
    test(`${what} under the download names do not stop a stored file from opening`, async (t) => {
      const other = await createOtherUser();
      if (other.skip) return t.skip(other.skip);
      const shared = sharedTempDir();
      const env = await startEnvironment();
      const service = await startFakeService();
      try {
        const theirs = path.join(shared.path, 'theirs');
        await other.run('mkdir', ['-m', '777', theirs]);
        // The name every earlier build used, and the one named for this user.
        for (const name of ['plumtrax', `plumtrax-${uid}`]) {
          const at = path.join(shared.path, name);
          await other.run(plant[0], [...plant.slice(1), ...(kind === 'link' ? [theirs] : []), at]);
          assert.equal(lstatSync(at).uid, other.uid);
        }
        const browser = fakeBrowser(env);
        // No private runtime folder (as under su, or some ssh set-ups): the temporary folder it is.
        const app = await launchApp(env, { service, vars: { ...browser.vars, TMPDIR: shared.path, XDG_RUNTIME_DIR: '' } });
        await app.page.evaluate(`window.__PLUMTRAX__.invoke('save_session', { token: 'tok-shared', user: 'me@example.com' })`);
        const opened = await app.page.evaluate(`window.__PLUMTRAX__.invoke('open_loftbin_file', { id: 'lf-101', filename: 'Q3 report.pdf' })
          .then((path) => ({ path }), (error) => ({ error: String(error) }))`);
        assert.equal(opened.error, undefined, `Failed to open: ${opened.error}`);
        assert.equal(path.basename(opened.path), 'Q3_report.pdf');
        assert.equal(readFileSync(opened.path, 'utf8'), '%PDF-1.4\n% a small stored file\n');
        await waitFor(() => browser.opened().includes(opened.path), 10000, 'the file handed to its application');
        // In a folder of this user's own, closed to everyone else, next to the taken names.
        const folder = path.dirname(path.dirname(opened.path));
        assert.equal(path.dirname(folder), shared.path);
        assert.match(path.basename(folder), new RegExp(`^plumtrax-${uid}-`));
        const st = lstatSync(folder);
        assert.ok(st.isDirectory());
        assert.equal(st.uid, uid);
        assert.equal(st.mode & 0o777, 0o700);
        assert.equal(statSync(opened.path).mode & 0o777, 0o600);
        assert.deepEqual(readdirSync(theirs), [], 'nothing went into their folder');
        await app.stop();
      } finally {
        await service.stop();
        await env.stop();
        await other.remove();
        shared.remove();
      }
    });
  }

  test('cannot switch the single-instance rule off by taking the fallback name first', async (t) => {
    const other = await createOtherUser();
    if (other.skip) return t.skip(other.skip);
    const shared = sharedTempDir();
    const env = await startEnvironment();
    try {
      // The folder every earlier build fell back to, taken before this user's first launch.
      await other.run('mkdir', ['-m', '700', path.join(shared.path, `plumtrax-desktop-${uid}`)]);
      const vars = { TMPDIR: shared.path, XDG_RUNTIME_DIR: '' };
      const app = await launchApp(env, { vars });
      await listenTo(app.page, ['pt-deep-link-forwarded']);
      await app.waitForLog(/Plumtrax Desktop ready/);
      assert.doesNotMatch(app.log(), /Single instance unavailable/);
      // The sign-in callback reaches the instance where the sign-in was started.
      const link = 'plumtrax://auth/callback?code=C0DE&state=st&challenge_id=ch';
      const r = await endedWithin(runSecondLaunch(env, [link], { vars }), 30000);
      assert.equal(r.code, 0, r.stderr);
      assert.doesNotMatch(r.stderr, /Plumtrax Desktop ready|running on its own/);
      const events = await waitFor(async () => (await eventsOf(app.page)).length && eventsOf(app.page), 10000, 'the forwarded link');
      assert.deepEqual(events.map((e) => e.payload), [[link]]);
      // The rendezvous is in this user's own cache folder, in the home.
      const folder = path.join(env.dirs.home, '.cache', 'plumtrax-desktop');
      assert.equal(lstatSync(path.join(folder, 'plumtrax-desktop.sock')).uid, uid);
      assert.equal(lstatSync(folder).mode & 0o777, 0o700);
      await app.stop();
    } finally {
      await env.stop();
      await other.remove();
      shared.remove();
    }
  });
});
