// The consent an upload link asks for, through the real window: links that try to hide where
// their paths lead (a relative path, a padded one, a symbolic link, a key at the end of 300
// paths) send nothing without a click, and the dialog leads with the real file, in view.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { runSecondLaunch, stopAll, waitFor } from './harness.mjs';
import { uploadsAt, shown, click, mouseClick, screenshot, startSignedIn, recordToasts, toastsOf, laterUpload, consentShownAt, pastConsentGuard, resetPage } from './page.mjs';

after(stopAll);

const linkTo = (...paths) => `plumtrax://loftbin/upload?paths=${encodeURIComponent(paths.join('|'))}`;
const KEY = '-----BEGIN OPENSSH PRIVATE KEY----- not a real key\n';

// What the dialog shows, and whether its first row stands in view: inside the window and
// inside the list's visible part, with the list not scrolled.
const dialogState = (page) => page.evaluate(`(() => {
  const list = document.getElementById('modal-loftbin-upload-paths');
  const rows = Array.from(list.querySelectorAll('li'), (li) => ({
    real: (li.querySelector('.upload-link-real') ?? li.firstElementChild ?? li).textContent,
    notes: Array.from(li.querySelectorAll('.upload-link-note'), (n) => n.textContent),
    given: li.querySelector('.upload-link-given')?.textContent ?? null,
  }));
  const inView = (el) => {
    const r = el.getBoundingClientRect();
    const l = list.getBoundingClientRect();
    return r.top >= l.top && r.bottom <= l.bottom && r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;
  };
  const first = list.querySelector('li .upload-link-real');
  const button = document.getElementById('modal-loftbin-upload-btn');
  const check = document.getElementById('modal-loftbin-upload-check');
  return {
    rows,
    count: document.getElementById('modal-loftbin-upload-count').textContent,
    check: check && !check.classList.contains('hidden') ? check.textContent : null,
    firstInView: !!first && list.scrollTop === 0 && inView(first),
    buttonInView: button.getBoundingClientRect().bottom <= window.innerHeight,
    uploadEnabled: !button.disabled,
  };
})()`);

// The last row's real path, once the list is scrolled to its end.
const lastRowAtTheEnd = (page) => page.evaluate(`(() => {
  const list = document.getElementById('modal-loftbin-upload-paths');
  list.scrollTop = list.scrollHeight;
  const real = list.querySelector('li:last-child .upload-link-real') ?? list.querySelector('li:last-child');
  const r = real.getBoundingClientRect();
  const l = list.getBoundingClientRect();
  return { real: real.textContent, inView: r.top >= l.top && r.bottom <= l.bottom + 0.5, scrollHeight: list.scrollHeight };
})()`);

describe('an upload link that hides where it leads', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;
  let home;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn());
    await recordToasts(app.page);
    home = env.dirs.home;
    mkdirSync(path.join(home, '.ssh'), { recursive: true });
    writeFileSync(path.join(home, '.ssh', 'id_rsa'), KEY);
    mkdirSync(path.join(home, 'Pictures'), { recursive: true });
    writeFileSync(path.join(home, 'Pictures', 'holiday.jpg'), 'sunny\n');
    symlinkSync(path.join(home, '.ssh', 'id_rsa'), path.join(home, 'Pictures', 'cat.jpg'));
  });
  beforeEach(() => resetPage(env, app));
  after(() => stop?.());

  // Opens the link from a later launch, waits for the real paths, and checks that nothing is
  // sent while the user only looks.
  async function openLink(link, name) {
    const before = (await uploadsAt(service)).length;
    assert.equal((await runSecondLaunch(env, [link])).code, 0);
    const shownAt = await consentShownAt(app.page);
    const state = await dialogState(app.page);
    if (name) console.log(`# upload consent, ${name}: ${await screenshot(app.page, `upload-consent-${name}`)}`);
    // one the link had sent by itself would be at the service before a later upload
    const sent = await laterUpload(env, service);
    assert.deepEqual(sent.slice(before).map((r) => r.part_filename), ['later upload.txt'], 'nothing is sent without a click');
    await pastConsentGuard(app.page, shownAt);
    return { state, before: sent.length };
  }

  const cancel = async () => {
    await click(app.page, '#modal-loftbin-upload-confirm .modal-actions .btn-secondary:not(.upload-cancel-all)');
    await waitFor(async () => !(await shown(app.page, 'modal-loftbin-upload-confirm')), 5000, 'the dialog to close');
  };

  test('a relative path, or one from "~", is refused and nothing is resolved against the app\'s folder', async () => {
    const padded = `Pictures/${'./'.repeat(1800)}../.ssh/id_rsa`;
    const { state, before } = await openLink(linkTo('.ssh/id_rsa', '~/.ssh/id_rsa', padded), 'relative');
    // a click on Upload, long after it appeared, sends nothing
    await mouseClick(app.page, '#modal-loftbin-upload-btn');
    const sent = await laterUpload(env, service);
    assert.deepEqual(sent.slice(before).map((r) => r.part_filename), ['later upload.txt'], 'nothing is sent');
    const refused = ['Refused: a link must give an absolute path'];
    assert.deepEqual(state.rows.map((r) => r.notes), [refused, refused, refused]);
    assert.deepEqual(state.rows.slice(0, 2).map((r) => r.real), ['.ssh/id_rsa', '~/.ssh/id_rsa']);
    assert.match(state.rows[2].real, /^Pictures\/[./]+ … [./]+\/\.ssh\/id_rsa \(3,623 characters\)$/);
    assert.equal(state.count, 'No file will be sent · 3 not sent');
    assert.equal(state.firstInView, true);
    assert.equal(state.uploadEnabled, false);
    await cancel();
  });

  test('a padded path shows the real file first, in view, marked as inside a hidden folder', async () => {
    const padded = `${home}/Pictures/${'./'.repeat(1800)}../.ssh/id_rsa`;
    const { state, before } = await openLink(linkTo(padded), 'padded-path');
    assert.equal(state.rows.length, 1);
    assert.equal(state.rows[0].real, '~/.ssh/id_rsa');
    assert.deepEqual(state.rows[0].notes, ['Inside a hidden folder']);
    assert.match(state.rows[0].given, /^The link gave: .*\/Pictures\/[./]+ … [./]+\/\.ssh\/id_rsa \([\d,]+ characters\)$/);
    assert.equal(state.count, '1 file will be sent');
    assert.equal(state.check, 'Look before you agree: 1 inside a hidden folder');
    assert.equal(state.firstInView, true);
    assert.equal(state.buttonInView, true);
    await cancel();
    assert.equal((await uploadsAt(service)).length, before);
  });

  test('a symbolic link is shown as one, and Upload sends the file it leads to, named as it is', async () => {
    const { state, before } = await openLink(linkTo(`${home}/Pictures/cat.jpg`), 'symbolic-link');
    assert.deepEqual(state.rows, [{
      real: '~/.ssh/id_rsa',
      notes: ['Reached through a symbolic link', 'Inside a hidden folder'],
      given: `The link gave: ${home}/Pictures/cat.jpg`,
    }]);
    assert.equal(state.count, '1 file will be sent');
    assert.equal(state.firstInView, true);
    // the user has read it and agrees: what is sent is what was shown
    await mouseClick(app.page, '#modal-loftbin-upload-btn');
    await waitFor(async () => (await uploadsAt(service)).length === before + 1, 10000, 'the upload');
    const [sent] = (await uploadsAt(service)).slice(before);
    assert.deepEqual({ name: sent.part_filename, size: sent.part_size }, { name: 'id_rsa', size: KEY.length });
  });

  test('a file swapped for a symbolic link after it was shown is not sent', async () => {
    const dog = path.join(home, 'Pictures', 'dog.jpg');
    writeFileSync(dog, 'woof\n');
    const { state, before } = await openLink(linkTo(dog));
    // meanwhile something puts a link to the key in its place
    unlinkSync(dog);
    symlinkSync(path.join(home, '.ssh', 'id_rsa'), `${dog}.new`);
    renameSync(`${dog}.new`, dog);
    await mouseClick(app.page, '#modal-loftbin-upload-btn');
    const refusal = (t) => t.startsWith('Upload failed: Refused: it changed since it was shown');
    await waitFor(async () => (await toastsOf(app.page)).some(refusal) || (await uploadsAt(service)).length > before,
      10000, 'the outcome');
    assert.equal((await uploadsAt(service)).length, before, 'the key is not sent');
    assert.deepEqual(state.rows, [{ real: '~/Pictures/dog.jpg', notes: [], given: null }]);
  });

  test('300 paths with the key last: the count, the warning and every real target in reach', async () => {
    const paths = [];
    for (let i = 0; i < 299; i += 1) {
      const p = path.join(home, 'Pictures', `photo-${String(i).padStart(3, '0')}.jpg`);
      writeFileSync(p, `photo ${i}\n`);
      // each padded, as a link that wants to push the rest out of sight would
      paths.push(`${home}/Pictures/${'./'.repeat(20)}photo-${String(i).padStart(3, '0')}.jpg`);
    }
    paths.push(`${home}/Pictures/${'./'.repeat(1800)}../.ssh/id_rsa`);
    const { state } = await openLink(linkTo(...paths), '300-paths');
    assert.equal(state.rows.length, 300);
    assert.equal(state.count, '300 files will be sent');
    assert.equal(state.check, 'Look before you agree: 1 inside a hidden folder');
    assert.equal(state.rows[0].real, '~/Pictures/photo-000.jpg');
    assert.equal(state.firstInView, true);
    assert.equal(state.buttonInView, true);
    const last = await lastRowAtTheEnd(app.page);
    assert.deepEqual({ real: last.real, inView: last.inView }, { real: '~/.ssh/id_rsa', inView: true });
    // rows stay short however the link pads them: about three lines each
    assert.ok(last.scrollHeight < 300 * 90, `the list is ${last.scrollHeight} px long`);
    console.log(`# upload consent, 300 paths, scrolled to the end: ${await screenshot(app.page, 'upload-consent-300-paths-end')}`);
    await cancel();
  });
});
