// Tasks board: the team's kanban with filters, search, drag and drop and bulk clear.
import tasksCss from '../styles/tasks.css?inline';
import { errorText } from './bridge.js';
import { pageState } from './state.js';
import {
  $, escapeHtml, openGenericConfirm, onClickAction, onInputAction, onChangeAction, onKeyAction, loadFailedHtml, loadingHtml,
  ensureStyleBlock, announce,
} from './ui.js';
import { registerPanel, replaceKeepingInput } from './panels.js';
import { signOutHooks } from './hooks.js';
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

// A column holds only the cards around its view: its first ones at first, then, as it is
// scrolled, a screen or two ahead on each side; the cards scrolled far past leave it, their
// room kept above (below, the column simply ends a little early). Every change in a column lays
// out all the cards the board holds again (some tenths of a millisecond each in this web engine,
// more under load), so a board of thousands drawn whole made each redraw, drop or scroll step a
// long task; a look at a column changes it at most once, in one go, after reading what it needs,
// so that it costs one layout. The counts are the whole counts.
export const CARDS_AT_ONCE = 12;
// each look at a column draws at most this many, so a very tall one fills over a few tasks
const MOST_CARDS_A_TURN = 100;
// in heights of the column's view: what a column draws ahead when less than a screen is left on
// a side, and what makes cards leave (they leave down to what is drawn ahead)
const SCREENS_AHEAD = 1.5;
const SCREENS_KEPT = 3;
// The columns of the board on show that do not hold all their cards: { cards: {status: tasks},
// first: {status: index of the first drawn}, next: {status: index after the last drawn},
// pad: {status: px kept above for the cards taken out there}, heights: {status: Map(id → px
// the card took with its gap when it left at the top)} }.
let boardRest = null;

/** The cards of a column not in the page: those above its first drawn one and those below its last. */
function undrawnCards(status) {
  if (!boardRest || !boardRest.cards[status]) return { above: [], below: [] };
  const list = boardRest.cards[status];
  return { above: list.slice(0, boardRest.first[status]), below: list.slice(boardRest.next[status]) };
}

const cardsHtml = (tasks) => tasks.map(renderTaskCard).join('');

// How many of `heights` (px, the cards from an end of the column inwards) leave when more than
// SCREENS_KEPT views are drawn beyond the view on that side (`room` px): down to SCREENS_AHEAD,
// and never `keep` of them or those past it.
function cardsLeaving(heights, room, view, keep) {
  if (room <= SCREENS_KEPT * view) return { n: 0, px: 0 };
  const most = keep >= 0 ? Math.min(keep, heights.length) : heights.length;
  let n = 0;
  let px = 0;
  while (n < most && room - px - heights[n] >= SCREENS_AHEAD * view) px += heights[n++];
  return { n, px };
}

// What the cards of the board measured last: px a card takes with its gap, and the gap.
const cardRoom = { each: 100, gap: 5 };

// The card that has the keyboard focus, in the board: its task id, or null.
function focusedCardId() {
  const card = document.activeElement?.closest?.('#tasks-board .task-card');
  return card ? card.dataset.taskId : null;
}

// Brings a column's drawn cards to its view. Never during a drag: the drop is placed among the
// cards the library saw. True when a very tall view is still short (more to draw right away).
function fillColumn(body) {
  const status = body && body.dataset.status;
  const rest = boardRest;
  const list = rest && rest.cards[status];
  if (!list || tasksState.dragging || !body.isConnected) return false;
  // what it needs, read before anything is changed (the layout is read as it is)
  const view = body.clientHeight;
  if (!view) return false;
  const gap = parseFloat(getComputedStyle(body).rowGap) || 0;
  const cards = Array.from(body.children).filter((c) => c.classList.contains('task-card'));
  const heights = cards.map((c) => c.offsetHeight + gap);
  const each = heights.length ? heights.reduce((a, b) => a + b, 0) / heights.length : cardRoom.each;
  if (heights.length) Object.assign(cardRoom, { each, gap });
  const above = body.scrollTop - rest.pad[status];
  const below = body.scrollHeight - body.scrollTop - view;
  const { first, next } = rest;

  // cards to draw on either side, and those to take out far past the view
  const wanted = (room) => Math.min(MOST_CARDS_A_TURN, Math.ceil((SCREENS_AHEAD * view - room) / each));
  const addBelow = next[status] < list.length && below < view ? Math.min(list.length - next[status], wanted(below)) : 0;
  const addAbove = first[status] > 0 && above < view ? Math.min(first[status], wanted(above)) : 0;
  // the card with the focus stays (its leaving would send the focus, and the view, elsewhere)
  const focused = cards.findIndex((c) => c.contains(document.activeElement));
  const top = addAbove ? { n: 0, px: 0 } : cardsLeaving(heights, above, view, focused);
  const bottom = addBelow ? { n: 0, px: 0 }
    : cardsLeaving(heights.slice(top.n).reverse(), below, view, focused < 0 ? -1 : cards.length - 1 - focused);
  if (!addBelow && !addAbove && !top.n && !bottom.n) return false;

  const known = rest.heights[status];
  if (bottom.n) {
    for (const card of cards.slice(cards.length - bottom.n)) card.remove();
    next[status] -= bottom.n;
  }
  if (top.n) {
    cards.slice(0, top.n).forEach((card, i) => { known.set(card.dataset.taskId, heights[i]); card.remove(); });
    first[status] += top.n;
  }
  if (addBelow) {
    body.insertAdjacentHTML('beforeend', cardsHtml(list.slice(next[status], next[status] + addBelow)));
    next[status] += addBelow;
  }
  let pad = rest.pad[status] + top.px;
  if (addAbove) {
    const coming = list.slice(first[status] - addAbove, first[status]);
    const made = document.createElement('template');
    made.innerHTML = cardsHtml(coming);
    body.insertBefore(made.content, body.firstChild);
    first[status] -= addAbove;
    // the room above shrinks by what they took when they left, so what shows stays where it is
    pad -= coming.reduce((px, t) => px + (known.get(String(t.id)) ?? each), 0);
  }
  // the room above is a block before the first card (padding would grow the column past its
  // height), which the column's gap follows
  rest.pad[status] = first[status] > 0 ? Math.max(gap, pad) : 0;
  body.classList.toggle('has-cards-above', rest.pad[status] > 0);
  if (rest.pad[status] > 0) body.style.setProperty('--cards-above', `${rest.pad[status] - gap}px`);
  else body.style.removeProperty('--cards-above');
  return (addBelow === MOST_CARDS_A_TURN && next[status] < list.length)
    || (addAbove === MOST_CARDS_A_TURN && first[status] > 0);
}

let fillTimer = null;

/** Fills the board's columns to their views, in a task of its own (and again while one is still short). */
function fillBoard() {
  clearTimeout(fillTimer);
  fillTimer = setTimeout(() => {
    fillTimer = null;
    let more = false;
    for (const body of document.querySelectorAll('#tasks-board .task-col-body')) more = fillColumn(body) || more;
    if (more) fillBoard();
  }, 0);
}

// A column scrolled down draws what comes into view; once per board element (scrolls do not
// bubble, so the board listens as they go down to the column).
function wireBoardScroll() {
  const board = $('tasks-board');
  if (!board || board._taskBoardScrollWired) return;
  board._taskBoardScrollWired = true;
  board.addEventListener('scroll', (event) => {
    if (event.target.classList?.contains('task-col-body')) fillColumn(event.target);
  }, true);
}

/** After the board is put into the page: its columns drawn as far as they show. */
function boardDrawn() {
  wireBoardScroll();
  fillBoard();
}

export function renderTasksBoard() {
  boardRest = null;
  if (!tasksState.loaded) {
    const failed = tasksState.loadError !== null && !tasksState.loading;
    return `<div class="task-board-state">${failed ? tasksFailedHtml() : loadingHtml('the tasks')}</div>`;
  }
  const rest = { cards: {}, first: {}, next: {}, pad: {}, heights: {} };
  // a card that has the focus is drawn again with the cards around it (one moved from the
  // keyboard keeps the focus wherever it lands), the room of those above it guessed
  const focused = focusedCardId();
  const markup = visibleStatuses().map((s) => {
    const cards = tasksState.tasks.filter((t) => t && typeof t === 'object' && t.status === s.key);
    let from = 0;
    let above = '';
    if (cards.length > CARDS_AT_ONCE) {
      const at = focused === null ? -1 : cards.findIndex((t) => String(t.id) === focused);
      if (at >= CARDS_AT_ONCE) from = Math.min(at - CARDS_AT_ONCE / 2, cards.length - CARDS_AT_ONCE);
      rest.cards[s.key] = cards;
      rest.first[s.key] = from;
      rest.next[s.key] = from + CARDS_AT_ONCE;
      rest.pad[s.key] = from * cardRoom.each;
      rest.heights[s.key] = new Map();
      if (from) above = ` style="--cards-above:${rest.pad[s.key] - cardRoom.gap}px"`;
    }
    return `<section class="task-col" aria-labelledby="task-col-label-${s.key}">`
      + `<div class="task-col-header"><span class="task-col-dot" style="background:${s.color}"></span>`
      + `<h2 id="task-col-label-${s.key}" class="task-col-label">${s.label}</h2><span class="task-col-count">${cards.length}</span></div>`
      + `<div class="task-col-body${above ? ' has-cards-above' : ''}"${above} data-status="${s.key}" id="task-col-body-${s.key}">${cards.slice(from, from + CARDS_AT_ONCE).map(renderTaskCard).join('')}</div>`
      + '</section>';
  }).join('');
  if (Object.keys(rest.cards).length) boardRest = rest;
  return markup;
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
  boardDrawn();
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
  boardDrawn();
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

// The position of the nearest card not in the page above (or below) a column's drawn ones.
function undrawnPosition(status, side, draggedId) {
  const { above, below } = undrawnCards(status);
  const others = (side === 'above' ? above.slice().reverse() : below).filter((t) => String(t.id) !== draggedId);
  const n = others.length ? Number(others[0].position) : NaN;
  return Number.isFinite(n) ? n : null;
}

function recountColumns() {
  for (const status of visibleStatuses()) {
    const body = document.getElementById(`task-col-body-${status.key}`);
    const count = body && body.closest('.task-col') && body.closest('.task-col').querySelector('.task-col-count');
    const { above, below } = undrawnCards(status.key);
    if (count) count.textContent = String(body.querySelectorAll('.task-card').length + above.length + below.length);
  }
}

export async function handleTaskDragEnd(evt) {
  window._tasksDragEndedAt = Date.now();
  tasksState.dragging = false;
  fillBoard(); // what came into view during the drag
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
  // dropped at an end of a column's drawn cards: the nearest card not in the page there is its neighbour
  const above = at > 0 ? neighbourPosition(cards[at - 1]) : undrawnPosition(newStatus, 'above', taskId);
  const below = at >= 0 && at + 1 < cards.length ? neighbourPosition(cards[at + 1]) : undrawnPosition(newStatus, 'below', taskId);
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
  boardDrawn();
  return tasksBoot();
}

registerPanel('tasks', renderTasksPanel, afterTasksPanel);
// a taller window shows more of each column
if (typeof window !== 'undefined') window.addEventListener('resize', () => { if ($('tasks-board')) fillBoard(); });
signOutHooks.push(() => { boardRest = null; });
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
