// The tasks board with 300 tasks, a drag while the board is redrawn, the task editor's
// backdrop and error line, and a new chat while an answer is pending, through the real window
// against the fake service.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { stopAll, waitFor } from './harness.mjs';
import { fakeGet, fakePost, requestsTo, click, count, screenshot, centreOf, mouseAt, startSignedIn, openPanel, dragWithPointer as drag, pastDropGuard, settled, pageConstant, pressKey, resetPage, BOARD_WAIT_MS } from './page.mjs';

after(stopAll);

const STATUSES = ['todo', 'doing', 'verify', 'done'];
const CARDS_AT_ONCE = pageConstant('tasks.js', 'CARDS_AT_ONCE');

describe('a big board, its editor and the quick chat', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;

  // 296 more tasks beside the four the fake service starts with
  const seed = async (fake) => {
    for (let i = 0; i < 296; i += 1) {
      const status = STATUSES[i % 4];
      await fakePost(fake, '/app/tasks', {
        title: `Task ${i + 1}: ${['Call the supplier', 'Review the draft', 'Check the invoices', 'Plan the launch'][i % 4]}`,
        description: i % 3 ? 'A few words about what needs doing, long enough to wrap onto a second line.' : '',
        status,
        tags: i % 5 ? ['ops'] : ['ops', 'urgent'],
      });
    }
  };

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn({ seed }));
  });
  // each test starts on the whole board, opened afresh: the columns' counts are whole at once;
  // each column draws its first cards, the rest as it is scrolled
  beforeEach(async () => {
    await resetPage(env, app, { panel: 'agents' });
    await openPanel(app.page, 'tasks');
    await waitFor(() => app.page.evaluate(`(() => {
      const counts = Array.from(document.querySelectorAll('.task-col-count'), (c) => Number(c.textContent));
      return counts.length === 4 && counts.reduce((a, b) => a + b, 0) === 300 && document.querySelectorAll('.task-card').length >= 4 * ${CARDS_AT_ONCE};
    })()`), BOARD_WAIT_MS, 'the board of 300 tasks');
  });
  after(() => stop?.());

  test('at the default window size the four columns fit and scroll under their headers', async () => {
    await settled(app.page); // the panel's fade-in
    const measure = () => app.page.evaluate(`(() => {
      const main = document.getElementById('main-content');
      const board = document.getElementById('tasks-board').getBoundingClientRect();
      const cols = Array.from(document.querySelectorAll('.task-col-body'), (b) => ({
        scrolls: b.scrollHeight > b.clientHeight, height: b.clientHeight }));
      const header = document.querySelector('#task-col-body-todo').closest('.task-col').querySelector('.task-col-header').getBoundingClientRect();
      return { window: [innerWidth, innerHeight], pageScrolls: main.scrollHeight > main.clientHeight + 1,
               boardBottom: board.bottom, sideways: document.getElementById('tasks-board').scrollWidth > document.getElementById('tasks-board').clientWidth,
               cols, headerTop: header.top };
    })()`);
    const first = await measure();
    assert.deepEqual(first.window, [1100, 750]);
    assert.equal(first.pageScrolls, false, 'the page itself does not scroll');
    assert.ok(first.boardBottom <= 750, `the board ends at ${first.boardBottom}`);
    assert.equal(first.sideways, false, 'all four columns are in view at 1100 px');
    assert.deepEqual(first.cols.map((c) => c.scrolls), [true, true, true, true]);
    console.log(`# 300-task board at 1100×750: ${await screenshot(app.page, 'tasks-300-board')}`);

    await app.page.evaluate(`(() => { const b = document.getElementById('task-col-body-todo'); b.scrollTop = b.scrollHeight; return true; })()`);
    const scrolled = await measure();
    assert.equal(scrolled.headerTop, first.headerTop, 'the header stays');
    await app.page.evaluate(`(() => { const b = document.getElementById('tasks-board'); b.scrollLeft = b.scrollWidth; return true; })()`);
    console.log(`# 300-task board scrolled to its end: ${await screenshot(app.page, 'tasks-300-board-scrolled')}`);
    await app.page.evaluate(`(() => { document.getElementById('task-col-body-todo').scrollTop = 0;
      document.getElementById('tasks-board').scrollLeft = 0; return true; })()`);
  });

  test('a board redraw during a drag waits for the drop; the drop and the next one are sent', async () => {
    const cardId = await app.page.evaluate(`document.querySelector('#task-col-body-todo .task-card').dataset.taskId`);
    const from = await centreOf(app.page, `[data-task-id="${cardId}"]`);
    const to = await centreOf(app.page, '#task-col-body-doing');
    const lists = await app.page.evaluate('document.querySelectorAll(".task-col-body").length');
    assert.equal(lists, 4);
    await drag(app.page, from, to, {
      landsIn: '#task-col-body-doing',
      during: async () => {
        // a redraw while the card is held
        await app.page.evaluate(`document.getElementById('tasks-hide-done').dispatchEvent(new Event('change', { bubbles: true }))`);
        console.log(`# a drag across a redraw: ${await screenshot(app.page, 'tasks-drag-redraw')}`);
      },
    });
    await waitFor(async () => (await requestsTo(service, 'POST', `/app/tasks/${cardId}/move`)).length === 1, 10000, 'the move');
    // the board reloads after a drop; the next drag starts on the board drawn from that reload
    await waitFor(async () => {
      const sent = await fakeGet(service, '/__fake/requests');
      const moved = sent.findIndex((r) => r.method === 'POST' && r.path === `/app/tasks/${cardId}/move`);
      return sent.slice(moved + 1).some((r) => r.method === 'GET' && r.path === '/app/tasks');
    }, 10000, 'the reload after the move');
    // the reload's board drawn, with the card in its new column, and the drop's animations run
    await waitFor(() => app.page.evaluate(`!!document.querySelector('#task-col-body-doing [data-task-id="${cardId}"]')`), BOARD_WAIT_MS, 'the board after the reload');
    await settled(app.page);
    assert.equal(await count(app.page, '.task-card-drag'), 0, 'no dragged copy stays behind');
    assert.equal(await app.page.evaluate(`document.body.classList.contains('sortable-fallback')`), false);
    assert.equal(await app.page.evaluate(`!!document.querySelector('#task-col-body-doing [data-task-id="${cardId}"]')`), true);

    // the drag lists still work; the Done column is scrolled into view first, as a user would,
    // so that the drop point is on screen and clear of the board's edge (where the drag scrolls it)
    const boardScroll = (left) => app.page.evaluate(`(() => { const b = document.getElementById('tasks-board');
      b.scrollLeft = ${left}; return b.getBoundingClientRect().right; })()`);
    const boardRight = await boardScroll('b.scrollWidth');
    const nextId = await app.page.evaluate(`document.querySelector('#task-col-body-verify .task-card').dataset.taskId`);
    const a = await centreOf(app.page, `[data-task-id="${nextId}"]`);
    const b = await centreOf(app.page, '#task-col-body-done');
    assert.ok(b.x < boardRight - 60, `the drop point ${b.x} lies inside the board, which ends at ${boardRight}`);
    await drag(app.page, a, b, { landsIn: '#task-col-body-done' });
    await waitFor(async () => (await requestsTo(service, 'POST', `/app/tasks/${nextId}/move`)).length === 1, 10000, 'the second move');
    await boardScroll(0);
  });

  test('a column scrolled with the wheel to its end and back holds the cards around its view, and its last card is dragged to another column', async () => {
    const column = '#task-col-body-todo';
    const listed = (await fakeGet(service, '/app/tasks')).tasks.filter((t) => t.status === 'todo').map((t) => t.id);
    const drawn = () => app.page.evaluate(`Array.from(document.querySelectorAll('${column} .task-card'), (c) => c.dataset.taskId)`);
    // what the column holds is a run of its cards in list order, once each
    const run = async () => {
      const ids = await drawn();
      const from = listed.indexOf(ids[0]);
      assert.deepEqual(ids, listed.slice(from, from + ids.length));
      return ids;
    };
    assert.ok((await drawn()).length < listed.length, 'To-do starts with its first cards only');
    const at = await centreOf(app.page, column);
    const wheelUntil = (deltaY, done, what) => waitFor(async () => {
      await app.page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY });
      return app.page.evaluate(done);
    }, BOARD_WAIT_MS, what);
    const atEnd = `(() => { const b = document.querySelector('${column}');
      return b.lastElementChild.dataset.taskId === ${JSON.stringify(listed.at(-1))} && b.scrollTop + b.clientHeight >= b.scrollHeight - 1; })()`;
    await wheelUntil(400, atEnd, 'the end of To-do');
    assert.equal((await run()).at(-1), listed.at(-1));
    console.log(`# To-do scrolled to its end: ${await screenshot(app.page, 'tasks-300-todo-end')}`);
    // back up to its first card, at the top
    await wheelUntil(-400, `(() => { const b = document.querySelector('${column}');
      return b.scrollTop === 0 && b.firstElementChild.dataset.taskId === ${JSON.stringify(listed[0])}; })()`, 'the top of To-do');
    await run();

    await wheelUntil(4000, atEnd, 'the end of To-do again');
    const lastId = listed.at(-1);
    const from = await centreOf(app.page, `[data-task-id="${lastId}"]`);
    const to = await centreOf(app.page, '#task-col-body-verify');
    await drag(app.page, from, to, { landsIn: '#task-col-body-verify' });
    await waitFor(async () => (await requestsTo(service, 'POST', `/app/tasks/${lastId}/move`)).length === 1, 10000, 'the move of the last card');
    await waitFor(() => app.page.evaluate(`!!document.querySelector('#task-col-body-verify [data-task-id="${lastId}"]')`), BOARD_WAIT_MS, 'the card in Verify');
    await settled(app.page);
  });

  test('a card far down a column, moved from the keyboard, keeps the focus where it lands', async () => {
    const column = '#task-col-body-doing';
    const listed = (await fakeGet(service, '/app/tasks')).tasks.filter((t) => t.status === 'doing').map((t) => String(t.id));
    const [id, below] = [listed[50], listed[51]].map((x) => JSON.stringify(x));
    const at = await centreOf(app.page, column);
    await waitFor(async () => {
      await app.page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: 400 });
      return app.page.evaluate(`!!document.querySelector('${column} [data-task-id=${id}]')`);
    }, BOARD_WAIT_MS, 'a card far down Doing');
    await app.page.evaluate(`document.querySelector('${column} [data-task-id=${id}]').focus(); true`);
    await pressKey(app.page, 'Alt+ArrowDown');
    await waitFor(async () => (await requestsTo(service, 'POST', `/app/tasks/${listed[50]}/reorder`)).length === 1, 10000, 'the reorder');
    await waitFor(() => app.page.evaluate(`(() => {
      const ids = Array.from(document.querySelectorAll('${column} .task-card'), (c) => c.dataset.taskId);
      const i = ids.indexOf(${id});
      return i > 0 && ids[i - 1] === ${below} && document.activeElement?.dataset.taskId === ${id};
    })()`), BOARD_WAIT_MS, 'the card one further down, with the focus');
    await settled(app.page);
  });

  test('the editor stays open when a press inside it ends on the backdrop, and shows its error in view', async () => {
    await pastDropGuard(app.page); // a click right after a drop is dropped on purpose
    await click(app.page, '#task-col-body-todo .task-card .task-card-title');
    await waitFor(async () => (await count(app.page, '#tasks-comments-list')) === 1
      && (await app.page.evaluate(`document.getElementById('tasks-comments-list').textContent`)) !== 'Loading…', 10000, 'the editor');
    await app.page.evaluate(`document.getElementById('tasks-edit-title').focus()`);
    await app.page.send('Input.insertText', { text: ' — checked twice' });
    const typed = await app.page.evaluate(`document.getElementById('tasks-edit-title').value`);

    // select the title with the mouse and let go just past the dialog's edge
    const title = await app.page.evaluate(`(() => { const r = document.getElementById('tasks-edit-title').getBoundingClientRect();
      const d = document.querySelector('.task-modal').getBoundingClientRect(); return { x: r.right - 20, y: r.top + r.height / 2, edge: d.right }; })()`);
    await drag(app.page, { x: title.x, y: title.y }, { x: title.edge + 30, y: title.y });
    await settled(app.page); // a close, had the release closed it, would have run by now
    assert.equal(await count(app.page, '#tasks-modal-overlay'), 1, 'the editor stays open');
    assert.equal(await app.page.evaluate(`document.getElementById('tasks-edit-title').value`), typed);

    // an error with the body scrolled down is shown where the user is (the description's box
    // pulled tall by its handle, so that the body scrolls)
    await app.page.evaluate(`(() => { document.getElementById('tasks-edit-title').value = '  ';
      document.getElementById('tasks-edit-desc').style.height = '600px';
      const body = document.querySelector('.task-modal-body'); body.scrollTop = body.scrollHeight; return true; })()`);
    await click(app.page, '#tasks-save-btn');
    const placed = await app.page.evaluate(`(() => {
      const body = document.querySelector('.task-modal-body');
      const e = document.getElementById('tasks-edit-error');
      const b = body.getBoundingClientRect(); const r = e.getBoundingClientRect();
      return { text: e.textContent, scrolled: body.scrollTop > 0, inView: r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.height > 0,
               onTop: document.elementFromPoint(r.left + 10, r.top + r.height / 2) === e };
    })()`);
    assert.deepEqual(placed, { text: 'Title is required.', scrolled: true, inView: true, onTop: true });
    console.log(`# task editor, its error in view: ${await screenshot(app.page, 'task-editor-error')}`);

    // a press and a release both on the backdrop close it
    await mouseAt(app.page, 'mousePressed', { x: 8, y: 8 });
    await mouseAt(app.page, 'mouseReleased', { x: 8, y: 8 });
    await waitFor(async () => (await count(app.page, '#tasks-modal-overlay')) === 0, 5000, 'the editor to close');
  });

  test('a new chat while an answer is pending: the late answer does not take over the new chat', async () => {
    await openPanel(app.page, 'quickChat');
    await waitFor(() => app.page.evaluate(`!!document.getElementById('qc-input')`), 10000, 'the chat');
    // the first answer is kept at the service until the new chat is on screen
    await fakePost(service, '/__fake/hold', { prefix: '/app/quick-chat' });
    await app.page.evaluate(`(() => { document.getElementById('qc-input').value = 'What is due today?'; return true; })()`);
    await click(app.page, '#qc-send');
    await waitFor(async () => (await requestsTo(service, 'POST', '/app/quick-chat')).length === 1, 10000, 'the first message at the service');
    await waitFor(() => app.page.evaluate(`!!document.querySelector('.qc-typing')`), 5000, 'the pending answer');
    await click(app.page, '[data-action="qc-new"]');
    assert.equal(await count(app.page, '.qc-row'), 0, 'the new chat is empty');
    await fakePost(service, '/__fake/release', {});

    // the next message leaves only after the late answer did, and comes back the longer way
    // (page, application, service and back): the late answer is in the page before this one
    await app.page.evaluate(`(() => { document.getElementById('qc-input').value = 'And tomorrow?'; return true; })()`);
    await click(app.page, '#qc-send');
    await waitFor(async () => (await app.page.evaluate(`(document.querySelector('.qc-row.assistant .qc-bubble') || {}).textContent || ''`)).startsWith('Here is what I found for "And tomorrow?"'), 15000, 'the answer');
    assert.deepEqual(await app.page.evaluate(`Array.from(document.querySelectorAll('.qc-row'), (r) => r.classList.contains('assistant') ? 'answer' : r.textContent.trim())`),
      ['And tomorrow?', 'answer'], 'the late answer did not take over the new chat');
    const sends = (await requestsTo(service, 'POST', '/app/quick-chat')).map((r) => JSON.parse(r.body));
    assert.deepEqual(sends, [{ message: 'What is due today?' }, { message: 'And tomorrow?' }]);
    console.log(`# quick chat after a new chat: ${await screenshot(app.page, 'quick-chat-new-during-send')}`);
  });
});
