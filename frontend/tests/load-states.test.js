// @vitest-environment happy-dom
// Loads from the service tell the truth: a failure is said with Retry and keeps what was shown,
// an empty state stands only for an empty answer, and waiting is shown as loading.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, mockBridge, appScreenHandlers, flush, afterRender, toasts } from './page-harness.js';

const BAD_GATEWAY = 'API error: HTTP 502';
const REFUSED = 'Network error: error sending request for url (http://127.0.0.1:9/desktop/agents)';

let m;
let tasks;
let qc;
let watched;
let main;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
  tasks = await import('../src/tasks.js');
  qc = await import('../src/quick-chat.js');
  watched = await import('../src/watched.js');
  tasks.tasksDeps.Sortable = class { destroy() {} };
  m.ui.installActionDelegation(document.body);
  m.state.pageState.token = 'tok';
  main = document.getElementById('main-content');
});
afterEach(() => {
  m.inbox.stopInboxPolling();
  vi.useRealTimers();
});

// Lets a panel's render, its follow-up load and the redraw after it run.
async function settle() {
  for (let i = 0; i < 3; i += 1) {
    await afterRender();
    await flush();
  }
}

const proxyOk = (json) => () => ({ status: 200, json });
// a rejection of the command, as the backend gives one
const refuse = (text) => () => { throw text; };

// What each panel loads, how a test makes that load fail or answer, and what it then shows.
const PANELS = [
  {
    panel: 'agents', command: 'list_team_agents', answer: () => [{ id: 'a1', display_name: 'Ria' }],
    load: () => m.agents.loadAgents(), sentence: 'Could not load your agents.', empty: 'No agents yet', shows: '.agent-card',
  },
  {
    panel: 'inbox', command: 'list_inbox_items', answer: () => [{ id: 'i1', status: 'pending', selected_text: 'Call Ann' }],
    load: () => m.inbox.loadInboxItems(), sentence: 'Could not load the inbox.', empty: 'Inbox is clear', shows: '.inbox-item',
  },
  {
    panel: 'connectApps', command: 'list_composio_toolkits', answer: () => [{ slug: 'gmail', name: 'Gmail' }],
    load: () => m.apps.loadComposioToolkits(), sentence: 'Could not load the apps.', empty: 'App connections not available', shows: '.toolkit-card',
  },
  {
    panel: 'watched', command: 'get_watched_folders', answer: () => ['/home/u/Scans'],
    load: () => watched.loadWatchedFolders(), sentence: 'Could not load the watched folders.', empty: 'No folders watched yet', shows: '.folder-item',
  },
  {
    panel: 'tasks', command: 'tasks_request',
    answer: proxyOk({ tasks: [{ id: 't1', title: 'First', status: 'todo' }], agents: [], members: [], tags: [] }),
    load: async () => {}, sentence: 'Could not load the tasks.', empty: 'No tasks', shows: '.task-card',
  },
  {
    panel: 'quickChat', command: 'quick_chat_request',
    answer: proxyOk({ conversations: [{ id: 'c1', title: 'Invoices' }] }),
    load: async () => {}, open: () => qc.quickChatToggleHistory(),
    sentence: 'Could not load your past chats.', empty: 'No past chats yet.', shows: '.qc-history-item',
  },
];

describe('a load that fails', () => {
  it.each(PANELS)('is said on the $panel panel with Retry, never as its empty state; Retry loads', async (p) => {
    const bridge = mockBridge({ ...appScreenHandlers(), [p.command]: refuse(BAD_GATEWAY) });
    await p.load();
    m.panels.switchPanel(p.panel);
    await settle();
    if (p.open) await p.open();
    const failed = main.querySelector('.load-failed');
    expect(failed?.textContent).toContain(p.sentence);
    expect(failed.textContent).toContain(BAD_GATEWAY);
    expect(main.textContent).not.toContain(p.empty);
    expect(main.querySelector(p.shows)).toBeNull();

    bridge.handlers[p.command] = p.answer;
    failed.querySelector('.load-retry').click();
    await settle();
    expect(main.querySelector('.load-failed')).toBeNull();
    expect(main.querySelector(p.shows)).not.toBeNull();
  });

  it('counts an agent list of 404 as empty, a refused connection as a failure', async () => {
    const bridge = mockBridge({ list_team_agents: refuse('API error: HTTP 404') });
    expect(await m.agents.loadAgents()).toBe(true);
    m.panels.switchPanel('agents');
    await settle();
    expect(main.textContent).toContain('No agents yet');
    expect(main.querySelector('.load-failed')).toBeNull();

    bridge.handlers.list_team_agents = refuse(REFUSED);
    await m.agents.refreshAgents();
    await settle();
    expect(main.querySelector('.load-failed').textContent).toContain(REFUSED);
    expect(main.textContent).not.toContain('No agents yet');
    expect(main.textContent).not.toContain('Add Your First Agent');
  });

  it('keeps what was shown: agents, inbox items and badge, the sidebar apps, the board', async () => {
    const bridge = mockBridge({
      ...appScreenHandlers(),
      list_team_agents: [{ id: 'a1', display_name: 'Ria' }],
      list_inbox_items: [1, 2, 3].map((n) => ({ id: `i${n}`, status: 'pending', selected_text: `Item ${n}` })),
      list_composio_toolkits: [{ slug: 'gmail', name: 'Gmail', is_connected: true, connected_accounts: [] }],
      tasks_request: proxyOk({ tasks: [{ id: 't1', title: 'First', status: 'todo' }] }),
    });
    await m.agents.loadAgents();
    await m.inbox.loadInboxItems();
    await m.apps.loadComposioToolkits();
    const badge = document.getElementById('inbox-badge');
    expect(badge.textContent).toBe('3');
    for (const cmd of ['list_team_agents', 'list_inbox_items', 'list_composio_toolkits']) bridge.handlers[cmd] = refuse(BAD_GATEWAY);

    // an inbox reload that a poll asks for fails: the badge and the items stay
    expect(await m.inbox.loadInboxItems()).toBe(false);
    expect([badge.textContent, badge.style.display]).toEqual(['3', 'inline']);
    expect(bridge.named('set_agent_unread').map((c) => c.args.count)).toEqual([3]);
    m.panels.switchPanel('inbox');
    await settle();
    expect(main.querySelectorAll('.inbox-item').length).toBe(3);
    expect(main.querySelector('.load-failed').textContent).toContain('Could not load the inbox.');

    expect(await m.agents.loadAgents()).toBe(false);
    m.panels.switchPanel('agents');
    await settle();
    expect(main.querySelector('.agent-name').textContent).toBe('Ria');
    expect(main.querySelector('.load-failed')).not.toBeNull();

    await m.apps.loadComposioToolkits();
    const sidebar = document.getElementById('sidebar-connected-apps');
    expect(sidebar.querySelector('.sidebar-app-name').textContent).toBe('Gmail');
    expect(sidebar.querySelector('.load-failed.compact .load-retry')).not.toBeNull();

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    m.panels.switchPanel('tasks');
    await vi.advanceTimersByTimeAsync(200);
    expect(main.querySelectorAll('.task-card').length).toBe(1);
    bridge.handlers.tasks_request = { status: 502, json: {} };
    await tasks.reloadTasks();
    expect(main.querySelectorAll('.task-card').length).toBe(1);
    expect(main.querySelector('#tasks-load-state .load-failed').textContent).toContain('HTTP 502');
    // said until a load succeeds, not for a few seconds
    await vi.advanceTimersByTimeAsync(10_000);
    expect(main.querySelector('#tasks-load-state .load-failed')).not.toBeNull();
  });

  it('is said in the notes dialog with Retry, and a failed reload keeps the notes', async () => {
    const bridge = mockBridge({ list_agent_notes: refuse(BAD_GATEWAY), create_agent_note: null });
    m.state.pageState.agents = [{ id: 'a1', display_name: 'Ria' }];
    await m.agents.openNotesModal('a1');
    const list = document.getElementById('notes-list');
    expect(list.querySelector('.load-failed').textContent).toContain('Could not load the notes.');
    expect(list.textContent).not.toContain('No notes yet.');
    bridge.handlers.list_agent_notes = [{ id: 'n1', content: 'Prefers mornings' }];
    list.querySelector('.load-retry').click();
    await flush();
    expect(list.querySelector('.note-content').textContent).toBe('Prefers mornings');

    bridge.handlers.list_agent_notes = refuse(BAD_GATEWAY);
    document.getElementById('notes-new-input').value = 'Second note';
    await m.agents.addNoteSubmit();
    expect(list.querySelector('.load-failed')).not.toBeNull();
    expect(list.querySelector('.note-content').textContent).toBe('Prefers mornings');
  });

  it('is said in the task editor\'s comments with Retry, and a failed reload keeps the comments', async () => {
    const editor = await import('../src/task-editor.js');
    let comments = { status: 502, json: {} };
    const bridge = mockBridge({
      tasks_request: ({ args }) => {
        if (args.path === '/app/tasks/t1/comments') return args.method === 'GET' ? comments : { status: 200, json: {} };
        if (args.path === '/app/tasks/t1') return { status: 200, json: { task: { id: 't1', title: 'First', status: 'todo' } } };
        return { status: 200, json: {} };
      },
    });
    m.state.pageState.panel = 'tasks';
    await editor.tasksOpenEditor('t1');
    const list = document.getElementById('tasks-comments-list');
    expect(list.querySelector('.load-failed').textContent).toContain('Could not load the comments.');
    expect(list.textContent).not.toContain('No comments yet.');
    comments = { status: 200, json: { comments: [{ author_user_id: 'u9', body: 'Called them', created_at: '2025-01-01T10:00:00Z' }] } };
    list.querySelector('.load-retry').click();
    await flush();
    expect(list.querySelector('.load-failed')).toBeNull();
    expect(list.textContent).toContain('Called them');

    comments = { status: 502, json: {} };
    document.getElementById('tasks-comment-input').value = 'Again';
    await editor.tasksAddCommentSubmit('t1');
    expect(list.querySelectorAll('.load-failed').length).toBe(1);
    expect(list.textContent).toContain('Called them');
    expect(bridge.named('tasks_request').filter((c) => c.args.args.method === 'POST').length).toBe(1);
  });

  it('forgets the failed account\'s agents and apps at sign-out', async () => {
    mockBridge({
      ...appScreenHandlers(),
      list_team_agents: [{ id: 'a1', display_name: 'Ria' }],
      list_composio_toolkits: [{ slug: 'gmail', name: 'Gmail', is_connected: true }],
      'credentials:delete': null,
      clear_session: null,
    });
    await m.agents.loadAgents();
    await m.apps.loadComposioToolkits();
    await m.auth.handleSignOut();
    expect(m.state.pageState.agents).toEqual([]);
    expect(document.getElementById('sidebar-connected-apps').textContent.trim()).toBe('');
  });
});

describe('waiting for the service', () => {
  function deferred() {
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    return { promise, resolve };
  }

  it('shows the board as loading until its first list arrives, never as empty columns', async () => {
    const list = deferred();
    mockBridge({
      tasks_request: ({ args }) => (args.path.startsWith('/app/tasks/meta') ? { status: 200, json: {} } : list.promise),
    });
    m.panels.switchPanel('tasks');
    await settle();
    const board = document.getElementById('tasks-board');
    expect(board.textContent).toContain('Loading the tasks…');
    expect(board.querySelector('.task-col')).toBeNull();
    list.resolve({ status: 200, json: { tasks: [] } });
    await settle();
    // an answer that really is empty: four empty columns (the panel is drawn anew)
    const loaded = document.getElementById('tasks-board');
    expect(loaded.querySelectorAll('.task-col').length).toBe(4);
    expect(loaded.textContent).not.toContain('Loading');
  });

  it('shows a Retry of the agents and a resumed chat as loading', async () => {
    const agents = deferred();
    mockBridge({ list_team_agents: () => agents.promise });
    m.panels.switchPanel('agents');
    await settle();
    const refreshing = m.agents.refreshAgents();
    expect(main.textContent).toContain('Loading your agents…');
    expect(main.textContent).not.toContain('No agents yet');
    agents.resolve([]);
    await refreshing;
    await settle();
    expect(main.textContent).toContain('No agents yet');

    const chat = deferred();
    mockBridge({ quick_chat_request: () => chat.promise, track_analytics: null });
    main.innerHTML = qc.renderQuickChatPanel();
    const resuming = qc.quickChatResume('c1');
    expect(document.getElementById('qc-messages').textContent).toContain('Loading this chat…');
    chat.resolve({ status: 500, json: { error: 'Conversation store down' } });
    await resuming;
    const failed = document.querySelector('#qc-messages .load-failed');
    expect(failed.textContent).toContain('Could not load this chat.');
    expect(failed.querySelector('.load-retry').dataset.convId).toBe('c1');
  });
});

describe('a quick task', () => {
  const typed = 'Book the flights for Tuesday';

  it('from the overlay closes and clears only once the service took it; a refusal keeps it, says so', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let answer = () => { throw 'Server error: HTTP 502'; };
    const bridge = mockBridge({ ...appScreenHandlers(), submit_to_inbox: () => answer() });
    const overlay = document.getElementById('quick-invoke-overlay');
    const area = document.getElementById('quick-invoke-input');
    const error = document.getElementById('quick-invoke-error');
    m.inbox.showQuickInvoke();
    await vi.advanceTimersByTimeAsync(60);
    area.value = typed;
    await m.inbox.submitQuickInvoke();
    expect(overlay.style.display).toBe('flex');
    expect(area.value).toBe(typed);
    expect(error.classList.contains('hidden')).toBe(false);
    expect(error.textContent).toBe('The task was not sent: Server error: HTTP 502');
    expect(toasts()).toEqual([]);

    // dismissed and opened again: the unsent text is still there
    m.inbox.hideQuickInvoke();
    m.inbox.showQuickInvoke();
    await vi.advanceTimersByTimeAsync(60);
    expect(area.value).toBe(typed);

    // refused while dismissed: a toast tells it
    const sending = m.inbox.submitQuickInvoke();
    m.inbox.hideQuickInvoke();
    await sending;
    expect(toasts()).toEqual([{ kind: 'error', text: 'Quick task not sent: Server error: HTTP 502' }]);

    let accept;
    answer = () => new Promise((r) => { accept = () => r({ ok: true, id: 'item-9' }); });
    m.inbox.showQuickInvoke();
    await vi.advanceTimersByTimeAsync(60);
    const second = m.inbox.submitQuickInvoke();
    await m.inbox.submitQuickInvoke(); // a second Enter while the first is on its way sends nothing
    expect(bridge.named('submit_to_inbox').length).toBe(3);
    expect(overlay.style.display).toBe('flex');
    accept();
    await second;
    expect(overlay.style.display).toBe('none');
    expect(area.value).toBe('');
    expect(error.classList.contains('hidden')).toBe(true);
    expect(toasts().at(-1)).toEqual({ kind: 'success', text: 'Task sent to agent' });
  });

  it('from the inbox field keeps its text when refused and is cleared when sent', async () => {
    const bridge = mockBridge({ ...appScreenHandlers(), submit_to_inbox: () => { throw 'Server error: HTTP 500'; } });
    m.panels.switchPanel('inbox');
    await settle();
    const input = document.getElementById('quick-task-input');
    input.value = typed;
    await m.inbox.submitQuickTaskFromInput();
    expect(document.getElementById('quick-task-input').value).toBe(typed);
    expect(toasts()).toEqual([{ kind: 'error', text: 'Failed to send: Server error: HTTP 500' }]);

    bridge.handlers.submit_to_inbox = { ok: true, id: 'item-9' };
    await m.inbox.submitQuickTaskFromInput();
    await settle();
    expect(document.getElementById('quick-task-input').value).toBe('');
    expect(bridge.named('submit_to_inbox').map((c) => c.args.payload.selected_text)).toEqual([typed, typed]);
  });
});

describe('agent cards', () => {
  const rect = (top, bottom) => ({ top, bottom, left: 0, right: 0, width: 0, height: bottom - top });

  // The last card's menu near the bottom of a 600 px window opens upwards; with room below it
  // opens downwards; with no room for all of it either way it scrolls in the larger room.
  it.each([
    { button: [540, 570], menu: 200, up: true, maxHeight: '' },
    { button: [100, 130], menu: 200, up: false, maxHeight: '' },
    { button: [380, 410], menu: 400, up: true, maxHeight: '316px' },
    { button: [150, 180], menu: 500, up: false, maxHeight: '408px' },
  ])('keep their menu inside the window: button at $button, menu $menu px high', async ({ button, menu, up, maxHeight }) => {
    mockBridge({});
    m.state.pageState.agents = [{ id: 'a1', display_name: 'A very long agent name that the card cuts short' }];
    main.innerHTML = m.agents.renderAgentsPanel();
    expect(main.querySelector('.agent-name').title).toBe('A very long agent name that the card cuts short');
    window.innerHeight = 600;
    main.getBoundingClientRect = () => rect(52, 600);
    const dropdown = main.querySelector('.agent-menu-dropdown');
    dropdown.closest('.agent-menu-container').getBoundingClientRect = () => rect(...button);
    Object.defineProperty(dropdown, 'scrollHeight', { configurable: true, get: () => menu });
    main.querySelector('.agent-menu-btn').click();
    expect(dropdown.classList.contains('open')).toBe(true);
    expect(dropdown.classList.contains('up')).toBe(up);
    expect(dropdown.style.maxHeight).toBe(maxHeight);
  });
});
