// The page from the keyboard and in a small window, through the real window against the fake
// service: Tab and Enter through the sidebar, a dialog that holds the focus, the Ctrl+O and
// Ctrl+Shift+Q shortcuts, the tasks board at 1100x750, My Files and every other panel at 800x600,
// and a sidebar with many connected apps.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { stopAll, waitFor } from './harness.mjs';
import {
  fakePost, requestsTo, uploadsAt, shown, screenshot, answerDialog, startSignedIn, openPanel, resizeWindow,
  pressKey, focusOf, resetPage,
} from './page.mjs';

after(stopAll);

const DOCX = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const LONG_FILES = [
  ['Board minutes of the quarterly planning session with every regional team, appendices and final comments v7.docx', DOCX],
  [`${'Annual-statement-'.repeat(6)}final.pdf`, 'application/pdf'],
  [`scan-without-any-extension-${'x'.repeat(90)}`, `application/x-${'very-long-subtype-'.repeat(5)}binary`],
  ['short.txt', 'text/plain'],
  ['deck.pptx', 'application/vnd.openxmlformats-officedocument.presentationml.presentation'],
].map(([filename, mime], i) => ({
  id: `lf-long-${i}`, filename, file_size: 1000 + i, file_size_formatted: '18.2 KB', mime_type: mime,
  created_at: new Date(Date.now() - (i + 1) * 3_600_000).toISOString(), is_public: i === 1, share_url: i === 1 ? 'https://loftbin.example/s/x' : null,
}));
const APPS = Array.from({ length: 30 }, (_, i) => {
  const n = String(i + 1).padStart(2, '0');
  return { slug: `app-${n}`, name: `App ${n}`, logo: null, description: 'An app', isConnected: true,
    connectedAccounts: [{ id: `ca-${n}`, displayLabel: `me+${n}@example.com`, status: 'active' }] };
});

// Tabs on until what has the focus reads `label` (its id, action or text); its focus then.
async function tabTo(page, label, most = 40) {
  for (let i = 0; i < most; i++) {
    await pressKey(page, 'Tab');
    const f = await focusOf(page);
    if (f.at === label || f.text === label) return f;
  }
  throw new Error(`Tab never reached ${label}`);
}

const panelOnShow = (page, key) =>
  waitFor(() => page.evaluate(`(() => { const m = document.getElementById('main-content');
    return m.dataset.panel === ${JSON.stringify(key)} && m.style.opacity === '1'; })()`), 10000, `the ${key} panel`);

async function windowSize(env, app, width, height) {
  await resizeWindow(env, app.child.pid, width, height);
  await waitFor(() => app.page.evaluate(`innerWidth === ${width} && innerHeight === ${height}`), 10000, `a ${width}x${height} window`);
}

// Rectangles of the main area and of each file row's parts.
const FILE_ROWS = `(() => {
  const main = document.getElementById('main-content');
  const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }; };
  const cut = (el) => el ? { whole: el.title, cut: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow } : null;
  return {
    main: { ...box(main), scrollWidth: main.scrollWidth, clientWidth: main.clientWidth },
    page: { scrollWidth: document.documentElement.scrollWidth, innerWidth },
    rows: Array.from(document.querySelectorAll('.loftbin-file'), (row) => ({
      row: box(row),
      buttons: Array.from(row.querySelectorAll('button'), box),
      when: box(row.querySelector('.loftbin-when')),
      name: cut(row.querySelector('.inbox-item-text')),
      mime: cut(row.querySelector('.loftbin-mime')),
    })),
  };
})()`;

describe('the page from the keyboard and in a small window', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn({
      seed: async (s) => {
        await fakePost(s, '/__fake/files', { files: LONG_FILES });
        await fakePost(s, '/__fake/toolkits', { toolkits: APPS });
      },
    }));
    await waitFor(() => app.page.evaluate(`document.querySelectorAll('.sidebar-connected-app').length === ${APPS.length}`), 10000, 'the connected apps');
  });
  beforeEach(() => resetPage(env, app));
  after(() => stop?.());

  test('Tab reaches the sidebar\'s entries and connected apps, with a ring, and Enter or Space opens them', async () => {
    await app.page.evaluate('document.activeElement.blur(); true');
    const tasks = await tabTo(app.page, 'Tasks');
    assert.equal(tasks.ring, true, 'a visible focus ring');
    await pressKey(app.page, 'Enter');
    await panelOnShow(app.page, 'tasks');

    const first = await tabTo(app.page, 'App 01');
    assert.equal(first.ring, true);
    await pressKey(app.page, 'Space');
    await panelOnShow(app.page, 'connectAppDetail');
    assert.equal(await app.page.evaluate(`document.querySelector('#main-content .panel-title').textContent`), 'App 01');
  });

  // the first agent card's menu, opened with Enter on its button
  const openAgentMenuFromKeyboard = async () => {
    await openPanel(app.page, 'agents');
    await panelOnShow(app.page, 'agents');
    await app.page.evaluate(`document.querySelector('.agent-menu-btn').focus(); true`);
    await pressKey(app.page, 'Enter');
    await waitFor(() => app.page.evaluate(`!!document.querySelector('.agent-menu-dropdown.open')`), 5000, 'the agent menu');
  };

  test('a dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
    // the menu opens with its first item focused
    await openAgentMenuFromKeyboard();
    assert.equal((await focusOf(app.page)).text, 'Rename / Repurpose');
    await pressKey(app.page, 'Enter');
    await waitFor(() => shown(app.page, 'modal-repurpose-agent'), 5000, 'the rename dialog');
    await waitFor(async () => (await focusOf(app.page)).at === 'repurpose-name', 5000, 'the focus in the dialog');
    console.log(`# a dialog with the focus: ${await screenshot(app.page, 'dialog-focus-1100x750')}`);

    const stops = await app.page.evaluate(`document.querySelectorAll('#modal-repurpose-agent button, #modal-repurpose-agent input:not([type=hidden]), #modal-repurpose-agent textarea').length`);
    const seen = new Set();
    for (const key of [...Array(stops + 2).fill('Tab'), 'Shift+Tab', 'Shift+Tab']) {
      await pressKey(app.page, key);
      const f = await focusOf(app.page, '#modal-repurpose-agent');
      assert.equal(f.inside, true, `${key} left the dialog for ${f.at}`);
      seen.add(f.at);
    }
    assert.ok(seen.size >= 5, `Tab went round the dialog: ${[...seen]}`);
    await pressKey(app.page, 'Escape');
    await waitFor(async () => !(await shown(app.page, 'modal-repurpose-agent')), 5000, 'the dialog to close');
    // the menu item that opened it is gone with its menu: its button has the focus
    await waitFor(async () => (await focusOf(app.page)).at === 'agent-menu', 5000, 'the focus back on the menu button');
  });

  test('an agent card menu closes on Escape with the focus back on its button; a picker is worked with the keys', async () => {
    await openAgentMenuFromKeyboard();
    await pressKey(app.page, 'ArrowDown');
    assert.equal((await focusOf(app.page)).text, 'Notes');
    await pressKey(app.page, 'Escape');
    await waitFor(() => app.page.evaluate(`!document.querySelector('.agent-menu-dropdown.open')`), 5000, 'the menu to close');
    assert.equal((await focusOf(app.page)).at, 'agent-menu');

    // the panel is drawn as it opens, then again with the list's answer: the button to focus is
    // the one drawn the second time
    await app.page.evaluate(`(() => { window.__tasksDrawn = 0;
      new MutationObserver((rs) => { for (const r of rs) for (const n of r.addedNodes) if (n.nodeType === 1 && n.matches('.tasks-panel')) window.__tasksDrawn += 1; })
        .observe(document.getElementById('main-content'), { childList: true });
      return true; })()`);
    await openPanel(app.page, 'tasks');
    await panelOnShow(app.page, 'tasks');
    await waitFor(() => app.page.evaluate(`window.__tasksDrawn >= 2 && document.querySelectorAll('.task-col').length === 4`), 10000, 'the board with its list');
    const picker = '#tasks-filter-assignee';
    await app.page.evaluate(`document.querySelector('${picker} .task-picker-trigger').focus(); true`);
    // Space on the button opens the list at the chosen option; the arrows go down it, Enter picks
    await pressKey(app.page, 'Space');
    await waitFor(() => app.page.evaluate(`document.querySelector('${picker}').classList.contains('open')`), 5000, 'the list');
    assert.equal((await focusOf(app.page)).text, 'All assignees');
    await pressKey(app.page, 'ArrowDown');
    assert.equal((await focusOf(app.page)).text, '— Unassigned only');
    await pressKey(app.page, 'Enter');
    await waitFor(async () => (await requestsTo(service, 'GET', '/app/tasks')).some((r) => r.target.includes('unassigned=1')), 10000, 'the filtered list');
    assert.equal((await focusOf(app.page)).at, 'task-picker-toggle');
    assert.equal(await app.page.evaluate(`document.querySelector('${picker}').classList.contains('open')`), false);
    // Escape closes an open list and leaves the focus on its button
    await pressKey(app.page, 'ArrowDown');
    await pressKey(app.page, 'ArrowUp');
    assert.equal((await focusOf(app.page)).text, 'All assignees');
    await pressKey(app.page, 'Escape');
    assert.equal(await app.page.evaluate(`document.querySelector('${picker}').classList.contains('open')`), false);
    assert.equal((await focusOf(app.page)).at, 'task-picker-toggle');
  });

  test('Ctrl+O opens the upload picker, and the file picked uploads', async () => {
    const file = path.join(env.dirs.home, 'picked with ctrl-o.txt');
    writeFileSync(file, 'picked from the keyboard\n');
    const before = (await uploadsAt(service)).length;
    await pressKey(app.page, 'Ctrl+O');
    await answerDialog(env, 'Choose files to upload to LoftBin', file);
    await waitFor(async () => (await uploadsAt(service)).length === before + 1, 15000, 'the upload');
  });

  test('the tasks board at 1100x750 shows its four columns, Done included, without scrolling sideways', async () => {
    await windowSize(env, app, 1100, 750);
    await openPanel(app.page, 'tasks');
    await panelOnShow(app.page, 'tasks');
    await waitFor(() => app.page.evaluate(`document.querySelectorAll('.task-col').length === 4`), 10000, 'the columns');
    const b = await app.page.evaluate(`(() => {
      const board = document.getElementById('tasks-board');
      const r = board.getBoundingClientRect();
      const done = document.getElementById('task-col-body-done').closest('.task-col').getBoundingClientRect();
      return { scroll: board.scrollWidth, client: board.clientWidth, right: r.right, doneLeft: done.left, doneRight: done.right };
    })()`);
    assert.ok(b.scroll <= b.client, `the board scrolls sideways: ${JSON.stringify(b)}`);
    assert.ok(b.doneLeft >= 0 && b.doneRight <= b.right, `the Done column is out of view: ${JSON.stringify(b)}`);
    console.log(`# tasks board at 1100x750: ${await screenshot(app.page, 'tasks-1100x750')}`);
  });

  test('My Files at 800x600: no sideways scroll, long names and types cut with their tooltips, the buttons and the time in view', async () => {
    await openPanel(app.page, 'files');
    await waitFor(() => app.page.evaluate(`document.querySelectorAll('.loftbin-file').length === ${LONG_FILES.length}`), 10000, 'the rows');
    console.log(`# My Files at 1100x750: ${await screenshot(app.page, 'files-1100x750')}`);
    await windowSize(env, app, 800, 600);
    const m = await app.page.evaluate(FILE_ROWS);
    assert.ok(m.main.scrollWidth <= m.main.clientWidth, `the main area scrolls sideways: ${m.main.scrollWidth} > ${m.main.clientWidth}`);
    assert.ok(m.page.scrollWidth <= m.page.innerWidth, 'the page scrolls sideways');
    const right = m.main.left + m.main.clientWidth;
    for (const [i, r] of m.rows.entries()) {
      const [filename, mime] = [LONG_FILES[i].filename, LONG_FILES[i].mime_type];
      assert.ok(r.row.right <= right, `row ${i} ends at ${r.row.right}, past ${right}`);
      assert.equal(r.buttons.length, 3);
      for (const b of [...r.buttons, r.when]) assert.ok(b.width > 0 && b.left >= r.row.left && b.right <= r.row.right, `row ${i}: ${JSON.stringify(b)} out of ${JSON.stringify(r.row)}`);
      assert.equal(r.name.whole, filename);
      assert.equal(r.mime.whole, mime);
      assert.equal(r.mime.overflow, 'ellipsis');
    }
    // the long MIME types are cut, the short ones are whole
    assert.deepEqual(m.rows.map((r) => r.mime.cut), [true, false, true, false, true]);
    assert.equal(m.rows[0].name.cut, true);
    console.log(`# My Files at 800x600: ${await screenshot(app.page, 'files-800x600')}`);
  });

  test('every panel fits 800x600 without a sideways scroll bar', async () => {
    await windowSize(env, app, 800, 600);
    const keys = ['agents', 'quickChat', 'inbox', 'tasks', 'files', 'upload', 'watched', 'shortcuts', 'settings', 'connectApps'];
    for (const key of keys) {
      await openPanel(app.page, key);
      await panelOnShow(app.page, key);
      // the main area, the page, and a board that could scroll sideways inside itself
      const w = await app.page.evaluate(`(() => { const m = document.getElementById('main-content');
        const b = document.querySelector('#main-content .task-board');
        return { scroll: m.scrollWidth, client: m.clientWidth, page: document.documentElement.scrollWidth,
          board: b ? b.scrollWidth - b.clientWidth : 0 }; })()`);
      assert.ok(w.scroll <= w.client && w.page <= 800 && w.board <= 0, `${key}: ${JSON.stringify(w)}`);
      if (key === 'tasks') console.log(`# tasks board at 800x600: ${await screenshot(app.page, 'tasks-800x600')}`);
    }
  });

  test('with many connected apps the sidebar\'s entries stay in view and only the apps scroll', async () => {
    await windowSize(env, app, 800, 600);
    const measure = `(() => {
      const bar = document.querySelector('.sidebar');
      const list = document.getElementById('sidebar-connected-apps');
      const entries = Array.from(document.querySelectorAll('.sidebar-item'), (e) => { const r = e.getBoundingClientRect(); return [e.textContent.trim(), r.top, r.bottom]; });
      return { bar: [bar.scrollHeight, bar.clientHeight], list: [list.scrollHeight, list.clientHeight], entries, height: innerHeight };
    })()`;
    const m = await app.page.evaluate(measure);
    assert.ok(m.bar[0] <= m.bar[1], `the sidebar itself scrolls: ${m.bar}`);
    assert.ok(m.list[0] > m.list[1], `the apps list holds them all: ${m.list}`);
    for (const [label, top, bottom] of m.entries) assert.ok(top >= 52 && bottom <= m.height, `${label} at ${top}–${bottom}`);
    await app.page.evaluate(`document.getElementById('sidebar-connected-apps').scrollTop = 1e6; true`);
    assert.deepEqual((await app.page.evaluate(measure)).entries, m.entries);
    console.log(`# sidebar with ${APPS.length} apps at 800x600: ${await screenshot(app.page, 'sidebar-apps-800x600')}`);
  });

  test('Ctrl+Shift+Q asks to sign out, and the answer is taken from the keyboard', async () => {
    await windowSize(env, app, 800, 600);
    await pressKey(app.page, 'Ctrl+Shift+Q');
    await waitFor(() => shown(app.page, 'modal-confirm'), 5000, 'the question');
    assert.equal(await app.page.evaluate(`document.getElementById('modal-confirm-title').textContent`), 'Sign Out?');
    await waitFor(async () => (await focusOf(app.page, '#modal-confirm')).inside, 5000, 'the focus in the question');
    console.log(`# the sign-out question at 800x600: ${await screenshot(app.page, 'dialog-focus-800x600')}`);
    await pressKey(app.page, 'Escape');
    await waitFor(async () => !(await shown(app.page, 'modal-confirm')), 5000, 'the question to close');
    assert.equal(await shown(app.page, 'app-screen'), true);

    await pressKey(app.page, 'Ctrl+Shift+Q');
    await waitFor(async () => (await focusOf(app.page, '#modal-confirm')).inside, 5000, 'the focus in the question');
    await tabTo(app.page, 'modal-confirm-btn', 4);
    await pressKey(app.page, 'Enter');
    await waitFor(() => shown(app.page, 'auth-screen'), 10000, 'the sign-in screen');
  });
});
