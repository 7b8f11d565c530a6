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

describe('the sidebar from the keyboard', () => {
  it('stops Tab at every entry and connected app, and opens them with Enter or Space', async () => {
    const bridge = mockBridge({ track_analytics: null, 'shell:open': null });
    m.state.pageState.connectedApps = [{ slug: 'gmail', name: 'Gmail', connected_accounts: [{ id: 'ca-1' }] }];
    m.apps.renderSidebarConnectedApps();
    const entries = Array.from(document.querySelectorAll('.sidebar-item, .sidebar-connected-app'));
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
