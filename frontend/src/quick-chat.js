// Quick chat: a light conversation with the service's assistant, its history and resume.
import chatCss from '../styles/quick-chat.css?inline';
import { errorText } from './bridge.js';
import {
  $, escapeHtml, formatRelativeTime, openGenericConfirm, trackEvent, onClickAction, onInputAction, onEnterAction, ensureStyleBlock,
  loadFailedHtml, loadingHtml,
} from './ui.js';
import { registerPanel } from './panels.js';
import { makeProxyApi } from './proxy.js';
import { signOutHooks } from './hooks.js';

export const quickChatState = {
  conversationId: null,
  messages: [],
  sending: false,
  showHistory: false,
  conversations: [],
  loadingHistory: false,
  // Failures of the two loads are said, never shown as "no past chats" or an empty chat.
  historyError: null,
  loadingConversation: false,
  conversationError: null,
};

// Bumped whenever another conversation takes the screen (new chat, resume, sign-out): a reply
// asked for in an earlier one is dropped, so its conversation id never becomes the current one.
let conversationEpoch = 0;

function leaveConversation() {
  conversationEpoch += 1;
  // the earlier conversation's answer no longer blocks sending in this one
  quickChatState.sending = false;
  quickChatState.loadingConversation = false;
  quickChatState.conversationError = null;
}

// Another account must not find this one's conversation on screen.
export function forgetQuickChat() {
  leaveConversation();
  Object.assign(quickChatState, { conversationId: null, messages: [], showHistory: false, conversations: [], historyError: null });
}
signOutHooks.push(forgetQuickChat);

export const quickChatApi = makeProxyApi('quick_chat_request');

export const MAX_MESSAGE_CHARS = 4096;
export const MAX_INPUT_HEIGHT_PX = 140;

const SURFACE = { surface: 'desktop' };

export const ABOUT_TEXT = [
  'What it is',
  'A lightweight AI chat powered by your Plumtrax tools and connections — LoftBin files, Pages, tasks, calendar, email, and financial data.',
  '',
  'What it is not',
  'Not a replacement for your Telegram agent. Telegram agents provide persistent 24/7 autonomous operation, proactive notifications, scheduled tasks, and deeper integration.',
  '',
  'Want the full experience?',
  'For the full agent experience, chat with your Telegram bot directly from the Agents tab.',
].join('\n');

// ---------- markup ----------

const TYPING = '<span class="qc-typing" role="img" aria-label="Plumtrax is typing"><span></span><span></span><span></span></span>';

function renderMessage(msg) {
  const role = msg.role === 'user' ? 'user' : 'assistant';
  let inner;
  if (msg.pending) inner = TYPING;
  else {
    inner = escapeHtml(msg.content);
    if (msg.failed) inner += ' <button type="button" class="qc-retry" data-action="qc-retry">Retry</button>';
  }
  return `<div class="qc-row ${role}"><div class="qc-bubble${msg.failed ? ' failed' : ''}">${inner}</div></div>`;
}

export function renderQuickChatMessages() {
  const { messages } = quickChatState;
  if (!messages.length && quickChatState.loadingConversation) return loadingHtml('this chat');
  if (!messages.length && quickChatState.conversationError !== null) {
    return loadFailedHtml('this chat', quickChatState.conversationError, 'qc-resume',
      { data: { 'conv-id': quickChatState.conversationId ?? '' } });
  }
  if (!messages.length) {
    return '<div class="qc-empty"><i class="bi bi-chat-dots"></i>'
      + '<div>Ask Plumtrax anything — try &quot;list my LoftBin files&quot;.</div></div>';
  }
  return messages.map(renderMessage).join('');
}

export function renderQuickChatHistory() {
  const s = quickChatState;
  if (s.loadingHistory) {
    return '<div class="qc-empty qc-loading"><i class="bi bi-clock-history"></i><div>Loading…</div></div>';
  }
  const rows = s.conversations.filter((c) => c && typeof c === 'object');
  const failed = s.historyError !== null ? loadFailedHtml('your past chats', s.historyError, 'qc-history-retry') : '';
  if (!rows.length) {
    return failed || '<div class="qc-empty"><i class="bi bi-clock-history"></i><div>No past chats yet.</div></div>';
  }
  return `${failed}<div class="qc-history">${rows.map((c) => `<div class="qc-history-item" tabindex="0" role="button" data-action="qc-resume" data-conv-id="${escapeHtml(c.id)}">`
    + '<i class="bi bi-chat-dots" aria-hidden="true"></i>'
    + `<span class="qc-history-title">${escapeHtml(c.title || 'Chat')}</span>`
    + `<span class="qc-history-time">${escapeHtml(formatRelativeTime(c.updated_at))}</span></div>`).join('')}</div>`;
}

export function renderQuickChatBody() {
  if (quickChatState.showHistory) return renderQuickChatHistory();
  // a log: each message that comes is read out, the ones before it are not again
  return `<div id="qc-messages" class="qc-messages" role="log" aria-label="Messages">${renderQuickChatMessages()}</div>
    <div class="qc-composer">
      <textarea id="qc-input" class="qc-input" rows="1" placeholder="Message Plumtrax…" aria-label="Message Plumtrax" maxlength="${MAX_MESSAGE_CHARS}" data-input-action="qc-autogrow" data-enter-action="qc-send"></textarea>
      <button id="qc-send" class="qc-send" type="button" title="Send" aria-label="Send" data-action="qc-send"${quickChatState.sending ? ' disabled' : ''}><i class="bi bi-send-fill"></i></button>
    </div>`;
}

export function renderQuickChatPanel() {
  ensureStyleBlock('quick-chat-style-block', chatCss);
  return `<div class="qc-panel">
    <div class="qc-header">
      <h1 class="panel-title" tabindex="-1">Quick Chat</h1>
      <div class="qc-header-actions">
        <button class="qc-btn" type="button" title="History" aria-label="History" aria-pressed="${quickChatState.showHistory}" data-action="qc-history"><i class="bi bi-clock-history"></i></button>
        <button class="qc-btn" type="button" title="New chat" aria-label="New chat" data-action="qc-new"><i class="bi bi-plus-lg"></i></button>
        <button class="qc-btn" type="button" title="About Quick Chat" aria-label="About Quick Chat" data-action="qc-info"><i class="bi bi-info-circle"></i></button>
      </div>
    </div>
    <div class="qc-subtitle">Chat with Plumtrax — it can use your LoftBin files, Pages, tasks, calendar, email, and financial data. For a 24/7 autonomous agent, use a Telegram agent.</div>
    <div id="qc-body" class="qc-body">${renderQuickChatBody()}</div>
  </div>`;
}

// ---------- redraws ----------

function scrollToEnd() {
  const list = $('qc-messages');
  if (list) list.scrollTop = list.scrollHeight;
}

export function redrawQuickChatBody() {
  const body = $('qc-body');
  if (!body) return;
  body.innerHTML = renderQuickChatBody();
  document.querySelector('[data-action="qc-history"]')?.setAttribute('aria-pressed', String(quickChatState.showHistory));
  scrollToEnd();
}

// Only what changed is drawn again, so that the log reads out the new messages alone.
function replaceChangedRows(list, markup) {
  const fresh = document.createElement('div');
  fresh.innerHTML = markup;
  const next = Array.from(fresh.children);
  const now = Array.from(list.children);
  let same = 0;
  while (same < next.length && same < now.length && now[same].outerHTML === next[same].outerHTML) same += 1;
  for (const el of now.slice(same)) el.remove();
  for (const el of next.slice(same)) list.appendChild(el);
}

export function redrawQuickChatMessages() {
  const list = $('qc-messages');
  if (!list) {
    redrawQuickChatBody();
    return;
  }
  replaceChangedRows(list, renderQuickChatMessages());
  const send = $('qc-send');
  if (send) send.disabled = quickChatState.sending;
  scrollToEnd();
}

export function onQuickChatOpened() {
  scrollToEnd();
  $('qc-input')?.focus();
  trackEvent('chat_opened', { ...SURFACE });
}

// ---------- actions ----------

export function quickChatNew() {
  leaveConversation();
  quickChatState.conversationId = null;
  quickChatState.messages = [];
  quickChatState.showHistory = false;
  redrawQuickChatBody();
  $('qc-input')?.focus();
}

export async function quickChatToggleHistory() {
  const s = quickChatState;
  s.showHistory = !s.showHistory;
  redrawQuickChatBody();
  if (!s.showHistory) return;
  await loadQuickChatHistory();
}

export async function loadQuickChatHistory() {
  const s = quickChatState;
  s.loadingHistory = true;
  redrawQuickChatBody();
  try {
    const reply = await quickChatApi('GET', '/app/quick-chat/conversations');
    s.conversations = reply && Array.isArray(reply.conversations) ? reply.conversations : [];
    s.historyError = null;
  } catch (err) {
    // the list fetched before stays
    s.historyError = errorText(err);
  }
  s.loadingHistory = false;
  if (s.showHistory) redrawQuickChatBody();
}

export async function quickChatResume(id) {
  const s = quickChatState;
  leaveConversation();
  const epoch = conversationEpoch;
  s.showHistory = false;
  s.conversationId = id;
  s.messages = [];
  s.loadingConversation = true;
  redrawQuickChatBody();
  let messages;
  let error = null;
  try {
    const reply = await quickChatApi('GET', `/app/quick-chat/conversations/${encodeURIComponent(String(id))}`);
    const list = reply && Array.isArray(reply.messages) ? reply.messages : [];
    messages = list.filter((m) => m && typeof m === 'object').map((m) => ({ role: m.role, content: m.content }));
  } catch (err) {
    messages = [];
    error = errorText(err);
  }
  if (epoch !== conversationEpoch) return;
  s.loadingConversation = false;
  s.conversationError = error;
  s.messages = messages;
  redrawQuickChatMessages();
  $('qc-input')?.focus();
}

export function quickChatAutoGrow(el) {
  if (!el || !el.style) return;
  el.style.height = 'auto';
  el.style.height = `${Math.min(el.scrollHeight, MAX_INPUT_HEIGHT_PX)}px`;
}

export function quickChatKeydown(event) {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    quickChatSend();
  }
}

export async function quickChatSend() {
  const s = quickChatState;
  const input = $('qc-input');
  if (!input || s.sending) return;
  const text = input.value.trim();
  if (!text) return;
  input.value = '';
  quickChatAutoGrow(input);

  s.conversationError = null;
  s.messages.push({ role: 'user', content: text });
  s.messages.push({ role: 'assistant', content: '', pending: true });
  s.sending = true;
  redrawQuickChatMessages();
  trackEvent('message_sent', { ...SURFACE, length: text.length });

  const body = { message: text };
  if (s.conversationId) body.conversationId = s.conversationId;
  const epoch = conversationEpoch;
  let answer;
  try {
    const reply = await quickChatApi('POST', '/app/quick-chat', body);
    if (epoch !== conversationEpoch) return;
    if (reply && reply.conversationId) s.conversationId = reply.conversationId;
    const content = reply && reply.reply !== undefined && reply.reply !== null ? String(reply.reply) : '';
    answer = { role: 'assistant', content };
    trackEvent('ai_response_received', { ...SURFACE });
  } catch (err) {
    if (epoch !== conversationEpoch) return;
    answer = { role: 'assistant', content: `Something went wrong. ${errorText(err)}`, failed: true };
  }
  const at = s.messages.findIndex((m) => m.pending);
  if (at >= 0) s.messages[at] = answer;
  s.sending = false;
  redrawQuickChatMessages();
}

export function quickChatRetry() {
  const s = quickChatState;
  // a retry during a send would cut away the awaited answer's placeholder
  if (s.sending) return undefined;
  let failed = -1;
  for (let i = s.messages.length - 1; i >= 0; i -= 1) {
    if (s.messages[i].role !== 'user' && s.messages[i].failed) { failed = i; break; }
  }
  if (failed < 1) return undefined;
  const question = s.messages[failed - 1];
  if (question.role !== 'user') return undefined;
  s.messages = s.messages.slice(0, failed - 1);
  redrawQuickChatMessages();
  const input = $('qc-input');
  if (input) input.value = question.content;
  return quickChatSend();
}

export function quickChatInfo() {
  trackEvent('help_modal_opened', { ...SURFACE });
  openGenericConfirm('About Quick Chat', ABOUT_TEXT, () => {});
}

registerPanel('quickChat', renderQuickChatPanel, onQuickChatOpened);
onClickAction('qc-history', () => quickChatToggleHistory());
onClickAction('qc-history-retry', () => loadQuickChatHistory());
onClickAction('qc-new', () => quickChatNew());
onClickAction('qc-info', () => quickChatInfo());
onClickAction('qc-resume', (el) => quickChatResume(el.getAttribute('data-conv-id')));
onClickAction('qc-send', () => quickChatSend());
onClickAction('qc-retry', () => quickChatRetry());
onInputAction('qc-autogrow', (el) => quickChatAutoGrow(el));
onEnterAction('qc-send', () => quickChatSend());
