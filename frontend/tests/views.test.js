// @vitest-environment happy-dom
// Redraws keep what the user is typing, and a reply draws only into the view it was asked for.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, mockBridge, flush, afterRender } from './page-harness.js';

// An answer the test gives when it wants to.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

let m;
let main;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
  m.ui.installActionDelegation(document.body);
  m.state.pageState.token = 'tok';
  main = document.getElementById('main-content');
});
afterEach(() => {
  m.inbox.stopInboxPolling();
  vi.useRealTimers();
});

function typeInto(id, text, caret) {
  const el = document.getElementById(id);
  el.focus();
  el.value = text;
  el.setSelectionRange(caret, caret);
  return el;
}

describe('the text being typed', () => {
  it('survives an inbox poll that finds a change: text, caret and focus stay', async () => {
    const bridge = mockBridge({
      poll_inbox_events: { ok: true, events: [{ event_id: 'e1', type: 'inbox_new', message: 'New one' }] },
      list_inbox_items: [{ id: 'i1', status: 'pending', selected_text: 'New one' }],
      set_agent_unread: null,
      track_analytics: null,
    });
    m.panels.switchPanel('inbox');
    await afterRender();
    typeInto('quick-task-input', 'Book the flights for', 9);

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    m.inbox.startInboxPolling();
    await vi.advanceTimersByTimeAsync(m.inbox.POLL_FIRST_DELAY_MS + m.panels.RENDER_DELAY_MS);
    expect(bridge.named('poll_inbox_events').length).toBe(1);
    // the panel was drawn again with the new item, the field kept its text, caret and focus
    expect(main.querySelector('.inbox-item-text').textContent).toBe('New one');
    const field = document.getElementById('quick-task-input');
    expect(field.value).toBe('Book the flights for');
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([9, 9]);
  });

  it('is not carried into another panel or into the next account', async () => {
    mockBridge({ list_inbox_items: [], set_agent_unread: null, track_analytics: null, 'credentials:delete': null, clear_session: null });
    m.panels.switchPanel('inbox');
    await afterRender();
    typeInto('quick-task-input', 'private words', 3);
    m.panels.switchPanel('agents');
    await afterRender();
    m.panels.switchPanel('inbox');
    await afterRender();
    expect(document.getElementById('quick-task-input').value).toBe('');

    typeInto('quick-task-input', 'private words', 3);
    await m.auth.handleSignOut();
    m.panels.renderPanel('inbox');
    await afterRender();
    expect(document.getElementById('quick-task-input').value).toBe('');
  });

  it('survives a background upload: the panel on screen stays; the files panel reloads only its list', async () => {
    await import('../src/files.js');
    const upload = await import('../src/upload.js');
    const bridge = mockBridge({
      upload_to_loftbin: ({ paths }) => ({ ok: true, uploaded: paths.map(() => ({})), failed: [] }),
      list_loftbin_files: { files: [], total: 0 },
      list_inbox_items: [],
      set_agent_unread: null,
      track_analytics: null,
    });
    m.panels.switchPanel('inbox');
    await afterRender();
    typeInto('quick-task-input', 'half a thought', 4);
    // a watched folder, the command line and an approved link: none comes from the Upload panel
    await upload.handleFolderFileDetected({ path: '/w/scan.pdf', filename: 'scan.pdf' });
    await upload.uploadPaths(['/cli/a.txt']);
    await afterRender();
    expect(main.dataset.panel).toBe('inbox');
    expect(document.getElementById('quick-task-input').value).toBe('half a thought');
    expect(document.activeElement.id).toBe('quick-task-input');
    expect(document.querySelector('.sidebar-item.active').textContent).toContain('Agent Inbox');
    expect(bridge.named('list_loftbin_files')).toEqual([]);

    m.panels.switchPanel('files');
    await afterRender();
    const search = typeInto('loftbin-search-input', 'inv', 3);
    const listsBefore = bridge.named('list_loftbin_files').length;
    await upload.uploadPaths(['/cli/b.txt']);
    await afterRender();
    expect(bridge.named('list_loftbin_files').length).toBe(listsBefore + 1);
    expect(document.getElementById('loftbin-search-input')).toBe(search);
    expect(document.activeElement).toBe(search);
    expect(search.value).toBe('inv');
  });
});

describe('a reply draws only into its own view', () => {
  it('marking an item done does not draw the inbox over the panel the user went to', async () => {
    const ack = deferred();
    mockBridge({ ack_inbox_item: () => ack.promise, list_inbox_items: [], set_agent_unread: null, track_analytics: null });
    m.panels.switchPanel('inbox');
    await afterRender();
    const done = m.inbox.ackItem('i1');
    m.panels.switchPanel('agents');
    await afterRender();
    ack.resolve(null);
    await done;
    await afterRender();
    expect(main.dataset.panel).toBe('agents');
    expect(main.querySelector('#quick-task-input')).toBeNull();
  });

  it('the notes of an agent the user has left are dropped; the open agent\'s notes and buttons stay', async () => {
    const slowA = deferred();
    const bridge = mockBridge({
      list_agent_notes: ({ agentId }) => (agentId === 'agent-a' ? slowA.promise : [{ id: 'nb', content: 'B note' }]),
      delete_agent_note: null,
    });
    const opening = m.agents.openNotesModal('agent-a');
    await m.agents.openNotesModal('agent-b');
    slowA.resolve([{ id: 'na', content: 'A note' }]);
    await opening;
    const list = document.getElementById('notes-list');
    expect(Array.from(list.querySelectorAll('.note-content'), (n) => n.textContent)).toEqual(['B note']);
    expect(list.querySelector('.note-delete-btn').dataset.agentId).toBe('agent-b');

    // deleting a note of agent A after the dialog moved on does not draw A's list into it
    bridge.handlers.list_agent_notes = ({ agentId }) => [{ id: `${agentId}-n`, content: `${agentId} note` }];
    await m.agents.deleteNote('agent-a', 'na');
    expect(Array.from(list.querySelectorAll('.note-content'), (n) => n.textContent)).toEqual(['B note']);
  });
});

describe('quick chat', () => {
  let qc;
  const ok = (json) => ({ status: 200, json });
  const sends = (bridge) => bridge.named('quick_chat_request').map((c) => c.args.args).filter((a) => a.method === 'POST');
  beforeEach(async () => {
    qc = await import('../src/quick-chat.js');
    m.state.pageState.panel = 'quickChat';
    main.innerHTML = qc.renderQuickChatPanel();
  });

  function send(text) {
    document.getElementById('qc-input').value = text;
    return qc.quickChatSend();
  }

  it.each([
    ['a new chat', () => qc.quickChatNew(), undefined],
    ['resuming another chat', () => qc.quickChatResume('conv-other'), 'conv-other'],
  ])('%s while an answer is pending: the late reply is dropped and the next message goes to the new one', async (_name, leave, nextId) => {
    const first = deferred();
    const bridge = mockBridge({
      track_analytics: null,
      quick_chat_request: ({ args }) => {
        if (args.method === 'GET') return ok({ messages: [] });
        return args.body.message === 'first' ? first.promise : ok({ conversationId: 'conv-new', reply: 'second answer' });
      },
    });
    const pending = send('first');
    leave();
    await flush();
    first.resolve(ok({ conversationId: 'conv-late', reply: 'late answer' }));
    await pending;
    expect(qc.quickChatState.conversationId).toBe(nextId ?? null);
    expect(main.querySelector('#qc-messages').textContent).not.toContain('late answer');

    await send('second');
    expect(sends(bridge).map((a) => a.body)).toEqual([
      { message: 'first' },
      nextId ? { message: 'second', conversationId: nextId } : { message: 'second' },
    ]);
    expect(qc.quickChatState.conversationId).toBe('conv-new');
    expect(qc.quickChatState.messages).toEqual([
      { role: 'user', content: 'second' }, { role: 'assistant', content: 'second answer' },
    ]);
  });

  it('a conversation resumed before another one finished loading shows the last one chosen', async () => {
    const slow = deferred();
    mockBridge({
      track_analytics: null,
      quick_chat_request: ({ args }) => (args.path.endsWith('/conv-a')
        ? slow.promise
        : ok({ messages: [{ role: 'user', content: 'from B' }] })),
    });
    const a = qc.quickChatResume('conv-a');
    await qc.quickChatResume('conv-b');
    slow.resolve(ok({ messages: [{ role: 'user', content: 'from A' }] }));
    await a;
    expect(qc.quickChatState.conversationId).toBe('conv-b');
    expect(qc.quickChatState.messages).toEqual([{ role: 'user', content: 'from B' }]);
    expect(main.querySelector('#qc-messages').textContent).toContain('from B');
  });
});
