// The page tells the truth about the service through the real window: a failed agent list (a
// gateway's 502, then a refused connection) is said with Retry and never passes for a team
// without agents; a refused quick task keeps its text in the overlay and in the inbox field; the
// tasks board shows that it is loading on a slow first load, and then fits its four columns
// into the default window.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, startEnvironment, startFakeService, stopAll, waitFor } from './harness.mjs';
import {
  fakeBrowser, fakePost, requestsTo, shown, click, textOf, count, screenshot, resizeWindow, openPanel,
  recordToasts, toastsOf, signInThroughBrowser, startGateway, resetPage,
} from './page.mjs';

after(stopAll);

const key = (page, type, k, code, vk, modifiers = 0) =>
  page.send('Input.dispatchKeyEvent', { type, key: k, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk, modifiers });

async function pressEnter(page) {
  await key(page, 'rawKeyDown', 'Enter', 'Enter', 13);
  await key(page, 'keyUp', 'Enter', 'Enter', 13);
}

// Ctrl+Shift+C, the page's own key for the quick-task overlay
async function openQuickTask(page) {
  await key(page, 'rawKeyDown', 'C', 'KeyC', 67, 2 | 8);
  await key(page, 'keyUp', 'C', 'KeyC', 67, 2 | 8);
  await waitFor(() => shown(page, 'quick-invoke-overlay'), 5000, 'the quick-task overlay');
  await waitFor(() => page.evaluate(`document.activeElement && document.activeElement.id === 'quick-invoke-input'`), 5000, 'the focus in the overlay');
}

const mainText = (page) => textOf(page, '#main-content');

describe('failures, loading and the quick task against a gateway that fails', { concurrency: false }, () => {
  let env;
  let service;
  let gate;
  let app;

  // shots at the default size and at the smallest the window allows
  async function shots(name) {
    const pid = app.child.pid;
    console.log(`# ${name} at 1100×750: ${await screenshot(app.page, `${name}-1100x750`)}`);
    await resizeWindow(env, pid, 800, 600);
    await waitFor(() => app.page.evaluate('innerWidth === 800 && innerHeight === 600'), 5000, 'the 800×600 window');
    console.log(`# ${name} at 800×600: ${await screenshot(app.page, `${name}-800x600`)}`);
    await resizeWindow(env, pid, 1100, 750);
    await waitFor(() => app.page.evaluate('innerWidth === 1100 && innerHeight === 750'), 5000, 'the 1100×750 window');
  }

  before(async () => {
    env = await startEnvironment({ keyring: true });
    service = await startFakeService();
    gate = await startGateway(service);
    // the team's agent list is down when the user signs in
    gate.fail('GET', '/desktop/agents');
    const browser = fakeBrowser(env);
    app = await launchApp(env, { service: gate, vars: browser.vars });
    await recordToasts(app.page);
    await signInThroughBrowser(env, service, app, browser);
  });
  beforeEach(() => resetPage(env, app));
  after(async () => {
    await app?.stop();
    await gate?.stop();
    await service?.stop();
    await env?.stop();
  });

  test('a failed agent list is said with Retry, for a 502 and for a refused connection; Retry then loads', async () => {
    await waitFor(async () => (await textOf(app.page, '#agents-list .load-failed'))?.includes('Could not load your agents.'), 15000, 'the failure');
    assert.match(await textOf(app.page, '#agents-list .load-failed'), /API error: HTTP 502/);
    assert.doesNotMatch(await mainText(app.page), /No agents yet|Add Your First Agent/);
    await shots('agents-failed');

    await gate.refuse();
    await click(app.page, '#agents-list .load-retry');
    await waitFor(async () => (await textOf(app.page, '#agents-list .load-failed'))?.includes('Network error'), 15000, 'the refused connection said');
    assert.match(await textOf(app.page, '#agents-list .load-failed'), /Could not load your agents\./);
    assert.doesNotMatch(await mainText(app.page), /No agents yet|Add Your First Agent/);
    console.log(`# agents, connection refused: ${await screenshot(app.page, 'agents-refused-1100x750')}`);

    await gate.accept();
    gate.heal('GET', '/desktop/agents');
    await click(app.page, '#agents-list .load-retry');
    await waitFor(async () => (await textOf(app.page, '.agent-card .agent-name')) === 'Research Assistant', 15000, 'the agents');
    assert.equal(await count(app.page, '#main-content .load-failed'), 0);
    assert.equal(await app.page.evaluate(`document.querySelector('.agent-card .agent-name').title`), 'Research Assistant');
  });

  test('a refused quick task keeps its text in the overlay and in the inbox field, and goes once the service takes it', async () => {
    const overlayText = 'Draft the board update for Thursday';
    const fieldText = 'Book the flights to Lisbon';
    const sent = async () => (await requestsTo(service, 'POST', '/bridge/inbox')).map((r) => JSON.parse(r.body).selected_text);
    gate.fail('POST', '/bridge/inbox');

    await openQuickTask(app.page);
    await app.page.send('Input.insertText', { text: overlayText });
    await pressEnter(app.page);
    await waitFor(() => shown(app.page, 'quick-invoke-error'), 10000, 'the overlay saying it was not sent');
    assert.match(await textOf(app.page, '#quick-invoke-error'), /^The task was not sent: .*502/);
    assert.equal(await shown(app.page, 'quick-invoke-overlay'), true, 'the overlay stays open');
    assert.equal(await app.page.evaluate(`document.getElementById('quick-invoke-input').value`), overlayText);
    await shots('quick-task-refused');
    await click(app.page, '[data-action="quick-invoke-hide"]');

    await openPanel(app.page, 'inbox');
    await waitFor(() => app.page.evaluate(`!!document.getElementById('quick-task-input')`), 10000, 'the inbox');
    await app.page.evaluate(`document.getElementById('quick-task-input').focus()`);
    await app.page.send('Input.insertText', { text: fieldText });
    await pressEnter(app.page);
    await waitFor(async () => (await toastsOf(app.page)).some((t) => t.startsWith('Failed to send:')), 10000, 'the failure toast');
    assert.equal(await app.page.evaluate(`document.getElementById('quick-task-input').value`), fieldText);
    assert.deepEqual(await sent(), [], 'nothing reached the service');

    gate.heal('POST', '/bridge/inbox');
    await app.page.evaluate(`document.getElementById('quick-task-input').focus()`);
    await pressEnter(app.page);
    await waitFor(async () => (await sent()).includes(fieldText), 10000, 'the field\'s task at the service');
    await waitFor(() => app.page.evaluate(`document.getElementById('quick-task-input').value === ''`), 10000, 'the field cleared');

    // the overlay opens again on the unsent text, which now goes
    await openQuickTask(app.page);
    assert.equal(await app.page.evaluate(`document.getElementById('quick-invoke-input').value`), overlayText);
    await pressEnter(app.page);
    await waitFor(async () => !(await shown(app.page, 'quick-invoke-overlay')), 10000, 'the overlay to close');
    assert.deepEqual(await sent(), [fieldText, overlayText]);
    assert.equal(await app.page.evaluate(`document.getElementById('quick-invoke-input').value`), '');
  });

  test('the board shows that it is loading on a slow first load, then fits its four columns at 1100×750', async () => {
    const longTitle = `Prepare the quarterly review ${'with every figure checked twice against the ledger '.repeat(4)}`.slice(0, 200);
    await fakePost(service, '/app/tasks', { title: longTitle, status: 'done', tags: ['finance'] });
    await fakePost(service, '/__fake/hold', { prefix: '/app/tasks' });
    await openPanel(app.page, 'tasks');
    await waitFor(async () => (await textOf(app.page, '#tasks-board .loading-state')) === 'Loading the tasks…', 10000, 'the loading board');
    await waitFor(async () => (await requestsTo(service, 'GET', '/app/tasks')).length === 1, 10000, 'the held list request');
    assert.equal(await count(app.page, '.task-col'), 0, 'no empty columns while loading');
    assert.doesNotMatch(await textOf(app.page, '#tasks-board'), /No tasks|^0/);
    console.log(`# tasks board loading: ${await screenshot(app.page, 'tasks-loading-1100x750')}`);
    await fakePost(service, '/__fake/release', {});
    await waitFor(async () => (await count(app.page, '.task-card')) === 5, 15000, 'the five cards');

    const layout = await app.page.evaluate(`(() => {
      const board = document.getElementById('tasks-board');
      const b = board.getBoundingClientRect();
      const cols = Array.from(document.querySelectorAll('.task-col'), (c) => c.getBoundingClientRect())
        .map((r) => ({ left: r.left, right: r.right }));
      const title = Array.from(document.querySelectorAll('.task-card-title')).find((t) => t.title.length === 200);
      const line = parseFloat(getComputedStyle(title).lineHeight) || 15;
      return { window: [innerWidth, innerHeight], sideways: board.scrollWidth > board.clientWidth + 1,
        board: { left: b.left, right: b.right }, cols, titleHeight: title.getBoundingClientRect().height, line,
        titleCut: title.scrollHeight > title.clientHeight, tip: title.title,
        card: title.closest('.task-card').getBoundingClientRect().height };
    })()`);
    assert.deepEqual(layout.window, [1100, 750]);
    assert.equal(layout.sideways, false, `the board needs no sideways scroll: ${JSON.stringify(layout)}`);
    assert.equal(layout.cols.length, 4);
    for (const c of layout.cols) assert.ok(c.left >= layout.board.left - 1 && c.right <= layout.board.right + 1, JSON.stringify(layout));
    assert.equal(layout.titleCut, true, 'the long title is cut');
    assert.ok(layout.titleHeight <= layout.line * 3 + 1, `the title takes ${layout.titleHeight} px, three lines are ${layout.line * 3}`);
    assert.equal(layout.tip, longTitle, 'the whole title is in the tooltip');
    assert.ok(layout.card < 120, `the card is ${layout.card} px high`);
    await shots('tasks-board');

    // the editor holds the whole title
    const id = await app.page.evaluate(`Array.from(document.querySelectorAll('.task-card')).find((c) => c.querySelector('.task-card-title').title.length === 200).dataset.taskId`);
    await click(app.page, `.task-card[data-task-id="${id}"] .task-card-title`);
    await waitFor(() => app.page.evaluate(`!!document.getElementById('tasks-edit-title')`), 10000, 'the editor');
    assert.equal(await app.page.evaluate(`document.getElementById('tasks-edit-title').value`), longTitle);
    await click(app.page, '.task-modal-close');
  });
});
