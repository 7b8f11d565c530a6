// What the tasks board and the task editor share: the tasks state, the service calls, the
// team's agents, members and tags, and the error line.
import { $, escapeHtml } from './ui.js';
import { makeProxyApi } from './proxy.js';
import { signOutHooks } from './hooks.js';

export const STATUSES = [
  { key: 'todo', label: 'To-do', color: '#b8b8e8' },
  { key: 'doing', label: 'Doing', color: '#80c0f0' },
  { key: 'verify', label: 'Verify', color: '#f0c080' },
  { key: 'done', label: 'Done', color: '#80d090' },
];

export const tasksState = {
  tasks: [],
  meta: { agents: [], members: [], tags: [] },
  loading: false,
  hideDone: false,
  filterAssignee: '',
  filterTag: '',
  searchQuery: '',
  modalTags: [],
  modalStatus: 'todo',
  modalAssignee: '',
  sortables: [],
  metaLoaded: false,
  _searchTimer: null,
  // A drag is under way: the board is not redrawn under it (that would destroy its lists and
  // leave the dragged copy behind); the redraw asked for meanwhile waits for the drop.
  dragging: false,
  deferredRedraw: null, // null, 'board' or 'panel'
  // A list has been loaded (until sign-out): before that the board shows that it is loading,
  // never empty columns. `loadError`: the failure of the last list load, shown until one succeeds.
  loaded: false,
  loadError: null,
};

export const AGENT_ICON = '<i class="bi bi-cpu-fill" style="color:#6aa6ea;font-size:11px"></i>';
export const PERSON_ICON = '<i class="bi bi-person-circle" style="color:var(--text-muted);font-size:11px"></i>';

export const ERROR_SHOWN_MS = 6000;

// Another account must not find this team's tasks, agents, members or tags in the board.
export function forgetTasks() {
  clearTimeout(errorTimer);
  errorTimer = null;
  Object.assign(tasksState, {
    tasks: [], meta: { agents: [], members: [], tags: [] }, metaLoaded: false,
    filterAssignee: '', filterTag: '', searchQuery: '', modalTags: [], modalAssignee: '',
    loaded: false, loadError: null,
  });
}
signOutHooks.push(forgetTasks);

export const tasksApi = makeProxyApi('tasks_request');

/** A task id as one path piece. */
export const encodeTaskId = (id) => encodeURIComponent(String(id));

// ---------- meta ----------

export function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function metaList(key) {
  const list = tasksState.meta[key];
  return Array.isArray(list) ? list.filter((e) => e !== null && e !== undefined) : [];
}

export function applyMeta(reply) {
  for (const key of Object.keys(reply)) {
    if (key === '__proto__') continue;
    tasksState.meta[key] = reply[key];
  }
  tasksState.metaLoaded = true;
}

export function memberDisplayName(member) {
  if (!member || typeof member !== 'object') return '';
  const name = [member.first_name, member.last_name].filter((p) => p !== undefined && p !== null && p !== '').join(' ');
  return name || (member.email ? String(member.email) : '');
}

export function findMetaAgent(id) {
  return metaList('agents').find((a) => a && String(a.id) === String(id));
}

export function findMetaMember(id) {
  return metaList('members').find((m) => m && String(m.id) === String(id));
}

/** The team's agents and members as picker options, under their group headings. */
export function assigneeChoices() {
  return [
    ...metaList('agents').map((a) => ({ value: `agent:${a.id}`, group: 'Agents', html: `${AGENT_ICON} ${escapeHtml(a.display_name)}` })),
    ...metaList('members').map((m) => ({ value: `user:${m.id}`, group: 'Team members', html: `${PERSON_ICON} ${escapeHtml(memberDisplayName(m))}` })),
  ];
}

let metaRequest = null;

/** Fetches the meta once per page life; a running fetch is shared; failures are silent. */
export function ensureTasksMeta() {
  if (tasksState.metaLoaded) return Promise.resolve();
  if (!metaRequest) {
    metaRequest = tasksApi('GET', '/app/tasks/meta')
      .then((reply) => { if (isPlainObject(reply)) applyMeta(reply); }, () => {})
      .finally(() => { metaRequest = null; });
  }
  return metaRequest;
}

// ---------- the error line ----------

let errorTimer = null;

/** A failure in the open editor's error line, else for a while in the board's. */
export function showTasksError(message) {
  const editorLine = $('tasks-edit-error');
  if (editorLine) {
    editorLine.textContent = message;
    editorLine.classList.remove('hidden');
    return;
  }
  const line = $('tasks-error');
  if (!line) return;
  line.textContent = message;
  line.classList.remove('hidden');
  clearTimeout(errorTimer);
  errorTimer = setTimeout(() => {
    errorTimer = null;
    $('tasks-error')?.classList.add('hidden');
  }, ERROR_SHOWN_MS);
}
