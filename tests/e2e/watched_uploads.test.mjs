// A watched folder as a user's world fills it, through the real window: a burst of new files
// (a few sent at a time, each once, one toast), a symbolic link put in (never followed), a file
// created empty and written later, and a name that is not UTF-8 from a later launch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { runSecondLaunch, sleep, stopAll, waitFor } from './harness.mjs';
import { fakePost, invokeResult, screenshot, toastsOf, uploadsAt, startSignedIn } from './page.mjs';

after(stopAll);

describe('watched folders at scale', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;
  let folder;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn({ toasts: true }));
    folder = path.join(env.dirs.home, 'Scans');
    mkdirSync(folder);
    const watched = await app.page.evaluate(invokeResult('watch_folder', { req: { path: folder, recursive: true } }));
    assert.ok(watched.ok, JSON.stringify(watched));
  });
  after(() => stop?.());

  const sentNames = async (from) => (await uploadsAt(service)).slice(from).map((r) => r.part_filename);

  test('a burst of new files goes out a few at a time, each file once, under one toast', async () => {
    const from = (await uploadsAt(service)).length;
    await fakePost(service, '/__fake/hold', { prefix: '/desktop/loftbin/upload' });
    const names = Array.from({ length: 120 }, (_, i) => `burst-${String(i).padStart(3, '0')}.txt`);
    for (const n of names) writeFileSync(path.join(folder, n), `scan ${n}\n`);
    try {
      await waitFor(async () => (await uploadsAt(service)).length - from >= 6, 20000, 'the first uploads at the service');
      await sleep(1000); // room for more to arrive, were they let through
      assert.equal((await uploadsAt(service)).length - from, 6, 'six files in flight at most');
      console.log(`# a burst of watched files: ${await screenshot(app.page, 'watched-burst')}`);
    } finally {
      await fakePost(service, '/__fake/release', {});
    }
    await waitFor(async () => (await sentNames(from)).length >= names.length, 60000, 'every file at the service');
    await sleep(1000); // a file sent twice would show here
    assert.deepEqual((await sentNames(from)).sort(), names);
    const toasts = await waitFor(async () => {
      const t = await toastsOf(app.page);
      return t.some((x) => /^\d+ files uploaded to LoftBin$/.test(x)) && t;
    }, 20000, 'the summary of the burst');
    // files that came alone before the burst was seen have toasts of their own, at most a lane each
    assert.ok(toasts.filter((t) => t.startsWith('Uploaded burst-')).length <= 6, JSON.stringify(toasts.slice(-20)));
    assert.ok(toasts.some((t) => /^Auto-uploading \d+ new files…$/.test(t)), JSON.stringify(toasts.slice(-20)));
  });

  test('a symbolic link put into the folder is never followed, whatever it names', async () => {
    const from = (await uploadsAt(service)).length;
    const secret = path.join(env.dirs.home, '.ssh', 'id_rsa');
    mkdirSync(path.dirname(secret), { recursive: true });
    writeFileSync(secret, 'not a real key\n');
    symlinkSync(secret, path.join(folder, 'scan-0042.pdf'));
    writeFileSync(path.join(folder, 'after the link.txt'), 'a real scan\n');
    await waitFor(async () => (await sentNames(from)).includes('after the link.txt'), 20000, 'the real file');
    await sleep(1000);
    assert.deepEqual(await sentNames(from), ['after the link.txt']);
    await app.waitForLog(/\[folder-watcher\] not following the symbolic link .*scan-0042\.pdf/);
    assert.ok(!(await toastsOf(app.page)).some((t) => t.includes('scan-0042')));
  });

  test('a file created empty and written a moment later is sent once, whole', async () => {
    const from = (await uploadsAt(service)).length;
    const note = path.join(folder, 'report.md');
    writeFileSync(note, '');
    await sleep(1500); // as an editor that creates the file first and saves into it later
    writeFileSync(note, '# Quarterly report\n');
    await waitFor(async () => (await sentNames(from)).includes('report.md'), 20000, 'the note at the service');
    await sleep(1500);
    const sent = (await uploadsAt(service)).slice(from);
    assert.deepEqual(sent.map((r) => [r.part_filename, r.part_size]), [['report.md', 19]]);
  });

  test('a name that is not UTF-8 from a later launch is sent by its own bytes', async () => {
    const from = (await uploadsAt(service)).length;
    const dir = path.join(env.dirs.home, 'Downloads');
    mkdirSync(dir, { recursive: true });
    const file = Buffer.concat([Buffer.from(`${dir}/scan`), Buffer.from([0xff]), Buffer.from('.pdf')]);
    writeFileSync(file, 'raw bytes\n');
    // the name's bytes go as they are, as a file manager gives them
    const done = await runSecondLaunch(env, [], { prelude: `set -- --loftbin-upload "$(printf '%s/scan\\377.pdf' '${dir}')"` });
    assert.equal(done.code, 0, done.stderr);
    await waitFor(async () => (await uploadsAt(service)).length > from, 20000, 'the upload');
    const [sent] = (await uploadsAt(service)).slice(from);
    assert.deepEqual([sent.part_filename, sent.part_size], ['scan\uFFFD.pdf', 10]);
  });
});
