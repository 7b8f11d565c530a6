// The files panel: the user's LoftBin files a page at a time, open, share, delete, send to the agent.
import { invoke, errorText } from './bridge.js';
import { pageState, parseLoftbinPageSize } from './state.js';
import {
  $, escapeHtml, formatRelativeTime, showToast, openGenericConfirm, isTabStop, loadFailedHtml, plural, setSpinning, copyText,
  drawInSlices, onClickAction, onInputAction, onChangeAction, onEnterAction,
} from './ui.js';
import { registerPanel, renderPanel, shownPanel } from './panels.js';
import { makeTaskOverlay } from './inbox.js';
import { signOutHooks } from './hooks.js';

export const TYPE_FILTERS = [
  ['', 'All types'],
  ['images', 'Images'],
  ['documents', 'Documents'],
  ['spreadsheets', 'Spreadsheets'],
  ['presentations', 'Presentations'],
  ['archives', 'Archives'],
  ['videos', 'Videos'],
  ['audio', 'Audio'],
  ['code', 'Code'],
  ['text', 'Text'],
  ['other', 'Other'],
];

const PAGE_SIZES = ['10', '25', '50', '100', 'all'];
const LOADING_BOX = '<div class="empty-state loftbin-loading"><i class="bi bi-arrow-clockwise" style="font-size:20px"></i><div>Loading…</div></div>';
const NAME_LENGTH = 48;

// ---------- pure helpers ----------

export function loftbinFilterIsSet(s = pageState) {
  return Boolean(s.loftbinSearchQuery || s.loftbinTypeFilter || s.loftbinDateFrom || s.loftbinDateTo);
}

/** The arguments of `list_loftbin_files` for the current query and page. */
export function loftbinListArgs(s = pageState) {
  const args = {
    q: s.loftbinSearchQuery || null,
    fileType: s.loftbinTypeFilter || null,
    dateFrom: s.loftbinDateFrom || null,
    dateTo: s.loftbinDateTo || null,
  };
  if (s.loftbinPageSize !== 'all') {
    args.limit = s.loftbinPageSize;
    const offset = (s.loftbinPage - 1) * s.loftbinPageSize;
    if (offset > 0) args.offset = offset;
  }
  return args;
}

/** Count, pages, the clamped page and the 1-based range of files shown on it. */
export function loftbinPageInfo(total, fileCount, page, size) {
  const count = total || fileCount;
  if (size === 'all') return { count, pages: 1, page, first: 1, last: count };
  const pages = Math.max(1, Math.ceil(count / size));
  const p = Math.min(Math.max(1, page), pages);
  return { count, pages, page: p, first: (p - 1) * size + 1, last: Math.min(count, p * size) };
}

export function loftbinPagerLabel(info, size) {
  if (size === 'all') return `Showing all ${info.count}`;
  return `Page ${info.page} of ${info.pages} · ${info.first}–${info.last} of ${info.count}`;
}

/** Cuts a long name in its middle and keeps a short extension. */
export function shortenFileName(name, length = NAME_LENGTH) {
  const chars = Array.from(String(name ?? ''));
  if (chars.length <= length) return chars.join('');
  const dot = chars.lastIndexOf('.');
  const ext = dot > 0 && chars.length - dot <= 8 ? chars.slice(dot) : [];
  const stem = ext.length ? chars.slice(0, dot) : chars;
  const room = Math.max(8, length - ext.length - 1);
  const head = Math.ceil(room * 0.6);
  const tail = room - head;
  if (stem.length <= head + tail) return chars.join('');
  return stem.slice(0, head).join('') + '…' + stem.slice(stem.length - tail).join('') + ext.join('');
}

export function fileIconClass(mimeType) {
  const t = String(mimeType ?? '').toLowerCase();
  if (!t) return 'bi-file-earmark';
  if (t.startsWith('image/')) return 'bi-file-earmark-image';
  if (t.startsWith('video/')) return 'bi-file-earmark-play';
  if (t.startsWith('audio/')) return 'bi-file-earmark-music';
  if (t === 'application/pdf') return 'bi-file-earmark-pdf';
  if (['spreadsheet', 'excel', 'csv'].some((w) => t.includes(w))) return 'bi-file-earmark-spreadsheet';
  if (['word', 'document'].some((w) => t.includes(w))) return 'bi-file-earmark-word';
  if (['zip', 'compressed', 'tar'].some((w) => t.includes(w))) return 'bi-file-earmark-zip';
  if (t.startsWith('text/')) return 'bi-file-earmark-text';
  return 'bi-file-earmark';
}

const idText = (id) => (id === undefined || id === null ? '' : String(id));

// ---------- panel ----------

export function renderLoftbinPanel() {
  const s = pageState;
  const types = TYPE_FILTERS.map(([value, label]) =>
    `<option value="${value}"${value === s.loftbinTypeFilter ? ' selected' : ''}>${label}</option>`).join('');
  return `<div class="panel-header">
      <h1 class="panel-title" tabindex="-1">My Files (LoftBin)</h1>
      <button class="btn-icon" type="button" title="Refresh" data-action="loftbin-refresh"><i id="loftbin-refresh-icon" class="bi bi-arrow-clockwise" style="font-size:18px"></i></button>
    </div>
    <div class="panel-subtitle">Your LoftBin files — click a file to open it, or use the Upload panel to add more.</div>
    <form class="loftbin-filter-bar">
      <div class="loftbin-search">
        <i class="bi bi-search"></i>
        <input id="loftbin-search-input" class="quick-task-input" type="text" placeholder="Search by name…" aria-label="Search by name" value="${escapeHtml(s.loftbinSearchQuery)}" autocomplete="off" data-input-action="loftbin-search">
      </div>
      <select id="loftbin-type-filter" class="loftbin-select" style="width:108px" aria-label="File type" data-change-action="loftbin-type">${types}</select>
      <div class="loftbin-dates">
        <label class="loftbin-filter-label" for="loftbin-date-from">From</label>
        <input id="loftbin-date-from" class="loftbin-date" type="date" value="${escapeHtml(s.loftbinDateFrom)}" data-change-action="loftbin-date">
        <label class="loftbin-filter-label" for="loftbin-date-to">To</label>
        <input id="loftbin-date-to" class="loftbin-date" type="date" value="${escapeHtml(s.loftbinDateTo)}" data-change-action="loftbin-date">
        <button id="loftbin-clear-filters-btn" class="loftbin-clear-btn" type="button" data-action="loftbin-clear-filters"${loftbinFilterIsSet(s) ? '' : ' style="display:none"'}><i class="bi bi-x"></i> Clear</button>
      </div>
    </form>
    <div id="loftbin-file-list">${LOADING_BOX}</div>`;
}

function renderFileRow(f) {
  const id = escapeHtml(idText(f.id));
  const dataName = escapeHtml(f.filename || 'file');
  const fullName = f.filename || 'File';
  const isPublic = f.is_public === true;
  // the size and the time always show; a long MIME type gives way, cut, and shows whole on hover
  const meta = [
    f.file_size_formatted ? `<span class="inbox-tag">${escapeHtml(f.file_size_formatted)}</span>` : '',
    f.mime_type ? `<span class="inbox-item-time loftbin-mime" title="${escapeHtml(f.mime_type)}">${escapeHtml(f.mime_type)}</span>` : '',
    f.created_at ? `<span class="inbox-item-time loftbin-when">${escapeHtml(formatRelativeTime(f.created_at))}</span>` : '',
  ].join('');
  const share = isPublic
    ? `<button class="btn-remove loftbin-shared" type="button" title="Public — click to manage" aria-label="Public link" aria-pressed="true" data-action="loftbin-share" data-file-id="${id}" data-public="true"><i class="bi bi-share-fill"></i></button>`
    : `<button class="btn-remove" type="button" title="Share publicly" aria-label="Public link" aria-pressed="false" data-action="loftbin-share" data-file-id="${id}" data-public="false"><i class="bi bi-share"></i></button>`;
  return `<div class="inbox-item loftbin-file" data-file-id="${id}">
      <div class="inbox-item-icon loftbin-open" title="Open file" data-action="loftbin-open" data-file-id="${id}" data-filename="${dataName}"><i class="bi ${fileIconClass(f.mime_type)}"></i></div>
      <div class="inbox-item-body loftbin-open" title="Open file" tabindex="0" role="button" data-action="loftbin-open" data-file-id="${id}" data-filename="${dataName}">
        <div class="inbox-item-text" title="${escapeHtml(fullName)}">${escapeHtml(shortenFileName(fullName))}</div>
        <div class="inbox-item-meta">${meta}</div>
      </div>
      ${share}
      <button class="btn-remove" type="button" title="Send to agent" data-action="loftbin-send" data-filename="${dataName}"><i class="bi bi-telegram"></i></button>
      <button class="btn-remove" type="button" title="Delete file" data-action="loftbin-delete" data-file-id="${id}" data-filename="${dataName}"><i class="bi bi-trash"></i></button>
    </div>`;
}

function renderPager(info, size) {
  const options = PAGE_SIZES.map((v) => {
    const selected = String(size) === v ? ' selected' : '';
    return `<option value="${v}"${selected}>${v === 'all' ? 'All' : v}</option>`;
  }).join('');
  const all = size === 'all';
  const prevDisabled = all || info.page <= 1 ? ' disabled' : '';
  const nextDisabled = all || info.page >= info.pages ? ' disabled' : '';
  return `<div class="loftbin-pager">
      <div class="loftbin-pager-size">Show <select id="loftbin-page-size" class="loftbin-select" data-change-action="loftbin-page-size">${options}</select> per page</div>
      <div class="loftbin-pager-nav">
        <button class="btn-icon" type="button" title="Previous page" data-action="loftbin-page" data-page="${info.page - 1}"${prevDisabled}><i class="bi bi-chevron-left"></i></button>
        <span class="loftbin-pager-label">${escapeHtml(loftbinPagerLabel(info, size))}</span>
        <button class="btn-icon" type="button" title="Next page" data-action="loftbin-page" data-page="${info.page + 1}"${nextDisabled}><i class="bi bi-chevron-right"></i></button>
      </div>
    </div>`;
}

// A long list is drawn in slices (drawInSlices): the first rows (a window's worth) at once,
// the rest in short tasks of their own, so that "All" or a search over many files never holds
// the page.
export const ROWS_AT_ONCE = 30;
// The rows come in groups of at most this many: a group out of view costs a frame nothing, and
// one scrolled into view is drawn whole.
const GROUP_ROWS = 50;
const ROW_HEIGHT_PX = 65; // a row and the gap below it, until a group is drawn and knows its own
// The rows after the first are made away from the page and put into it this many at a time:
// every change of the page costs the window a frame, laid out, painted and composited again,
// which cost a long list several times what making its rows did.
const ROWS_PUT_IN_AT_ONCE = 400;
// the list whose rows are still coming: { grid, list, next, reuse, slices, held (rows made and
// not yet in the page, as a fragment), heldRows }
let drawing = null;
// The rows on show by file id, with the markup each was made from. A list drawn again takes
// the rows it already has rather than making them anew: a search that narrows the list makes
// none, and leaves the page nothing to collect.
let rowsById = new Map();

function stopDrawing() {
  drawing?.slices?.stop();
  drawing = null;
}

function drawGroup(job, into, from, to) {
  const group = document.createElement('div');
  group.className = 'loftbin-rows';
  group.style.containIntrinsicSize = `auto ${(to - from) * ROW_HEIGHT_PX}px`;
  const rows = [];
  let fresh = '';
  for (let i = from; i < to; i += 1) {
    const id = idText(job.list[i].id);
    const markup = renderFileRow(job.list[i]);
    const had = job.reuse.get(id);
    if (had && had.markup === markup) {
      job.reuse.delete(id);
      rows.push({ id, markup, el: had.el });
    } else {
      rows.push({ id, markup, el: null });
      fresh += markup;
    }
  }
  // the new rows are made in one go, then the kept ones put back in their places among them
  group.innerHTML = fresh;
  let next = group.firstElementChild;
  for (const row of rows) {
    if (row.el) {
      group.insertBefore(row.el, next);
    } else {
      row.el = next;
      next = next.nextElementSibling;
    }
    rowsById.set(row.id, { markup: row.markup, el: row.el });
  }
  into.appendChild(group);
}

// Draws the next `count` rows; false once the list is whole (or no longer on screen).
function drawRows(job, count) {
  if (!job.grid.isConnected) {
    if (drawing === job) drawing = null;
    return false;
  }
  const end = Math.min(job.list.length, job.next + count);
  const into = job.next === 0 ? job.grid : (job.held ??= document.createDocumentFragment());
  for (let from = job.next; from < end; from += GROUP_ROWS) drawGroup(job, into, from, Math.min(end, from + GROUP_ROWS));
  if (into !== job.grid) job.heldRows += end - job.next;
  job.next = end;
  if (job.held && (job.heldRows >= ROWS_PUT_IN_AT_ONCE || job.next >= job.list.length)) {
    job.grid.appendChild(job.held);
    job.held = null;
    job.heldRows = 0;
  }
  void job.grid.offsetHeight; // the slice's layout is done in it, and counted in its time
  if (job.next < job.list.length) return true;
  // the room kept goes once the list is whole
  job.grid.style.minHeight = '';
  if (drawing === job) drawing = null;
  return false;
}

export function renderLoftbinFileList(files) {
  const holder = $('loftbin-file-list');
  if (!holder) return;
  stopDrawing();
  holder.removeAttribute('aria-busy');
  const list = Array.isArray(files) ? files.filter((f) => f && typeof f === 'object') : [];
  const filtered = loftbinFilterIsSet();
  if (!list.length) {
    rowsById = new Map();
    holder.innerHTML = filtered
      ? `<div class="empty-state"><i class="bi bi-search" style="font-size:32px"></i><div>No files match your filters</div>
           <button class="btn-primary" type="button" data-action="loftbin-clear-filters">Clear filters</button></div>`
      : '<div class="empty-state"><i class="bi bi-inbox" style="font-size:32px"></i><div>No files in LoftBin yet</div></div>';
    return;
  }
  const size = pageState.loftbinPageSize;
  const info = loftbinPageInfo(pageState.loftbinTotal, list.length, pageState.loftbinPage, size);
  if (size !== 'all') pageState.loftbinPage = info.page;
  const heading = filtered ? `${info.count} result${plural(info.count)} (filtered)` : `Files in LoftBin · ${info.count}`;
  // The list takes its room at once, so the page's scroll bar and what stands below the list do
  // not move with every slice (each move would cost the window a frame); scrolled down a list
  // that is drawn again, the place stays while the new rows come.
  const main = $('main-content');
  const kept = main && main.scrollTop > 0 ? holder.querySelector('.loftbin-file-grid')?.offsetHeight || 0 : 0;
  const room = Math.max(kept, list.length > ROWS_AT_ONCE ? list.length * ROW_HEIGHT_PX : 0);
  holder.innerHTML = `<div class="inbox-section-label">${escapeHtml(heading)}</div>
    <div class="loftbin-file-grid"${room ? ` style="min-height:${room}px"` : ''}></div>
    ${info.count > 10 ? renderPager(info, size) : ''}
    <div class="loftbin-unshare-all"><a href="#" role="button" data-action="loftbin-unshare-all">Unshare all files</a></div>`;
  const reuse = rowsById;
  rowsById = new Map();
  const job = { grid: holder.querySelector('.loftbin-file-grid'), list, next: 0, reuse, slices: null, held: null, heldRows: 0 };
  drawing = job;
  job.slices = drawInSlices((count) => drawRows(job, count), { first: ROWS_AT_ONCE, now: true });
}

/** Puts one file's new entry in its row (and in the rows still to come), the rest as it is. */
function redrawFileRow(entry) {
  const id = idText(entry.id);
  if (drawing) {
    const i = drawing.list.findIndex((f) => idText(f.id) === id);
    if (i >= 0) drawing.list[i] = entry;
  }
  // its row on show, or made and still on its way into the page
  const grid = $('loftbin-file-list')?.querySelector('.loftbin-file-grid');
  const row = rowsById.get(id)?.el;
  if (!row || !(grid?.contains(row) || drawing?.held?.contains(row))) return;
  const focused = row.contains(document.activeElement) ? document.activeElement.dataset.action : null;
  const markup = renderFileRow(entry);
  row.insertAdjacentHTML('afterend', markup);
  const fresh = row.nextElementSibling;
  row.remove();
  rowsById.set(id, { markup, el: fresh });
  // the key that acted keeps its place in the row
  if (focused) Array.from(fresh.querySelectorAll('[data-action]')).find((el) => el.dataset.action === focused && isTabStop(el))?.focus();
}

function updateClearButton() {
  const btn = $('loftbin-clear-filters-btn');
  if (btn) btn.style.display = loftbinFilterIsSet() ? '' : 'none';
}

// What the holder says while a load runs: a list on show stays (its old failure note goes);
// anything else gives way to "Loading…", so an old answer is never shown as this one.
function showLoading(holder) {
  holder.querySelector('.load-failed')?.remove();
  if (holder.querySelector('.loftbin-file-grid')) holder.setAttribute('aria-busy', 'true');
  else if (!holder.querySelector('.loftbin-loading')) holder.innerHTML = LOADING_BOX;
}

// A failed load says so, with Retry; a list that was on show stays below it.
function showLoadFailure(holder, err) {
  holder.removeAttribute('aria-busy');
  const failed = loadFailedHtml('your files', errorText(err), 'loftbin-refresh');
  if (holder.querySelector('.loftbin-file-grid')) {
    holder.insertAdjacentHTML('afterbegin', failed);
  } else {
    stopDrawing();
    holder.innerHTML = failed;
  }
}

// Replies of superseded loads are dropped, so the list always answers the latest query.
let loadSeq = 0;

export async function loadLoftbinFiles() {
  const holder = $('loftbin-file-list');
  if (!holder || !pageState.token) return;
  // a load asks for the search as typed so far: a search still waiting for a pause needs no load of its own
  clearTimeout(searchTimer);
  searchTimer = null;
  const seq = ++loadSeq;
  setSpinning('loftbin-refresh-icon', true);
  updateClearButton();
  showLoading(holder);
  try {
    const res = await invoke('list_loftbin_files', loftbinListArgs());
    if (seq !== loadSeq) return;
    const files = res && Array.isArray(res.files) ? res.files : [];
    const total = res && typeof res.total === 'number' ? res.total : files.length;
    // a page past the end (files went meanwhile) is not an empty store: its last page is shown
    const size = pageState.loftbinPageSize;
    if (!files.length && total > 0 && size !== 'all' && pageState.loftbinPage > 1) {
      const last = Math.max(1, Math.ceil(total / size));
      if (last < pageState.loftbinPage) {
        pageState.loftbinPage = last;
        return loadLoftbinFiles();
      }
    }
    pageState.loftbinFiles = files;
    pageState.loftbinTotal = total;
    renderLoftbinFileList(pageState.loftbinFiles);
  } catch (err) {
    if (seq !== loadSeq) return;
    console.error('[PT] Failed to load LoftBin files:', err);
    const now = $('loftbin-file-list');
    if (now) showLoadFailure(now, err);
  } finally {
    if (seq === loadSeq) setSpinning('loftbin-refresh-icon', false);
  }
}

// ---------- filters and pages ----------

// The search asks the service once the typing pauses, not at every key.
export const SEARCH_DELAY_MS = 300;
let searchTimer = null;

export function handleLoftbinSearch(event) {
  const input = (event && event.target) || $('loftbin-search-input');
  pageState.loftbinSearchQuery = input ? String(input.value ?? '') : '';
  pageState.loftbinPage = 1;
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    loadLoftbinFiles();
  }, SEARCH_DELAY_MS);
}

export function handleLoftbinTypeFilter(event) {
  const select = (event && event.target) || $('loftbin-type-filter');
  pageState.loftbinTypeFilter = select ? String(select.value ?? '') : '';
  pageState.loftbinPage = 1;
  return loadLoftbinFiles();
}

export function handleLoftbinDateFilter() {
  pageState.loftbinDateFrom = $('loftbin-date-from')?.value || '';
  pageState.loftbinDateTo = $('loftbin-date-to')?.value || '';
  pageState.loftbinPage = 1;
  return loadLoftbinFiles();
}

export function clearLoftbinFilters() {
  pageState.loftbinSearchQuery = '';
  pageState.loftbinTypeFilter = '';
  pageState.loftbinDateFrom = '';
  pageState.loftbinDateTo = '';
  pageState.loftbinPage = 1;
  for (const id of ['loftbin-search-input', 'loftbin-type-filter', 'loftbin-date-from', 'loftbin-date-to']) {
    const el = $(id);
    if (el) el.value = '';
  }
  return loadLoftbinFiles();
}

export const clearLoftbinSearch = clearLoftbinFilters;

export function loftbinOnPageSizeChange(value) {
  const size = parseLoftbinPageSize(String(value));
  pageState.loftbinPageSize = size;
  try {
    localStorage.setItem('loftbinPageSize', String(size));
  } catch {
    // the size still holds for this run
  }
  pageState.loftbinPage = 1;
  return loadLoftbinFiles();
}

export function loftbinGoToPage(n) {
  const size = pageState.loftbinPageSize;
  if (size === 'all') return undefined;
  const pages = Math.max(1, Math.ceil(pageState.loftbinTotal / size));
  const wanted = Number.isFinite(Number(n)) ? Math.trunc(Number(n)) : 1;
  pageState.loftbinPage = Math.min(Math.max(1, wanted), pages);
  return loadLoftbinFiles();
}

// ---------- actions ----------

export async function openLoftbinFile(id, name) {
  if (!id) return;
  showToast(`Opening ${name}…`, 'info');
  try {
    await invoke('open_loftbin_file', { id, filename: name });
  } catch (err) {
    showToast(`Failed to open: ${errorText(err)}`, 'error');
  }
}

export async function toggleLoftbinShare(id, isPublic) {
  if (!id) return undefined;
  // revoking is asked first: the link stops working for everyone who has it
  if (isPublic) return confirmRevokeShare(id);
  return setLoftbinShare(id, false);
}

function fileName(id) {
  const entry = pageState.loftbinFiles.find((f) => f && idText(f.id) === idText(id));
  return (entry && entry.filename) || 'this file';
}

/** Asks before the public link of a file is revoked; `onRevoked` runs once it is. */
export function confirmRevokeShare(id, { onRevoked } = {}) {
  const name = fileName(id);
  openGenericConfirm(
    'Stop sharing this file?',
    `The public link to ${name} stops working for everyone who has it. Sharing the file again makes a new link.`,
    async () => {
      if (await setLoftbinShare(id, true)) {
        if (onRevoked) onRevoked();
        showToast(`Public link to ${name} revoked`, 'success');
      }
    },
  );
}

// Shares or unshares a file; true when the service did it.
async function setLoftbinShare(id, isPublic) {
  let entry;
  try {
    entry = await invoke(isPublic ? 'unshare_loftbin_file' : 'share_loftbin_file', { id });
  } catch (err) {
    showToast(`Share toggle failed: ${errorText(err)}`, 'error');
    return false;
  }
  if (!entry || typeof entry !== 'object') return true;
  const i = pageState.loftbinFiles.findIndex((f) => f && idText(f.id) === idText(entry.id));
  if (i >= 0) pageState.loftbinFiles[i] = entry;
  // only its row changes: the list keeps its place and its focus
  if (i >= 0) redrawFileRow(entry);
  else renderLoftbinFileList(pageState.loftbinFiles);
  if (entry.is_public === true && entry.share_url) openLoftbinShareModal(entry);
  return true;
}

let shareModalFileId = null;
const COPY_LABEL = '<i class="bi bi-clipboard"></i> Copy';
const COPIED_LABEL = '<i class="bi bi-check2"></i> Copied';
const NOT_COPIED_LABEL = '<i class="bi bi-clipboard-x"></i> Could not copy';

export function openLoftbinShareModal(entry) {
  shareModalFileId = entry && entry.id !== undefined && entry.id !== null ? idText(entry.id) : null;
  const name = $('modal-loftbin-share-filename');
  if (name) name.textContent = (entry && entry.filename) || '';
  const url = $('modal-loftbin-share-url');
  if (url) url.value = (entry && entry.share_url) || '';
  const copy = $('modal-loftbin-share-copy');
  if (copy) copy.innerHTML = COPY_LABEL;
  $('modal-loftbin-share')?.classList.remove('hidden');
}

export async function copyLoftbinShareLink() {
  const field = $('modal-loftbin-share-url');
  const link = field ? field.value : '';
  if (!link) return;
  const copied = await copyText(link);
  // a copy the system refused leaves the link selected, ready for the user's own copy
  if (!copied && field) field.select();
  const btn = $('modal-loftbin-share-copy');
  if (!btn) return;
  btn.innerHTML = copied ? COPIED_LABEL : NOT_COPIED_LABEL;
  setTimeout(() => { btn.innerHTML = COPY_LABEL; }, 1500);
}

// The question stands over the link's dialog: cancelled, the dialog is still there.
export function unshareLoftbinFromModal() {
  const id = shareModalFileId;
  if (!id) {
    $('modal-loftbin-share')?.classList.add('hidden');
    return;
  }
  confirmRevokeShare(id, {
    onRevoked: () => {
      if (shareModalFileId === id) shareModalFileId = null;
      $('modal-loftbin-share')?.classList.add('hidden');
    },
  });
}

export function confirmUnshareAllLoftbin() {
  openGenericConfirm(
    'Unshare all files?',
    'This will revoke every active public link in your LoftBin. Any URLs you previously shared will stop working immediately. Individual files will need to be re-shared if you want new links.',
    async () => {
      let n;
      try {
        n = Number(await invoke('unshare_all_loftbin_files', {})) || 0;
      } catch (err) {
        showToast(`Failed to unshare: ${errorText(err)}`, 'error');
        return;
      }
      showToast(`Unshared ${n} file${plural(n)}.`, 'info');
      await loadLoftbinFiles();
    },
  );
}

export function deleteLoftbinFile(id, name) {
  if (!id) return;
  const overlay = $('confirm-delete-overlay');
  if (!overlay) return;
  const nameEl = $('confirm-delete-name');
  if (nameEl) nameEl.textContent = name || 'File';
  // The icon follows the MIME type the file's row shows.
  const entry = pageState.loftbinFiles.find((f) => f && idText(f.id) === idText(id));
  const icon = $('confirm-delete-icon');
  if (icon) icon.className = `bi ${fileIconClass(entry ? entry.mime_type : '')}`;
  overlay.dataset.pendingId = idText(id);
  overlay.dataset.pendingName = name ?? '';
  overlay.style.display = 'flex';
}

export function confirmDeleteCancel() {
  const overlay = $('confirm-delete-overlay');
  if (overlay) overlay.style.display = 'none';
}

export async function confirmDeleteExecute() {
  const overlay = $('confirm-delete-overlay');
  if (!overlay) return;
  overlay.style.display = 'none';
  const id = overlay.dataset.pendingId;
  const name = overlay.dataset.pendingName ?? '';
  // taken once: a second click on Delete sends nothing more
  delete overlay.dataset.pendingId;
  delete overlay.dataset.pendingName;
  if (!id) return;
  try {
    await invoke('delete_loftbin_file', { id });
  } catch (err) {
    showToast(`Failed to delete: ${errorText(err)}`, 'error');
    return;
  }
  showToast(`Deleted ${name}`, 'success');
  pageState.loftbinPage = 1;
  // drawn again only where it still stands; another panel the user went to is left alone
  if (shownPanel() === 'files') renderPanel('files');
}

const fileTaskOverlay = makeTaskOverlay({
  overlayId: 'send-file-overlay',
  inputId: 'send-file-task-input',
  errorId: 'send-file-error',
  buttonId: 'send-file-send',
  label: 'Send to Agent',
  notSentToast: 'Task not sent',
});
// Opened again for the same file, a task not sent is still there.
export const sendFileToAgent = (name) => fileTaskOverlay.open(
  `Working with the file ${name} perform the following task: `, { subject: name, caretToEnd: true });

export const sendFileTaskCancel = () => fileTaskOverlay.hide();
export const sendFileTaskExecute = () => fileTaskOverlay.submit();

// ---------- wiring ----------

registerPanel('files', renderLoftbinPanel, loadLoftbinFiles);
// The list belongs to the account; the filters and page size belong to the page.
signOutHooks.push(() => {
  stopDrawing();
  clearTimeout(searchTimer);
  searchTimer = null;
  rowsById = new Map();
  pageState.loftbinFiles = [];
  pageState.loftbinTotal = 0;
});

onClickAction('loftbin-refresh', () => loadLoftbinFiles());
onClickAction('loftbin-clear-filters', () => clearLoftbinFilters());
onClickAction('loftbin-open', (el) => openLoftbinFile(el.dataset.fileId, el.dataset.filename));
onClickAction('loftbin-share', (el) => toggleLoftbinShare(el.dataset.fileId, el.dataset.public === 'true'));
onClickAction('loftbin-send', (el) => sendFileToAgent(el.dataset.filename));
onClickAction('loftbin-delete', (el) => deleteLoftbinFile(el.dataset.fileId, el.dataset.filename));
onClickAction('loftbin-page', (el) => loftbinGoToPage(Number(el.dataset.page)));
onClickAction('loftbin-unshare-all', (el, event) => {
  event.preventDefault();
  confirmUnshareAllLoftbin();
});
onInputAction('loftbin-search', (el, event) => handleLoftbinSearch(event));
onChangeAction('loftbin-type', (el, event) => handleLoftbinTypeFilter(event));
onChangeAction('loftbin-date', () => handleLoftbinDateFilter());
onChangeAction('loftbin-page-size', (el) => loftbinOnPageSizeChange(el.value));

onClickAction('file-delete-cancel', () => confirmDeleteCancel());
onClickAction('file-delete-execute', () => confirmDeleteExecute());
onClickAction('file-send-cancel', () => sendFileTaskCancel());
onClickAction('file-send-execute', () => sendFileTaskExecute());
onEnterAction('file-send-execute', () => sendFileTaskExecute());
onClickAction('share-copy', () => copyLoftbinShareLink());
onClickAction('share-unshare', () => unshareLoftbinFromModal());
