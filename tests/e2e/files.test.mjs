// The files side of the page through the real window against the fake service: the files
// panel, uploads from a later launch's command line with their progress toasts, an upload
// link that waits for the user's consent, and the upload, watched-folder and settings panels.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { appVersion, runSecondLaunch, stopAll, waitFor } from './harness.mjs';
import { fakePost, invokeResult, pressKey, requestsTo, uploadsAt, shown, click, textsOf, toastsOf, screenshot, answerDialog, startSignedIn, openPanel, laterUpload, consentShownAt, pastConsentGuard, watchNewFolder, stopWatchingTheFolder, settled, resetPage } from './page.mjs';

after(stopAll);

describe('the files side of the page', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn({ toasts: true }));
  });
  beforeEach(() => resetPage(env, app));
  after(() => stop?.());

  const filesPanel = async () => {
    await openPanel(app.page, 'files');
    await waitFor(async () => (await textsOf(app.page, '.loftbin-file .inbox-item-text')).length === 2, 10000, 'the file rows');
  };

  test('the files panel lists the stored files', async () => {
    await filesPanel();
    assert.deepEqual(await textsOf(app.page, '.loftbin-file .inbox-item-text'), ['Q3 report.pdf', 'whiteboard.jpg']);
    assert.deepEqual(await textsOf(app.page, '#loftbin-file-list .inbox-section-label'), ['Files in LoftBin · 2']);
    const [list] = await requestsTo(service, 'GET', '/desktop/loftbin/files');
    assert.equal(list.target, '/desktop/loftbin/files?limit=25');
    console.log(`# files panel: ${await screenshot(app.page, 'files')}`);
  });

  test('the share dialog copies the link to the clipboard', async () => {
    await filesPanel();
    await click(app.page, '[data-action="loftbin-share"][data-public="false"]');
    await waitFor(() => app.page.evaluate(`!document.getElementById('modal-loftbin-share').classList.contains('hidden')`), 10000, 'the share dialog');
    const label = () => app.page.evaluate(`document.getElementById('modal-loftbin-share-copy').textContent.trim()`);
    await click(app.page, '#modal-loftbin-share-copy');
    await waitFor(async () => (await label()) !== 'Copy', 5000, 'the copy button\'s answer');
    assert.equal(await label(), 'Copied');
    console.log(`# share dialog after Copy: ${await screenshot(app.page, 'share-copied')}`);
    // the file goes back to private, as it was, once the question is answered
    await click(app.page, '#modal-loftbin-share [data-action="share-unshare"]');
    await waitFor(() => app.page.evaluate(`!document.getElementById('modal-confirm').classList.contains('hidden')`), 10000, 'the question');
    assert.equal((await requestsTo(service, 'DELETE', '/desktop/loftbin/files/lf-101/share')).length, 0);
    await click(app.page, '#modal-confirm-btn');
    await waitFor(() => app.page.evaluate(`document.getElementById('modal-loftbin-share').classList.contains('hidden')`), 10000, 'the dialog to close');
    await waitFor(async () => (await requestsTo(service, 'DELETE', '/desktop/loftbin/files/lf-101/share')).length === 1, 10000, 'the unshare');
    await waitFor(() => app.page.evaluate(`!!document.querySelector('[data-action="loftbin-share"][data-file-id="lf-101"][data-public="false"]')`), 10000, 'the file private again');
  });

  test('a later launch\'s command-line file uploads with its progress toasts and leaves the panel on screen', async () => {
    await openPanel(app.page, 'upload');
    await waitFor(() => app.page.evaluate(`!!document.getElementById('drop-zone-upload')`), 5000, 'the upload panel');
    console.log(`# upload panel: ${await screenshot(app.page, 'upload')}`);

    const file = path.join(env.dirs.home, 'notes for agent.txt');
    writeFileSync(file, 'hello LoftBin\n');
    assert.equal((await runSecondLaunch(env, ['--loftbin-upload', file])).code, 0);
    await waitFor(async () => (await toastsOf(app.page)).includes('1 file uploaded to LoftBin'), 15000, 'the summary toast');
    const toasts = await toastsOf(app.page);
    for (const t of ['Sending 1 file to LoftBin…', 'Uploading notes for agent.txt (1/1)...', 'Uploaded notes for agent.txt']) {
      assert.ok(toasts.includes(t), `toast ${t} in ${JSON.stringify(toasts)}`);
    }
    assert.equal((await uploadsAt(service)).length, 1);
    // not started on the Upload panel: the panel the user has stays (a switch would be drawn by
    // the time the page's animations have run)
    await settled(app.page);
    assert.equal(await app.page.evaluate(`!!document.getElementById('drop-zone-upload')`), true);
  });

  test('a file picked on the upload panel uploads with its progress toasts', async () => {
    await openPanel(app.page, 'upload');
    await waitFor(() => app.page.evaluate(`!!document.getElementById('drop-zone-upload')`), 5000, 'the upload panel');
    const file = path.join(env.dirs.home, 'picked.txt');
    writeFileSync(file, 'picked in the dialog\n');
    const before = (await uploadsAt(service)).length;
    await click(app.page, '#drop-zone-upload');
    await answerDialog(env, 'Choose files to upload to LoftBin', file);
    await waitFor(async () => (await toastsOf(app.page)).includes('Uploaded picked.txt'), 15000, 'the progress toast');
    assert.ok((await toastsOf(app.page)).includes('Uploading picked.txt (1/1)...'));
    assert.equal((await uploadsAt(service)).length, before + 1);
    // started on the Upload panel: the files panel shows the result there, the sidebar mark stays
    await waitFor(() => app.page.evaluate(`!!document.getElementById('loftbin-file-list')`), 5000, 'the files panel');
    assert.equal(await app.page.evaluate(`document.querySelector('.sidebar-item.active .sidebar-item-label').textContent`), 'Upload');
  });

  test('a new file in a watched folder uploads by itself', async () => {
    const folder = await watchNewFolder(env, app.page, 'Drop Box');
    console.log(`# watched panel: ${await screenshot(app.page, 'watched')}`);

    const before = (await uploadsAt(service)).length;
    const summaries = async () => (await toastsOf(app.page)).filter((t) => t === '1 file uploaded to LoftBin').length;
    const summariesBefore = await summaries();
    writeFileSync(path.join(folder, 'scan.txt'), 'a new scan\n');
    await waitFor(async () => (await summaries()) === summariesBefore + 1, 15000, 'the upload of the new file');
    const toasts = await toastsOf(app.page);
    assert.ok(toasts.includes('Auto-uploading scan.txt…') && toasts.includes('Uploaded scan.txt'), JSON.stringify(toasts));
    assert.equal((await uploadsAt(service)).length, before + 1);

    // a background upload leaves the folders panel on screen; stop watching there
    await settled(app.page);
    assert.ok((await textsOf(app.page, '.folder-item-path')).includes(folder));
    await stopWatchingTheFolder(app.page);
  });

  test('a folder moved into a watched folder uploads its files, a name that is not UTF-8 included, and nothing from .git', async () => {
    const folder = await watchNewFolder(env, app.page, 'Inbox');

    const before = (await uploadsAt(service)).length;
    const album = path.join(env.dirs.home, 'album');
    mkdirSync(path.join(album, '.git', 'objects'), { recursive: true });
    writeFileSync(path.join(album, '.git', 'objects', 'ab12'), 'blob');
    writeFileSync(path.join(album, 'first.txt'), 'one');
    writeFileSync(Buffer.concat([Buffer.from(`${album}/scan`), Buffer.from([0xff, 0xfe]), Buffer.from('.txt')]), 'two');
    renameSync(album, path.join(folder, 'album'));
    const wanted = ['Uploaded first.txt', 'Uploaded scan\uFFFD\uFFFD.txt'];
    await waitFor(async () => { const t = await toastsOf(app.page); return wanted.every((w) => t.includes(w)); }, 20000, 'both uploads');
    // a file that comes later is sent after anything from .git would have been
    writeFileSync(path.join(folder, 'later.txt'), 'three');
    await waitFor(async () => (await toastsOf(app.page)).includes('Uploaded later.txt'), 20000, 'the later file');
    const sent = (await uploadsAt(service)).slice(before);
    assert.equal(sent.length, 3, JSON.stringify(sent.map((r) => r.part_filename)));
    assert.ok(!sent.some((r) => r.part_filename === 'ab12'), 'nothing from .git');
    await stopWatchingTheFolder(app.page);
  });

  test('an upload link sends nothing until the user agrees to the listed paths', async () => {
    const file = path.join(env.dirs.home, 'from a link.txt');
    writeFileSync(file, 'asked for by a link\n');
    const before = (await uploadsAt(service)).length;
    const link = `plumtrax://loftbin/upload?paths=${encodeURIComponent(file)}`;
    assert.equal((await runSecondLaunch(env, [link])).code, 0);
    const shownAt = await consentShownAt(app.page);
    assert.deepEqual(await textsOf(app.page, '#modal-loftbin-upload-paths .upload-link-real'), ['~/from a link.txt']);
    console.log(`# upload link confirmation: ${await screenshot(app.page, 'upload-link-confirm')}`);
    // an upload the link had sent by itself would be at the service before a later one
    const meanwhile = await laterUpload(env, service, 'while the link waits.txt');
    assert.deepEqual(meanwhile.slice(before).map((r) => r.part_filename), ['while the link waits.txt']);
    assert.equal(await shown(app.page, 'modal-loftbin-upload-confirm'), true, 'the link still waits for the user');

    await pastConsentGuard(app.page, shownAt);
    await click(app.page, '#modal-loftbin-upload-btn');
    await waitFor(async () => (await uploadsAt(service)).length === before + 2, 10000, 'the upload');
    assert.equal((await uploadsAt(service)).at(-1).part_filename, 'from a link.txt');
    assert.equal(await shown(app.page, 'modal-loftbin-upload-confirm'), false);
  });

  test('ten thousand files come to the page whole, in parts of a message each, and show in My Files', async () => {
    // names beyond ASCII, so that parts are cut next to characters of two, three and four bytes
    const files = Array.from({ length: 10000 }, (_, i) => ({
      id: `many-${i}`, filename: `Übersicht ’${String(i).padStart(5, '0')} 😀.pdf`, file_size: 1000 + i,
      file_size_formatted: '1 KB', mime_type: 'application/pdf', created_at: '2025-01-30T09:12:44Z', is_public: i % 9 === 0,
      share_url: i % 9 === 0 ? `https://loftbin.example/s/many-${i}` : null,
    }));
    await fakePost(service, '/__fake/files', { files });
    // the sizes of the messages the page takes in from the web channel
    await app.page.evaluate(`(() => { const t = qt.webChannelTransport; const on = t.onmessage; window.__messageSizes = [];
      t.onmessage = function (m) { window.__messageSizes.push(String(m.data).length); return on.call(this, m); }; return true; })()`);
    const all = await app.page.evaluate(invokeResult('list_loftbin_files', {}));
    const sizes = await app.page.evaluate('window.__messageSizes');
    assert.equal(all.ok, true);
    // the same as the list asked for a page of a thousand at a time (each answer short)
    const pages = [];
    for (let offset = 0; offset < files.length; offset += 1000) {
      pages.push(...(await app.page.evaluate(invokeResult('list_loftbin_files', { limit: 1000, offset }))).value.files);
    }
    assert.deepEqual(all.value, { files: pages, total: files.length });
    assert.equal(all.value.files[9999].filename, 'Übersicht ’09999 😀.pdf');
    assert.ok(sizes.length >= 5 && sizes.every((n) => n < 512 * 1024), `messages of ${sizes.join(', ')} characters`);

    // the whole list in the panel; Enter in a filter field leaves the page as it is
    await app.page.evaluate(`window.__samePage = location.href; true`);
    await openPanel(app.page, 'files');
    await waitFor(() => app.page.evaluate(`!!document.getElementById('loftbin-page-size')`), 20000, 'the pager');
    await app.page.evaluate(`(() => { const s = document.getElementById('loftbin-page-size'); s.value = 'all';
      s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    await waitFor(() => app.page.evaluate(`document.querySelectorAll('.loftbin-file').length === 10000`), 60000, 'every row');
    assert.deepEqual(await textsOf(app.page, '#loftbin-file-list .inbox-section-label'), ['Files in LoftBin · 10000']);
    for (const id of ['loftbin-search-input', 'loftbin-date-from']) {
      await app.page.evaluate(`document.getElementById('${id}').focus(); true`);
      await pressKey(app.page, 'Enter');
    }
    await settled(app.page);
    assert.equal(await app.page.evaluate('window.__samePage === location.href'), true, 'the page is not loaded again');
    console.log(`# My Files with 10000 files: ${await screenshot(app.page, 'files-10000')}`);
  });

  test('the settings panel draws', async () => {
    await openPanel(app.page, 'settings');
    await waitFor(() => app.page.evaluate(`!!document.querySelector('.settings-card')`), 5000, 'the settings panel');
    const values = await app.page.evaluate(`Array.from(document.querySelector('.settings-card').querySelectorAll('.settings-value'), (e) => e.textContent)`);
    assert.equal(values[1], `v${appVersion}`);
    assert.equal(values[3], service.url);
    // the status asked for when the panel was drawn
    if (await app.page.evaluate(`!!document.getElementById('finder-action-status')`)) {
      await waitFor(async () => (await textsOf(app.page, '#finder-action-status'))[0] !== 'Checking…', 5000, 'the Finder status');
    }
    console.log(`# settings panel: ${await screenshot(app.page, 'settings')}`);
  });
});
