// The tasks board, its editor and the quick chat through the real window against the fake
// service: the board loads, a card is dragged to another column with the pointer, the editor
// saves and comments, and a chat message goes out through the proxy.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { stopAll, waitFor } from './harness.mjs';
import { fakeGet, requestsTo, click, textOf, count, screenshot, centreOf, startSignedIn, openPanel, dragWithPointer, pastDropGuard, resetPage } from './page.mjs';

after(stopAll);

describe('tasks board and quick chat against the fake service', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn());
  });
  beforeEach(() => resetPage(env, app));
  after(() => stop?.());

  const board = async () => {
    await openPanel(app.page, 'tasks');
    await waitFor(async () => (await count(app.page, '.task-card')) === 4, 10000, 'four cards');
  };

  test('the board loads the tasks and the meta through the proxy', async () => {
    await board();
    assert.equal(await textOf(app.page, '#task-col-body-todo .task-card-title'), 'Collect competitor pricing');
    assert.equal((await textOf(app.page, '[data-task-id="task-3"] .task-card-assignee')).trim(), 'Dana Reyes');
    const [list] = await requestsTo(service, 'GET', '/app/tasks');
    assert.equal(list.authorization, 'Bearer pt-e2e-access-1');
    assert.equal((await requestsTo(service, 'GET', '/app/tasks/meta')).length, 1);
    console.log(`# tasks board: ${await screenshot(app.page, 'tasks-board')}`);
    // the board's markup wires its controls through data attributes, never inline script
    assert.deepEqual(await app.page.evaluate(`Array.from(document.querySelectorAll('*')).flatMap((el) =>
      Array.from(el.attributes, (a) => a.name).filter((n) => n.startsWith('on')))`), []);

    await click(app.page, '#tasks-filter-assignee .task-picker-trigger');
    assert.equal(await count(app.page, '.task-picker.open'), 1);
    console.log(`# assignee filter: ${await screenshot(app.page, 'tasks-filter-open')}`);
    await click(app.page, '#tasks-filter-assignee [data-value="agent:agent-2"]');
    await waitFor(async () => (await count(app.page, '.task-card')) === 1, 10000, 'the filtered board');
    assert.equal((await fakeGet(service, '/__fake/requests')).filter((r) => r.target === '/app/tasks?assigneeAgentId=agent-2').length, 1);
    await click(app.page, '#tasks-filter-assignee .task-picker-trigger');
    await click(app.page, '#tasks-filter-assignee .task-picker-option[data-value=""]');
    await waitFor(async () => (await count(app.page, '.task-card')) === 4, 10000, 'the whole board again');
  });

  test('a card dragged with the pointer to another column is moved on the service', async () => {
    await board();
    const from = await centreOf(app.page, '[data-task-id="task-1"]');
    const to = await centreOf(app.page, '#task-col-body-verify');
    await dragWithPointer(app.page, from, to, { landsIn: '#task-col-body-verify',
      before: async () => console.log(`# dragging a card: ${await screenshot(app.page, 'tasks-drag')}`) });
    await waitFor(async () => (await requestsTo(service, 'POST', '/app/tasks/task-1/move')).length === 1, 10000, 'the move');
    const [move] = await requestsTo(service, 'POST', '/app/tasks/task-1/move');
    assert.deepEqual(JSON.parse(move.body), { status: 'verify' });
    // The page sends the reorder once the move is answered.
    await waitFor(async () => (await requestsTo(service, 'POST', '/app/tasks/task-1/reorder')).length === 1, 10000,
      'a reorder beside the other Verify card');
    await waitFor(async () => (await count(app.page, '#task-col-body-verify .task-card')) === 2, 10000, 'the reloaded board');
    assert.equal(await count(app.page, '#task-col-body-todo .task-card'), 0);
  });

  test('the editor saves a change and adds a comment', async () => {
    await board();
    await pastDropGuard(app.page); // a click right after a drop is dropped on purpose
    await click(app.page, '[data-task-id="task-2"] .task-card-title');
    await waitFor(async () => (await count(app.page, '#tasks-comments-list')) === 1
      && (await textOf(app.page, '#tasks-comments-list')) === 'No comments yet.', 10000, 'the editor');
    assert.equal(await textOf(app.page, '#tasks-edit-status .task-picker-trigger-label'), ' Doing');
    console.log(`# task editor: ${await screenshot(app.page, 'task-editor')}`);

    await app.page.evaluate(`(() => { document.getElementById('tasks-comment-input').value = 'Called them today'; return true; })()`);
    await click(app.page, '[data-action="task-comment-add"]');
    await waitFor(async () => (await textOf(app.page, '#tasks-comments-list'))?.includes('Called them today'), 10000, 'the comment');

    await app.page.evaluate(`(() => { document.getElementById('tasks-edit-title').value = 'Follow up with Acme today'; return true; })()`);
    await click(app.page, '#tasks-save-btn');
    await waitFor(async () => (await count(app.page, '#tasks-modal-overlay')) === 0, 10000, 'the editor to close');
    const [put] = await requestsTo(service, 'PUT', '/app/tasks/task-2');
    assert.deepEqual(JSON.parse(put.body), {
      title: 'Follow up with Acme today', description: '', status: 'doing', tags: ['sales', 'urgent'],
      assigneeAgentId: 'agent-2', assigneeUserId: null,
    });
    await waitFor(async () => (await textOf(app.page, '[data-task-id="task-2"] .task-card-title')) === 'Follow up with Acme today', 10000, 'the saved title');
  });

  test('a quick-chat message is sent through the proxy and its answer shown', async () => {
    await openPanel(app.page, 'quickChat');
    await waitFor(() => app.page.evaluate(`!!document.getElementById('qc-input')`), 10000, 'the chat');
    await app.page.evaluate(`(() => { document.getElementById('qc-input').value = 'What is due today?'; return true; })()`);
    await click(app.page, '#qc-send');
    await waitFor(async () => (await textOf(app.page, '.qc-row.assistant .qc-bubble'))?.startsWith('Here is what I found'), 15000, 'the answer');
    const [send] = await requestsTo(service, 'POST', '/app/quick-chat');
    assert.deepEqual(JSON.parse(send.body), { message: 'What is due today?' });
    assert.equal(send.authorization, 'Bearer pt-e2e-access-1');
    console.log(`# quick chat: ${await screenshot(app.page, 'quick-chat')}`);

    await click(app.page, '[data-action="qc-history"]');
    await waitFor(async () => (await count(app.page, '.qc-history-item')) === 2, 10000, 'the history');
    console.log(`# quick chat history: ${await screenshot(app.page, 'quick-chat-history')}`);
  });
});
