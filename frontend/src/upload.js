// Getting local files into LoftBin: uploads with progress, the upload panel, upload links.
import { invoke, errorText, dialog } from './bridge.js';
import { pageState } from './state.js';
import { $, showToast, trackEvent, onClickAction } from './ui.js';
import { registerPanel, renderPanel } from './panels.js';
import { fileHooks, signOutHooks } from './hooks.js';
import { loadNotificationPrefs, showDesktopNotification } from './inbox.js';

const plural = (n) => (n === 1 ? '' : 's');

/** The one way the page uploads: hands the paths to the backend and sums up its answer. */
export async function uploadPaths(paths) {
  if (!pageState.token) {
    showToast('Please sign in first to upload files', 'warn');
    return;
  }
  const n = paths.length;
  showToast(`Sending ${n} file${n > 1 ? 's' : ''} to LoftBin…`, 'info');
  let result;
  try {
    result = await invoke('upload_to_loftbin', { paths });
  } catch (err) {
    const text = errorText(err);
    if (text.includes('not_authenticated')) showToast('Session expired — please sign in again', 'error');
    else showToast(`Upload failed: ${text}`, 'error');
    return;
  }
  const uploaded = result && Array.isArray(result.uploaded) ? result.uploaded.length : 0;
  const failedList = result && Array.isArray(result.failed) ? result.failed : [];
  if (result && result.ok === true) {
    trackEvent('desktop_loftbin_upload', { count: uploaded || n });
    showToast(`${uploaded} file${plural(uploaded)} uploaded to LoftBin`, 'success');
  } else if (uploaded > 0) {
    showToast(`${uploaded} uploaded, ${failedList.length} failed`, 'warn');
  } else {
    const first = failedList[0];
    showToast(`Upload failed: ${(first && first.error) || 'unknown error'}`, 'error');
  }
  // The files panel shows the result; the current panel key and the sidebar mark stay.
  renderPanel('files');
}

/** Toasts and desktop notifications for one "loftbin-upload-progress" event. */
export function handleUploadProgress(p) {
  if (!p || typeof p !== 'object') return;
  const prefs = loadNotificationPrefs();
  const error = p.error || 'unknown error';
  if (p.status === 'started') {
    if (prefs.inAppToasts) showToast(`Uploading ${p.filename ?? ''} (${Number(p.index) + 1}/${p.total})...`, 'info');
  } else if (p.status === 'completed') {
    if (prefs.inAppToasts) showToast(`Uploaded ${p.filename ?? ''}`, 'success');
    if (prefs.uploadResults) showDesktopNotification('Upload completed', p.filename || 'File uploaded');
  } else if (p.status === 'failed') {
    if (prefs.inAppToasts) showToast(`Failed: ${p.filename ?? ''} - ${error}`, 'error');
    if (prefs.uploadResults) showDesktopNotification('Upload failed', `${p.filename || 'File'}: ${error}`);
  }
}

export function handleFolderFileDetected(payload) {
  if (!payload || typeof payload !== 'object' || !payload.path) return;
  console.log('[PT] Folder watcher detected new file:', payload.filename);
  showToast(`Auto-uploading ${payload.filename ?? ''}…`, 'info');
  return uploadPaths([String(payload.path)]);
}

// ---------- upload links ----------

/** The paths of a "plumtrax://loftbin/upload?paths=..." link: split on "|" when it holds one, else on ",". */
export function parseUploadLinkPaths(link) {
  const value = new URL(String(link)).searchParams.get('paths');
  if (!value) return [];
  const sep = value.includes('|') ? '|' : ',';
  return value.split(sep).filter((p) => p !== '');
}

// Any web page can open an upload link, so nothing is sent before the user has seen the
// paths and agreed; each link waits for its own answer.
const pendingLinkUploads = [];

function showNextLinkUpload() {
  const modal = $('modal-loftbin-upload-confirm');
  const list = $('modal-loftbin-upload-paths');
  const paths = pendingLinkUploads[0];
  if (!modal || !list) return;
  if (!paths) {
    modal.classList.add('hidden');
    return;
  }
  list.textContent = '';
  for (const p of paths) {
    const li = document.createElement('li');
    li.textContent = p;
    li.title = p;
    list.appendChild(li);
  }
  const count = $('modal-loftbin-upload-count');
  if (count) {
    const more = pendingLinkUploads.length - 1;
    count.textContent = `${paths.length} file${plural(paths.length)}` + (more > 0 ? ` · ${more} more request${plural(more)} waiting` : '');
  }
  modal.classList.remove('hidden');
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
  if (!pageState.token) {
    showToast('Please sign in first to upload files', 'warn');
    return;
  }
  pendingLinkUploads.push(paths);
  showNextLinkUpload();
}

export function confirmLoftbinLinkUpload() {
  const paths = pendingLinkUploads.shift();
  showNextLinkUpload();
  if (paths) return uploadPaths(paths);
  return undefined;
}

export function cancelLoftbinLinkUpload() {
  pendingLinkUploads.shift();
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
    <div id="drop-zone-upload" class="drop-zone" data-action="upload-pick"
         ondragover="handleDragOverUpload(event)" ondragleave="handleDragLeaveUpload(event)" ondrop="handleDropUpload(event)">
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
  if (paths.length) await uploadPaths(paths);
}

// ---------- wiring ----------

registerPanel('upload', renderUploadPanel);
onClickAction('upload-pick', () => triggerFilePickerUpload());

fileHooks.uploadPaths = uploadPaths;
fileHooks.onUploadProgress = handleUploadProgress;
fileHooks.onFolderFileDetected = handleFolderFileDetected;
fileHooks.handleLoftbinUploadLink = handleLoftbinUploadLink;
signOutHooks.push(forgetLinkUploads);

if (globalThis.window) {
  Object.assign(window, {
    triggerFilePickerUpload, handleDragOverUpload, handleDragLeaveUpload, handleDropUpload,
    confirmLoftbinLinkUpload, cancelLoftbinLinkUpload,
  });
}
