// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, vi } from 'vitest';
import { freshDocument, mockBridge, loadModules, flush } from './page-harness.js';

const HOSTILE = `<img src=x onerror="window.__pwned=1">"'`;

let m;
let qc;
beforeEach(async () => {
  vi.useRealTimers();
  freshDocument();
  m = await loadModules();
  qc = await import('../src/quick-chat.js');
  m.ui.installActionDelegation(document.body);
  m.state.pageState.panel = 'quickChat';
  document.getElementById('main-content').innerHTML = qc.renderQuickChatPanel();
});

const ok = (json) => ({ status: 200, json });
const chatCalls = (bridge) => bridge.named('quick_chat_request').map((c) => c.args.args);
const usage = (bridge) => bridge.named('track_analytics').map((c) => [c.args.eventName, c.args.properties]);
const bubbles = () => Array.from(document.querySelectorAll('.qc-row'), (r) => ({
  role: r.classList.contains('user') ? 'user' : 'assistant',
  text: r.querySelector('.qc-bubble').firstChild ? r.querySelector('.qc-bubble').firstChild.textContent : '',
  pending: Boolean(r.querySelector('.qc-typing')),
  failed: r.querySelector('.qc-bubble').classList.contains('failed'),
}));

function type(text) {
  const input = document.getElementById('qc-input');
  input.value = text;
  return input;
}

function pressEnter(opts = {}) {
  const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...opts });
  document.getElementById('qc-input').dispatchEvent(e);
  return e.defaultPrevented;
}

describe('sending', () => {
  it('sends, shows the typing indicator, then the answer, and continues the conversation', async () => {
    let answer;
    const bridge = mockBridge({
      track_analytics: null,
      quick_chat_request: () => new Promise((r) => { answer = r; }),
    });
    type('  list my files  ');
    expect(pressEnter()).toBe(true);
    expect(document.getElementById('qc-input').value).toBe('');
    expect(bubbles()).toEqual([
      { role: 'user', text: 'list my files', pending: false, failed: false },
      { role: 'assistant', text: '', pending: true, failed: false },
    ]);
    expect(document.getElementById('qc-send').disabled).toBe(true);

    // a second Enter while the answer is awaited does nothing
    type('again');
    expect(pressEnter()).toBe(true);
    expect(chatCalls(bridge).length).toBe(1);
    expect(document.getElementById('qc-input').value).toBe('again');

    // the messages are a log: what is in it stays, so that a reader says only what comes
    const log = document.getElementById('qc-messages');
    expect(log.getAttribute('role')).toBe('log');
    const asked = document.querySelector('.qc-row.user');
    answer(ok({ conversationId: 'conv-9', reply: `Here: ${HOSTILE}` }));
    await flush();
    expect(document.querySelector('.qc-row.user')).toBe(asked);
    expect(document.getElementById('qc-messages')).toBe(log);
    expect(bubbles()[1]).toEqual({ role: 'assistant', text: `Here: ${HOSTILE}`, pending: false, failed: false });
    expect(document.querySelector('#qc-messages img')).toBeNull();
    expect(document.getElementById('qc-send').disabled).toBe(false);

    bridge.handlers.quick_chat_request = ok({ ok: true });
    type('next');
    qc.quickChatSend();
    await flush();
    expect(chatCalls(bridge)).toEqual([
      { method: 'POST', path: '/app/quick-chat', body: { message: 'list my files' } },
      { method: 'POST', path: '/app/quick-chat', body: { message: 'next', conversationId: 'conv-9' } },
    ]);
    // a reply without `reply` leaves an empty bubble and still counts as an answer
    expect(bubbles().at(-1)).toEqual({ role: 'assistant', text: '', pending: false, failed: false });
    expect(usage(bridge)).toEqual([
      ['message_sent', { surface: 'desktop', length: 13 }],
      ['ai_response_received', { surface: 'desktop' }],
      ['message_sent', { surface: 'desktop', length: 4 }],
      ['ai_response_received', { surface: 'desktop' }],
    ]);
  });

  it('leaves a field of blanks as it was, and Shift+Enter is a new line', () => {
    const bridge = mockBridge({ track_analytics: null, quick_chat_request: ok({}) });
    type('   ');
    expect(pressEnter()).toBe(true);
    expect(document.getElementById('qc-input').value).toBe('   ');
    type('a');
    expect(pressEnter({ shiftKey: true })).toBe(false);
    expect(chatCalls(bridge)).toEqual([]);
    expect(document.getElementById('qc-input').getAttribute('maxlength')).toBe('4096');
  });

  it('turns a failure into a failed bubble whose Retry sends the same text once more', async () => {
    const bridge = mockBridge({ track_analytics: null, quick_chat_request: { status: 502, json: {} } });
    type('hello');
    await qc.quickChatSend();
    expect(bubbles()).toEqual([
      { role: 'user', text: 'hello', pending: false, failed: false },
      { role: 'assistant', text: 'Something went wrong. HTTP 502 ', pending: false, failed: true },
    ]);
    bridge.handlers.quick_chat_request = () => { throw 'Network error: timed out'; };
    document.querySelector('.qc-retry').click();
    await flush();
    expect(bubbles().map((b) => b.text)).toEqual(['hello', 'Something went wrong. Network error: timed out ']);

    bridge.handlers.quick_chat_request = ok({ reply: 'hi', conversationId: 'c1' });
    await qc.quickChatRetry();
    expect(bubbles().map((b) => [b.role, b.text])).toEqual([['user', 'hello'], ['assistant', 'hi']]);
    expect(chatCalls(bridge).map((a) => a.body.message)).toEqual(['hello', 'hello', 'hello']);
    await qc.quickChatRetry(); // nothing failed now
    expect(chatCalls(bridge).length).toBe(3);
  });
});

describe('history and resume', () => {
  it('fetches the list each time it opens and shows hostile titles as text', async () => {
    const now = Date.now();
    const bridge = mockBridge({
      quick_chat_request: ok({ conversations: [
        { id: `c"1'`, title: HOSTILE, updated_at: new Date(now - 30_000).toISOString() },
        { id: 'c2' },
      ] }),
    });
    const opening = qc.quickChatToggleHistory();
    expect(document.getElementById('qc-body').textContent.trim()).toBe('Loading…');
    await opening;
    const rows = document.querySelectorAll('.qc-history-item');
    expect(Array.from(rows, (r) => r.querySelector('.qc-history-title').textContent)).toEqual([HOSTILE, 'Chat']);
    expect(Array.from(rows, (r) => r.querySelector('.qc-history-time').textContent)).toEqual(['just now', '']);
    expect(rows[0].dataset.convId).toBe(`c"1'`);
    expect(document.querySelector('#qc-body img')).toBeNull();
    await qc.quickChatToggleHistory();
    expect(document.getElementById('qc-messages')).not.toBeNull();
    bridge.handlers.quick_chat_request = { status: 500, json: {} };
    await qc.quickChatToggleHistory();
    // a failed fetch says so and keeps the list fetched before
    expect(document.querySelector('#qc-body .load-failed').textContent).toContain('Could not load your past chats.');
    expect(document.querySelectorAll('.qc-history-item').length).toBe(2);
    expect(chatCalls(bridge).map((a) => a.path)).toEqual(['/app/quick-chat/conversations', '/app/quick-chat/conversations']);
  });

  it('resumes a conversation by its id and continues it', async () => {
    const bridge = mockBridge({
      track_analytics: null,
      quick_chat_request: ok({ messages: [
        { role: 'user', content: 'q', id: 'm1' },
        { role: 'tool', content: HOSTILE },
      ] }),
    });
    qc.quickChatState.conversations = [{ id: `c"1'`, title: 'Old' }];
    qc.quickChatState.showHistory = true;
    qc.redrawQuickChatBody();
    document.querySelector('.qc-history-item').click();
    await flush();
    await flush();
    expect(chatCalls(bridge)[0].path).toBe(`/app/quick-chat/conversations/c%221'`);
    expect(qc.quickChatState.messages).toEqual([{ role: 'user', content: 'q' }, { role: 'tool', content: HOSTILE }]);
    expect(bubbles().map((b) => [b.role, b.text])).toEqual([['user', 'q'], ['assistant', HOSTILE]]);
    bridge.handlers.quick_chat_request = ok({ reply: 'a' });
    type('more');
    await qc.quickChatSend();
    expect(chatCalls(bridge).at(-1).body).toEqual({ message: 'more', conversationId: `c"1'` });

    qc.quickChatNew();
    expect(qc.quickChatState.conversationId).toBeNull();
    expect(document.querySelector('.qc-empty').textContent.trim()).toBe('Ask Plumtrax anything — try "list my LoftBin files".');
  });
});

describe('the panel', () => {
  it('sends chat_opened each time it is shown and opens the About text', async () => {
    const bridge = mockBridge({ track_analytics: null });
    m.panels.switchPanel('quickChat');
    await new Promise((r) => setTimeout(r, 100));
    expect(document.getElementById('quick-chat-style-block')).not.toBeNull();
    expect(document.activeElement && document.activeElement.id).toBe('qc-input');
    document.querySelector('[data-action="qc-info"]').click();
    expect(document.getElementById('modal-confirm-title').textContent).toBe('About Quick Chat');
    expect(document.getElementById('modal-confirm-msg').textContent.split('\n')).toHaveLength(8);
    expect(usage(bridge).map((u) => u[0])).toEqual(['chat_opened', 'help_modal_opened']);
  });
});
