// The watched-folders panel: folders whose new files the backend reports for upload.
import { invoke, errorText, dialog } from './bridge.js';
import { pageState } from './state.js';
import { $, escapeHtml, showToast, onClickAction, loadFailedHtml, loadingHtml } from './ui.js';
import { registerPanel } from './panels.js';

// The backend's list, asked for when a session starts; a failure keeps the folders the page had
// and says so in the panel instead of passing for no folders.
export const watchedLoad = { loading: false, error: null };

// What the backend added to a watch's answer (folders it could not watch), by path, for this
// session's rows.
const watchNotes = new Map();

/** A folder's path with empty and "." segments left out, as the backend compares them ("W/" is "W"). */
export function folderKey(path) {
  const absolute = path.startsWith('/');
  const kept = path.split('/').filter((seg) => seg !== '' && seg !== '.');
  if (!kept.length) return absolute ? '/' : '.';
  return (absolute ? '/' : '') + kept.join('/');
}

/** The part of a watch_folder answer past "Now watching: {path}", or '' when there is none. */
export function watchNote(answer, path) {
  if (typeof answer !== 'string') return '';
  for (const head of [`Now watching: ${path}`, `Already watching: ${path}`]) {
    if (answer === head) return '';
    if (answer.startsWith(head)) return answer.slice(head.length).replace(/^[.\s]+/, '');
  }
  return '';
}

export async function loadWatchedFolders() {
  watchedLoad.loading = true;
  renderWatchedList();
  try {
    const folders = await invoke('get_watched_folders', {});
    if (Array.isArray(folders)) pageState.watchedFolders = folders;
    watchedLoad.error = null;
  } catch (err) {
    watchedLoad.error = errorText(err);
  } finally {
    watchedLoad.loading = false;
  }
  renderWatchedList();
}

export function renderWatchedPanel() {
  return `<div class="panel-header"><h1 class="panel-title" tabindex="-1">Watched Folders</h1></div>
    <div class="panel-subtitle">Automatically share new files from these folders.</div>
    <button class="btn-primary watched-add-btn" type="button" style="max-width:260px" data-action="watched-add">+ Add Folder…</button>
    <div id="watched-list" class="folder-list"></div>`;
}

export function renderWatchedList() {
  const list = $('watched-list');
  if (!list) return;
  const folders = pageState.watchedFolders;
  const failed = watchedLoad.error !== null ? loadFailedHtml('the watched folders', watchedLoad.error, 'watched-retry') : '';
  if (!folders.length) {
    if (watchedLoad.loading) list.innerHTML = loadingHtml('the watched folders');
    else if (failed) list.innerHTML = failed;
    else list.innerHTML = '<div class="empty-state"><i class="bi bi-folder empty-state-icon"></i><div>No folders watched yet</div></div>';
    return;
  }
  // The path travels as attribute data, so every character reaches the handler unchanged.
  list.innerHTML = failed + folders.map((path) => `<div class="folder-item">
      <span class="folder-item-icon">📂</span>
      <span class="folder-item-path" title="${escapeHtml(path)}">${escapeHtml(path)}</span>
      <button class="btn-remove" type="button" data-action="watched-remove" data-path="${escapeHtml(path)}">Remove</button>
      ${watchNotes.has(path) ? `<div class="folder-item-note" role="status">⚠ ${escapeHtml(watchNotes.get(path))}</div>` : ''}
    </div>`).join('');
}

export async function addWatchedFolder() {
  let note = '';
  let path;
  try {
    const chosen = await dialog.open({ directory: true, multiple: false, title: 'Choose folder to watch' });
    path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    const answer = await invoke('watch_folder', { req: { path, recursive: true } });
    const key = folderKey(path);
    if (!pageState.watchedFolders.some((p) => folderKey(p) === key)) pageState.watchedFolders.push(path);
    note = watchNote(answer, path);
  } catch (err) {
    showToast(`Could not add folder: ${errorText(err)}`, 'error');
    return;
  }
  if (note) {
    watchNotes.set(path, note);
    showToast(`Folder watching started, but ${note}`, 'warn', { lifetimeMs: 10000 });
  } else {
    showToast('Folder watching started', 'success');
  }
  renderWatchedList();
}

export async function removeWatchedFolder(path) {
  try {
    await invoke('unwatch_folder', { path });
  } catch (err) {
    showToast(`Failed: ${errorText(err)}`, 'error');
    return;
  }
  pageState.watchedFolders = pageState.watchedFolders.filter((p) => p !== path);
  watchNotes.delete(path);
  showToast('Folder removed', 'success');
  renderWatchedList();
}

registerPanel('watched', renderWatchedPanel, renderWatchedList);
onClickAction('watched-add', () => addWatchedFolder());
onClickAction('watched-retry', () => loadWatchedFolders());
onClickAction('watched-remove', (el) => removeWatchedFolder(el.dataset.path));

