// Task editor: create, edit and delete a task, its tag chips and its comments.
import { errorText } from './bridge.js';
import { pageState } from './state.js';
import { $, escapeHtml, openGenericConfirm, onClickAction, loadFailedHtml, copyText } from './ui.js';
import {
  STATUSES, tasksState, tasksApi, encodeTaskId, ensureTasksMeta, showTasksError, metaList, memberDisplayName,
  findMetaAgent, findMetaMember, assigneeChoices,
} from './tasks-shared.js';
import { taskPickerHtml, wireTaskPicker, setTaskPickerValue } from './task-picker.js';
import { reloadTasks, tasksBoot, justDropped } from './tasks.js';

export const MAX_TAG_LENGTH = 50;
export const MAX_SUGGESTIONS = 8;
export const COPY_RESET_MS = 1500;

// ---------- picker options ----------

export function statusOptions() {
  return STATUSES.map((s) => ({
    value: s.key,
    html: `<span class="task-status-dot" style="background:${s.color}"></span> ${s.label}`,
  }));
}

export function assigneeOptions() {
  return [
    { value: '', html: '<span class="task-muted">— Unassigned</span>' },
    ...assigneeChoices(),
  ];
}

// ---------- tags ----------

/** Adds a tag to the editor's list; false when it is empty, too long or already there. */
export function addEditorTag(text) {
  const tag = String(text ?? '').trim().toLowerCase();
  if (!tag || Array.from(tag).length > MAX_TAG_LENGTH || tasksState.modalTags.includes(tag)) return false;
  tasksState.modalTags.push(tag);
  return true;
}

/** The known tags to offer for a typed text. */
export function tagSuggestions(typed) {
  const q = String(typed ?? '').trim().toLowerCase();
  return metaList('tags')
    .map(String)
    .filter((t) => !tasksState.modalTags.includes(t) && (!q || t.includes(q)))
    .slice(0, MAX_SUGGESTIONS);
}

function chipListHtml() {
  const chips = tasksState.modalTags.map((tag, i) => `<span class="task-chip" data-chip-idx="${i}">${escapeHtml(tag)}`
    + `<button type="button" class="task-chip-x" data-chip-idx="${i}" aria-label="Remove tag ${escapeHtml(tag)}">×</button></span>`).join('');
  const placeholder = tasksState.modalTags.length ? '' : ' placeholder="e.g. seo, urgent"';
  return `${chips}<input id="tasks-edit-tags-input" class="task-chip-field" type="text"${placeholder} aria-labelledby="tasks-edit-tags-label" autocomplete="off" spellcheck="false">`;
}

export function showTagSuggestions(typed) {
  const list = $('tasks-edit-tags-suggestions');
  if (!list) return;
  const q = String(typed ?? '').trim().toLowerCase();
  const tags = tagSuggestions(q);
  if (!tags.length) {
    list.innerHTML = '';
    list.classList.add('hidden');
    return;
  }
  list.innerHTML = tags.map((tag) => {
    const shown = q && tag.startsWith(q)
      ? `<b>${escapeHtml(tag.slice(0, q.length))}</b>${escapeHtml(tag.slice(q.length))}`
      : escapeHtml(tag);
    return `<div class="task-chip-suggestion" data-tag="${escapeHtml(tag)}" role="option">${shown}</div>`;
  }).join('');
  list.classList.remove('hidden');
  placeSuggestions(list);
}

// Fixed under the chip box, so the scrolling dialog body does not clip the list.
function placeSuggestions(list) {
  const box = $('tasks-edit-tags-chips');
  if (!box) return;
  const r = box.getBoundingClientRect();
  list.style.position = 'fixed';
  list.style.left = `${r.left}px`;
  list.style.top = `${r.bottom + 4}px`;
  list.style.width = `${r.width}px`;
}

export function redrawTagChips() {
  const list = $('tasks-edit-tags-list');
  if (!list) return;
  list.innerHTML = chipListHtml();
  const input = $('tasks-edit-tags-input');
  wireTagInput(input);
  input?.focus();
}

export function removeEditorTag(index) {
  const i = Number(index);
  if (!Number.isInteger(i) || i < 0 || i >= tasksState.modalTags.length) return;
  tasksState.modalTags.splice(i, 1);
  redrawTagChips();
  showTagSuggestions('');
}

function wireTagInput(input) {
  if (!input) return;
  const suggest = () => showTagSuggestions(input.value);
  input.addEventListener('input', suggest);
  input.addEventListener('focus', suggest);
  input.addEventListener('blur', () => {
    setTimeout(() => {
      // a click on a suggestion puts the focus back in the (redrawn) tag field
      if (document.activeElement === $('tasks-edit-tags-input')) return;
      $('tasks-edit-tags-suggestions')?.classList.add('hidden');
    }, 150);
  });
  input.addEventListener('keydown', (event) => {
    const key = event.key;
    if (key === ',' || key === 'Enter' || key === 'Tab') {
      if (input.value.trim()) {
        event.preventDefault();
        if (addEditorTag(input.value)) {
          redrawTagChips();
          showTagSuggestions('');
        } else {
          input.value = '';
        }
      } else if (key === 'Enter') {
        event.preventDefault();
      }
    } else if (key === 'Backspace' && input.value === '' && tasksState.modalTags.length) {
      event.preventDefault();
      removeEditorTag(tasksState.modalTags.length - 1);
    }
  });
}

function wireChipBox() {
  const box = $('tasks-edit-tags-chips');
  if (!box || box._taskChipWired) return;
  box._taskChipWired = true;
  // a press on a suggestion leaves the focus in the tag field
  box.addEventListener('mousedown', (event) => {
    if (event.target.closest('.task-chip-suggestion')) event.preventDefault();
  });
  box.addEventListener('click', (event) => {
    const remove = event.target.closest('.task-chip-x');
    if (remove && box.contains(remove)) {
      removeEditorTag(remove.getAttribute('data-chip-idx'));
      return;
    }
    const row = event.target.closest('.task-chip-suggestion');
    if (row && box.contains(row)) {
      if (addEditorTag(row.getAttribute('data-tag'))) redrawTagChips();
      showTagSuggestions('');
    }
  });
}

// ---------- the dialog ----------

function assigneeValueOf(task) {
  if (task && task.assignee_agent_id) return `agent:${task.assignee_agent_id}`;
  if (task && task.assignee_user_id) return `user:${task.assignee_user_id}`;
  return '';
}

export function renderTaskEditor(task) {
  tasksState.modalTags = task && Array.isArray(task.tags) ? task.tags.map(String) : [];
  tasksState.modalStatus = (task && task.status) || 'todo';
  tasksState.modalAssignee = assigneeValueOf(task);

  document.getElementById('tasks-modal-overlay')?.remove();
  const overlay = document.createElement('div');
  overlay.id = 'tasks-modal-overlay';
  overlay.className = 'task-modal-overlay';
  // Closes only when both the press and the release are on the backdrop: a selection dragged
  // from a field to just past the dialog's edge must not throw away what was typed.
  let pressedOnBackdrop = false;
  overlay.addEventListener('mousedown', (event) => { pressedOnBackdrop = event.target === overlay; });
  overlay.addEventListener('click', (event) => {
    const close = event.target === overlay && pressedOnBackdrop;
    pressedOnBackdrop = false;
    if (close) tasksCloseEditor();
  });

  const id = task ? String(task.id ?? '') : null;
  const idAttr = id === null ? '' : escapeHtml(id);
  const header = `<div class="task-modal-header">
      <div id="tasks-modal-title" class="task-modal-title">${task ? 'Edit Task' : 'New Task'}</div>
      ${task ? `<code class="task-modal-id" title="Click to copy: ${idAttr}" data-action="task-copy-id" data-task-id="${idAttr}">${idAttr}</code>
      <button id="tasks-copy-id-btn" class="task-modal-iconbtn" type="button" title="Copy task ID" aria-label="Copy task ID" data-action="task-copy-id" data-task-id="${idAttr}"><i class="bi bi-clipboard"></i></button>` : ''}
      <button class="task-modal-close" type="button" aria-label="Close" data-action="task-editor-close">×</button>
    </div>`;
  const comments = task ? `<div class="task-divider"></div>
      <div class="task-comments-heading">Comments <span class="task-hint">Markdown stored as plain text.</span></div>
      <div id="tasks-comments-list" class="task-comments-list" data-task-id="${idAttr}">Loading…</div>
      <textarea id="tasks-comment-input" class="task-textarea" rows="2" placeholder="Add a comment…" aria-label="New comment"></textarea>
      <div class="task-comment-actions"><button class="task-btn" type="button" data-action="task-comment-add" data-task-id="${idAttr}">Add Comment</button></div>` : '';
  const body = `<div class="task-modal-body">
      <div id="tasks-edit-error" class="task-error hidden" role="alert"></div>
      <div class="task-field"><label class="task-label" for="tasks-edit-title">Title</label>
        <input id="tasks-edit-title" class="task-field-input" type="text" maxlength="1000" value="${escapeHtml(task ? task.title : '')}" placeholder="What do you want to accomplish?"></div>
      <div class="task-field"><label class="task-label" for="tasks-edit-desc">Description</label>
        <textarea id="tasks-edit-desc" class="task-textarea" rows="3" placeholder="Details, links, acceptance criteria…"></textarea></div>
      <div class="task-field-row">
        <div class="task-field"><span id="tasks-edit-status-label" class="task-label">Status</span>
          ${taskPickerHtml({ id: 'tasks-edit-status', value: tasksState.modalStatus, options: statusOptions(), labelId: 'tasks-edit-status-label' })}</div>
        <div class="task-field"><span id="tasks-edit-assignee-label" class="task-label">Assignee</span>
          ${taskPickerHtml({ id: 'tasks-edit-assignee', value: tasksState.modalAssignee, options: assigneeOptions(), placeholder: '— Unassigned', labelId: 'tasks-edit-assignee-label' })}</div>
      </div>
      <div class="task-field"><span id="tasks-edit-tags-label" class="task-label">Tags <span class="task-hint">(press comma or Enter to add a chip)</span></span>
        <div id="tasks-edit-tags-chips" class="task-chip-input">
          <div id="tasks-edit-tags-list" class="task-chip-list">${chipListHtml()}</div>
          <div id="tasks-edit-tags-suggestions" class="task-chip-suggestions hidden" role="listbox"></div>
        </div></div>
      ${comments}
    </div>`;
  const saveWord = task ? 'Save' : 'Create';
  const footer = `<div class="task-modal-footer">
      ${task ? `<button class="task-btn task-btn-danger" type="button" data-action="task-delete" data-task-id="${idAttr}">Delete</button>` : ''}
      <div class="task-modal-spacer"></div>
      <button class="task-btn" type="button" data-action="task-editor-close">Cancel</button>
      <button id="tasks-save-btn" class="task-btn task-btn-primary" type="button" data-default-label="${saveWord}" data-action="task-save"${task ? ` data-task-id="${idAttr}"` : ''}>${saveWord}</button>
    </div>`;
  overlay.innerHTML = `<div class="task-modal" role="dialog" aria-modal="true" aria-labelledby="tasks-modal-title">${header}${body}${footer}</div>`;
  document.body.appendChild(overlay);
  // set as a value: markup would drop a leading line break
  const desc = $('tasks-edit-desc');
  if (desc && task && task.description !== undefined && task.description !== null) desc.value = String(task.description);

  wireTagInput($('tasks-edit-tags-input'));
  wireChipBox();
  // Escape first closes a list open in the editor (a picker closes its own); the next one closes the editor
  overlay.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    const suggestions = $('tasks-edit-tags-suggestions');
    if (!suggestions || suggestions.classList.contains('hidden')) return;
    event.preventDefault();
    suggestions.classList.add('hidden');
  });
  overlay.querySelector('.task-modal-body')?.addEventListener('scroll', () => {
    $('tasks-edit-tags-suggestions')?.classList.add('hidden');
  });
}

let openSeq = 0;

export async function tasksOpenEditor(id) {
  // only the last card clicked opens, and only while the board is still on show
  const seq = ++openSeq;
  const stillWanted = () => seq === openSeq && pageState.panel === 'tasks';
  const meta = ensureTasksMeta();
  let task = null;
  if (id !== null && id !== undefined) {
    try {
      const reply = await tasksApi('GET', `/app/tasks/${encodeTaskId(id)}`);
      task = reply && reply.task && typeof reply.task === 'object' ? { ...reply.task } : {};
      if (task.id === undefined || task.id === null) task.id = id;
    } catch (err) {
      if (stillWanted()) showTasksError(errorText(err));
      return;
    }
  }
  await meta;
  if (!stillWanted()) return;
  renderTaskEditor(task);
  if (task) await loadTaskComments(task.id);
}

export function tasksCloseEditor() {
  document.getElementById('tasks-modal-overlay')?.remove();
  tasksState.modalTags = [];
  tasksState.modalStatus = 'todo';
  tasksState.modalAssignee = '';
}

/** The request body of a create or save, from the editor's fields and working values. */
export function editorTaskBody(title, description) {
  const { modalAssignee } = tasksState;
  const at = modalAssignee.indexOf(':');
  const kind = at < 0 ? '' : modalAssignee.slice(0, at);
  const ref = at < 0 ? '' : modalAssignee.slice(at + 1);
  return {
    title,
    description,
    status: tasksState.modalStatus || 'todo',
    tags: [...tasksState.modalTags],
    assigneeAgentId: kind === 'agent' ? ref : null,
    assigneeUserId: kind === 'user' ? ref : null,
  };
}

export async function tasksSaveFromEditor(id) {
  const errorLine = $('tasks-edit-error');
  if (errorLine) {
    errorLine.textContent = '';
    errorLine.classList.add('hidden');
  }
  const title = String($('tasks-edit-title')?.value ?? '').trim();
  if (!title) {
    showTasksError('Title is required.');
    return;
  }
  const tagField = $('tasks-edit-tags-input');
  if (tagField && tagField.value.trim()) {
    addEditorTag(tagField.value);
    tagField.value = '';
  }
  const body = editorTaskBody(title, String($('tasks-edit-desc')?.value ?? ''));
  const btn = $('tasks-save-btn');
  if (btn) {
    btn.disabled = true;
    btn.innerHTML = '<span class="task-spinner"></span><span class="task-sr-only">Saving…</span>';
  }
  try {
    if (id !== null && id !== undefined) await tasksApi('PUT', `/app/tasks/${encodeTaskId(id)}`, body);
    else await tasksApi('POST', '/app/tasks', body);
  } catch (err) {
    showTasksError(errorText(err));
    if (btn) {
      btn.disabled = false;
      btn.textContent = btn.getAttribute('data-default-label') || '';
    }
    return;
  }
  tasksCloseEditor();
  await tasksBoot();
}

export function tasksDeleteFromEditor(id) {
  openGenericConfirm(
    'Delete this task?',
    'This cannot be undone. The task and all of its comments will be permanently removed.',
    async () => {
      try {
        await tasksApi('DELETE', `/app/tasks/${encodeTaskId(id)}`);
      } catch (err) {
        showTasksError(errorText(err));
        return;
      }
      tasksCloseEditor();
      await reloadTasks();
    },
  );
}

// ---------- copy the id ----------

let copyResetTimer = null;

function setCopyButton(icon, colour, title) {
  const btn = $('tasks-copy-id-btn');
  if (!btn) return;
  btn.style.color = colour;
  btn.title = title;
  const i = btn.querySelector('i');
  if (i) i.className = icon;
}

export async function tasksCopyTaskId(id) {
  if (id === undefined || id === null || id === '') return;
  const text = String(id);
  const ok = await copyText(text);
  if (ok) setCopyButton('bi bi-clipboard-check', '#80d090', `Copied: ${text}`);
  else setCopyButton('bi bi-clipboard-x', '#e08a8a', 'Could not copy');
  clearTimeout(copyResetTimer);
  copyResetTimer = setTimeout(() => {
    copyResetTimer = null;
    setCopyButton('bi bi-clipboard', '#a0a0a0', 'Copy task ID');
  }, COPY_RESET_MS);
}

// ---------- comments ----------

export function commentAuthor(comment) {
  if (comment.author_agent_id) {
    const agent = findMetaAgent(comment.author_agent_id);
    return `🤖 ${(agent && agent.display_name) || 'Agent'}`;
  }
  if (comment.author_user_id) {
    const member = findMetaMember(comment.author_user_id);
    return `👤 ${(member && memberDisplayName(member)) || 'Member'}`;
  }
  return '—';
}

function commentTime(value) {
  if (value === undefined || value === null || value === '') return '';
  const t = new Date(value);
  return Number.isNaN(t.getTime()) ? String(value) : t.toLocaleString();
}

function renderComment(comment) {
  return '<div class="task-comment" style="background:#161616;border:1px solid #2a2a2a;border-radius:4px;padding:7px 9px">'
    + `<div style="font-size:11px;color:#a0a0a0"><span style="color:#fff;font-weight:500">${escapeHtml(commentAuthor(comment))}</span> · ${escapeHtml(commentTime(comment.created_at))}</div>`
    + `<div style="margin-top:3px;color:#d0d0d0;font-size:12px;line-height:1.45;white-space:pre-wrap;word-break:break-word">${escapeHtml(comment.body)}</div>`
    + '</div>';
}

// The open editor's comment list, when it still shows this task (a late reply is dropped).
function commentListFor(id) {
  const list = $('tasks-comments-list');
  return list && list.getAttribute('data-task-id') === String(id) ? list : null;
}

export async function loadTaskComments(id) {
  let comments;
  try {
    const reply = await tasksApi('GET', `/app/tasks/${encodeTaskId(id)}/comments`);
    comments = reply && Array.isArray(reply.comments) ? reply.comments.filter((c) => c && typeof c === 'object') : [];
  } catch (err) {
    const list = commentListFor(id);
    if (!list) return;
    // the comments shown before stay under the message
    list.querySelector('.load-failed')?.remove();
    const kept = list.querySelector('.task-comment') ? list.innerHTML : '';
    list.innerHTML = loadFailedHtml('the comments', errorText(err), 'task-comments-retry', { data: { 'task-id': id } }) + kept;
    return;
  }
  const list = commentListFor(id);
  if (!list) return;
  list.innerHTML = comments.length
    ? comments.map(renderComment).join('')
    : '<div style="color:#666;font-size:12px">No comments yet.</div>';
}

let commentSending = false;

function commentButton() {
  return document.querySelector('#tasks-modal-overlay [data-action="task-comment-add"]');
}

/** Posts the comment; one at a time, the button disabled while it is on its way. */
export async function tasksAddCommentSubmit(id) {
  if (commentSending) return;
  const input = $('tasks-comment-input');
  const text = String(input?.value ?? '').trim();
  if (!text) return;
  commentSending = true;
  const btn = commentButton();
  if (btn) btn.disabled = true;
  try {
    await tasksApi('POST', `/app/tasks/${encodeTaskId(id)}/comments`, { body: text });
  } catch (err) {
    showTasksError(errorText(err));
    return;
  } finally {
    commentSending = false;
    const current = commentButton();
    if (current) current.disabled = false;
  }
  // the text is emptied only in the editor it was written in
  if (commentListFor(id)) {
    const current = $('tasks-comment-input');
    if (current) current.value = '';
  }
  await loadTaskComments(id);
}

wireTaskPicker('tasks-edit-status', (value) => {
  tasksState.modalStatus = value;
  setTaskPickerValue('tasks-edit-status', value, statusOptions());
});
wireTaskPicker('tasks-edit-assignee', (value) => {
  tasksState.modalAssignee = value;
  setTaskPickerValue('tasks-edit-assignee', value, assigneeOptions());
});

const idOf = (el) => (el.hasAttribute('data-task-id') ? el.getAttribute('data-task-id') : null);
onClickAction('task-editor-close', () => tasksCloseEditor());
onClickAction('task-save', (el) => tasksSaveFromEditor(idOf(el)));
onClickAction('task-delete', (el) => tasksDeleteFromEditor(idOf(el)));
onClickAction('task-comment-add', (el) => tasksAddCommentSubmit(idOf(el)));
onClickAction('task-comments-retry', (el) => loadTaskComments(idOf(el)));
onClickAction('task-copy-id', (el) => tasksCopyTaskId(idOf(el)));
onClickAction('tasks-new', () => tasksOpenEditor(null));
onClickAction('task-open', (el) => { if (!justDropped()) tasksOpenEditor(idOf(el)); });
