// Getting local files into LoftBin: uploads with progress, the upload panel, upload links.
import { invoke, errorText, dialog, pathFacility } from './bridge.js';
import { pageState } from './state.js';
import { $, showToast, trackEvent, onClickAction, lastPress } from './ui.js';
import { registerPanel, renderPanel, shownPanel } from './panels.js';
import { fileHooks, signOutHooks } from './hooks.js';
import { loadNotificationPrefs, showDesktopNotification } from './inbox.js';
import { sessionRestorePending, sessionRestoreSettled } from './screens.js';
import { loadLoftbinFiles } from './files.js';

const plural = (n) => (n === 1 ? '' : 's');

// Uploads on their way: the progress events of a call find its toast through its paths.
const activeUploads = [];
let uploadSeq = 0;

export function newUploadToastKey() {
  uploadSeq += 1;
  return `upload-${uploadSeq}`;
}

function toastKeyOfPath(path) {
  for (let i = activeUploads.length - 1; i >= 0; i -= 1) {
    if (activeUploads[i].paths.has(path)) return activeUploads[i].key;
  }
  return `upload-path:${path}`;
}

// The files panel shows the result when it is on screen (its list reloads, its controls and
// what is typed in them stay); an upload the user started on the Upload panel also brings it
// up there, with the panel key and the sidebar mark unchanged. Any other panel is left alone.
function showUploadResult(fromUploadPanel) {
  if (shownPanel() === 'files' && $('loftbin-file-list')) {
    loadLoftbinFiles();
  } else if (fromUploadPanel && pageState.panel === 'upload' && shownPanel() === 'upload') {
    renderPanel('files');
  }
}

/**
 * The one way the page uploads: hands the paths to the backend and sums up its answer.
 * `fromUploadPanel`: the user started it on the Upload panel; `toastKey`: the toast that
 * already announced it.
 */
export async function uploadPaths(paths, { fromUploadPanel = false, toastKey } = {}) {
  // a stored session may still be on its way back; files that came meanwhile wait for it
  if (sessionRestorePending()) await sessionRestoreSettled();
  if (!pageState.token) {
    showToast('Please sign in first to upload files', 'warn');
    return;
  }
  const n = paths.length;
  const key = toastKey ?? newUploadToastKey();
  const upload = { paths: new Set(paths.map(String)), key };
  activeUploads.push(upload);
  const toast = (message, kind) => showToast(message, kind, { key });
  let result;
  try {
    toast(`Sending ${n} file${n > 1 ? 's' : ''} to LoftBin…`, 'info');
    try {
      result = await invoke('upload_to_loftbin', { paths });
    } catch (err) {
      const text = errorText(err);
      if (text.includes('not_authenticated')) toast('Session expired — please sign in again', 'error');
      else toast(`Upload failed: ${text}`, 'error');
      return;
    }
  } finally {
    activeUploads.splice(activeUploads.indexOf(upload), 1);
  }
  const uploaded = result && Array.isArray(result.uploaded) ? result.uploaded.length : 0;
  const failedList = result && Array.isArray(result.failed) ? result.failed : [];
  if (result && result.ok === true) {
    trackEvent('desktop_loftbin_upload', { count: uploaded || n });
    toast(`${uploaded} file${plural(uploaded)} uploaded to LoftBin`, 'success');
  } else if (uploaded > 0) {
    toast(`${uploaded} uploaded, ${failedList.length} failed`, 'warn');
  } else {
    const first = failedList[0];
    toast(`Upload failed: ${(first && first.error) || 'unknown error'}`, 'error');
  }
  showUploadResult(fromUploadPanel);
}

/**
 * Toasts and desktop notifications for one "loftbin-upload-progress" event. The progress of
 * one upload shows in the one toast of that upload; a failed file gets a toast of its own.
 */
export function handleUploadProgress(p) {
  if (!p || typeof p !== 'object') return;
  const prefs = loadNotificationPrefs();
  const error = p.error || 'unknown error';
  const key = toastKeyOfPath(String(p.path ?? ''));
  if (p.status === 'started') {
    if (prefs.inAppToasts) showToast(`Uploading ${p.filename ?? ''} (${Number(p.index) + 1}/${p.total})...`, 'info', { key });
  } else if (p.status === 'completed') {
    if (prefs.inAppToasts) showToast(`Uploaded ${p.filename ?? ''}`, 'success', { key });
    if (prefs.uploadResults) showDesktopNotification('Upload completed', p.filename || 'File uploaded');
  } else if (p.status === 'failed') {
    if (prefs.inAppToasts) showToast(`Failed: ${p.filename ?? ''} - ${error}`, 'error');
    if (prefs.uploadResults) showDesktopNotification('Upload failed', `${p.filename || 'File'}: ${error}`);
  }
}

export function handleFolderFileDetected(payload) {
  if (!payload || typeof payload !== 'object' || !payload.path) return;
  console.log('[PT] Folder watcher detected new file:', payload.filename);
  const key = newUploadToastKey();
  showToast(`Auto-uploading ${payload.filename ?? ''}…`, 'info', { key });
  return uploadPaths([String(payload.path)], { toastKey: key });
}

// ---------- upload links ----------

/** The paths of a "plumtrax://loftbin/upload?paths=..." link: split on "|" when it holds one, else on ",". */
export function parseUploadLinkPaths(link) {
  const value = new URL(String(link)).searchParams.get('paths');
  if (!value) return [];
  const sep = value.includes('|') ? '|' : ',';
  return value.split(sep).filter((p) => p !== '');
}

/**
 * Where a path really leads: "." and ".." segments resolved and repeated slashes folded, the
 * home folder written as "~"; a relative path stays relative ("./" in front) to the folder
 * the app runs in.
 */
export function resolveUploadPath(path, home = null) {
  const text = String(path);
  const absolute = text.startsWith('/');
  const parts = [];
  for (const seg of text.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (parts.length && parts[parts.length - 1] !== '..') parts.pop();
      else if (!absolute) parts.push('..');
      continue;
    }
    parts.push(seg);
  }
  if (!absolute) {
    const rel = parts.join('/');
    return parts[0] === '..' ? rel : `./${rel}`;
  }
  const resolved = `/${parts.join('/')}`;
  const h = typeof home === 'string' ? home.replace(/\/+$/, '') : '';
  if (h.startsWith('/') && (resolved === h || resolved.startsWith(`${h}/`))) return `~${resolved.slice(h.length)}`;
  return resolved;
}

/** Control, invisible and direction-changing characters written out, so a name cannot hide its end. */
export function visiblePathText(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g,
    (ch) => `⟨U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}

// Any web page can open an upload link, so nothing is sent before the user has seen the
// paths and agreed; each link waits for its own answer.
const pendingLinkUploads = [];
// A click approves only the request it was aimed at: one that shows up under a pointer
// already on its way (the second click of a double click) is not approved by it.
export const CONSENT_GUARD_MS = 600;
let requestOnShow = null;
let requestShownAt = 0;

let homeFolder = null;
let homeAsked = false;

function askHomeFolder() {
  if (homeAsked) return;
  homeAsked = true;
  pathFacility.homeDir()
    .then((home) => {
      if (typeof home !== 'string' || !home.startsWith('/')) return;
      homeFolder = home;
      if (requestOnShow) renderRequestPaths(requestOnShow.paths);
    })
    .catch(() => {});
}

function renderRequestPaths(paths) {
  const list = $('modal-loftbin-upload-paths');
  if (!list) return;
  list.textContent = '';
  for (const p of paths) {
    const li = document.createElement('li');
    const given = document.createElement('div');
    given.className = 'upload-confirm-path';
    given.textContent = visiblePathText(p);
    li.appendChild(given);
    const where = visiblePathText(resolveUploadPath(p, homeFolder));
    if (where !== given.textContent) {
      const real = document.createElement('div');
      real.className = 'upload-confirm-where';
      real.textContent = `→ ${where}`;
      li.appendChild(real);
    }
    list.appendChild(li);
  }
}

function showNextLinkUpload() {
  const modal = $('modal-loftbin-upload-confirm');
  if (!modal || !$('modal-loftbin-upload-paths')) return;
  const request = pendingLinkUploads[0];
  if (!request) {
    requestOnShow = null;
    modal.classList.add('hidden');
    return;
  }
  const fresh = request !== requestOnShow;
  if (fresh) {
    requestOnShow = request;
    requestShownAt = Date.now();
    renderRequestPaths(request.paths);
    askHomeFolder();
  }
  const count = $('modal-loftbin-upload-count');
  const more = pendingLinkUploads.length - 1;
  if (count) {
    const n = request.paths.length;
    count.textContent = `${n} file${plural(n)}` + (more > 0 ? ` · ${more} more request${plural(more)} waiting` : '');
  }
  $('modal-loftbin-upload-cancel-all')?.classList.toggle('hidden', more < 1);
  modal.classList.remove('hidden');
  // off the Upload button: Enter or Space must not approve a request the user has not looked at
  if (fresh) $('modal-loftbin-upload-paths').focus();
}

function queueLinkUpload(paths) {
  if (!pageState.token) {
    showToast('Please sign in first to upload files', 'warn');
    return;
  }
  pendingLinkUploads.push({ paths });
  showNextLinkUpload();
}

export function handleLoftbinUploadLink(link) {
  let paths;
  try {
    paths = parseUploadLinkPaths(link);
  } catch (err) {
    console.error('[PT] Failed to parse loftbin deep link:', err);
    return;
  }
  if (!paths.length) return;
  // a link that started the app comes before the stored session is back
  if (sessionRestorePending()) sessionRestoreSettled().then(() => queueLinkUpload(paths));
  else queueLinkUpload(paths);
}

/**
 * Approves the request on show, unless it appeared less than CONSENT_GUARD_MS ago or the
 * pointer press of this click began before it appeared.
 */
export function confirmLoftbinLinkUpload(event) {
  const request = pendingLinkUploads[0];
  if (!request || request !== requestOnShow) return undefined;
  const pressedAfterShown = lastPress.at > requestShownAt && event && event.currentTarget
    && typeof event.currentTarget.contains === 'function' && event.currentTarget.contains(lastPress.target);
  if (Date.now() - requestShownAt < CONSENT_GUARD_MS || (event && event.detail > 0 && !pressedAfterShown)) {
    // the press that was not counted focused the button: off it again
    $('modal-loftbin-upload-paths')?.focus();
    return undefined;
  }
  pendingLinkUploads.shift();
  showNextLinkUpload();
  return uploadPaths(request.paths);
}

export function cancelLoftbinLinkUpload() {
  pendingLinkUploads.shift();
  showNextLinkUpload();
}

export function cancelAllLoftbinLinkUploads() {
  pendingLinkUploads.length = 0;
  showNextLinkUpload();
}

// A request made while one account was signed in is never sent into the next one's store.
function forgetLinkUploads() {
  pendingLinkUploads.length = 0;
  showNextLinkUpload();
}

// ---------- upload panel ----------

export function renderUploadPanel() {
  return `<div class="panel-header"><div class="panel-title">Upload Files</div></div>
    <div class="panel-subtitle">Select or drag &amp; drop files to share with your agent via LoftBin.</div>
    <div id="drop-zone-upload" class="drop-zone" data-action="upload-pick">
      <i class="bi bi-cloud-upload" style="font-size:32px"></i>
      <div class="drop-zone-text">Drop files here</div>
      <div class="drop-zone-hint">or click to browse</div>
    </div>`;
}

export function handleDragOverUpload(event) {
  event.preventDefault();
  $('drop-zone-upload')?.classList.add('drag-over');
}

export function handleDragLeaveUpload(event) {
  event.preventDefault();
  $('drop-zone-upload')?.classList.remove('drag-over');
}

// Dropped files reach `uploadPaths` through the window's native drop event, not from here.
export function handleDropUpload(event) {
  event.preventDefault();
  $('drop-zone-upload')?.classList.remove('drag-over');
}

export async function triggerFilePickerUpload() {
  let chosen;
  try {
    chosen = await dialog.open({ multiple: true, title: 'Choose files to upload to LoftBin' });
  } catch (err) {
    showToast(`Could not open file picker: ${errorText(err)}`, 'error');
    return;
  }
  if (!chosen) return;
  const paths = (Array.isArray(chosen) ? chosen : [chosen]).filter((p) => typeof p === 'string' && p);
  if (paths.length) await uploadPaths(paths, { fromUploadPanel: true });
}

// ---------- wiring ----------

registerPanel('upload', renderUploadPanel);
onClickAction('upload-pick', () => triggerFilePickerUpload());
onClickAction('loftbin-link-upload-cancel', () => cancelLoftbinLinkUpload());
onClickAction('loftbin-link-upload-cancel-all', () => cancelAllLoftbinLinkUploads());
if (globalThis.document) {
  const onZone = (handler) => (event) => { if (event.target?.closest?.('#drop-zone-upload')) handler(event); };
  document.addEventListener('dragover', onZone(handleDragOverUpload));
  document.addEventListener('dragleave', onZone(handleDragLeaveUpload));
  document.addEventListener('drop', onZone(handleDropUpload));
}
// The button stands in for the delegated event's currentTarget, so the press is judged against it.
onClickAction('loftbin-link-upload-confirm', (el, event) => confirmLoftbinLinkUpload({ detail: event.detail, currentTarget: el }));

fileHooks.uploadPaths = uploadPaths;
fileHooks.onUploadProgress = handleUploadProgress;
fileHooks.onFolderFileDetected = handleFolderFileDetected;
fileHooks.handleLoftbinUploadLink = handleLoftbinUploadLink;
signOutHooks.push(forgetLinkUploads);

