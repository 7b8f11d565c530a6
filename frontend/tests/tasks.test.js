// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshDocument, mockBridge, loadModules, flush, pressAndClick } from './page-harness.js';

const HOSTILE = `<img src=x onerror="window.__pwned=1">"'`;

function assertNoInjectedMarkup(root = document.body) {
  expect(root.querySelector('img[src="x"]')).toBeNull();
  for (const el of root.querySelectorAll('*')) {
    for (const attr of el.getAttributeNames()) {
      if (attr.startsWith('on')) throw new Error(`injected ${attr} on ${el.tagName}`);
    }
  }
}

const ok = (json) => ({ status: 200, json });

/** A tasks_request handler answering from "METHOD /path" routes (exact path first, then without the query). */
function service(routes) {
  return ({ args }) => {
    const exact = `${args.method} ${args.path}`;
    const bare = `${args.method} ${args.path.split('?')[0]}`;
    const r = exact in routes ? routes[exact] : routes[bare];
    if (r === undefined) return { status: 404, json: { error: `no route ${exact}` } };
    return typeof r === 'function' ? r(args) : r;
  };
}

const META = {
  ok: true,
  agents: [{ id: 'agent-1', display_name: 'Research Assistant' }, { id: 'agent-2', display_name: HOSTILE }],
  members: [
    { id: 'user-1', first_name: 'Dana', last_name: 'Reyes', email: 'dana@example.com' },
    { id: 'user-2', first_name: '', last_name: null, email: 'admin@example.com' },
  ],
  tags: ['research', 'urgent', 'security', 'sales'],
};

const TASKS = [
  { id: 't1', title: 'First', status: 'todo', position: 1000, tags: ['research'], assignee_agent_id: 'agent-1' },
  { id: 't2', title: 'Second', status: 'todo', position: '3000', assignee_user_id: 'user-1' },
  { id: 't3', title: 'Doing one', status: 'doing', position: 5000 },
  { id: 't4', title: 'Done one', status: 'done', position: 1000, assignee_agent_id: 'agent-x' },
];

let m;
let tasks;
let editor;
let shared;
beforeEach(async () => {
  vi.useRealTimers();
  freshDocument();
  m = await loadModules();
  tasks = await import('../src/tasks.js');
  editor = await import('../src/task-editor.js');
  shared = await import('../src/tasks-shared.js');
  m.ui.installActionDelegation(document.body);
  m.state.pageState.panel = 'tasks';
});
afterEach(() => {
  vi.useRealTimers();
  shared.forgetTasks();  // no timer of this test's page runs once its document is gone
});

const tasksCalls = (bridge) => bridge.named('tasks_request').map((c) => c.args.args);

async function showBoard(routes) {
  const bridge = mockBridge({ tasks_request: service(routes), track_analytics: null });
  document.getElementById('main-content').innerHTML = tasks.renderTasksPanel();
  await tasks.tasksBoot();
  return bridge;
}

const defaultRoutes = () => ({
  'GET /app/tasks': ok({ ok: true, tasks: TASKS.map((t) => ({ ...t })) }),
  'GET /app/tasks/meta': ok(META),
});

const column = (status) => document.getElementById(`task-col-body-${status}`);
const cardIds = (status) => Array.from(column(status).querySelectorAll('.task-card'), (c) => c.dataset.taskId);
const countOf = (status) => column(status).closest('.task-col').querySelector('.task-col-count').textContent;

// Moves a card in the page as the drag library does; returns the drag's end as it reports it.
function moveCard(id, toStatus, index) {
  const card = document.querySelector(`.task-card[data-task-id="${id}"]`);
  const from = card.parentElement;
  const oldIndex = Array.from(from.children).indexOf(card);
  const to = column(toStatus);
  const rest = Array.from(to.children).filter((c) => c !== card);
  to.insertBefore(card, rest[index] || null);
  return { item: card, from, to, oldIndex, newIndex: index };
}

describe('the proxy wrapper', () => {
  it.each([
    ['a failure status with the reply error', { status: 422, json: { error: 'Title too long' } }, 'Title too long'],
    ['a failure status without an error', { status: 500, json: {} }, 'HTTP 500'],
    ['a failure status with an empty error', { status: 404, json: { error: '' } }, 'HTTP 404'],
    ['exactly 400', { status: 400, json: { error: null } }, 'HTTP 400'],
  ])('turns %s into one message', async (_name, result, message) => {
    mockBridge({ tasks_request: result });
    await expect(shared.tasksApi('GET', '/app/tasks')).rejects.toThrow(message);
  });

  it('passes a rejection text on, returns the reply JSON, and sends a body only when given', async () => {
    const bridge = mockBridge({ tasks_request: () => { throw 'not_authenticated'; } });
    await expect(shared.tasksApi('GET', '/app/tasks')).rejects.toThrow('not_authenticated');
    bridge.handlers.tasks_request = { status: 399, json: { x: 1 } };
    await expect(shared.tasksApi('POST', '/app/tasks/t1/move', { status: 'done' })).resolves.toEqual({ x: 1 });
    bridge.handlers.tasks_request = { status: 204, json: {} };
    await expect(shared.tasksApi('DELETE', '/app/tasks/t1')).resolves.toEqual({});
    expect(bridge.named('tasks_request').map((c) => c.args)).toEqual([
      { args: { method: 'GET', path: '/app/tasks' } },
      { args: { method: 'POST', path: '/app/tasks/t1/move', body: { status: 'done' } } },
      { args: { method: 'DELETE', path: '/app/tasks/t1' } },
    ]);
  });
});

describe('positions of a dropped card', () => {
  it.each([
    [1000, 3000, 2000],
    [1000, 1001, 1001],
    [2000, 2000, 2001],
    [-500, 500, 0],
    [5000, null, 6000],
    [null, 5000, 4000],
    [null, null, null],
  ])('between %s and %s gives %s', (above, below, expected) => {
    expect(tasks.computeDropPosition(above, below)).toBe(expected);
  });
});

describe('a redraw during a drag', () => {
  // A stand-in for the drag library that records which lists are alive.
  function standIn() {
    const made = [];
    tasks.tasksDeps.Sortable = class {
      constructor(el, options) { this.el = el; this.options = options; this.destroyed = false; made.push(this); }
      destroy() { this.destroyed = true; }
    };
    return { made, live: () => made.filter((s) => !s.destroyed) };
  }

  async function dropCard(id, toStatus, index) {
    await shared.tasksState.sortables[0].options.onEnd(moveCard(id, toStatus, index));
    await flush();
  }

  it.each([
    ['a search reload', () => tasks.reloadTasks()],
    ['a Hide Done toggle', () => tasks.tasksToggleHideDone({ target: { checked: false } })],
    ['a Refresh', () => tasks.tasksBoot()],
  ])('%s waits for the drop: the drag lists live on, the drop is sent, then the board is drawn', async (_name, redraw) => {
    const lists = standIn();
    const bridge = await showBoard({ ...defaultRoutes(), 'POST /app/tasks/t3/move': ok({}), 'POST /app/tasks/t3/reorder': ok({}) });
    const before = lists.live();
    const card = document.querySelector('.task-card[data-task-id="t3"]');
    before[0].options.onStart({ item: card });
    await redraw();
    expect(lists.live()).toEqual(before);
    expect(document.body.contains(card)).toBe(true);

    await dropCard('t3', 'todo', 1);
    const writes = tasksCalls(bridge).filter((a) => a.method === 'POST').map((a) => a.path);
    expect(writes).toEqual(['/app/tasks/t3/move', '/app/tasks/t3/reorder']);
    // drawn again after the drop: fresh lists on the new board, the old ones gone
    expect(before.every((s) => s.destroyed)).toBe(true);
    expect(lists.live().map((s) => s.el.dataset.status)).toEqual(['todo', 'doing', 'verify', 'done']);
    expect(lists.live().every((s) => document.body.contains(s.el))).toBe(true);
  });

  it('a drag that moves nothing draws the waiting redraw at its end', async () => {
    const lists = standIn();
    const bridge = await showBoard(defaultRoutes());
    const before = lists.live();
    before[0].options.onStart({});
    bridge.handlers.tasks_request = service({ ...defaultRoutes(), 'GET /app/tasks': ok({ tasks: [TASKS[0]] }) });
    await tasks.reloadTasks();
    expect(cardIds('todo')).toEqual(['t1', 't2']);
    await dropCard('t2', 'todo', 1);
    expect(cardIds('todo')).toEqual(['t1']);
    expect(before.every((s) => s.destroyed)).toBe(true);
  });
});

describe('filters', () => {
  it.each([
    [{ filterAssignee: '', filterTag: '', searchQuery: '' }, '', {}],
    [{ filterAssignee: 'agent:a 1', filterTag: '', searchQuery: '' }, '?assigneeAgentId=a+1', { assigneeAgentId: 'a 1' }],
    [{ filterAssignee: 'user:u:2', filterTag: 'seo', searchQuery: '' }, '?assigneeUserId=u%3A2&tag=seo', { assigneeUserId: 'u:2', tag: 'seo' }],
    [{ filterAssignee: 'unassigned:', filterTag: '', searchQuery: 'a&b=c' }, '?unassigned=1&q=a%26b%3Dc', { unassigned: true, q: 'a&b=c' }],
  ])('%o gives the list query %s and the clear body %o', (state, query, body) => {
    expect(tasks.buildTasksQuery(state)).toBe(query);
    expect(tasks.buildClearBody(state)).toEqual(body);
  });
});

describe('the board', () => {
  it('loads the list and the meta once and draws four columns', async () => {
    const bridge = await showBoard(defaultRoutes());
    expect(cardIds('todo')).toEqual(['t1', 't2']);
    expect(cardIds('doing')).toEqual(['t3']);
    expect(cardIds('verify')).toEqual([]);
    expect(countOf('verify')).toBe('0');
    expect(cardIds('done')).toEqual(['t4']);
    const card = (id) => document.querySelector(`.task-card[data-task-id="${id}"] .task-card-assignee`).textContent.trim();
    expect(card('t1')).toBe('Research Assistant');
    expect(card('t2')).toBe('Dana Reyes');
    expect(card('t3')).toBe('— Unassigned');
    expect(card('t4')).toBe('Agent');
    expect(document.getElementById('tasks-style-block')).not.toBeNull();

    await tasks.tasksBoot();
    expect(tasksCalls(bridge).map((a) => a.path)).toEqual(['/app/tasks', '/app/tasks/meta', '/app/tasks']);
  });

  it('shows descriptions up to 80 characters, three tags, and leaves unknown statuses out', async () => {
    const d80 = 'x'.repeat(80);
    await showBoard({
      ...defaultRoutes(),
      'GET /app/tasks': ok({ tasks: [
        { id: 'a', title: 'A', status: 'todo', description: d80, tags: ['1', '2', '3', '4', '5'] },
        { id: 'b', title: 'B', status: 'todo', description: `${d80}y` },
        { id: 'c', title: 'C', status: 'archived' },
      ] }),
    });
    const descs = Array.from(document.querySelectorAll('.task-card-desc'), (e) => e.textContent);
    expect(descs).toEqual([d80, `${d80}…`]);
    expect(document.querySelectorAll('.task-card[data-task-id="a"] .task-card-tag').length).toBe(3);
    expect(document.querySelector('[data-task-id="c"]')).toBeNull();
  });

  it('shows hostile titles, descriptions, tags, ids and names as text', async () => {
    await showBoard({
      'GET /app/tasks': ok({ tasks: [
        { id: `id"'><b>`, title: HOSTILE, description: HOSTILE, status: 'todo', tags: [HOSTILE], assignee_agent_id: 'agent-2' },
      ] }),
      'GET /app/tasks/meta': ok({ ...META, tags: [HOSTILE] }),
    });
    const main = document.getElementById('main-content');
    assertNoInjectedMarkup(main);
    const card = main.querySelector('.task-card');
    expect(card.dataset.taskId).toBe(`id"'><b>`);
    expect(card.querySelector('.task-card-title').textContent).toBe(HOSTILE);
    expect(card.querySelector('.task-card-tag').textContent).toBe(HOSTILE);
    expect(card.querySelector('.task-card-assignee').textContent.trim()).toBe(HOSTILE);
    const tagOptions = Array.from(main.querySelectorAll('#tasks-filter-tag .task-picker-option'), (o) => o.dataset.value);
    expect(tagOptions).toEqual(['', HOSTILE]);
  });

  it('keeps the last board when a list call fails and says so until a load succeeds', async () => {
    const bridge = await showBoard(defaultRoutes());
    vi.useFakeTimers();
    bridge.handlers.tasks_request = { status: 503, json: { error: 'Service down' } };
    await tasks.reloadTasks();
    const failed = () => document.querySelector('#tasks-load-state .load-failed');
    expect(failed().textContent).toContain('Could not load the tasks.');
    expect(failed().textContent).toContain('Service down');
    expect(cardIds('todo')).toEqual(['t1', 't2']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(failed()).not.toBeNull();
    bridge.handlers.tasks_request = service(defaultRoutes());
    await tasks.reloadTasks();
    expect(failed()).toBeNull();
  });

  it('fails the whole load when the meta fails, and ignores a second boot while one runs', async () => {
    let release;
    const bridge = mockBridge({
      tasks_request: service({
        'GET /app/tasks': () => new Promise((r) => { release = () => r(ok({ tasks: [] })); }),
        'GET /app/tasks/meta': { status: 500, json: {} },
      }),
    });
    document.getElementById('main-content').innerHTML = tasks.renderTasksPanel();
    const first = tasks.tasksBoot();
    await tasks.tasksBoot();
    expect(tasksCalls(bridge).length).toBe(2);
    release();
    await first;
    expect(document.querySelector('#tasks-board .load-failed').textContent).toContain('HTTP 500');
    expect(shared.tasksState.metaLoaded).toBe(false);
  });

  it('treats a list that is not a list as empty', async () => {
    await showBoard({ ...defaultRoutes(), 'GET /app/tasks': ok({ tasks: { a: 1 } }) });
    expect(document.querySelectorAll('.task-card').length).toBe(0);
  });

  it('hides the Done column without a request', async () => {
    const bridge = await showBoard(defaultRoutes());
    const box = document.getElementById('tasks-hide-done');
    box.checked = true;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    expect(column('done')).toBeNull();
    expect(document.querySelectorAll('.task-col').length).toBe(3);
    expect(tasksCalls(bridge).length).toBe(2);
  });

  it('searches once, 300 ms after the last keystroke, and keeps the search box', async () => {
    const bridge = await showBoard(defaultRoutes());
    vi.useFakeTimers();
    const input = document.getElementById('tasks-search-input');
    for (const text of ['p', 'pr', ' pri ']) {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(tasksCalls(bridge).length).toBe(2);
    await vi.advanceTimersByTimeAsync(100);
    expect(tasksCalls(bridge).map((a) => a.path).at(-1)).toBe('/app/tasks?q=pri');
    expect(tasksCalls(bridge).length).toBe(3);
    expect(document.getElementById('tasks-search-input')).toBe(input);
  });

  it('filters by assignee from the picker', async () => {
    const bridge = await showBoard(defaultRoutes());
    const picker = document.getElementById('tasks-filter-assignee');
    picker.querySelector('.task-picker-trigger').click();
    expect(picker.classList.contains('open')).toBe(true);
    const groups = Array.from(picker.querySelectorAll('.task-picker-group'), (g) => g.textContent);
    expect(groups).toEqual(['Agents', 'Team members']);
    const labels = Array.from(picker.querySelectorAll('.task-picker-option'), (o) => o.textContent.trim());
    expect(labels).toEqual(['All assignees', '— Unassigned only', 'Research Assistant', HOSTILE, 'Dana Reyes', 'admin@example.com']);
    picker.querySelector('[data-value="unassigned:"]').click();
    await flush();
    expect(picker.classList.contains('open')).toBe(false);
    expect(picker.dataset.value).toBe('unassigned:');
    expect(picker.querySelector('.task-picker-trigger-label').textContent).toBe('— Unassigned only');
    expect(tasksCalls(bridge).at(-1).path).toBe('/app/tasks?unassigned=1');
    // a click elsewhere closes an open picker
    picker.querySelector('.task-picker-trigger').click();
    document.body.click();
    expect(picker.classList.contains('open')).toBe(false);
  });

  it.each([
    ['below the trigger when there is room', { top: 100, bottom: 130 }, 700, { top: '134px', bottom: '' }],
    ['above it near the window bottom', { top: 500, bottom: 530 }, 700, { top: '', bottom: '204px' }],
    ['below it when above is too tight as well', { top: 250, bottom: 280 }, 500, { top: '284px', bottom: '' }],
  ])('opens a picker menu %s, and a scroll or resize closes it', async (_name, rect, height, place) => {
    await showBoard(defaultRoutes());
    const picker = document.getElementById('tasks-filter-tag');
    const trigger = picker.querySelector('.task-picker-trigger');
    trigger.getBoundingClientRect = () => ({ left: 40, width: 150, right: 190, ...rect, height: rect.bottom - rect.top });
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(height);
    trigger.click();
    const menu = picker.querySelector('.task-picker-menu');
    expect({ top: menu.style.top, bottom: menu.style.bottom }).toEqual(place);
    expect(menu.style.left).toBe('40px');
    expect(menu.style.minWidth).toBe('150px');
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    menu.dispatchEvent(new Event('scroll'));
    expect(picker.classList.contains('open')).toBe(true);
    document.getElementById('main-content').dispatchEvent(new Event('scroll'));
    expect(picker.classList.contains('open')).toBe(false);
    trigger.click();
    window.dispatchEvent(new Event('resize'));
    expect(picker.classList.contains('open')).toBe(false);
    expect(menu.getAttribute('style')).toBeNull();
    vi.restoreAllMocks();
  });

  it.each([
    ['no filter', {}, 'No filters are set — this will delete EVERY task in your team. This cannot be undone.', {}],
    ['unassigned only, Hide Done ticked', { filterAssignee: 'unassigned:', hideDone: true },
      'This will delete every task matching the current filter. This cannot be undone.', { unassigned: true }],
  ])('clears with %s', async (_name, filters, message, body) => {
    const bridge = await showBoard({ ...defaultRoutes(), 'POST /app/tasks/clear': ok({ ok: true }) });
    Object.assign(shared.tasksState, filters);
    tasks.tasksConfirmClear();
    expect(document.getElementById('modal-confirm-title').textContent).toBe('Clear tasks?');
    expect(document.getElementById('modal-confirm-msg').textContent).toBe(message);
    m.ui.executeConfirmAction();
    await flush();
    await flush();
    expect(tasksCalls(bridge).find((a) => a.path === '/app/tasks/clear').body).toEqual(body);
    expect(document.getElementById('modal-confirm-msg').textContent).toBe('Deleted 0 task(s).');
    expect(document.getElementById('modal-confirm-title').textContent).toBe('Tasks cleared');
  });
});

describe('a big board', () => {
  const STATUS_KEYS = ['todo', 'doing', 'verify', 'done'];
  // n tasks a column at positions 1000, 2000, …; `tag` names this list's cards apart
  const bigList = (n, tag = 'a') => STATUS_KEYS.flatMap((status) => Array.from({ length: n }, (_, i) => ({
    id: `${tag}-${status}-${i}`, title: `${status} ${i}`, status, position: (i + 1) * 1000,
  })));
  const idsOf = (list, status) => list.filter((t) => t.status === status).map((t) => t.id);

  // happy-dom lays nothing out: a column 500 px high whose cards are 50 px each, under the
  // room the page keeps for those above (no gap between cards here)
  const CARD_PX = 50;
  const VIEW_PX = 500;
  afterEach(() => { delete HTMLElement.prototype.offsetHeight; });
  function layOut(status) {
    Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
      configurable: true,
      get() { return this.classList.contains('task-card') ? CARD_PX : 0; },
    });
    const body = column(status);
    let top = 0;
    const pad = () => parseFloat(body.style.getPropertyValue('--cards-above')) || 0;
    Object.defineProperty(body, 'clientHeight', { configurable: true, get: () => VIEW_PX });
    Object.defineProperty(body, 'scrollHeight', { configurable: true, get: () => pad() + body.children.length * CARD_PX });
    Object.defineProperty(body, 'scrollTop', { configurable: true, get: () => top, set: (v) => { top = v; } });
    const scroll = async (to) => {
      top = Math.max(0, Math.min(to, body.scrollHeight - VIEW_PX));
      body.dispatchEvent(new Event('scroll'));
      await flush();
    };
    return { scroll, pad, top: () => top };
  }

  it('keeps in a column the cards around its view, in order, as it is scrolled down and back up; counts whole', async () => {
    const list = bigList(200);
    const bridge = await showBoard({ ...defaultRoutes(), 'GET /app/tasks': ok({ tasks: list }) });
    await flush();
    for (const status of STATUS_KEYS) {
      expect(cardIds(status)).toEqual(idsOf(list, status).slice(0, tasks.CARDS_AT_ONCE));
      expect(countOf(status)).toBe('200');
    }
    const todo = idsOf(list, 'todo');
    const col = layOut('todo');
    // what the column holds: the cards from the one its room above stands for on, in list order,
    // covering the view, and never the whole column
    const check = () => {
      const first = col.pad() / CARD_PX;
      const ids = cardIds('todo');
      expect(ids).toEqual(todo.slice(first, first + ids.length));
      expect(col.pad()).toBeLessThanOrEqual(col.top());
      expect(col.pad() + ids.length * CARD_PX).toBeGreaterThanOrEqual(Math.min(col.top() + VIEW_PX, todo.length * CARD_PX));
      expect(ids.length).toBeLessThan(120);
    };
    for (let y = 0; y <= 200 * CARD_PX; y += 250) {
      await col.scroll(y);
      check();
    }
    expect(cardIds('todo').at(-1)).toBe(todo.at(-1));
    expect(col.pad()).toBeGreaterThan(0);
    expect(cardIds('doing').length).toBe(tasks.CARDS_AT_ONCE);
    for (let y = col.top(); y >= 0; y -= 250) {
      await col.scroll(y);
      check();
    }
    await col.scroll(0);
    expect(cardIds('todo')[0]).toBe(todo[0]);
    expect(col.pad()).toBe(0);

    // drawn again for a search: its own cards from the top, whole counts
    const found = bigList(30, 'b');
    bridge.handlers.tasks_request = service({ ...defaultRoutes(), 'GET /app/tasks': ok({ tasks: found }) });
    await tasks.reloadTasks();
    expect(cardIds('todo')).toEqual(idsOf(found, 'todo').slice(0, tasks.CARDS_AT_ONCE));
    expect(countOf('todo')).toBe('30');
    const again = layOut('todo');
    for (let i = 0; i < 5; i += 1) await again.scroll(Infinity);
    expect(cardIds('todo')).toEqual(idsOf(found, 'todo'));
  });

  it.each([
    ['on top of the cards it holds', 'the card above it', 0],
    ['below the last card it holds', 'the card below it', -1],
  ])('draws nothing during a drag; a card dropped %s goes next to %s that is not in the page', async (_where, _next, at) => {
    const list = bigList(200);
    const bridge = await showBoard({
      ...defaultRoutes(),
      'GET /app/tasks': ok({ tasks: list }),
      'POST /app/tasks/a-todo-0/move': ok({}), 'POST /app/tasks/a-todo-0/reorder': ok({}),
    });
    const col = layOut('doing');
    for (let i = 0; i < 6; i += 1) await col.scroll(col.top() + 1000);
    const held = cardIds('doing');
    const first = col.pad() / CARD_PX;
    // cards left out of the page on both sides
    expect(first).toBeGreaterThan(0);
    expect(first + held.length).toBeLessThan(200);
    tasks.SORTABLE_OPTIONS.onStart();
    await col.scroll(Infinity); // the drag scrolls the column on
    expect(cardIds('doing')).toEqual(held);
    const index = at === 0 ? 0 : held.length;
    const drop = tasks.handleTaskDragEnd(moveCard('a-todo-0', 'doing', index));
    expect([countOf('todo'), countOf('doing')]).toEqual(['199', '201']);
    await drop;
    // positions are (i + 1) × 1000: between the card next to it in the page and the one just outside
    const outside = at === 0 ? first - 1 : first + held.length;
    const inside = at === 0 ? first : first + held.length - 1;
    const writes = tasksCalls(bridge).filter((a) => a.method === 'POST').map((a) => [a.path, a.body]);
    expect(writes).toEqual([
      ['/app/tasks/a-todo-0/move', { status: 'doing' }],
      ['/app/tasks/a-todo-0/reorder', { position: Math.floor(((outside + 1) * 1000 + (inside + 1) * 1000) / 2) }],
    ]);
  });

  it('keeps the card with the focus in the page, scrolled away from or moved from the keyboard', async () => {
    const list = bigList(200);
    const bridge = await showBoard({
      ...defaultRoutes(),
      'GET /app/tasks': () => ok({ tasks: [...list].sort((a, b) => a.position - b.position) }),
      'POST /app/tasks/a-doing-150/reorder': (a) => { list.find((t) => t.id === 'a-doing-150').position = a.body.position; return ok({}); },
    });
    const col = layOut('doing');
    const card = () => document.querySelector('.task-card[data-task-id="a-doing-150"]');
    while (!card()) await col.scroll(col.top() + 500);
    card().focus();
    // scrolled on to the end and back to the top: the cards around the view change, that one stays
    while (cardIds('doing').at(-1) !== 'a-doing-199') await col.scroll(col.top() + 1000);
    while (col.top() > 0) await col.scroll(col.top() - 1000);
    expect(cardIds('doing')[0]).toBe('a-doing-0');
    expect(document.activeElement).toBe(card());

    // moved one down from the keyboard: the board drawn again after the reload holds it where
    // it went, among its neighbours, for the focus to come back to
    card().dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', altKey: true, bubbles: true, cancelable: true }));
    await vi.waitFor(() => expect(tasksCalls(bridge).filter((a) => a.method === 'POST').length).toBe(1));
    expect(tasksCalls(bridge).find((a) => a.method === 'POST').body).toEqual({ position: 152500 });
    await vi.waitFor(() => expect(tasksCalls(bridge).at(-1).path).toBe('/app/tasks'));
    await flush();
    const ids = cardIds('doing');
    const at = ids.indexOf('a-doing-150');
    expect(ids.slice(at - 1, at + 2)).toEqual(['a-doing-151', 'a-doing-150', 'a-doing-152']);
    expect(ids.length).toBeLessThan(50);
    expect(countOf('doing')).toBe('200');
  });
});

describe('drag and drop', () => {
  // Moves a card, then ends the drag at the page's handler.
  async function drop(id, toStatus, index) {
    await tasks.handleTaskDragEnd(moveCard(id, toStatus, index));
  }

  const writes = (bridge) => tasksCalls(bridge).filter((a) => a.method === 'POST').map((a) => [a.path, a.body]);

  it.each([
    ['between two cards', 't3', 'todo', 1, [['/app/tasks/t3/move', { status: 'todo' }], ['/app/tasks/t3/reorder', { position: 2000 }]]],
    ['first in a column', 't3', 'todo', 0, [['/app/tasks/t3/move', { status: 'todo' }], ['/app/tasks/t3/reorder', { position: 0 }]]],
    ['last in a column', 't1', 'doing', 1, [['/app/tasks/t1/move', { status: 'doing' }], ['/app/tasks/t1/reorder', { position: 6000 }]]],
    ['alone in another column', 't1', 'verify', 0, [['/app/tasks/t1/move', { status: 'verify' }]]],
    ['to the bottom of its own column', 't1', 'todo', 1, [['/app/tasks/t1/reorder', { position: 4000 }]]],
  ])('a card dropped %s sends its move and reorder, then reloads', async (_name, id, status, index, expected) => {
    const bridge = await showBoard({
      ...defaultRoutes(),
      'POST /app/tasks/t1/move': ok({}), 'POST /app/tasks/t1/reorder': ok({}),
      'POST /app/tasks/t3/move': ok({}), 'POST /app/tasks/t3/reorder': ok({}),
    });
    const before = tasksCalls(bridge).length;
    await drop(id, status, index);
    expect(writes(bridge)).toEqual(expected);
    expect(tasksCalls(bridge).at(-1).path).toBe('/app/tasks');
    expect(tasksCalls(bridge).length).toBe(before + expected.length + 1);
  });

  it('a card dropped where it was sends nothing', async () => {
    const bridge = await showBoard(defaultRoutes());
    await drop('t2', 'todo', 1);
    expect(tasksCalls(bridge).length).toBe(2);
  });

  it('recounts the columns at once and shows a failed move, then reloads', async () => {
    let listed = 0;
    const bridge = await showBoard({
      ...defaultRoutes(),
      'GET /app/tasks': () => { listed += 1; return ok({ tasks: TASKS }); },
      'POST /app/tasks/t3/move': { status: 409, json: { error: 'Locked' } },
    });
    const card = document.querySelector('.task-card[data-task-id="t3"]');
    const from = card.parentElement;
    column('verify').appendChild(card);
    const pending = tasks.handleTaskDragEnd({ item: card, from, to: column('verify'), oldIndex: 0, newIndex: 0 });
    expect(countOf('doing')).toBe('0');
    expect(countOf('verify')).toBe('1');
    await pending;
    expect(document.getElementById('tasks-error').textContent).toBe('Drag failed: Locked');
    expect(writes(bridge).map((w) => w[0])).toEqual(['/app/tasks/t3/move']);
    expect(listed).toBe(2);
    expect(cardIds('doing')).toEqual(['t3']);
  });

  it('drops a card click that comes within 350 ms of a drag end', async () => {
    const bridge = await showBoard({ ...defaultRoutes(), 'GET /app/tasks/t1': ok({ task: TASKS[0] }), 'GET /app/tasks/t1/comments': ok({ comments: [] }) });
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(100_000);
    await tasks.handleTaskDragEnd({ item: document.createElement('div') });
    vi.setSystemTime(100_300);
    document.querySelector('.task-card[data-task-id="t1"] .task-card-title').click();
    await flush();
    expect(tasksCalls(bridge).some((a) => a.path === '/app/tasks/t1')).toBe(false);
    vi.setSystemTime(100_400);
    document.querySelector('.task-card[data-task-id="t1"] .task-card-title').click();
    await flush();
    await flush();
    expect(tasksCalls(bridge).some((a) => a.path === '/app/tasks/t1')).toBe(true);
  });

  it('keeps one drag list per shown column and destroys the old ones on a redraw', async () => {
    const made = [];
    tasks.tasksDeps.Sortable = class {
      constructor(el, options) { this.el = el; this.options = options; this.destroyed = false; made.push(this); }
      destroy() { this.destroyed = true; }
    };
    await showBoard(defaultRoutes());
    const live = () => made.filter((s) => !s.destroyed).map((s) => s.el.dataset.status);
    expect(live()).toEqual(['todo', 'doing', 'verify', 'done']);
    expect(made[0].options).toMatchObject({ group: 'tasks', forceFallback: true, fallbackOnBody: true, fallbackTolerance: 5, ghostClass: 'task-card-ghost' });
    shared.tasksState.hideDone = true;
    await tasks.reloadTasks();
    expect(live()).toEqual(['todo', 'doing', 'verify']);
    expect(shared.tasksState.sortables.length).toBe(3);
  });

  it('fetches the drag library once, on the first board, and gives the board drawn by then its lists', async () => {
    const made = [];
    class StandIn {
      constructor(el) { this.el = el; this.destroyed = false; made.push(this); }
      destroy() { this.destroyed = true; }
    }
    let arrive;
    const load = vi.fn(() => new Promise((resolve) => { arrive = resolve; }));
    const saved = { ...tasks.tasksDeps };
    Object.assign(tasks.tasksDeps, { Sortable: null, load });
    try {
      await showBoard(defaultRoutes());
      shared.tasksState.hideDone = true;
      await tasks.reloadTasks(); // redrawn while the library is on its way
      expect(load).toHaveBeenCalledTimes(1);
      expect(made).toEqual([]);
      arrive(StandIn);
      await flush();
      const live = made.filter((s) => !s.destroyed);
      expect(live.map((s) => s.el.dataset.status)).toEqual(['todo', 'doing', 'verify']);
      expect(live.every((s) => s.el.isConnected)).toBe(true);
      await tasks.reloadTasks();
      expect(load).toHaveBeenCalledTimes(1);
    } finally {
      Object.assign(tasks.tasksDeps, saved);
    }
  });

  it('draws a working board with the real drag library fetched on demand', async () => {
    tasks.tasksDeps.Sortable = null;
    await showBoard(defaultRoutes());
    await vi.waitFor(() => expect(shared.tasksState.sortables.length).toBe(4));
    expect(shared.tasksState.sortables[0].el).toBe(column('todo'));
  });
});

describe('moves from the keyboard', () => {
  // A service that keeps the moves it is sent, so that the list reloaded after one shows it.
  function movingService() {
    const list = TASKS.map((t) => ({ ...t }));
    const find = (path) => list.find((t) => path.startsWith(`/app/tasks/${t.id}/`));
    return {
      ...defaultRoutes(),
      'GET /app/tasks': () => ok({ ok: true, tasks: [...list].sort((a, b) => Number(a.position) - Number(b.position)) }),
      'POST /app/tasks/t1/move': (a) => { find(a.path).status = a.body.status; return ok({}); },
      'POST /app/tasks/t2/move': (a) => { find(a.path).status = a.body.status; return ok({}); },
      'POST /app/tasks/t3/move': (a) => { find(a.path).status = a.body.status; return ok({}); },
      'POST /app/tasks/t1/reorder': (a) => { find(a.path).position = a.body.position; return ok({}); },
      'POST /app/tasks/t2/reorder': (a) => { find(a.path).position = a.body.position; return ok({}); },
      'POST /app/tasks/t3/reorder': (a) => { find(a.path).position = a.body.position; return ok({}); },
    };
  }
  const writes = (bridge) => tasksCalls(bridge).filter((a) => a.method === 'POST').map((a) => [a.path, a.body]);
  const said = async () => {
    await new Promise((r) => setTimeout(r, 80));
    return document.getElementById('pt-announcer').textContent;
  };

  // To-do holds First (1000) and Second (3000), Doing holds Doing one (5000), Verify is empty.
  it.each([
    ['Alt+Right to the next column, at the same place', 't1', 'ArrowRight',
      [['/app/tasks/t1/move', { status: 'doing' }], ['/app/tasks/t1/reorder', { position: 4000 }]], 'Moved “First” to Doing, 1 of 2.'],
    ['Alt+Right from lower down, to the end of a shorter column', 't2', 'ArrowRight',
      [['/app/tasks/t2/move', { status: 'doing' }], ['/app/tasks/t2/reorder', { position: 6000 }]], 'Moved “Second” to Doing, 2 of 2.'],
    ['Alt+Right into an empty column', 't3', 'ArrowRight', [['/app/tasks/t3/move', { status: 'verify' }]], 'Moved “Doing one” to Verify, 1 of 1.'],
    ['Alt+Left to the column before', 't3', 'ArrowLeft',
      [['/app/tasks/t3/move', { status: 'todo' }], ['/app/tasks/t3/reorder', { position: 0 }]], 'Moved “Doing one” to To-do, 1 of 3.'],
    ['Alt+Down within the column', 't1', 'ArrowDown', [['/app/tasks/t1/reorder', { position: 4000 }]], 'Moved “First” to To-do, 2 of 2.'],
    ['Alt+Up within the column', 't2', 'ArrowUp', [['/app/tasks/t2/reorder', { position: 0 }]], 'Moved “Second” to To-do, 1 of 2.'],
    ['Alt+Left in the first column', 't1', 'ArrowLeft', [], '“First” is already in the first column.'],
    ['Alt+Up on the top card', 't1', 'ArrowUp', [], '“First” is already at the top of To-do.'],
    ['Alt+Down on the bottom card', 't2', 'ArrowDown', [], '“Second” is already at the bottom of To-do.'],
    ['Alt+Right in the last column', 't4', 'ArrowRight', [], '“Done one” is already in the last column.'],
  ])('%s sends what a drag there would and says where the card went', async (_name, id, key, expected, text) => {
    const bridge = await showBoard(movingService());
    const card = document.querySelector(`.task-card[data-task-id="${id}"]`);
    const event = new KeyboardEvent('keydown', { key, altKey: true, bubbles: true, cancelable: true });
    card.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    await vi.waitFor(async () => expect(await said()).toBe(text));
    expect(writes(bridge)).toEqual(expected);
  });

  it('skips a hidden Done column, leaves other keys to the page, and shows a failed move', async () => {
    const bridge = await showBoard({ ...movingService(), 'POST /app/tasks/t3/move': { status: 409, json: { error: 'Locked' } } });
    shared.tasksState.hideDone = true;
    await tasks.reloadTasks();
    expect(tasks.keyboardMoveTarget('t3', 'ArrowRight')).toMatchObject({ status: 'verify', statusChanged: true });
    shared.tasksState.tasks.find((t) => t.id === 't3').status = 'verify';
    expect(tasks.keyboardMoveTarget('t3', 'ArrowRight')).toEqual({ edge: 'last column' });
    shared.tasksState.tasks.find((t) => t.id === 't3').status = 'doing';

    const card = () => document.querySelector('.task-card[data-task-id="t3"]');
    for (const init of [{ key: 'ArrowRight' }, { key: 'ArrowRight', altKey: true, shiftKey: true }, { key: 'Enter', altKey: true }]) {
      const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
      card().dispatchEvent(event);
      expect(event.defaultPrevented).toBe(false);
    }
    await flush();
    expect(writes(bridge)).toEqual([]);

    await tasks.tasksMoveCardByKey('t3', 'ArrowRight');
    expect(writes(bridge)).toEqual([['/app/tasks/t3/move', { status: 'verify' }]]);
    expect(document.getElementById('tasks-error').textContent).toBe('Move failed: Locked');
    expect(cardIds('doing')).toEqual(['t3']);
  });
});

describe('the task editor', () => {
  const TASK = {
    id: 't"1', title: HOSTILE, description: `\nline one\n${HOSTILE}`, status: 'doing', tags: ['seo', HOSTILE], assignee_agent_id: 'agent-gone',
  };
  const editorRoutes = (extra = {}) => ({
    ...defaultRoutes(),
    'GET /app/tasks/t%221': ok({ task: TASK }),
    'GET /app/tasks/t%221/comments': ok({ comments: [
      { author_agent_id: 'agent-1', created_at: '2025-05-02T14:00:00Z', body: HOSTILE },
      { author_user_id: 'user-9', created_at: 'not a date', body: '**bold**\nnext' },
      { created_at: null, body: 'nobody' },
    ] }),
    'PUT /app/tasks/t%221': ok({}),
    'POST /app/tasks': ok({}),
    ...extra,
  });

  async function openEditor(id, extra) {
    const bridge = await showBoard(editorRoutes(extra));
    await editor.tasksOpenEditor(id);
    return bridge;
  }

  it('shows a hostile task and its comments as text', async () => {
    await openEditor('t"1');
    const overlay = document.getElementById('tasks-modal-overlay');
    assertNoInjectedMarkup(overlay);
    expect(overlay.querySelector('.task-modal-title').textContent).toBe('Edit Task');
    expect(overlay.querySelector('.task-modal-id').textContent).toBe('t"1');
    expect(document.getElementById('tasks-edit-title').value).toBe(HOSTILE);
    expect(document.getElementById('tasks-edit-desc').value).toBe(TASK.description);
    expect(Array.from(overlay.querySelectorAll('.task-chip'), (c) => c.firstChild.textContent)).toEqual(['seo', HOSTILE]);
    // an assignee the meta does not know shows the placeholder
    expect(overlay.querySelector('#tasks-edit-assignee .task-picker-trigger-label').textContent).toBe('— Unassigned');
    expect(overlay.querySelector('#tasks-edit-status .task-picker-trigger-label').textContent.trim()).toBe('Doing');
    const comments = document.getElementById('tasks-comments-list').children;
    expect(comments.length).toBe(3);
    expect(comments[0].children[0].children[0].textContent).toBe('🤖 Research Assistant');
    expect(comments[0].children[1].textContent).toBe(HOSTILE);
    expect(comments[1].children[0].children[0].textContent).toBe('👤 Member');
    expect(comments[1].children[1].textContent).toBe('**bold**\nnext');
    expect(comments[2].children[0].children[0].textContent).toBe('—');
  });

  it('saves the edited task with the unknown agent kept', async () => {
    const bridge = await openEditor('t"1');
    document.getElementById('tasks-edit-title').value = '  New title  ';
    document.getElementById('tasks-edit-desc').value = ' as typed ';
    document.getElementById('tasks-edit-tags-input').value = 'Left Over';
    document.getElementById('tasks-save-btn').click();
    await flush();
    await flush();
    await flush();
    const put = tasksCalls(bridge).find((a) => a.method === 'PUT');
    expect(put.path).toBe('/app/tasks/t%221');
    expect(put.body).toEqual({
      title: 'New title', description: ' as typed ', status: 'doing', tags: ['seo', HOSTILE, 'left over'],
      assigneeAgentId: 'agent-gone', assigneeUserId: null,
    });
    expect(document.getElementById('tasks-modal-overlay')).toBeNull();
    expect(shared.tasksState.modalTags).toEqual([]);
    expect(tasksCalls(bridge).at(-1).path).toBe('/app/tasks');
  });

  it('creates a task with a picked member, and refuses a blank title', async () => {
    const bridge = await openEditor(null);
    expect(document.querySelector('.task-modal-title').textContent).toBe('New Task');
    expect(document.getElementById('tasks-comments-list')).toBeNull();
    document.getElementById('tasks-edit-title').value = '   ';
    await editor.tasksSaveFromEditor(null);
    expect(document.getElementById('tasks-edit-error').textContent).toBe('Title is required.');
    expect(tasksCalls(bridge).some((a) => a.method === 'POST')).toBe(false);

    const assignee = document.getElementById('tasks-edit-assignee');
    assignee.querySelector('.task-picker-trigger').click();
    assignee.querySelector('[data-value="user:user-1"]').click();
    document.getElementById('tasks-edit-title').value = 'Write it';
    await editor.tasksSaveFromEditor(null);
    const post = tasksCalls(bridge).find((a) => a.method === 'POST' && a.path === '/app/tasks');
    expect(post.body).toEqual({ title: 'Write it', description: '', status: 'todo', tags: [], assigneeAgentId: null, assigneeUserId: 'user-1' });
  });

  it('keeps the editor open with what was typed when a save fails', async () => {
    await openEditor('t"1', { 'PUT /app/tasks/t%221': { status: 400, json: { error: 'Title is required (1 to 1000 characters)' } } });
    document.getElementById('tasks-edit-title').value = 'x';
    await editor.tasksSaveFromEditor('t"1');
    expect(document.getElementById('tasks-edit-error').textContent).toBe('Title is required (1 to 1000 characters)');
    const btn = document.getElementById('tasks-save-btn');
    expect(btn.disabled).toBe(false);
    expect(btn.textContent).toBe('Save');
    expect(document.getElementById('tasks-edit-title').value).toBe('x');
  });

  it('opens nothing when the task cannot be loaded', async () => {
    await openEditor('missing');
    expect(document.getElementById('tasks-modal-overlay')).toBeNull();
    expect(document.getElementById('tasks-error').textContent).toBe('no route GET /app/tasks/missing');
  });

  it('follows the tag rules from the keyboard', async () => {
    await openEditor(null);
    const field = () => document.getElementById('tasks-edit-tags-input');
    const press = (key) => {
      const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      field().dispatchEvent(e);
      return e.defaultPrevented;
    };
    const chips = () => shared.tasksState.modalTags.slice();
    field().value = 'URGENT';
    expect(press('Enter')).toBe(true);
    field().value = 'urgent ';
    expect(press(',')).toBe(true);
    expect(field().value).toBe('');
    field().value = 'y'.repeat(51);
    press('Tab');
    expect(field().value).toBe('');
    field().value = 'y'.repeat(50);
    press('Tab');
    expect(chips()).toEqual(['urgent', 'y'.repeat(50)]);
    field().value = '  ';
    expect(press('Enter')).toBe(true);
    expect(press(',')).toBe(false);
    expect(press('Tab')).toBe(false);
    field().value = '';
    expect(press('Backspace')).toBe(true);
    expect(chips()).toEqual(['urgent']);
    expect(document.querySelectorAll('.task-chip').length).toBe(1);
    document.querySelector('.task-chip-x').click();
    expect(chips()).toEqual([]);
    expect(field().getAttribute('placeholder')).toBe('e.g. seo, urgent');
  });

  it('suggests known tags not yet chosen, at most 8, with the typed start in bold', async () => {
    await showBoard({ ...defaultRoutes(), 'GET /app/tasks/meta': ok({ ...META, tags: ['urgent', 'security', 'sales', HOSTILE, ...Array.from({ length: 9 }, (_, i) => `t${i}`)] }) });
    await editor.tasksOpenEditor(null);
    shared.tasksState.modalTags.push('sales');
    const list = document.getElementById('tasks-edit-tags-suggestions');
    editor.showTagSuggestions('UR');
    const rows = Array.from(list.querySelectorAll('.task-chip-suggestion'));
    expect(rows.map((r) => r.dataset.tag)).toEqual(['urgent', 'security']);
    expect(rows[0].querySelector('b').textContent).toBe('ur');
    expect(rows[1].querySelector('b')).toBeNull();
    // placed over the dialog, not inside its scrolling body
    expect(list.style.position).toBe('fixed');
    editor.showTagSuggestions('');
    expect(list.querySelectorAll('.task-chip-suggestion').length).toBe(8);
    expect(Array.from(list.querySelectorAll('.task-chip-suggestion'), (r) => r.dataset.tag)).not.toContain('sales');
    assertNoInjectedMarkup(list);
    list.querySelector(`.task-chip-suggestion[data-tag="urgent"]`).click();
    expect(shared.tasksState.modalTags).toEqual(['sales', 'urgent']);
    editor.showTagSuggestions('zzz');
    expect(list.classList.contains('hidden')).toBe(true);
  });

  it('deletes after confirmation, and comments unless blank', async () => {
    const bridge = await openEditor('t"1', {
      'DELETE /app/tasks/t%221': ok({}),
      'POST /app/tasks/t%221/comments': ok({}),
    });
    const input = document.getElementById('tasks-comment-input');
    input.value = '   ';
    await editor.tasksAddCommentSubmit('t"1');
    expect(tasksCalls(bridge).some((a) => a.path.endsWith('/comments') && a.method === 'POST')).toBe(false);
    input.value = ' Looks good \n';
    document.querySelector('[data-action="task-comment-add"]').click();
    await flush();
    await flush();
    expect(tasksCalls(bridge).find((a) => a.method === 'POST' && a.path.endsWith('/comments')).body).toEqual({ body: 'Looks good' });
    expect(document.getElementById('tasks-comment-input').value).toBe('');

    document.querySelector('[data-action="task-delete"]').click();
    expect(document.getElementById('modal-confirm-title').textContent).toBe('Delete this task?');
    m.ui.executeConfirmAction();
    await flush();
    await flush();
    expect(tasksCalls(bridge).find((a) => a.method === 'DELETE').path).toBe('/app/tasks/t%221');
    expect(document.getElementById('tasks-modal-overlay')).toBeNull();
  });

  it('drops a comment list that arrives after its editor was replaced', async () => {
    let late;
    await showBoard(editorRoutes({
      'GET /app/tasks/t1': ok({ task: TASKS[0] }),
      'GET /app/tasks/t1/comments': () => new Promise((r) => { late = r; }),
      'GET /app/tasks/t2': ok({ task: TASKS[1] }),
      'GET /app/tasks/t2/comments': ok({ comments: [] }),
    }));
    const first = editor.tasksOpenEditor('t1');
    await vi.waitFor(() => expect(late).toBeTypeOf('function'));
    await editor.tasksOpenEditor('t2');
    late(ok({ comments: [{ body: 'for t1' }] }));
    await first;
    expect(document.getElementById('tasks-comments-list').textContent).toBe('No comments yet.');
  });

  it('sends board errors to the editor line while it is open, and closes on an overlay click', async () => {
    await openEditor('t"1');
    shared.showTasksError('Drag failed: x');
    expect(document.getElementById('tasks-edit-error').textContent).toBe('Drag failed: x');
    expect(document.getElementById('tasks-error').classList.contains('hidden')).toBe(true);
    pressAndClick(document.querySelector('.task-modal'));
    expect(document.getElementById('tasks-modal-overlay')).not.toBeNull();
    pressAndClick(document.getElementById('tasks-modal-overlay'));
    expect(document.getElementById('tasks-modal-overlay')).toBeNull();
  });

  it('stays open when a press inside the dialog is released on the backdrop', async () => {
    await openEditor('t"1');
    const title = document.getElementById('tasks-edit-title');
    title.value = 'Typed, then selected with the mouse';
    const overlay = document.getElementById('tasks-modal-overlay');
    // pressed in the title field, released just past the dialog's edge: the click lands on the backdrop
    pressAndClick(title, overlay);
    expect(document.getElementById('tasks-modal-overlay')).toBe(overlay);
    expect(document.getElementById('tasks-edit-title').value).toBe('Typed, then selected with the mouse');
    // and the next click on the backdrop itself still closes it
    pressAndClick(overlay);
    expect(document.getElementById('tasks-modal-overlay')).toBeNull();
  });

  it('posts a comment once however often Add Comment is clicked while it is on its way', async () => {
    let answer;
    const bridge = await openEditor('t"1', {
      'POST /app/tasks/t%221/comments': () => new Promise((r) => { answer = r; }),
    });
    document.getElementById('tasks-comment-input').value = 'Called them';
    const btn = document.querySelector('[data-action="task-comment-add"]');
    btn.click();
    await flush();
    expect(btn.disabled).toBe(true);
    btn.click();
    await editor.tasksAddCommentSubmit('t"1');
    answer(ok({}));
    await flush();
    await flush();
    const posts = tasksCalls(bridge).filter((a) => a.method === 'POST' && a.path === '/app/tasks/t%221/comments');
    expect(posts.map((a) => a.body)).toEqual([{ body: 'Called them' }]);
    expect(btn.disabled).toBe(false);
    expect(document.getElementById('tasks-comment-input').value).toBe('');
  });

  it('keeps the suggestions open after a click on one', async () => {
    await openEditor(null);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const field = document.getElementById('tasks-edit-tags-input');
    field.focus();
    field.value = 'r';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    const row = document.querySelector('.task-chip-suggestion[data-tag="research"]');
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    row.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true); // the field keeps the focus
    field.blur(); // as a browser that still moved the focus would
    row.click();
    vi.advanceTimersByTime(200);
    const list = document.getElementById('tasks-edit-tags-suggestions');
    expect(shared.tasksState.modalTags).toEqual(['research']);
    expect(list.classList.contains('hidden')).toBe(false);
    expect(list.querySelectorAll('.task-chip-suggestion').length).toBeGreaterThan(0);
  });

  it('opens the card clicked last, even when an earlier one answers later', async () => {
    let slow;
    await showBoard({
      ...editorRoutes(),
      'GET /app/tasks/t1': () => new Promise((r) => { slow = r; }),
      'GET /app/tasks/t1/comments': ok({ comments: [] }),
    });
    const first = editor.tasksOpenEditor('t1');
    await editor.tasksOpenEditor('t"1');
    slow(ok({ task: TASKS[0] }));
    await first;
    expect(document.querySelectorAll('#tasks-modal-overlay').length).toBe(1);
    expect(document.querySelector('.task-modal-id').textContent).toBe('t"1');
    // nor does an editor open over a panel the user went to meanwhile
    editor.tasksCloseEditor();
    const late = editor.tasksOpenEditor('t"1');
    m.state.pageState.panel = 'files';
    await late;
    expect(document.getElementById('tasks-modal-overlay')).toBeNull();
  });

  it('shows the outcome of copying the id and rests 1500 ms after the last copy', async () => {
    await openEditor('t"1');
    vi.useFakeTimers();
    document.execCommand = vi.fn(() => true);
    const btn = document.getElementById('tasks-copy-id-btn');
    await editor.tasksCopyTaskId('t"1');
    expect(btn.title).toBe('Copied: t"1');
    expect(btn.querySelector('i').className).toBe('bi bi-clipboard-check');
    await vi.advanceTimersByTimeAsync(1000);
    document.execCommand = vi.fn(() => false);
    await editor.tasksCopyTaskId('t"1');
    expect(btn.title).toBe('Could not copy');
    await vi.advanceTimersByTimeAsync(1499);
    expect(btn.title).toBe('Could not copy');
    await vi.advanceTimersByTimeAsync(1);
    expect(btn.title).toBe('Copy task ID');
    expect(btn.querySelector('i').className).toBe('bi bi-clipboard');
    expect(document.querySelectorAll('textarea[readonly]').length).toBe(0);
  });
});
