// @vitest-environment happy-dom
// The page from the keyboard: the sidebar's entries, and every dialog taking the focus, keeping
// Tab inside, closing on Escape and giving the focus back.
import { describe, it, expect, beforeEach } from 'vitest';
import { freshPage, mockBridge, flush, visible, describeIn } from './page-harness.js';

let m;
let files;
let upload;
let editor;
beforeEach(async () => {
  m = await freshPage();
  files = await import('../src/files.js');
  upload = await import('../src/upload.js');
  editor = await import('../src/task-editor.js');
  // a board drawn by a test gets its drag lists at once, not after the test is over
  (await import('../src/tasks.js')).tasksDeps.Sortable = class { destroy() {} };
  m.ui.installActionDelegation(document.body);
  m.ui.installDialogs(document.body);
  m.state.pageState.token = 'tok';
  document.getElementById('app-screen').style.display = 'block';
});

// One listener for every test: the page's own key handler of the modules of that test.
document.addEventListener('keydown', (event) => m.shell.handleKeydown(event));

/** A key pressed where the focus is: the event goes from there up to the document. */
function press(key, mods = {}) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
  (document.activeElement || document.body).dispatchEvent(event);
  return event;
}

const focused = () => {
  const el = document.activeElement;
  return el && (el.id || el.textContent.trim());
};

/** A button in the main area that opens a dialog, focused as a click would leave it. */
function opener(label = 'Open') {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.textContent = label;
  document.getElementById('main-content').appendChild(btn);
  btn.focus();
  return btn;
}

const bridgeForDialogs = () => mockBridge({
  list_agent_notes: [],
  'local-paths:describe': describeIn('/home/u'),
});

describe('dialogs', () => {
  const cases = [
    ['the confirm dialog', 'modal-confirm', () => m.ui.openGenericConfirm('Sign Out?', 'Sure?', () => {}), 'Cancel'],
    ['the delete overlay', 'confirm-delete-overlay', () => files.deleteLoftbinFile('f1', 'a.txt'), 'Cancel'],
    ['the send-to-agent overlay', 'send-file-overlay', () => files.sendFileToAgent('a.txt'), 'send-file-task-input'],
    ['the share modal', 'modal-loftbin-share', () => files.openLoftbinShareModal({ id: 'f1', filename: 'a.txt', share_url: 'https://l.test/s/1' }), 'modal-loftbin-share-url'],
    ['the notes', 'modal-agent-notes', () => m.agents.openNotesModal('a1'), 'notes-new-input'],
    ['rename / repurpose', 'modal-repurpose-agent', () => m.agents.openRepurposeModal('a1'), 'repurpose-name'],
    ['new agent', 'modal-create-agent', () => m.agents.openCreateAgentModal(), 'create-agent-name'],
    ['the quick task', 'quick-invoke-overlay', () => m.inbox.showQuickInvoke(), 'quick-invoke-input'],
    ['an upload link\'s consent', 'modal-loftbin-upload-confirm', () => upload.handleLoftbinUploadLink('plumtrax://loftbin/upload?paths=/home/u/a.txt'), 'modal-loftbin-upload-paths'],
    ['the task editor', 'tasks-modal-overlay', () => editor.renderTaskEditor(null), 'tasks-edit-title'],
  ];

  it.each(cases)('%s takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async (_name, id, open, first) => {
    bridgeForDialogs();
    const btn = opener();
    open();
    await flush();
    const dialog = document.getElementById(id);
    expect(visible(id)).toBe(true);
    expect(focused()).toBe(first);

    const stops = m.ui.tabStops(dialog);
    expect(stops.length).toBeGreaterThan(1);
    const seen = new Set();
    for (let i = 0; i < stops.length + 1; i += 1) {
      expect(press('Tab').defaultPrevented).toBe(true);
      expect(dialog.contains(document.activeElement)).toBe(true);
      seen.add(document.activeElement);
    }
    expect(seen.size).toBe(stops.length);
    stops[0].focus();
    press('Tab', { shiftKey: true });
    expect(document.activeElement).toBe(stops.at(-1));

    press('Escape');
    await flush();
    // gone, as its close button leaves it
    expect(document.getElementById(id) === null || !visible(id)).toBe(true);
    expect(document.activeElement).toBe(btn);
  });

  it('keeps what is typed into the quick task as soon as it has the focus', async () => {
    bridgeForDialogs();
    opener();
    m.inbox.showQuickInvoke();
    await flush();
    const input = document.getElementById('quick-invoke-input');
    expect(document.activeElement).toBe(input);
    input.value = 'Bo';
    await new Promise((r) => setTimeout(r, 100));
    expect(input.value).toBe('Bo');
  });

  it('gives the quick task no late focus once it was closed again', async () => {
    bridgeForDialogs();
    const btn = opener();
    m.inbox.showQuickInvoke();
    m.inbox.hideQuickInvoke();
    await new Promise((r) => setTimeout(r, 100));
    expect(document.activeElement).toBe(btn);
  });

  it('closes only the top one; in the task editor an open list goes before the editor', async () => {
    bridgeForDialogs();
    const btn = opener();
    editor.renderTaskEditor(null);
    await flush();
    const overlay = document.getElementById('tasks-modal-overlay');
    overlay.querySelector('#tasks-edit-status .task-picker-trigger').click();
    expect(overlay.querySelector('.task-picker.open')).not.toBeNull();
    press('Escape');
    await flush();
    expect(overlay.querySelector('.task-picker.open')).toBeNull();
    expect(overlay.isConnected).toBe(true);

    // a confirmation over the editor: Escape closes it and the focus is back in the editor
    const cancel = overlay.querySelector('.task-modal-footer [data-action="task-editor-close"]');
    cancel.focus();
    m.ui.openGenericConfirm('Delete task?', 'Sure?', () => {});
    await flush();
    expect(document.getElementById('modal-confirm').contains(document.activeElement)).toBe(true);
    press('Escape');
    await flush();
    expect(visible('modal-confirm')).toBe(false);
    expect(document.activeElement).toBe(cancel);
    press('Tab');
    expect(overlay.contains(document.activeElement)).toBe(true);

    press('Escape');
    await flush();
    expect(overlay.isConnected).toBe(false);
    expect(document.activeElement).toBe(btn);
  });

  it('brings back a focus that strays behind it, and hands the focus on when one dialog gives way to the next', async () => {
    bridgeForDialogs();
    const btn = opener();
    const behind = opener('Behind');
    btn.focus();
    m.ui.openGenericConfirm('Unshare all files?', 'Sure?', () => files.deleteLoftbinFile('f1', 'a.txt'));
    await flush();
    behind.focus();
    expect(document.getElementById('modal-confirm').contains(document.activeElement)).toBe(true);

    // Confirm opens the next dialog: closing that one returns to where the first began
    document.getElementById('modal-confirm-btn').click();
    await flush();
    expect(visible('confirm-delete-overlay')).toBe(true);
    expect(document.getElementById('confirm-delete-overlay').contains(document.activeElement)).toBe(true);
    press('Escape');
    await flush();
    expect(document.activeElement).toBe(btn);
  });

  it('gives the focus to the nearest control around an opener no longer shown, else to the main area', async () => {
    bridgeForDialogs();
    const main = document.getElementById('main-content');
    main.innerHTML = `<div class="agent-menu-container"><button id="menu-btn" type="button">⋮</button>
      <div id="menu" class="agent-menu-dropdown"><button id="rename" type="button">Rename</button></div></div>`;
    document.getElementById('rename').focus();
    m.ui.openGenericConfirm('Confirm', 'Sure?', () => {});
    document.getElementById('menu').classList.add('hidden'); // the menu closes as the dialog opens
    await flush();
    press('Escape');
    await flush();
    expect(document.activeElement.id).toBe('menu-btn');

    document.getElementById('menu-btn').focus();
    m.ui.openGenericConfirm('Confirm', 'Sure?', () => {});
    await flush();
    main.innerHTML = ''; // the panel was drawn again meanwhile
    press('Escape');
    await flush();
    expect(document.activeElement).toBe(main);
  });
});

describe('the focus when what has it goes away', () => {
  // A panel with its heading and a list of rows, each with two buttons; `names` are the rows.
  const rowsHtml = (names) => names.map((n) => `<div class="inbox-item" data-file-id="${n}">
    <button type="button" data-action="loftbin-send" data-file-id="${n}">Send ${n}</button>
    <button type="button" data-action="loftbin-delete" data-file-id="${n}">Delete ${n}</button></div>`).join('');
  function panel(names) {
    const main = document.getElementById('main-content');
    main.innerHTML = `<div class="panel-header"><h1 class="panel-title" tabindex="-1">My Files</h1></div>
      <div id="list">${rowsHtml(names)}</div>`;
    return main;
  }
  const del = (n) => document.querySelector(`[data-action="loftbin-delete"][data-file-id="${n}"]`);
  const list = () => document.getElementById('list');

  it.each([
    ['the list drawn again with its row', (l) => { l.innerHTML = rowsHtml(['a', 'b', 'c']); }, 'Delete b'],
    ['its row gone from the list drawn again', (l) => { l.innerHTML = rowsHtml(['a', 'c']); }, 'Delete c'],
    ['its row removed on its own', () => del('b').closest('.inbox-item').remove(), 'Delete c'],
    ['its row hidden', () => { del('b').closest('.inbox-item').style.display = 'none'; }, 'Delete c'],
    ['the button itself removed', () => del('b').remove(), 'Send b'],
    ['the last row gone', (l) => { l.innerHTML = rowsHtml(['a', 'b']); }, 'Delete b', 'c'],
    ['every row gone', (l) => { l.innerHTML = '<div class="empty-state">No files</div>'; }, 'My Files'],
  ])('goes to the next stop in its place when %s', async (_name, change, expected, start = 'b') => {
    panel(['a', 'b', 'c']);
    del(start).focus();
    change(list());
    await flush();
    expect(focused()).toBe(expected);
  });

  it('moves on to the row drawn after a loading state, and stays inside an open dialog', async () => {
    panel(['a', 'b']);
    del('b').focus();
    list().innerHTML = '<div class="loading-state">Loading…</div>';
    await flush();
    expect(focused()).toBe('My Files');
    list().innerHTML = rowsHtml(['a', 'b']);
    await flush();
    expect(focused()).toBe('Delete b');

    // the notes of a dialog: a deleted note's place goes to the next note, the last to the dialog
    bridgeForDialogs();
    m.ui.openGenericConfirm('Notes', 'Some notes', () => {});
    await flush();
    const body = document.getElementById('modal-confirm-msg') || document.querySelector('#modal-confirm .modal-body, #modal-confirm');
    const note = (id) => `<div class="note-item" data-note-id="${id}"><button type="button" data-action="note-delete" data-note-id="${id}">Delete note ${id}</button></div>`;
    const notes = document.createElement('div');
    notes.innerHTML = note('n1') + note('n2');
    body.appendChild(notes);
    notes.querySelector('[data-note-id="n1"] button').focus();
    notes.querySelector('.note-item').remove();
    await flush();
    expect(focused()).toBe('Delete note n2');
    notes.innerHTML = '';
    await flush();
    expect(document.getElementById('modal-confirm').contains(document.activeElement)).toBe(true);
  });
});

describe('the sidebar from the keyboard', () => {
  it('stops Tab at every entry and connected app, and opens them with Enter or Space', async () => {
    const bridge = mockBridge({ track_analytics: null, 'shell:open': null });
    m.state.pageState.connectedApps = [{ slug: 'gmail', name: 'Gmail', connected_accounts: [{ id: 'ca-1' }] }];
    m.apps.renderSidebarConnectedApps();
    const entries = Array.from(document.querySelectorAll('.sidebar-item, .sidebar-app-open'));
    expect(entries.length).toBe(11);
    for (const el of entries) expect(m.ui.isTabStop(el), el.textContent.trim()).toBe(true);

    const entry = (label) => entries.find((el) => el.textContent.trim() === label);
    const cases = [
      ['Tasks', 'Enter', 'tasks'],
      ['Watched Folders', ' ', 'watched'],
      ['Browse All Apps', 'Enter', 'connectApps'],
      ['Gmail', ' ', 'connectAppDetail'],
    ];
    for (const [label, key, panel] of cases) {
      entry(label).focus();
      expect(press(key).defaultPrevented, label).toBe(true);
      expect(m.state.pageState.panel, label).toBe(panel);
    }
    // the documentation entry is a link: Enter follows it, Space does not
    entry('Documentation').dataset.url = 'https://docs.test/desktop-app.html';
    entry('Documentation').focus();
    press(' ');
    expect(bridge.named('shell:open')).toEqual([]);
    press('Enter');
    expect(bridge.named('shell:open')[0].args.path).toBe('https://docs.test/desktop-app.html');
  });
});

describe('menus and pickers from the keyboard', () => {
  it('closes an agent card menu on Escape, from its button or an item, and gives the focus back to its button', async () => {
    mockBridge({});
    m.state.pageState.agents = [{ id: 'a1', display_name: 'Ria' }, { id: 'a2', display_name: 'Sol' }];
    const main = document.getElementById('main-content');
    main.innerHTML = m.agents.renderAgentsPanel();
    const button = main.querySelector('.agent-menu-btn[data-agent-id="a1"]');
    const menu = document.getElementById('agent-menu-a1');
    for (const from of ['button', 'item']) {
      button.focus();
      button.click();
      expect(menu.classList.contains('open'), from).toBe(true);
      expect(button.getAttribute('aria-expanded')).toBe('true');
      if (from === 'item') menu.querySelector('[data-action="agent-notes"]').focus();
      expect(press('Escape').defaultPrevented, from).toBe(true);
      expect(menu.classList.contains('open'), from).toBe(false);
      expect(button.getAttribute('aria-expanded')).toBe('false');
      expect(document.activeElement, from).toBe(button);
    }
    // with no menu open, Escape is left alone
    expect(press('Escape').defaultPrevented).toBe(false);
  });

  it('works an agent card menu as a menu: Down or Up on its button, the arrows, Home, End, and Tab out', async () => {
    mockBridge({});
    m.state.pageState.agents = [{ id: 'a1', display_name: 'Ria', status: 'ready', instance_status: 'running' }];
    const main = document.getElementById('main-content');
    main.innerHTML = m.agents.renderAgentsPanel();
    const button = main.querySelector('.agent-menu-btn[data-agent-id="a1"]');
    const menu = document.getElementById('agent-menu-a1');
    expect(menu.getAttribute('role')).toBe('menu');
    const items = Array.from(menu.querySelectorAll('[role="menuitem"]'), (i) => i.textContent.trim());
    expect(items[0]).toBe('Rename / Repurpose');
    expect(items.at(-1)).toBe('Destroy');
    // the items are reached with the arrows, not with Tab
    expect(Array.from(menu.querySelectorAll('[role="menuitem"]')).every((i) => !m.ui.isTabStop(i))).toBe(true);

    const steps = [
      [button, 'ArrowDown', 'Rename / Repurpose'],
      [null, 'ArrowDown', 'Notes'],
      [null, 'ArrowUp', 'Rename / Repurpose'],
      [null, 'ArrowUp', 'Destroy'], // round from the first to the last
      [null, 'ArrowDown', 'Rename / Repurpose'],
      [null, 'End', 'Destroy'],
      [null, 'Home', 'Rename / Repurpose'],
    ];
    for (const [from, key, expected] of steps) {
      from?.focus();
      expect(press(key).defaultPrevented, key).toBe(true);
      expect(focused(), `${key} to ${expected}`).toBe(expected);
    }
    expect(button.getAttribute('aria-expanded')).toBe('true');
    // Tab closes it and goes on from its button
    press('Tab');
    expect(menu.classList.contains('open')).toBe(false);
    expect(document.activeElement).toBe(button);
    // Up on the button opens it at its last item; a click at its first
    press('ArrowUp');
    expect(focused()).toBe('Destroy');
    press('Escape');
    button.click();
    expect(focused()).toBe('Rename / Repurpose');
  });

  it('keeps the focus on the button that had it through a redraw of its panel', () => {
    const main = document.getElementById('main-content');
    const markup = `<div id="bar"><button type="button" data-action="pick">A</button><button type="button" data-action="pick">B</button></div>
      <button id="solo" type="button">S</button><button type="button" data-action="loose">L</button>`;
    const cases = [
      ['a button with an id', '#solo', '#solo'],
      ['the second of two with one action inside an element with an id', '#bar [data-action="pick"]:nth-child(2)', '#bar [data-action="pick"]:nth-child(2)'],
    ];
    for (const [what, before, after] of cases) {
      main.innerHTML = markup;
      main.querySelector(before).focus();
      m.panels.replaceKeepingInput(main, markup);
      expect(document.activeElement, what).toBe(main.querySelector(after));
    }
    // another panel drawn in its place takes nothing over
    main.innerHTML = markup;
    main.querySelector('#solo').focus();
    m.panels.replaceKeepingInput(main, markup, false);
    expect(document.activeElement).not.toBe(main.querySelector('#solo'));
  });

  const label = (picker) => picker.querySelector('.task-picker-trigger-label').textContent.trim();
  const isOpen = (picker) => picker.classList.contains('open');

  it('works a picker with the arrows, Home, End, Enter, Space and Escape; Tab leaves it for the next stop', async () => {
    mockBridge({});
    const tasksShared = await import('../src/tasks-shared.js');
    const btn = opener();
    editor.renderTaskEditor(null);
    await flush();
    const status = document.getElementById('tasks-edit-status');
    const trigger = status.querySelector('.task-picker-trigger');
    const option = (value) => status.querySelector(`.task-picker-option[data-value="${value}"]`);

    // the arrow on the button opens the list at the chosen option
    trigger.focus();
    expect(press('ArrowDown').defaultPrevented).toBe(true);
    expect(isOpen(status)).toBe(true);
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement).toBe(option('todo'));
    press('ArrowDown');
    press('ArrowDown');
    expect(document.activeElement).toBe(option('verify'));
    press('ArrowUp');
    expect(document.activeElement).toBe(option('doing'));
    press('Enter');
    expect(isOpen(status)).toBe(false);
    expect(document.activeElement).toBe(trigger);
    expect(tasksShared.tasksState.modalStatus).toBe('doing');
    expect(label(status)).toBe('Doing');
    expect(option('doing').getAttribute('aria-selected')).toBe('true');

    // a click (as Enter or Space on the button gives) opens it too; End, then Space picks
    trigger.click();
    expect(document.activeElement).toBe(option('doing'));
    press('End');
    expect(document.activeElement).toBe(option('done'));
    press('Home');
    expect(document.activeElement).toBe(option('todo'));
    press('End');
    press(' ');
    expect(tasksShared.tasksState.modalStatus).toBe('done');

    // Escape closes only the list: the editor stays, the focus back on the button
    trigger.click();
    press('ArrowUp');
    expect(press('Escape').defaultPrevented).toBe(true);
    await flush();
    expect(isOpen(status)).toBe(false);
    expect(document.activeElement).toBe(trigger);
    expect(document.getElementById('tasks-modal-overlay')).not.toBeNull();
    expect(tasksShared.tasksState.modalStatus).toBe('done');

    // Tab from an open list: closed, nothing picked, and the next stop after its button
    trigger.click();
    press('ArrowUp');
    press('Tab');
    expect(isOpen(status)).toBe(false);
    expect(tasksShared.tasksState.modalStatus).toBe('done');
    expect(document.activeElement).toBe(document.querySelector('#tasks-edit-assignee .task-picker-trigger'));

    press('Escape');
    await flush();
    expect(document.getElementById('tasks-modal-overlay')).toBeNull();
    expect(document.activeElement).toBe(btn);
  });

  it('filters the board from the keyboard with its pickers', async () => {
    const tasks = await import('../src/tasks.js');
    const tasksShared = await import('../src/tasks-shared.js');
    tasksShared.tasksState.meta = { agents: [{ id: 'a1', display_name: 'Ria' }], members: [], tags: ['urgent', 'q3'] };
    tasksShared.tasksState.metaLoaded = true;
    const bridge = mockBridge({ tasks_request: { status: 200, json: { tasks: [] } } });
    m.state.pageState.panel = 'tasks';
    const main = document.getElementById('main-content');
    main.innerHTML = tasks.renderTasksPanel();
    const tag = document.getElementById('tasks-filter-tag');
    const trigger = tag.querySelector('.task-picker-trigger');
    trigger.focus();
    press('ArrowDown');
    press('ArrowDown');
    press('ArrowDown');
    press('Enter');
    expect(tasksShared.tasksState.filterTag).toBe('q3');
    expect(label(tag)).toBe('q3');
    expect(document.activeElement).toBe(trigger);
    await flush();
    expect(bridge.named('tasks_request').at(-1).args.args.path).toBe('/app/tasks?tag=q3');
    // outside a dialog, Escape closes the list all the same
    press('ArrowDown');
    expect(isOpen(tag)).toBe(true);
    press('Escape');
    expect(isOpen(tag)).toBe(false);
    expect(document.activeElement).toBe(trigger);
  });
});
