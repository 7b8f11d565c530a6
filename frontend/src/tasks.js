// Tasks board: the team's kanban with filters, search, drag and drop and bulk clear.
import tasksCss from '../styles/tasks.css?inline';
import { errorText } from './bridge.js';
import { pageState } from './state.js';
import {
  $, escapeHtml, openGenericConfirm, onClickAction, onInputAction, onChangeAction, onKeyAction, loadFailedHtml, loadingHtml,
  ensureStyleBlock, announce,
} from './ui.js';
import { registerPanel, replaceKeepingInput } from './panels.js';
import {
  STATUSES, tasksState, tasksApi, encodeTaskId, isPlainObject, applyMeta, metaList, memberDisplayName,
  findMetaAgent, findMetaMember, assigneeChoices, showTasksError, AGENT_ICON, PERSON_ICON,
} from './tasks-shared.js';
import { taskPickerHtml, wireTaskPicker, setTaskPickerValue } from './task-picker.js';

// The drag library serves only the board: it is fetched when a board is first drawn, which keeps
// it out of the page the window starts with. Tests put a stand-in in `Sortable`.
export const tasksDeps = { Sortable: null, load: () => import('sortablejs').then((m) => m.default) };
let sortableLoading = null;

export const SEARCH_DELAY_MS = 300;
export const CLICK_AFTER_DRAG_MS = 350;

// ---------- assignee values ----------

/** "agent:{id}" → {kind: 'agent', id}; the id is everything after the first ":". */
export function parseAssignee(value) {
  const text = String(value || '');
  const at = text.indexOf(':');
  if (at < 0) return { kind: text, id: '' };
  return { kind: text.slice(0, at), id: text.slice(at + 1) };
}

export function buildTasksQuery(state = tasksState) {
  const params = new URLSearchParams();
  const { kind, id } = parseAssignee(state.filterAssignee);
  if (kind === 'agent' && id) params.append('assigneeAgentId', id);
  else if (kind === 'user' && id) params.append('assigneeUserId', id);
  else if (kind === 'unassigned') params.append('unassigned', '1');
  if (state.filterTag) params.append('tag', state.filterTag);
  if (state.searchQuery) params.append('q', state.searchQuery);
  const text = params.toString();
  return text ? `?${text}` : '';
}

/** The body of a clear: the current filter, with `unassigned` as a boolean. */
export function buildClearBody(state = tasksState) {
  const body = {};
  const { kind, id } = parseAssignee(state.filterAssignee);
  if (kind === 'agent' && id) body.assigneeAgentId = id;
  else if (kind === 'user' && id) body.assigneeUserId = id;
  else if (kind === 'unassigned') body.unassigned = true;
  if (state.filterTag) body.tag = state.filterTag;
  if (state.searchQuery) body.q = state.searchQuery;
  return body;
}

// ---------- filter options ----------

export function assigneeFilterOptions() {
  return [
    { value: '', label: 'All assignees' },
    { value: 'unassigned:', html: '<span class="task-muted">— Unassigned only</span>' },
    ...assigneeChoices(),
  ];
}

export function tagFilterOptions() {
  return [
    { value: '', label: 'All tags' },
    ...metaList('tags').map((t) => ({ value: String(t), label: String(t) })),
  ];
}

// ---------- markup ----------

export function visibleStatuses() {
  return STATUSES.filter((s) => !(tasksState.hideDone && s.key === 'done'));
}

function assigneeHtml(task) {
  if (task.assignee_agent_id) {
    const agent = findMetaAgent(task.assignee_agent_id);
    return `${AGENT_ICON} ${escapeHtml((agent && agent.display_name) || 'Agent')}`;
  }
  if (task.assignee_user_id) {
    const member = findMetaMember(task.assignee_user_id);
    return `${PERSON_ICON} ${escapeHtml((member && memberDisplayName(member)) || 'Member')}`;
  }
  return '<span class="task-muted">— Unassigned</span>';
}

export const DESC_PREVIEW_CHARS = 80;

export function descriptionPreview(description) {
  if (description === undefined || description === null) return '';
  const chars = Array.from(String(description));
  if (chars.length <= DESC_PREVIEW_CHARS) return chars.join('');
  return `${chars.slice(0, DESC_PREVIEW_CHARS).join('')}…`;
}

export function renderTaskCard(task) {
  const desc = descriptionPreview(task.description);
  const tags = Array.isArray(task.tags) ? task.tags.slice(0, 3) : [];
  const tagsHtml = tags.length
    ? `<span class="task-card-tags">${tags.map((t) => `<span class="task-card-tag">${escapeHtml(t)}</span>`).join('')}</span>`
    : '';
  // the inner box carries the looks, so the dragged copy can be tilted under the library's own transform
  // a button for the keyboard: Enter or Space opens it, Alt and an arrow move it
  return `<div class="task-card" data-task-id="${escapeHtml(task.id)}" data-action="task-open" data-key-action="task-card" tabindex="0" role="button" aria-describedby="tasks-card-keys"><div class="task-card-inner">`
    // long titles are cut after a few lines; the whole one is in the tooltip and the editor
    + `<div class="task-card-title" title="${escapeHtml(task.title)}">${escapeHtml(task.title)}</div>`
    + (desc ? `<div class="task-card-desc">${escapeHtml(desc)}</div>` : '')
    + `<div class="task-card-meta"><span class="task-card-assignee">${assigneeHtml(task)}</span>${tagsHtml}</div>`
    + '</div></div>';
}

const tasksFailedHtml = () => loadFailedHtml('the tasks', tasksState.loadError, 'tasks-refresh');

export function renderTasksBoard() {
  if (!tasksState.loaded) {
    const failed = tasksState.loadError !== null && !tasksState.loading;
    return `<div class="task-board-state">${failed ? tasksFailedHtml() : loadingHtml('the tasks')}</div>`;
  }
  return visibleStatuses().map((s) => {
    const cards = tasksState.tasks.filter((t) => t && typeof t === 'object' && t.status === s.key);
    return `<section class="task-col" aria-labelledby="task-col-label-${s.key}">`
      + `<div class="task-col-header"><span class="task-col-dot" style="background:${s.color}"></span>`
      + `<h2 id="task-col-label-${s.key}" class="task-col-label">${s.label}</h2><span class="task-col-count">${cards.length}</span></div>`
      + `<div class="task-col-body" data-status="${s.key}" id="task-col-body-${s.key}">${cards.map(renderTaskCard).join('')}</div>`
      + '</section>';
  }).join('');
}

export function renderTasksPanel() {
  ensureStyleBlock('tasks-style-block', tasksCss);
  const s = tasksState;
  return `<div class="tasks-panel">
    <div class="tasks-header">
      <h1 class="panel-title" tabindex="-1">Tasks</h1>
      <div class="tasks-header-actions">
        <button class="task-btn task-btn-icon" type="button" title="Refresh" aria-label="Refresh" data-action="tasks-refresh"><i class="bi bi-arrow-clockwise"></i></button>
        <button class="task-btn task-btn-primary" type="button" data-action="tasks-new"><i class="bi bi-plus-lg"></i> New Task</button>
      </div>
    </div>
    <div class="tasks-subtitle">Team-shared kanban for agents and humans. Agents move work to <b>Verify</b> when they finish — you do the final review to mark Done.</div>
    <div class="tasks-toolbar">
      <input id="tasks-search-input" class="task-input tasks-search" type="search" placeholder="Search by id, title, content…" value="${escapeHtml(s.searchQuery)}" data-input-action="tasks-search">
      ${taskPickerHtml({ id: 'tasks-filter-assignee', value: s.filterAssignee, options: assigneeFilterOptions(), placeholder: 'All assignees', ariaLabel: 'Filter by assignee' })}
      ${taskPickerHtml({ id: 'tasks-filter-tag', value: s.filterTag, options: tagFilterOptions(), placeholder: 'All tags', ariaLabel: 'Filter by tag' })}
      <label class="tasks-hide-done"><input type="checkbox" id="tasks-hide-done"${s.hideDone ? ' checked' : ''} data-change-action="tasks-hide-done"> Hide Done</label>
      <div class="tasks-spacer"></div>
      <button class="task-btn" type="button" title="Delete tasks matching the current filter" data-action="tasks-clear">Clear…</button>
    </div>
    <div id="tasks-error" class="task-error hidden" role="alert"></div>
    <div id="tasks-card-keys" class="sr-only">Enter opens the task. Alt with the left or right arrow moves it to the next column, Alt with the up or down arrow moves it within its column.</div>
    <div id="tasks-load-state">${renderTasksLoadState()}</div>
    <div id="tasks-board" class="task-board">${renderTasksBoard()}</div>
  </div>`;
}

// Above a board that stays from an earlier load: that the latest one failed, with Retry.
function renderTasksLoadState() {
  return tasksState.loaded && tasksState.loadError !== null ? tasksFailedHtml() : '';
}

// ---------- wiring ----------

// The click that ends a drag of a card lands on it: it is no click to open the card.
export const justDropped = () => Date.now() - (window._tasksDragEndedAt || 0) < CLICK_AFTER_DRAG_MS;

export const SORTABLE_OPTIONS = {
  group: 'tasks',
  animation: 180,
  easing: 'cubic-bezier(0.2, 0, 0, 1)',
  forceFallback: true,
  fallbackOnBody: true,
  fallbackTolerance: 5,
  delay: 60,
  delayOnTouchOnly: true,
  direction: 'vertical',
  ghostClass: 'task-card-ghost',
  chosenClass: 'task-card-chosen',
  dragClass: 'task-card-drag',
  onStart: () => { tasksState.dragging = true; },
  onEnd: (evt) => { handleTaskDragEnd(evt); },
};

export function createTaskSortables() {
  for (const s of tasksState.sortables) {
    try { s.destroy(); } catch { /* a list whose element is gone */ }
  }
  tasksState.sortables = [];
  if (!tasksDeps.Sortable) {
    // Once the library is here, the lists are made for the board drawn by then.
    sortableLoading ??= tasksDeps.load().then(
      (Sortable) => { tasksDeps.Sortable = Sortable; createTaskSortables(); },
      (err) => { console.error('Failed to load the drag library:', err); },
    ).finally(() => { sortableLoading = null; });
    return;
  }
  for (const status of visibleStatuses()) {
    const body = document.getElementById(`task-col-body-${status.key}`);
    if (body) tasksState.sortables.push(new tasksDeps.Sortable(body, { ...SORTABLE_OPTIONS }));
  }
}

function deferRedraw(kind) {
  if (tasksState.deferredRedraw !== 'panel') tasksState.deferredRedraw = kind;
}

function redrawBoard() {
  if (tasksState.dragging) {
    deferRedraw('board');
    return;
  }
  const board = $('tasks-board');
  if (!board) return;
  if (tasksState.deferredRedraw === 'board') tasksState.deferredRedraw = null;
  const state = $('tasks-load-state');
  if (state) state.innerHTML = renderTasksLoadState();
  board.innerHTML = renderTasksBoard();
  createTaskSortables();
}

function redrawTasksPanel() {
  if (tasksState.dragging) {
    deferRedraw('panel');
    return;
  }
  if (pageState.panel !== 'tasks') return;
  const main = $('main-content');
  if (!main) return;
  tasksState.deferredRedraw = null;
  // the search box keeps its text, caret and focus
  replaceKeepingInput(main, renderTasksPanel(), main.dataset.panel === 'tasks');
  createTaskSortables();
}

/** Runs the redraw that waited for a drag to end. */
function flushDeferredRedraw() {
  const kind = tasksState.deferredRedraw;
  tasksState.deferredRedraw = null;
  if (kind === 'panel') redrawTasksPanel();
  else if (kind === 'board') redrawBoard();
}

// ---------- drag and drop ----------

/** The position of a card dropped between neighbours (numbers or null); null: none needed. */
export function computeDropPosition(above, below) {
  const hasAbove = typeof above === 'number' && Number.isFinite(above);
  const hasBelow = typeof below === 'number' && Number.isFinite(below);
  if (hasAbove && hasBelow) {
    const mid = Math.floor((above + below) / 2);
    return mid === above || mid === below ? above + 1 : mid;
  }
  if (hasAbove) return above + 1000;
  if (hasBelow) return below - 1000;
  return null;
}

function neighbourPosition(el) {
  if (!el) return null;
  const id = el.getAttribute('data-task-id');
  const task = tasksState.tasks.find((t) => t && String(t.id) === id);
  if (!task) return null;
  const n = Number(task.position);
  return Number.isFinite(n) ? n : null;
}

function recountColumns() {
  for (const status of visibleStatuses()) {
    const body = document.getElementById(`task-col-body-${status.key}`);
    const count = body && body.closest('.task-col') && body.closest('.task-col').querySelector('.task-col-count');
    if (count) count.textContent = String(body.querySelectorAll('.task-card').length);
  }
}

export async function handleTaskDragEnd(evt) {
  window._tasksDragEndedAt = Date.now();
  tasksState.dragging = false;
  const card = evt && evt.item;
  const taskId = card && card.getAttribute ? card.getAttribute('data-task-id') : null;
  const newStatus = evt && evt.to && evt.to.getAttribute ? evt.to.getAttribute('data-status') : null;
  const fromStatus = evt && evt.from && evt.from.getAttribute ? evt.from.getAttribute('data-status') : null;
  if (!taskId || (newStatus === fromStatus && evt.oldIndex === evt.newIndex)) {
    flushDeferredRedraw();
    return;
  }

  recountColumns();
  const cards = evt.to ? Array.from(evt.to.querySelectorAll('.task-card')) : [];
  const at = cards.indexOf(card);
  const above = at > 0 ? neighbourPosition(cards[at - 1]) : null;
  const below = at >= 0 && at + 1 < cards.length ? neighbourPosition(cards[at + 1]) : null;
  const newPosition = computeDropPosition(above, below);
  const statusChanged = Boolean(newStatus) && newStatus !== fromStatus;
  if (!statusChanged && newPosition === null) {
    flushDeferredRedraw();
    return;
  }

  console.log('[tasks drag]', { taskId, fromStatus, newStatus, oldIndex: evt.oldIndex, newIndex: evt.newIndex, newPosition });
  const path = `/app/tasks/${encodeTaskId(taskId)}`;
  try {
    if (statusChanged) await tasksApi('POST', `${path}/move`, { status: newStatus });
    if (newPosition !== null) await tasksApi('POST', `${path}/reorder`, { position: newPosition });
  } catch (err) {
    showTasksError(`Drag failed: ${errorText(err)}`);
  }
  await reloadTasks();
  flushDeferredRedraw();
}

// ---------- moves from the keyboard ----------

const MOVE_KEYS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

const columnOf = (status) => tasksState.tasks.filter((t) => t && typeof t === 'object' && t.status === status);
const labelOf = (status) => (STATUSES.find((s) => s.key === status) || { label: status }).label;
const positionOf = (task) => {
  const n = Number(task && task.position);
  return Number.isFinite(n) ? n : null;
};

/**
 * Where Alt and an arrow take a card: the next column to the left or right (at the same place
 * in it, or its end) or one place up or down in its own. {status, statusChanged, position,
 * index} with the position a drop there would send (null: none needed), or {edge} when the card
 * can go no further that way.
 */
export function keyboardMoveTarget(taskId, key) {
  const step = MOVE_KEYS[key];
  const task = tasksState.tasks.find((t) => t && String(t.id) === String(taskId));
  if (!step || !task) return null;
  const shown = visibleStatuses().map((s) => s.key);
  const from = shown.indexOf(task.status);
  if (from < 0) return null;
  const at = columnOf(task.status).indexOf(task);
  let status = task.status;
  let index = at + step[1];
  if (step[0]) {
    const to = from + step[0];
    if (to < 0 || to >= shown.length) return { edge: step[0] < 0 ? 'first column' : 'last column' };
    status = shown[to];
    index = Math.min(at, columnOf(status).length);
  } else if (index < 0 || index >= columnOf(status).length) {
    return { edge: step[1] < 0 ? 'top' : 'bottom' };
  }
  const others = columnOf(status).filter((t) => t !== task);
  const position = computeDropPosition(positionOf(others[index - 1]), positionOf(others[index]));
  return { status, statusChanged: status !== task.status, position, index };
}

// One move at a time, in the order the keys came.
let keyboardMoves = Promise.resolve();

/** Moves a card as a drag to that place would, then says where it went. */
export function tasksMoveCardByKey(taskId, key) {
  keyboardMoves = keyboardMoves.then(() => moveCardByKey(taskId, key), () => moveCardByKey(taskId, key));
  return keyboardMoves;
}

async function moveCardByKey(taskId, key) {
  const task = tasksState.tasks.find((t) => t && String(t.id) === String(taskId));
  const target = keyboardMoveTarget(taskId, key);
  if (!task || !target) return;
  const title = String(task.title ?? '');
  if (target.edge) {
    announce(`“${title}” is already ${target.edge.endsWith('column') ? 'in the' : 'at the'} ${target.edge}${target.edge.endsWith('column') ? '' : ` of ${labelOf(task.status)}`}.`);
    return;
  }
  if (!target.statusChanged && target.position === null) return;
  const path = `/app/tasks/${encodeTaskId(taskId)}`;
  try {
    if (target.statusChanged) await tasksApi('POST', `${path}/move`, { status: target.status });
    if (target.position !== null) await tasksApi('POST', `${path}/reorder`, { position: target.position });
  } catch (err) {
    const text = `Move failed: ${errorText(err)}`;
    showTasksError(text);
    await reloadTasks();
    return;
  }
  await reloadTasks();
  const moved = tasksState.tasks.find((t) => t && String(t.id) === String(taskId));
  if (!moved) return;
  const column = columnOf(moved.status);
  announce(`Moved “${title}” to ${labelOf(moved.status)}, ${column.indexOf(moved) + 1} of ${column.length}.`);
}

function taskCardKeydown(card, event) {
  if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || event.isComposing) return;
  if (!MOVE_KEYS[event.key] || event.target !== card) return;
  // the window's own Alt+arrow (back and forward) never takes it
  event.preventDefault();
  tasksMoveCardByKey(card.getAttribute('data-task-id'), event.key);
}

// ---------- loading ----------

function listOf(reply) {
  return reply && Array.isArray(reply.tasks) ? reply.tasks : [];
}

function takeList(reply) {
  tasksState.tasks = listOf(reply);
  tasksState.loaded = true;
  tasksState.loadError = null;
}

// A list load that failed: the board keeps what it showed and says so; an open editor also
// gets the message in its error line.
function listFailed(err) {
  tasksState.loadError = errorText(err);
  if ($('tasks-edit-error')) showTasksError(tasksState.loadError);
  redrawBoard();
}

export async function tasksBoot() {
  if (tasksState.loading) return;
  tasksState.loading = true;
  // a Retry of a first load that failed shows that it is loading again
  if (!tasksState.loaded && tasksState.loadError !== null) redrawBoard();
  try {
    const wantMeta = !tasksState.metaLoaded;
    const [list, meta] = await Promise.all([
      tasksApi('GET', `/app/tasks${buildTasksQuery()}`),
      wantMeta ? tasksApi('GET', '/app/tasks/meta') : Promise.resolve(null),
    ]);
    takeList(list);
    if (wantMeta && isPlainObject(meta)) applyMeta(meta);
    redrawTasksPanel();
  } catch (err) {
    tasksState.loading = false; // the board says it failed, not that it is loading
    listFailed(err);
  } finally {
    tasksState.loading = false;
  }
}

export async function reloadTasks() {
  try {
    const list = await tasksApi('GET', `/app/tasks${buildTasksQuery()}`);
    takeList(list);
    redrawBoard();
  } catch (err) {
    listFailed(err);
  }
}

// ---------- toolbar ----------

export function tasksOnSearchInput(event) {
  const input = (event && event.target) || $('tasks-search-input');
  tasksState.searchQuery = String((input && input.value) || '').trim();
  clearTimeout(tasksState._searchTimer);
  tasksState._searchTimer = setTimeout(() => {
    tasksState._searchTimer = null;
    reloadTasks();
  }, SEARCH_DELAY_MS);
}

export function tasksToggleHideDone(event) {
  const box = (event && event.target) || $('tasks-hide-done');
  tasksState.hideDone = Boolean(box && box.checked);
  redrawBoard();
}

export function tasksConfirmClear() {
  const filtered = Boolean(tasksState.filterAssignee || tasksState.filterTag || tasksState.searchQuery);
  const message = filtered
    ? 'This will delete every task matching the current filter. This cannot be undone.'
    : 'No filters are set — this will delete EVERY task in your team. This cannot be undone.';
  openGenericConfirm('Clear tasks?', message, async () => {
    try {
      const reply = await tasksApi('POST', '/app/tasks/clear', buildClearBody());
      const n = reply && reply.deleted !== undefined && reply.deleted !== null ? reply.deleted : 0;
      openGenericConfirm('Tasks cleared', `Deleted ${n} task(s).`, () => {});
      await reloadTasks();
    } catch (err) {
      showTasksError(errorText(err));
    }
  });
}

/** Follow-up of the panel switch: wire what the first markup holds, then load. */
function afterTasksPanel() {
  // a fresh board: no drag of the old one can still be under way
  tasksState.dragging = false;
  tasksState.deferredRedraw = null;
  createTaskSortables();
  return tasksBoot();
}

registerPanel('tasks', renderTasksPanel, afterTasksPanel);
wireTaskPicker('tasks-filter-assignee', (value) => {
  tasksState.filterAssignee = value;
  setTaskPickerValue('tasks-filter-assignee', value, assigneeFilterOptions());
  reloadTasks();
});
wireTaskPicker('tasks-filter-tag', (value) => {
  tasksState.filterTag = value;
  setTaskPickerValue('tasks-filter-tag', value, tagFilterOptions());
  reloadTasks();
});
onClickAction('tasks-refresh', () => tasksBoot());
onKeyAction('task-card', (el, event) => taskCardKeydown(el, event));
onClickAction('tasks-clear', () => tasksConfirmClear());
onInputAction('tasks-search', (el) => tasksOnSearchInput({ target: el }));
onChangeAction('tasks-hide-done', (el) => tasksToggleHideDone({ target: el }));
