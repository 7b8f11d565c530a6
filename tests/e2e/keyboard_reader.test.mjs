// The page from the keyboard alone and as a screen reader hears it, through the real window
// against the fake service: the skip link, the document's title and the current entry; the
// tasks board's cards opened, edited and moved with keys; Quick Chat's history, the Upload drop
// area and an agent's menu; where the focus goes when what had it goes away; revoking a public
// link; and toasts that are summed up rather than dropped, or wait behind a dialog until seen.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { stopAll, waitFor } from './harness.mjs';
import {
  fakePost, requestsTo, uploadsAt, shown, screenshot, answerDialog, startSignedIn, openPanel, pressKey, focusOf,
  count, textOf, textsOf, watchNewFolder, recordToasts, toastsOf, click,
} from './page.mjs';

after(stopAll);

const FILES = ['Quarterly report.pdf', 'Team photo.png', 'notes.txt'].map((filename, i) => ({
  id: `lf-kb-${i}`, filename, file_size: 1000 + i, file_size_formatted: '18.2 KB', mime_type: 'application/octet-stream',
  created_at: new Date(Date.now() - (i + 1) * 3_600_000).toISOString(), is_public: i === 0,
  share_url: i === 0 ? 'https://loftbin.example/s/report' : null,
}));

const panelOnShow = (page, key) =>
  waitFor(() => page.evaluate(`(() => { const m = document.getElementById('main-content');
    return m.dataset.panel === ${JSON.stringify(key)} && m.style.opacity === '1'; })()`), 10000, `the ${key} panel`);

// Tabs on until what has the focus reads `label` (its id, action or text); its focus then.
async function tabTo(page, label, most = 40, key = 'Tab') {
  for (let i = 0; i < most; i++) {
    await pressKey(page, key);
    const f = await focusOf(page);
    if (f.at === label || f.text === label) return f;
  }
  throw new Error(`${key} never reached ${label}`);
}

// What has the focus, by a selector it matches and the attribute given.
const focusedAttr = (page, attr) => page.evaluate(`document.activeElement?.getAttribute(${JSON.stringify(attr)}) ?? null`);
const onBody = (page) => page.evaluate(`document.activeElement === document.body || !document.activeElement`);
const said = (page) => textOf(page, '#pt-announcer');

describe('the page from the keyboard and for a screen reader', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let page;
  let stop;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn({ keyboard: true, seed: (s) => fakePost(s, '/__fake/files', { files: FILES }) }));
    page = app.page;
  });
  after(() => stop?.());

  test('signing in leaves the focus on the page; the skip link, the title and the current entry say where the user is', async () => {
    await panelOnShow(page, 'agents');
    await waitFor(async () => !(await onBody(page)), 5000, 'the focus off the body after signing in');
    assert.equal(await page.evaluate('document.title'), 'Agents — Plumtrax');
    // the first stop of the screen, shown once it has the focus
    assert.equal(await page.evaluate(`document.querySelector('#app-screen a, #app-screen button, #app-screen [tabindex="0"]').textContent`), 'Skip to the panel');
    assert.ok(await page.evaluate(`document.querySelector('.skip-link').getBoundingClientRect().bottom <= 0`), 'the skip link out of sight');
    await tabTo(page, 'Skip to the panel');
    assert.ok(await page.evaluate(`document.activeElement.getBoundingClientRect().top >= 0`), 'the skip link shows when focused');
    await pressKey(page, 'Enter');
    assert.deepEqual(await page.evaluate(`[document.activeElement.tagName, document.activeElement.textContent]`), ['H1', 'Agents']);

    await page.evaluate('document.activeElement.blur(); true');
    await tabTo(page, 'Tasks');
    await pressKey(page, 'Enter');
    await panelOnShow(page, 'tasks');
    await waitFor(async () => (await page.evaluate('document.title')) === 'Tasks — Plumtrax', 5000, 'the title');
    assert.deepEqual((await textsOf(page, '.sidebar [aria-current="page"]')).map((t) => t.trim()), ['Tasks']);
  });

  test('a card is reached with Tab, opened with Enter or Space, and moved between and within columns with Alt and the arrows', async () => {
    await openPanel(page, 'tasks');
    await panelOnShow(page, 'tasks');
    await waitFor(async () => (await count(page, '.task-card')) === 4, 10000, 'four cards');
    await page.evaluate(`document.querySelector('#main-content .panel-title').focus(); true`);
    const card = await tabTo(page, 'task-open');
    assert.equal(card.ring, true, 'a visible focus ring on the card');
    assert.equal(await focusedAttr(page, 'data-task-id'), 'task-1');
    console.log(`# a focused card: ${await screenshot(page, 'board-focused-card')}`);

    const where = await page.evaluate('location.href');
    const moves = async (id) => (await requestsTo(service, 'POST', `/app/tasks/${id}/move`)).map((r) => JSON.parse(r.body));
    const reorders = async (id) => (await requestsTo(service, 'POST', `/app/tasks/${id}/reorder`)).length;
    const steps = [
      ['Alt+ArrowRight', 'Moved “Collect competitor pricing” to Doing, 1 of 2.', [{ status: 'doing' }], 1],
      ['Alt+ArrowDown', 'Moved “Collect competitor pricing” to Doing, 2 of 2.', [{ status: 'doing' }], 2],
      ['Alt+ArrowLeft', 'Moved “Collect competitor pricing” to To-do, 1 of 1.', [{ status: 'doing' }, { status: 'todo' }], 2],
      ['Alt+ArrowLeft', '“Collect competitor pricing” is already in the first column.', [{ status: 'doing' }, { status: 'todo' }], 2],
    ];
    for (const [key, text, moved, reordered] of steps) {
      await pressKey(page, key);
      await waitFor(async () => (await said(page)) === text, 10000, `"${text}" (heard "${await said(page)}")`);
      assert.deepEqual(await moves('task-1'), moved, key);
      assert.equal(await reorders('task-1'), reordered, key);
      // the card keeps the focus where it went, and the window did not go back a page
      assert.equal(await focusedAttr(page, 'data-task-id'), 'task-1', key);
      assert.equal(await page.evaluate('location.href'), where);
    }
    assert.equal(await page.evaluate(`document.getElementById('task-col-body-todo').contains(document.activeElement)`), true);

    // Space opens it, Escape closes it with the focus back on the card
    await pressKey(page, 'Space');
    await waitFor(() => shown(page, 'tasks-modal-overlay'), 10000, 'the editor');
    await waitFor(async () => (await focusOf(page, '#tasks-modal-overlay')).inside, 5000, 'the focus in the editor');
    await pressKey(page, 'Escape');
    await waitFor(async () => (await count(page, '#tasks-modal-overlay')) === 0, 5000, 'the editor to close');
    assert.equal(await focusedAttr(page, 'data-task-id'), 'task-1');

    // Enter opens it; Tab reaches its pickers, the comment box, Add and Delete
    await pressKey(page, 'Enter');
    await waitFor(async () => (await textOf(page, '#tasks-comments-list'))?.includes('Started on the first two.'), 10000, 'the editor with its comments');
    await tabTo(page, 'tasks-comment-input');
    for (const letter of 'ok') await pressKey(page, letter);
    await tabTo(page, 'task-comment-add', 3);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await textOf(page, '#tasks-comments-list'))?.includes('ok'), 10000, 'the comment');
    assert.equal(JSON.parse((await requestsTo(service, 'POST', '/app/tasks/task-1/comments')).at(-1).body).body, 'ok');
    // the button, disabled while the comment was on its way, has the focus again
    await waitFor(async () => (await focusOf(page)).at === 'task-comment-add', 5000, 'the focus back on Add Comment');
    await tabTo(page, 'task-delete', 20);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await shown(page, 'modal-confirm')) && (await focusOf(page, '#modal-confirm')).inside, 5000, 'the question');
    await tabTo(page, 'modal-confirm-btn', 4);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await requestsTo(service, 'DELETE', '/app/tasks/task-1')).length === 1, 10000, 'the delete');
    await waitFor(async () => (await count(page, '.task-card[data-task-id="task-1"]')) === 0, 10000, 'the card gone');
    // the card's place goes to the next card, not to the body
    await waitFor(async () => (await focusOf(page)).at === 'task-open', 5000, 'the focus on another card');
    assert.equal(await focusedAttr(page, 'data-task-id'), 'task-2', 'the first card of the next column');
  });

  test('Quick Chat\'s history, the Upload drop area and an agent\'s menu are worked with the keys', async () => {
    await openPanel(page, 'quickChat');
    await panelOnShow(page, 'quickChat');
    await page.evaluate(`document.querySelector('[data-action="qc-history"]').focus(); true`);
    assert.equal(await focusedAttr(page, 'aria-pressed'), 'false');
    await pressKey(page, 'Enter');
    await waitFor(async () => (await count(page, '.qc-history-item')) > 0, 10000, 'the history');
    await tabTo(page, 'qc-resume', 5);
    const conv = await focusedAttr(page, 'data-conv-id');
    await pressKey(page, 'Enter');
    await waitFor(async () => (await requestsTo(service, 'GET', `/app/quick-chat/conversations/${conv}`)).length === 1, 10000, 'the chat asked for');
    await waitFor(async () => (await count(page, '#qc-messages[role="log"] .qc-row')) > 0, 10000, 'the chat\'s messages in the log');

    await openPanel(page, 'upload');
    await panelOnShow(page, 'upload');
    await page.evaluate(`document.querySelector('#main-content .panel-title').focus(); true`);
    await tabTo(page, 'drop-zone-upload', 5);
    const file = path.join(env.dirs.home, 'picked from the drop area.txt');
    writeFileSync(file, 'picked with Enter\n');
    const before = (await uploadsAt(service)).length;
    await pressKey(page, 'Enter');
    await answerDialog(env, 'Choose files to upload to LoftBin', file);
    await waitFor(async () => (await uploadsAt(service)).length === before + 1, 15000, 'the upload');

    await openPanel(page, 'agents');
    await panelOnShow(page, 'agents');
    await waitFor(async () => (await count(page, '.agent-menu-btn')) > 0, 10000, 'the agent');
    await page.evaluate(`document.querySelector('.agent-menu-btn').focus(); true`);
    await pressKey(page, 'ArrowDown');
    assert.equal((await focusOf(page)).text, 'Rename / Repurpose');
    assert.equal(await page.evaluate(`document.activeElement.closest('[role="menu"]')?.getAttribute('aria-label')`), 'Actions for Research Assistant');
    await pressKey(page, 'ArrowDown');
    assert.equal((await focusOf(page)).text, 'Notes');
    await pressKey(page, 'End');
    assert.equal((await focusOf(page)).text, 'Destroy');
    await pressKey(page, 'Home');
    await pressKey(page, 'ArrowDown');
    await pressKey(page, 'Enter');
    await waitFor(() => shown(page, 'modal-agent-notes'), 5000, 'the notes');
    await waitFor(async () => (await focusOf(page)).at === 'notes-new-input', 5000, 'the focus on the new note');

    // a note deleted with its dialog open: the focus goes to the next note's delete, in the dialog
    for (const text of ['Second note', 'First note']) {
      await page.evaluate(`(() => { const i = document.getElementById('notes-new-input'); i.focus(); i.value = ${JSON.stringify(text)}; return true; })()`);
      await pressKey(page, 'Enter');
      await waitFor(async () => (await textOf(page, '#notes-list'))?.includes(text), 10000, `the note "${text}"`);
    }
    await page.evaluate(`document.querySelector('#notes-list [data-action="note-delete"]').focus(); true`);
    const first = await focusedAttr(page, 'data-note-id');
    await pressKey(page, 'Enter');
    await waitFor(async () => !(await textOf(page, '#notes-list'))?.includes('First note'), 10000, 'the note gone');
    await waitFor(async () => (await focusOf(page, '#modal-agent-notes')).at === 'note-delete', 5000, 'the focus on the next note');
    assert.notEqual(await focusedAttr(page, 'data-note-id'), first);
    // Escape: back to the menu's button, the item that opened the dialog being gone with its menu
    await pressKey(page, 'Escape');
    await waitFor(async () => !(await shown(page, 'modal-agent-notes')), 5000, 'the notes to close');
    await waitFor(async () => (await focusOf(page)).at === 'agent-menu', 5000, 'the focus on the menu button');
  });

  test('the focus goes to the next row, else the panel\'s heading, when what had it goes away', async () => {
    // a file deleted: its row's place goes to the next file's Delete
    await openPanel(page, 'files');
    await panelOnShow(page, 'files');
    await waitFor(async () => (await count(page, '.loftbin-file')) === FILES.length, 10000, 'the files');
    await page.evaluate(`document.querySelector('.loftbin-file[data-file-id="lf-kb-1"] [data-action="loftbin-delete"]').focus(); true`);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await shown(page, 'confirm-delete-overlay')) && (await focusOf(page, '#confirm-delete-overlay')).inside, 5000, 'the question');
    await fakePost(service, '/__fake/files', { files: FILES.filter((f) => f.id !== 'lf-kb-1') });
    await tabTo(page, 'confirm-delete-btn', 4);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await count(page, '.loftbin-file')) === FILES.length - 1, 10000, 'the row gone');
    await waitFor(async () => (await focusOf(page)).at === 'loftbin-delete' && (await focusedAttr(page, 'data-file-id')) === 'lf-kb-2',
      5000, 'the focus on the next file\'s Delete');

    // inbox items done one after the other: each Done's place goes to the next Done
    await openPanel(page, 'inbox');
    await panelOnShow(page, 'inbox');
    await page.evaluate(`(() => { const i = document.getElementById('quick-task-input'); i.focus(); i.value = 'Book the flights'; return true; })()`);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await count(page, '.btn-done')) === 2, 10000, 'two items');
    await page.evaluate(`document.querySelector('.btn-done').focus(); true`);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await count(page, '.btn-done')) === 1, 10000, 'one item left');
    await waitFor(async () => (await focusOf(page)).at === 'inbox-ack', 5000, 'the focus on the next Done');
    await pressKey(page, 'Enter');
    await waitFor(async () => (await count(page, '.btn-done')) === 0, 10000, 'none left');
    await waitFor(async () => !(await onBody(page)), 5000, 'the focus on the page');
    assert.notEqual((await focusOf(page)).at, null);

    // a watched folder removed: the focus stays on the panel
    await watchNewFolder(env, page, 'Scans');
    await page.evaluate(`document.querySelector('[data-action="watched-remove"]').focus(); true`);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await count(page, '.folder-item')) === 0, 10000, 'the row gone');
    await waitFor(async () => !(await onBody(page)), 5000, 'the focus on the page');
    assert.equal(await page.evaluate(`document.getElementById('main-content').contains(document.activeElement)`), true);

    // a connected app disconnected from the sidebar: its button shows once Tab comes to its row
    await page.evaluate(`document.querySelector('.sidebar-app-open').focus(); true`);
    await tabTo(page, 'app-disconnect', 1);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await shown(page, 'modal-confirm')) && (await focusOf(page, '#modal-confirm')).inside, 5000, 'the question');
    await tabTo(page, 'modal-confirm-btn', 4);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await requestsTo(service, 'POST', '/app/composio/disconnect')).length === 1, 10000, 'the disconnect');
    await waitFor(async () => (await count(page, '.sidebar-connected-app')) === 0, 10000, 'the app gone from the sidebar');
    await waitFor(async () => !(await onBody(page)), 5000, 'the focus on the page');
  });

  test('revoking a public link asks first, with what it does, and says when it is done', async () => {
    await openPanel(page, 'files');
    await panelOnShow(page, 'files');
    const share = '.loftbin-file[data-file-id="lf-kb-0"] [data-action="loftbin-share"]';
    await waitFor(async () => (await count(page, share)) === 1, 10000, 'the shared file');
    assert.equal(await page.evaluate(`document.querySelector(${JSON.stringify(share)}).getAttribute('aria-pressed')`), 'true');
    await recordToasts(page);
    // the earlier steps' toasts gone, so that this one has a place of its own
    await waitFor(async () => (await count(page, '.notif')) === 0, 20000, 'the earlier toasts to go');
    await page.evaluate(`document.querySelector(${JSON.stringify(share)}).focus(); true`);
    await pressKey(page, 'Enter');
    await waitFor(() => shown(page, 'modal-confirm'), 5000, 'the question');
    assert.equal(await textOf(page, '#modal-confirm-title'), 'Stop sharing this file?');
    assert.match(await textOf(page, '#modal-confirm-msg'), /The public link to Quarterly report\.pdf stops working for everyone who has it/);
    assert.equal((await requestsTo(service, 'DELETE', '/desktop/loftbin/files/lf-kb-0/share')).length, 0, 'nothing revoked before the answer');
    await tabTo(page, 'modal-confirm-btn', 4);
    await pressKey(page, 'Enter');
    await waitFor(async () => (await requestsTo(service, 'DELETE', '/desktop/loftbin/files/lf-kb-0/share')).length === 1, 10000, 'the revoke');
    await waitFor(async () => (await toastsOf(page)).includes('Public link to Quarterly report.pdf revoked'), 10000, 'the toast');
  });
});

describe('toasts for the reader: summed up, not dropped, and only acknowledged once seen', { concurrency: false }, () => {
  let service;
  let app;
  let page;
  let stop;
  const EVENTS = Array.from({ length: 10 }, (_, i) => ({
    event_id: `ev-many-${i + 1}`, type: 'inbox_new', item_id: `item-many-${i + 1}`, occurred_at: new Date().toISOString(),
    title: 'New inbox item', message: `Research part ${i + 1} finished`,
  }));
  const acks = async () => (await requestsTo(service, 'POST', '/bridge/desktop/notifications/ack')).map((r) => JSON.parse(r.body));

  before(async () => {
    ({ service, app, stop } = await startSignedIn({
      toasts: true,
      seed: async (s) => {
        await fakePost(s, '/__fake/feeds', { events: EVENTS });
        // the notification feed answers once a dialog stands in the way of its toast
        await fakePost(s, '/__fake/hold', { prefix: '/bridge/desktop/notifications/poll' });
      },
    }));
    page = app.page;
  });
  after(() => stop?.());

  test('ten new items in one poll: four toasts, and one that sums up the other six', async () => {
    await waitFor(async () => (await textsOf(page, '.notif-msg')).includes('6 more new items in the inbox'), 20000, 'the summary toast');
    assert.deepEqual(await textsOf(page, '.notif-msg'), [
      ...[1, 2, 3, 4].map((i) => `New inbox item: Research part ${i} finished`), '6 more new items in the inbox',
    ]);
    assert.equal(await page.evaluate(`document.getElementById('notif-container').getAttribute('aria-live')`), 'polite');
    console.log(`# the toast summary: ${await screenshot(page, 'toast-summary')}`);
    await waitFor(async () => (await count(page, '.notif')) === 0, 20000, 'the toasts to go');
  });

  test('a notification that comes behind a tall dialog waits for it to close, and is acknowledged only then', async () => {
    await openPanel(page, 'tasks');
    await panelOnShow(page, 'tasks');
    await waitFor(async () => (await count(page, '.task-card[data-task-id="task-1"]')) === 1, 10000, 'the card');
    await click(page, '.task-card[data-task-id="task-1"] .task-card-title');
    await waitFor(async () => (await textOf(page, '#tasks-comments-list'))?.includes('Started on the first two.'), 10000, 'the editor');
    await fakePost(service, '/__fake/release', {});
    await waitFor(async () => (await toastsOf(page)).includes('Weekly digest ready'), 15000, 'the notification\'s toast');
    // it waits, unseen, longer than a toast stands: still there, held, and the service hears nothing yet
    await new Promise((r) => setTimeout(r, 5000));
    assert.equal(await count(page, '.notif'), 1, 'the toast still there');
    assert.equal(await page.evaluate(`getComputedStyle(document.querySelector('.notif')).display`), 'none', 'the toast held');
    assert.deepEqual(await acks(), []);
    await pressKey(page, 'Escape');
    await waitFor(async () => (await count(page, '#tasks-modal-overlay')) === 0, 5000, 'the editor to close');
    await waitFor(async () => (await acks()).length === 1, 10000, 'the acknowledgement');
    assert.deepEqual(await acks(), [{ ids: ['nt-1'] }]);
    assert.deepEqual(await textsOf(page, '.notif-msg'), ['Weekly digest ready']);
  });
});
