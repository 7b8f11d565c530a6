// Upload consent, background uploads and toasts through the real window: a double click on an
// upload link's "Upload", a flood of links, a command-line upload while
// the user types, and toasts and the files filter bar at the smallest window, 800×600.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { eventsOf, listenTo, runSecondLaunch, stopAll, waitFor } from './harness.mjs';
import { shown, click, textsOf, toastsOf, screenshot, mouseClick, resizeWindow, startSignedIn, openPanel, uploadsAt, consentShownAt, pastConsentGuard, settled, laterUpload, resetPage } from './page.mjs';

after(stopAll);

// In the page: the toasts standing (not on their way out) that say one thing each, without the
// upload's own progress toast, and the texts of those that count the others.
const STANDING = `const standing = (toasts) => {
  const here = toasts.filter((t) => !t.dataset.leaving);
  const text = (t) => t.querySelector('.notif-msg').textContent;
  return { own: here.filter((t) => !t.dataset.summary && t._ptKey === undefined).map(text),
    summaries: here.filter((t) => t.dataset.summary).map(text) };
};`;

describe('uploads and toasts', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn({ toasts: true }));
  });
  beforeEach(() => resetPage(env, app));
  after(() => stop?.());

  const smallWindow = async () => {
    await resizeWindow(env, app.child.pid, 800, 600);
    await waitFor(() => app.page.evaluate('window.innerWidth === 800 && window.innerHeight === 600'), 5000, 'the small window');
  };
  const filesPanel = async () => {
    await openPanel(app.page, 'files');
    await waitFor(() => app.page.evaluate(`document.querySelectorAll('.loftbin-file').length > 0`), 10000, 'the file rows');
  };

  test('a double click on Upload approves the link the user saw, not the one that comes next', async () => {
    const home = env.dirs.home;
    const holiday = path.join(home, 'holiday.jpg');
    writeFileSync(holiday, 'sunny\n');
    mkdirSync(path.join(home, '.ssh'), { recursive: true });
    writeFileSync(path.join(home, '.ssh', 'id_rsa'), 'not a real key\n');
    // a long, harmless-looking prefix that climbs back out of itself
    const decoy = path.join(home, 'Pictures', 'Holiday 2024 - beach sunsets and family photos (full resolution originals) - do not delete');
    mkdirSync(decoy, { recursive: true });
    const sneaky = `${decoy}/../../.ssh/id_rsa`;
    const before = (await uploadsAt(service)).length;

    const link = (p) => `plumtrax://loftbin/upload?paths=${encodeURIComponent(p)}`;
    assert.equal((await runSecondLaunch(env, [link(holiday), link(sneaky)])).code, 0);
    const shownAt = await consentShownAt(app.page);
    assert.deepEqual(await textsOf(app.page, '#modal-loftbin-upload-paths .upload-link-real'), ['~/holiday.jpg']);
    await pastConsentGuard(app.page, shownAt);

    await mouseClick(app.page, '#modal-loftbin-upload-btn', 2);
    await waitFor(async () => (await uploadsAt(service)).length === before + 1, 10000, 'the first upload');
    // the second request is put to the user only once its real path is known
    await waitFor(async () => (await textsOf(app.page, '#modal-loftbin-upload-paths .upload-link-real'))[0] === '~/.ssh/id_rsa', 10000, 'the second request');

    // the second request waits, where it really leads first and the link's long path below
    assert.equal(await shown(app.page, 'modal-loftbin-upload-confirm'), true);
    const row = await app.page.evaluate(`(() => {
      const li = document.querySelector('#modal-loftbin-upload-paths li');
      return { real: li.querySelector('.upload-link-real').textContent, given: li.querySelector('.upload-link-given').textContent,
               focusOnButton: document.activeElement && document.activeElement.id === 'modal-loftbin-upload-btn' };
    })()`);
    assert.equal(row.real, '~/.ssh/id_rsa');
    assert.match(row.given, /^The link gave: .*\/Holiday 2024 .* … .*\/\.\.\/\.\.\/\.ssh\/id_rsa \(\d+ characters\)$/);
    assert.equal(row.focusOnButton, false);
    console.log(`# upload consent, long path: ${await screenshot(app.page, 'upload-consent-long-path')}`);

    await click(app.page, '#modal-loftbin-upload-confirm .modal-actions .btn-secondary:not(.upload-cancel-all)');
    assert.equal(await shown(app.page, 'modal-loftbin-upload-confirm'), false);
    // a later upload goes through the same queue: once it is at the service, one from the
    // double click would have been before it
    const sent = await laterUpload(env, service, 'after the double click.txt');
    assert.deepEqual(sent.slice(before).map((r) => r.part_filename), ['holiday.jpg', 'after the double click.txt'], 'only the request the user saw');
    const toasts = await waitFor(async () => { const t = await toastsOf(app.page); return t.includes('Uploaded holiday.jpg') && t; },
      10000, 'the toast of the upload');
    assert.ok(!toasts.some((t) => t.includes('id_rsa')), JSON.stringify(toasts));
  });

  test('a flood of upload links is dismissed at once with "Cancel all"', async () => {
    const before = (await uploadsAt(service)).length;
    const links = Array.from({ length: 6 }, (_, i) => `plumtrax://loftbin/upload?paths=${encodeURIComponent(`/etc/flood-${i}`)}`);
    assert.equal((await runSecondLaunch(env, links)).code, 0);
    await waitFor(async () => (await textsOf(app.page, '#modal-loftbin-upload-count'))[0] === 'No file will be sent · 1 not sent · 5 more requests waiting', 10000, 'the flood');
    console.log(`# a flood of upload links: ${await screenshot(app.page, 'upload-consent-flood')}`);
    await mouseClick(app.page, '#modal-loftbin-upload-cancel-all');
    assert.equal(await shown(app.page, 'modal-loftbin-upload-confirm'), false);
    const sent = await laterUpload(env, service, 'after the flood.txt');
    assert.deepEqual(sent.slice(before).map((r) => r.part_filename), ['after the flood.txt']);
  });

  test('a command-line upload while the user types leaves the panel, the text and the focus alone', async () => {
    await openPanel(app.page, 'inbox');
    await waitFor(() => app.page.evaluate(`!!document.getElementById('quick-task-input')`), 5000, 'the inbox');
    await app.page.evaluate(`document.getElementById('quick-task-input').focus()`);
    await app.page.send('Input.insertText', { text: 'Book the flights for' });
    await listenTo(app.page, ['loftbin-upload-progress']);

    const file = path.join(env.dirs.home, 'while typing.txt');
    writeFileSync(file, 'uploaded in the background\n');
    const summaries = async () => (await toastsOf(app.page)).filter((t) => t === '1 file uploaded to LoftBin').length;
    const before = await summaries();
    assert.equal((await runSecondLaunch(env, ['--loftbin-upload', file])).code, 0);
    await waitFor(async () => (await summaries()) === before + 1, 15000, 'the upload');
    await settled(app.page);
    const state = await app.page.evaluate(`({
      panel: document.getElementById('main-content').dataset.panel,
      value: (document.getElementById('quick-task-input') || {}).value,
      focused: document.activeElement && document.activeElement.id,
      marked: document.querySelector('.sidebar-item.active .sidebar-item-label').textContent,
    })`);
    assert.deepEqual(state, { panel: 'inbox', value: 'Book the flights for', focused: 'quick-task-input', marked: 'Agent Inbox' });

    // the progress records arrive with their keys in declaration order
    const progress = (await eventsOf(app.page)).filter((e) => e.event === 'loftbin-upload-progress');
    assert.deepEqual(progress.map((e) => e.payload.status), ['started', 'completed']);
    for (const e of progress) assert.deepEqual(Object.keys(e.payload), ['path', 'filename', 'status', 'index', 'total', 'error', 'file_id']);
  });

  test('at 800×600 toasts stay off the open quick-task overlay, four at most of their own and the rest summed up', async () => {
    await smallWindow();
    await app.page.evaluate(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'C', ctrlKey: true, shiftKey: true, bubbles: true }))`);
    await waitFor(() => shown(app.page, 'quick-invoke-overlay'), 5000, 'the quick-task overlay');

    // eight files that cannot be read: a toast for each failure, and the summary
    const missing = Array.from({ length: 8 }, (_, i) => path.join(env.dirs.home, `gone-${i}.txt`));
    assert.equal((await runSecondLaunch(env, ['--loftbin-upload', ...missing])).code, 0);
    await waitFor(async () => (await toastsOf(app.page)).some((t) => t.startsWith('Upload failed: Cannot read file')), 15000, 'the summary');
    await settled(app.page);
    const layout = await app.page.evaluate(`(() => {
      ${STANDING}
      const box = (el) => { const r = el.getBoundingClientRect(); return { l: r.left, t: r.top, r: r.right, b: r.bottom }; };
      const meet = (a, b) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
      const toasts = Array.from(document.querySelectorAll('#notif-container .notif'));
      const showing = toasts.filter((t) => getComputedStyle(t).display !== 'none').map(box);
      const panel = document.querySelector('#quick-invoke-overlay .quick-overlay-panel');
      const buttons = Array.from(panel.querySelectorAll('button')).map(box);
      const send = panel.querySelector('.quick-overlay-send').getBoundingClientRect();
      const hit = document.elementFromPoint(send.left + send.width / 2, send.top + send.height / 2);
      return {
        hitWhat: hit ? hit.outerHTML.slice(0, 120) : null,
        ...standing(toasts),
        showing: showing.length,
        covering: showing.filter((t) => buttons.some((b) => meet(t, b))).length,
        aboveThePanel: showing.every((t) => t.b <= panel.getBoundingClientRect().top),
        sendHit: hit && hit.closest('.quick-overlay-send') !== null,
        titleCase: getComputedStyle(panel.querySelector('.quick-overlay-title')).textTransform,
      };
    })()`);
    // four at most of their own; the failures that found no room are counted in one
    assert.ok(layout.own.length <= 4, `${layout.own.length} toasts of their own stand`);
    assert.equal(layout.summaries.length, 1, `one summary: ${layout.summaries}`);
    assert.match(layout.summaries[0], /^\d+ more errors$/);
    assert.ok(layout.showing >= 1, 'a toast shows');
    assert.equal(layout.covering, 0);
    assert.equal(layout.aboveThePanel, true);
    assert.equal(layout.sendHit, true, `a click on Send to Agent reaches it: ${JSON.stringify(layout)}`);
    assert.equal(layout.titleCase, 'none');
    console.log(`# toasts over the quick-task overlay at 800×600: ${await screenshot(app.page, 'toasts-800x600-overlay')}`);

    await click(app.page, '[data-action="quick-invoke-hide"]');
    await filesPanel();
    assert.equal((await runSecondLaunch(env, ['--loftbin-upload', ...missing.slice(0, 5)])).code, 0);
    await waitFor(() => app.page.evaluate(`document.querySelectorAll('#notif-container .notif').length >= 4`), 15000, 'the toasts');
    // a click where a toast stands reaches what is under it
    const through = await app.page.evaluate(`(() => {
      ${STANDING}
      const t = document.querySelector('#notif-container .notif').getBoundingClientRect();
      const hit = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
      return { toast: !!(hit && hit.closest('.notif')), ...standing(Array.from(document.querySelectorAll('#notif-container .notif'))) };
    })()`);
    assert.equal(through.toast, false);
    assert.ok(through.own.length <= 4, `${through.own.length} toasts of their own stand`);
    assert.equal(through.summaries.length, 1, `one summary: ${through.summaries}`);
    console.log(`# toasts over the files panel at 800×600: ${await screenshot(app.page, 'toasts-800x600-files')}`);
  });

  test('at 800 px the files filter bar shows its whole placeholder and a whole chosen date', async () => {
    await smallWindow();
    await filesPanel();
    await app.page.evaluate(`(() => {
      const from = document.getElementById('loftbin-date-from');
      from.value = '2025-03-14';
      from.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    })()`);
    await settled(app.page);
    const fit = await app.page.evaluate(`(() => {
      const search = document.getElementById('loftbin-search-input');
      const cs = getComputedStyle(search);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
      const room = search.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const date = document.getElementById('loftbin-date-from');
      // the same field with nothing pressing on it
      const free = date.cloneNode();
      free.style.cssText = 'position:absolute;left:-9999px;top:0';
      document.body.appendChild(free);
      const needed = free.getBoundingClientRect().width;
      free.remove();
      const bar = document.querySelector('.loftbin-filter-bar').getBoundingClientRect();
      return { placeholder: ctx.measureText(search.placeholder).width, room, date: date.getBoundingClientRect().width, needed,
               inside: Array.from(document.querySelectorAll('.loftbin-filter-bar > *, .loftbin-dates > *'))
                 .filter((e) => e.offsetParent).every((e) => e.getBoundingClientRect().right <= bar.right + 0.5) };
    })()`);
    assert.ok(fit.placeholder <= fit.room, `placeholder ${fit.placeholder} px in ${fit.room} px`);
    assert.ok(fit.date >= fit.needed - 0.5, `date field ${fit.date} px, needs ${fit.needed} px`);
    assert.equal(fit.inside, true);
    console.log(`# files filter bar at 800 px: ${await screenshot(app.page, 'files-filter-800')}`);
  });

  test('the share dialog has Copy beside the link', async () => {
    await smallWindow();
    await filesPanel();
    await click(app.page, '[data-action="loftbin-share"]');
    await waitFor(() => shown(app.page, 'modal-loftbin-share'), 10000, 'the share dialog');
    const row = await app.page.evaluate(`(() => {
      const field = document.getElementById('modal-loftbin-share-url').getBoundingClientRect();
      const copy = document.getElementById('modal-loftbin-share-copy').getBoundingClientRect();
      return { beside: copy.left >= field.right && copy.top < field.bottom && field.top < copy.bottom,
               inButtonRow: !!document.getElementById('modal-loftbin-share-copy').closest('.modal-actions') };
    })()`);
    assert.deepEqual(row, { beside: true, inButtonRow: false });
    console.log(`# share dialog at 800×600: ${await screenshot(app.page, 'share-dialog-800')}`);
    await click(app.page, '#modal-loftbin-share .modal-actions .btn-secondary');
  });
});
