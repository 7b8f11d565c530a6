// Getting local files into LoftBin: uploads with progress, the upload panel, upload links.
import { invoke, errorText, dialog, localPaths } from './bridge.js';
import { pageState } from './state.js';
import { $, showToast, trackEvent, onClickAction, lastPress, plural } from './ui.js';
import { registerPanel, renderPanel, shownPanel } from './panels.js';
import { fileHooks, signOutHooks, parseUploadLinkPaths } from './hooks.js';
import { loadNotificationPrefs, showDesktopNotification } from './inbox.js';
import { sessionRestorePending, sessionRestoreSettled } from './screens.js';
import { loadLoftbinFiles } from './files.js';

// Uploads on their way: the progress events of a call find its toast through its paths.
const activeUploads = [];
let uploadSeq = 0;

export function newUploadToastKey() {
  uploadSeq += 1;
  return `upload-${uploadSeq}`;
}

function uploadOfPath(path) {
  for (let i = activeUploads.length - 1; i >= 0; i -= 1) {
    if (activeUploads[i].paths.has(path)) return activeUploads[i];
  }
  return null;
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
 * already announced it; `followLinks` false: the paths are the real ones the user was shown,
 * and a symbolic link found on their way now is refused, not followed. `quiet`: part of a burst
 * of watched files, which shows its own toast: nothing is shown, and the answer is returned as
 * { result } or { error }, or { signedOut: true } when there is no session.
 */
export async function uploadPaths(paths, { fromUploadPanel = false, toastKey, followLinks = true, quiet = false } = {}) {
  // a stored session may still be on its way back; files that came meanwhile wait for it
  if (sessionRestorePending()) await sessionRestoreSettled();
  if (!pageState.token) {
    if (quiet) return { signedOut: true };
    showToast('Please sign in first to upload files', 'warn');
    return undefined;
  }
  const n = paths.length;
  const key = quiet ? null : toastKey ?? newUploadToastKey();
  const upload = { paths: new Set(paths.map(String)), key, quiet };
  activeUploads.push(upload);
  const toast = (message, kind) => showToast(message, kind, { key });
  let result;
  try {
    if (!quiet) toast(`Sending ${n} file${plural(n)} to LoftBin…`, 'info');
    try {
      const args = followLinks ? { paths } : { paths, followLinks: false };
      // a burst sums its files up from the answers: only failures are told as they come
      if (quiet) args.progress = 'failures';
      result = await invoke('upload_to_loftbin', args);
    } catch (err) {
      const text = errorText(err);
      if (quiet) return { error: text };
      if (text.includes('not_authenticated')) toast('Session expired — please sign in again', 'error');
      else toast(`Upload failed: ${text}`, 'error');
      return undefined;
    }
  } finally {
    activeUploads.splice(activeUploads.indexOf(upload), 1);
  }
  if (quiet) return { result };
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
  return undefined;
}

/**
 * Toasts and desktop notifications for one "loftbin-upload-progress" event. The progress of
 * one upload shows in the one toast of that upload; a failed file gets a toast of its own.
 */
export function handleUploadProgress(p) {
  if (!p || typeof p !== 'object') return;
  const path = String(p.path ?? '');
  const upload = uploadOfPath(path);
  // a burst's files are summed up in its own toast; only its first failures stand alone
  if (upload?.quiet) {
    if (p.status === 'failed' && burst && burst.failuresShown < BURST_FAILURES_SHOWN) {
      burst.failuresShown += 1;
      if (loadNotificationPrefs().inAppToasts) showToast(`Failed: ${p.filename ?? ''} - ${p.error || 'unknown error'}`, 'error');
    }
    return;
  }
  const prefs = loadNotificationPrefs();
  const error = p.error || 'unknown error';
  const key = upload ? upload.key : `upload-path:${path}`;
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

// ---------- new files of the watched folders ----------
// They go out through one queue, a few calls at a time (as many as the backend sends files at
// once), each call taking the files that came meanwhile: a burst of thousands is a few hundred
// calls and one toast, and the page stays free for the user. A file that comes alone, or with
// no more than a few others, is announced and summed up by itself as before.
export const WATCHED_LANES = 6;
export const WATCHED_ALONE = 4;
export const WATCHED_BATCH = 50;
// How often a burst's toast is brought up to date, and how many of its failures stand alone.
export const BURST_TOAST_MS = 500;
export const BURST_FAILURES_SHOWN = 3;
const BURST_KEY = 'upload-watched-burst';
const watchedQueue = [];
let watchedBusy = 0;
let pumpPlanned = false;
// The burst under way: how many files it has, how they went, its calls in flight and its toast.
let burst = null;

function showBurst() {
  const b = burst;
  clearTimeout(b.timer);
  b.timer = null;
  b.shownAt = Date.now();
  const done = b.uploaded + b.failed;
  showToast(done === 0 ? `Auto-uploading ${b.total} new files…` : `Uploading new files: ${done} of ${b.total}…`, 'info', { key: BURST_KEY });
}

function burstChanged() {
  if (!burst || burst.timer) return;
  const wait = burst.shownAt + BURST_TOAST_MS - Date.now();
  if (wait <= 0) showBurst();
  else burst.timer = setTimeout(() => burst && showBurst(), wait);
}

function endBurst() {
  const b = burst;
  burst = null;
  clearTimeout(b.timer);
  const k = b.uploaded;
  const f = b.failed;
  let text;
  let kind;
  if (b.expired) [text, kind] = ['Session expired — please sign in again', 'error'];
  else if (f === 0) [text, kind] = [`${k} file${plural(k)} uploaded to LoftBin`, 'success'];
  else if (k > 0) [text, kind] = [`${k} uploaded, ${f} failed`, 'warn'];
  else [text, kind] = [`Upload failed: ${b.firstError || 'unknown error'}`, 'error'];
  showToast(text, kind, { key: BURST_KEY });
  if (k > 0) trackEvent('desktop_loftbin_upload', { count: k });
  const prefs = loadNotificationPrefs();
  if (prefs.uploadResults) showDesktopNotification(f === 0 ? 'Upload completed' : 'Upload failed', text);
  showUploadResult(false);
}

async function sendWatchedBatch(batch) {
  const b = burst;
  watchedBusy += 1;
  b.inFlight += 1;
  try {
    const answer = await uploadPaths(batch.map((f) => f.path), { quiet: true });
    if (answer.signedOut) {
      // nothing of the burst can go: the rest is dropped with the one warning
      for (const f of watchedQueue.splice(0)) f.done();
      b.signedOut = true;
    } else if (answer.error !== undefined) {
      b.failed += batch.length;
      b.firstError ??= answer.error;
      if (answer.error.includes('not_authenticated')) b.expired = true;
    } else {
      const uploaded = Array.isArray(answer.result?.uploaded) ? answer.result.uploaded.length : 0;
      const failed = Array.isArray(answer.result?.failed) ? answer.result.failed : [];
      b.uploaded += uploaded;
      b.failed += batch.length - uploaded;
      b.firstError ??= failed[0]?.error;
    }
  } finally {
    watchedBusy -= 1;
    b.inFlight -= 1;
    for (const f of batch) f.done();
  }
  if (b.signedOut) {
    if (b.inFlight === 0) {
      clearTimeout(b.timer);
      if (burst === b) burst = null;
      showToast('Please sign in first to upload files', 'warn', { key: BURST_KEY });
    }
    return;
  }
  burstChanged();
  pumpWatched();
  if (burst === b && b.inFlight === 0 && watchedQueue.length === 0) endBurst();
}

function pumpWatched() {
  while (watchedBusy < WATCHED_LANES && watchedQueue.length) {
    if (!burst && watchedQueue.length <= WATCHED_ALONE) {
      // alone or nearly: as it always was
      const f = watchedQueue.shift();
      const key = newUploadToastKey();
      showToast(`Auto-uploading ${f.filename}…`, 'info', { key });
      watchedBusy += 1;
      uploadPaths([f.path], { toastKey: key }).finally(() => {
        watchedBusy -= 1;
        f.done();
        pumpWatched();
      });
      continue;
    }
    if (!burst) {
      burst = { total: watchedQueue.length, uploaded: 0, failed: 0, inFlight: 0, firstError: undefined, expired: false, signedOut: false, failuresShown: 0, shownAt: 0, timer: null };
      showBurst();
    }
    // shared among the free lanes, so that a burst keeps them all busy
    const size = Math.min(WATCHED_BATCH, Math.ceil(watchedQueue.length / (WATCHED_LANES - watchedBusy)));
    sendWatchedBatch(watchedQueue.splice(0, size));
  }
}

function queueWatchedFile(path, filename) {
  return new Promise((resolve) => {
    watchedQueue.push({ path, filename, done: resolve });
    if (burst) {
      burst.total += 1;
      burstChanged();
    }
    // the files reported at one moment are taken together
    if (!pumpPlanned) {
      pumpPlanned = true;
      setTimeout(() => {
        pumpPlanned = false;
        pumpWatched();
      }, 0);
    }
  });
}

/** A file the folder watcher reported: queued for upload; the answer comes once it is sent. */
export function handleFolderFileDetected(payload) {
  if (!payload || typeof payload !== 'object' || !payload.path) return undefined;
  console.log('[PT] Folder watcher detected new file:', payload.filename);
  return queueWatchedFile(String(payload.path), payload.filename ?? '');
}

/** Files the folder watcher reported together ({files: [{path, filename}]}, a burst): queued alike. */
export function handleFolderFilesDetected(payload) {
  const files = payload && Array.isArray(payload.files) ? payload.files.filter((f) => f && typeof f === 'object' && f.path) : [];
  if (!files.length) return undefined;
  console.log('[PT] Folder watcher detected new files:', files.length);
  return Promise.all(files.map((f) => queueWatchedFile(String(f.path), f.filename ?? '')));
}

// ---------- upload links ----------

/** The home folder written as "~". */
export function withHomeAsTilde(path, home) {
  const h = typeof home === 'string' ? home.replace(/\/+$/, '') : '';
  if (!h.startsWith('/') || !(path === h || path.startsWith(`${h}/`))) return path;
  return `~${path.slice(h.length)}`;
}

/** Control, invisible and direction-changing characters written out, so a name cannot hide its end. */
export function visiblePathText(text) {
  // eslint-disable-next-line no-control-regex -- the control characters are what it looks for
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g,
    (ch) => `⟨U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}

// The path a link gave is shown below the real one, both of its ends kept: however it is
// padded, it takes no more than two lines of the list.
export const GIVEN_PATH_SHOWN = 120;
export function shortenedGivenPath(text) {
  const chars = Array.from(text);
  if (chars.length <= GIVEN_PATH_SHOWN) return text;
  const head = chars.slice(0, 60).join('');
  const tail = chars.slice(-50).join('');
  return `${head} … ${tail} (${chars.length.toLocaleString('en-US')} characters)`;
}

const NOT_SENT = {
  refused: 'Refused: a link must give an absolute path',
  missing: 'Does not exist: not sent',
  folder: 'A folder: not sent',
  other: 'Not a regular file: not sent',
  unreachable: 'Cannot be reached: not sent',
  unchecked: 'Could not be checked: not sent',
};

/**
 * What the consent shows for each path of a link, in the link's order: where it really leads
 * (`real`, `shown` with the home folder as "~"), the notes that matter, and why it is not
 * sent (`refusal`, null for a file that is sent).
 * `description` is the backend's answer for the absolute ones (null when there is none). A
 * relative path, or one beginning with "~", is refused: nothing is resolved against the
 * folder the app happens to run in.
 */
export function linkUploadEntries(paths, description) {
  const facts = Array.isArray(description?.paths) ? description.paths : null;
  const home = description?.home;
  let asked = 0;
  return paths.map((given) => {
    const entry = { given, real: null, shown: null, kind: 'refused', send: false, notes: [], refusal: null };
    if (given.startsWith('/')) {
      const f = facts ? facts[asked] : null;
      asked += 1;
      if (f && f.path === given && typeof f.real === 'string' && typeof f.kind === 'string') {
        entry.real = f.real;
        entry.shown = withHomeAsTilde(f.real, home);
        entry.kind = f.kind;
        if (f.throughLink === true) entry.notes.push('Reached through a symbolic link');
        // ".." stays only in the part of a path that leads nowhere, and hides nothing
        const hidden = (p) => p.startsWith('.') && p !== '..';
        const parts = f.real.split('/').filter(Boolean);
        if (parts.slice(0, -1).some(hidden)) entry.notes.push('Inside a hidden folder');
        else if (parts.length && hidden(parts.at(-1))) entry.notes.push('A hidden file');
      } else {
        entry.kind = 'unchecked';
      }
    }
    entry.send = entry.kind === 'file';
    if (!entry.send) entry.refusal = NOT_SENT[entry.kind] ?? NOT_SENT.other;
    return entry;
  });
}

// Any web page can open an upload link, so nothing is sent before the user has seen where
// each path really leads and agreed; each link waits for its own answer.
const pendingLinkUploads = [];
// A click approves only what it was aimed at: a list that shows up, or changes, under a
// pointer already on its way (the second click of a double click) is not approved by it.
export const CONSENT_GUARD_MS = 600;
let requestOnShow = null;
let requestShownAt = 0;

function describeRequest(request) {
  if (request.described) return request.described;
  const absolute = request.paths.filter((p) => p.startsWith('/'));
  const asked = absolute.length ? localPaths.describe(absolute) : Promise.resolve({ paths: [] });
  request.described = asked
    .catch((err) => {
      console.error('[PT] Could not check the paths of an upload link:', err);
      return null;
    })
    .then((description) => {
      request.entries = linkUploadEntries(request.paths, description);
    });
  return request.described;
}

function noteElement(text, notSent) {
  const el = document.createElement('span');
  el.className = notSent ? 'upload-link-note not-sent' : 'upload-link-note';
  el.textContent = text;
  return el;
}

function renderRequestEntries(request) {
  const list = $('modal-loftbin-upload-paths');
  if (!list) return;
  list.textContent = '';
  list.scrollTop = 0;
  for (const entry of request.entries ?? []) {
    const li = document.createElement('li');
    li.className = entry.send ? 'upload-link-file' : 'upload-link-file not-sent';
    if (entry.send && entry.notes.length) li.classList.add('noted');
    // what would really be read comes first, whole; the link's own text only after it
    const real = document.createElement('div');
    real.className = 'upload-link-real';
    real.textContent = visiblePathText(entry.shown ?? shortenedGivenPath(entry.given));
    li.appendChild(real);
    if (entry.notes.length || entry.refusal) {
      const notes = document.createElement('div');
      notes.className = 'upload-link-notes';
      for (const n of entry.notes) notes.appendChild(noteElement(n, false));
      if (entry.refusal) notes.appendChild(noteElement(entry.refusal, true));
      li.appendChild(notes);
    }
    if (entry.real !== null && entry.real !== entry.given) {
      const given = document.createElement('div');
      given.className = 'upload-link-given';
      given.textContent = `The link gave: ${shortenedGivenPath(visiblePathText(entry.given))}`;
      li.appendChild(given);
    }
    list.appendChild(li);
  }
}

function renderRequestSummary(request, more) {
  const entries = request.entries;
  const count = $('modal-loftbin-upload-count');
  const check = $('modal-loftbin-upload-check');
  const waiting = more > 0 ? ` · ${more} more request${plural(more)} waiting` : '';
  if (!entries) {
    if (count) count.textContent = `Checking where ${request.paths.length === 1 ? 'the path leads' : 'the paths lead'}…${waiting}`;
    check?.classList.add('hidden');
    return;
  }
  const sent = entries.filter((e) => e.send);
  const notSent = entries.length - sent.length;
  if (count) {
    count.textContent = (sent.length ? `${sent.length} file${plural(sent.length)} will be sent` : 'No file will be sent')
      + (notSent ? ` · ${notSent} not sent` : '') + waiting;
  }
  if (check) {
    // what the user should look at before agreeing, however far down the list it stands
    const tally = new Map();
    for (const e of sent) for (const n of e.notes) tally.set(n, (tally.get(n) ?? 0) + 1);
    const lines = Array.from(tally, ([note, n]) => `${n} ${note.charAt(0).toLowerCase()}${note.slice(1)}`);
    check.textContent = lines.length ? `Look before you agree: ${lines.join(' · ')}` : '';
    check.classList.toggle('hidden', lines.length === 0);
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
    renderRequestEntries(request);
    if (!request.entries) {
      describeRequest(request).then(() => {
        if (requestOnShow !== request) return;
        // what is on show changed: the guard starts again
        requestShownAt = Date.now();
        renderRequestEntries(request);
        showNextLinkUpload();
      });
    }
  }
  const more = pendingLinkUploads.length - 1;
  renderRequestSummary(request, more);
  const button = $('modal-loftbin-upload-btn');
  if (button) button.disabled = !request.entries || !request.entries.some((e) => e.send);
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
  pendingLinkUploads.push({ paths, entries: null, described: null });
  showNextLinkUpload();
}

/** `paths`: the link's paths when the caller has already read them. */
export function handleLoftbinUploadLink(link, paths) {
  if (!paths) {
    try {
      paths = parseUploadLinkPaths(link);
    } catch (err) {
      console.error('[PT] Failed to parse loftbin deep link:', err);
      return;
    }
  }
  if (!paths.length) return;
  // a link that started the app comes before the stored session is back
  if (sessionRestorePending()) sessionRestoreSettled().then(() => queueLinkUpload(paths));
  else queueLinkUpload(paths);
}

/**
 * Approves the request on show once its real paths are shown, unless they appeared less than
 * CONSENT_GUARD_MS ago or the pointer press of this click began before they did. What is
 * sent is what was shown: the real paths of the files, with no link followed on their way.
 */
export function confirmLoftbinLinkUpload(event) {
  const request = pendingLinkUploads[0];
  if (!request || request !== requestOnShow || !request.entries) return undefined;
  const pressedAfterShown = lastPress.at > requestShownAt && event && event.currentTarget
    && typeof event.currentTarget.contains === 'function' && event.currentTarget.contains(lastPress.target);
  if (Date.now() - requestShownAt < CONSENT_GUARD_MS || (event && event.detail > 0 && !pressedAfterShown)) {
    // the press that was not counted focused the button: off it again
    $('modal-loftbin-upload-paths')?.focus();
    return undefined;
  }
  const real = request.entries.filter((e) => e.send).map((e) => e.real);
  if (!real.length) return undefined;
  pendingLinkUploads.shift();
  showNextLinkUpload();
  return uploadPaths(real, { followLinks: false });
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
  return `<div class="panel-header"><h1 class="panel-title" tabindex="-1">Upload Files</h1></div>
    <div class="panel-subtitle">Select or drag &amp; drop files to share with your agent via LoftBin.</div>
    <div id="drop-zone-upload" class="drop-zone" tabindex="0" role="button" data-action="upload-pick">
      <i class="bi bi-cloud-upload" style="font-size:32px" aria-hidden="true"></i>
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
fileHooks.pickFilesToUpload = triggerFilePickerUpload;
fileHooks.onUploadProgress = handleUploadProgress;
fileHooks.onFolderFileDetected = handleFolderFileDetected;
fileHooks.onFolderFilesDetected = handleFolderFilesDetected;
fileHooks.handleLoftbinUploadLink = handleLoftbinUploadLink;
signOutHooks.push(forgetLinkUploads);

