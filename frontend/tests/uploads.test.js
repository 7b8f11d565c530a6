// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, mockBridge, flush, toasts, visible, recordToasts, afterRender, okUpload, describeIn } from './page-harness.js';

const HOSTILE = `<img src=x onerror="window.__pwned=1">"'`;
const AWKWARD_PATH = `/Users/me/it's "odd" \\ <b>dir</b>`;

function assertNoInjectedMarkup(root = document.body) {
  expect(root.querySelector('img[src="x"]')).toBeNull();
  expect(root.querySelector('b')).toBeNull();
}

let m;
let upload;
let watched;
let settings;
let main;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
  await import('../src/files.js');
  upload = await import('../src/upload.js');
  watched = await import('../src/watched.js');
  settings = await import('../src/settings.js');
  m.ui.installActionDelegation(document.body);
  m.state.pageState.token = 'tok';
  main = document.getElementById('main-content');
});
afterEach(() => {
  delete globalThis.Notification;
});

describe('upload links', () => {
  it('send nothing until the user confirms the listed paths, one link at a time', async () => {
    const bridge = mockBridge({ 'local-paths:describe': describeIn('/home/me'), upload_to_loftbin: okUpload, list_loftbin_files: { files: [], total: 0 } });
    const first = `/tmp/${HOSTILE}`;
    m.shell.routeDeepLink(`plumtrax://loftbin/upload?paths=${encodeURIComponent(`${first}|/tmp/b,c`)}`);
    m.shell.routeDeepLink('plumtrax://loftbin/upload?paths=%2Ftmp%2Fsecond');
    await flush();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
    expect(visible('modal-loftbin-upload-confirm')).toBe(true);
    const shown = () => Array.from(document.querySelectorAll('#modal-loftbin-upload-paths li'), (li) => li.textContent);
    expect(shown()).toEqual([first, '/tmp/b,c']);
    expect(document.getElementById('modal-loftbin-upload-count').textContent).toBe('2 files will be sent · 1 more request waiting');
    assertNoInjectedMarkup();

    // declining the first request brings the second
    upload.cancelLoftbinLinkUpload();
    await flush();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
    expect(shown()).toEqual(['/tmp/second']);

    await new Promise((r) => setTimeout(r, upload.CONSENT_GUARD_MS));
    await upload.confirmLoftbinLinkUpload();
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
    expect(bridge.named('upload_to_loftbin').map((c) => c.args)).toEqual([{ paths: ['/tmp/second'], followLinks: false }]);
  });

  it('forget the requests still waiting when the user signs out', async () => {
    const bridge = mockBridge({ 'local-paths:describe': describeIn('/home/me'), 'credentials:delete': null, clear_session: null, track_analytics: null, upload_to_loftbin: okUpload });
    upload.handleLoftbinUploadLink('plumtrax://loftbin/upload?paths=%2Ftmp%2Fa');
    upload.handleLoftbinUploadLink('plumtrax://loftbin/upload?paths=%2Ftmp%2Fb');
    await flush();
    m.state.pageState.loftbinFiles = [{ id: 'old' }];
    await m.auth.handleSignOut();
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
    expect(m.state.pageState.loftbinFiles).toEqual([]);
    m.state.pageState.token = 'tok2';
    await upload.confirmLoftbinLinkUpload();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
  });

  it('ask nothing without a session, and a link without paths or unreadable does nothing', async () => {
    const bridge = mockBridge({});
    m.state.pageState.token = null;
    upload.handleLoftbinUploadLink('plumtrax://loftbin/upload?paths=%2Ftmp%2Fa');
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
    expect(toasts()).toEqual([{ kind: 'warn', text: 'Please sign in first to upload files' }]);
    m.state.pageState.token = 'tok';
    upload.handleLoftbinUploadLink('plumtrax://loftbin/upload?paths=,,');
    upload.handleLoftbinUploadLink('not a link');
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
    expect(bridge.calls).toEqual([]);
  });

  it('command-line and watched-folder paths upload without asking', async () => {
    const bridge = mockBridge({ upload_to_loftbin: okUpload, list_loftbin_files: { files: [], total: 0 } });
    const { fileHooks } = await import('../src/hooks.js');
    const log = recordToasts();
    await fileHooks.uploadPaths(['/tmp/a', '/tmp/b']);
    await fileHooks.onFolderFileDetected({ path: '/w/new.png', filename: 'new.png' });
    fileHooks.onFolderFileDetected({ filename: 'no-path' });
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/tmp/a', '/tmp/b'], ['/w/new.png']]);
    expect(log()).toContain('Auto-uploading new.png…');
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
  });
});

describe('a burst of watched files', () => {
  it('goes out a few calls at a time, each file once, summed up in one toast', async () => {
    const bridge = mockBridge({ list_loftbin_files: { files: [], total: 0 }, track_analytics: null });
    const { fileHooks } = await import('../src/hooks.js');
    let inFlight = 0;
    let most = 0;
    const waiting = [];
    bridge.handlers.upload_to_loftbin = ({ paths }) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      for (const [i, p] of paths.entries()) {
        fileHooks.onUploadProgress({ status: 'started', path: p, filename: p.slice(3), index: i, total: paths.length });
        fileHooks.onUploadProgress(p.endsWith('7.txt')
          ? { status: 'failed', path: p, filename: p.slice(3), index: i, total: paths.length, error: 'Not a regular file' }
          : { status: 'completed', path: p, filename: p.slice(3), index: i, total: paths.length });
      }
      return new Promise((resolve) => waiting.push(() => {
        inFlight -= 1;
        const failed = paths.filter((p) => p.endsWith('7.txt')).map((p) => ({ path: p, error: 'Not a regular file' }));
        resolve({ ok: failed.length === 0, uploaded: paths.filter((p) => !p.endsWith('7.txt')).map(() => ({})), failed });
      }));
    };
    const log = recordToasts();
    const files = Array.from({ length: 200 }, (_, i) => `/w/${i}.txt`);
    const sent = Promise.all(files.map((p) => fileHooks.onFolderFileDetected({ path: p, filename: p.slice(3) })));
    await flush();
    await new Promise((r) => setTimeout(r, 0));
    // a handful of calls in flight, not one per file
    expect(bridge.named('upload_to_loftbin').length).toBeLessThanOrEqual(8);
    while (waiting.length) {
      waiting.shift()();
      await flush();
    }
    await sent;
    const calls = bridge.named('upload_to_loftbin').map((c) => c.args.paths);
    expect(most).toBeLessThanOrEqual(upload.WATCHED_LANES);
    expect(calls.length).toBeLessThan(files.length / 10);
    expect(calls.flat().sort()).toEqual([...files].sort());
    // their progress comes summed up in the answers: only failures are asked to be told
    expect(bridge.named('upload_to_loftbin').every((c) => c.args.progress === 'failures')).toBe(true);
    // one toast for the burst, the first few failures, and no toast per file
    expect(log()[0]).toBe('Auto-uploading 200 new files…');
    expect(log().filter((t) => t.startsWith('Failed: '))).toEqual(
      Array(upload.BURST_FAILURES_SHOWN).fill(0).map((_, i) => `Failed: ${[7, 17, 27][i]}.txt - Not a regular file`));
    expect(log().some((t) => t.startsWith('Uploaded ') || t.startsWith('Sending '))).toBe(false);
    expect(toasts().at(-1)).toEqual({ kind: 'warn', text: '180 uploaded, 20 failed' });
    expect(bridge.named('track_analytics').filter((c) => c.args.eventName === 'desktop_loftbin_upload').map((c) => c.args.properties))
      .toEqual([{ count: 180 }]);
  });

  it('files the watcher reports together are queued alike, what has no path left out', async () => {
    const bridge = mockBridge({ upload_to_loftbin: okUpload, list_loftbin_files: { files: [], total: 0 }, track_analytics: null });
    const { fileHooks } = await import('../src/hooks.js');
    const named = ['a', 'b', 'c', 'd', 'e'].map((n) => ({ path: `/w/${n}.pdf`, filename: `${n}.pdf` }));
    await fileHooks.onFolderFilesDetected({ files: [named[0], { filename: 'no path' }, null, ...named.slice(1)] });
    fileHooks.onFolderFilesDetected({});
    const calls = bridge.named('upload_to_loftbin');
    expect(calls.flatMap((c) => c.args.paths).sort()).toEqual(named.map((f) => f.path));
    expect(calls.every((c) => c.args.progress === 'failures')).toBe(true);
    expect(toasts().at(-1)).toEqual({ kind: 'success', text: '5 files uploaded to LoftBin' });
  });

  it('a file that comes alone, or with a few others, is still announced and summed up by itself', async () => {
    const bridge = mockBridge({ upload_to_loftbin: okUpload, list_loftbin_files: { files: [], total: 0 }, track_analytics: null });
    const { fileHooks } = await import('../src/hooks.js');
    const log = recordToasts();
    await fileHooks.onFolderFileDetected({ path: '/w/scan.pdf', filename: 'scan.pdf' });
    await fileHooks.onFolderFileDetected({ path: '/w/later.pdf', filename: 'later.pdf' });
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/w/scan.pdf'], ['/w/later.pdf']]);
    expect(log()).toEqual(['Auto-uploading scan.pdf…', 'Sending 1 file to LoftBin…', '1 file uploaded to LoftBin',
      'Auto-uploading later.pdf…', 'Sending 1 file to LoftBin…', '1 file uploaded to LoftBin']);
    // a folder of two moved in at once
    const earlier = log().length;
    await Promise.all(['x.pdf', 'y.pdf'].map((n) => fileHooks.onFolderFileDetected({ path: `/w/${n}`, filename: n })));
    expect(bridge.named('upload_to_loftbin').slice(2).map((c) => c.args.paths)).toEqual([['/w/x.pdf'], ['/w/y.pdf']]);
    expect(log().slice(earlier).filter((t) => t.startsWith('Auto-uploading'))).toEqual(['Auto-uploading x.pdf…', 'Auto-uploading y.pdf…']);
  });
});

describe('uploads', () => {
  it.each([
    ['all uploaded', (a) => okUpload(a), ['/a', '/b'], { kind: 'success', text: '2 files uploaded to LoftBin' }],
    ['one of one', (a) => okUpload(a), ['/a'], { kind: 'success', text: '1 file uploaded to LoftBin' }],
    ['one of two failed', () => ({ ok: false, uploaded: [{}], failed: [{ path: '/b', error: 'Not a regular file' }] }), ['/a', '/b'],
      { kind: 'warn', text: '1 uploaded, 1 failed' }],
    ['all failed', () => ({ ok: false, uploaded: [], failed: [{ path: '/a', error: 'File too large' }] }), ['/a'],
      { kind: 'error', text: 'Upload failed: File too large' }],
    ['failed without a reason', () => ({ ok: false }), ['/a'], { kind: 'error', text: 'Upload failed: unknown error' }],
  ])('%s: summary toast, then the files panel', async (_, answer, paths, summary) => {
    const bridge = mockBridge({ upload_to_loftbin: answer, list_loftbin_files: { files: [], total: 0 }, track_analytics: null });
    m.panels.switchPanel('upload');
    await afterRender();
    const log = recordToasts();
    await upload.uploadPaths(paths, { fromUploadPanel: true });
    const n = paths.length;
    // one toast: the summary replaced the announcement
    expect(log()).toEqual([`Sending ${n} file${n > 1 ? 's' : ''} to LoftBin…`, summary.text]);
    expect(toasts()).toEqual([summary]);
    expect(bridge.named('track_analytics').filter((c) => c.args.eventName === 'desktop_loftbin_upload').length)
      .toBe(summary.kind === 'success' ? 1 : 0);
    await afterRender();
    expect(main.querySelector('.panel-title').textContent).toBe('My Files (LoftBin)');
    expect(m.state.pageState.panel).toBe('upload');
  });

  it.each([
    ['not_authenticated', 'Session expired — please sign in again'],
    ['Network error: refused', 'Upload failed: Network error: refused'],
  ])('a rejected call (%s) toasts and redraws nothing', async (error, text) => {
    mockBridge({ upload_to_loftbin: () => { throw error; } });
    main.innerHTML = '<p id="untouched"></p>';
    await upload.uploadPaths(['/a']);
    expect(toasts().at(-1)).toEqual({ kind: 'error', text });
    await afterRender();
    expect(document.getElementById('untouched')).not.toBeNull();
  });

  it('with in-app toasts off keeps only the summary and watcher toasts', async () => {
    const bridge = mockBridge({ list_loftbin_files: { files: [] }, track_analytics: null });
    const { fileHooks } = await import('../src/hooks.js');
    bridge.handlers.upload_to_loftbin = ({ paths }) => {
      fileHooks.onUploadProgress({ status: 'started', filename: 'a.txt', index: 0, total: 1 });
      fileHooks.onUploadProgress({ status: 'failed', filename: 'a.txt', index: 0, total: 1, error: 'Not a regular file' });
      return { ok: false, uploaded: [], failed: [{ path: paths[0], error: 'Not a regular file' }] };
    };
    localStorage.setItem('pt_desktop_notif_prefs_v1', JSON.stringify({ inAppToasts: false }));
    const log = recordToasts();
    await fileHooks.onFolderFileDetected({ path: '/w/a.txt', filename: 'a.txt' });
    expect(log()).toEqual([
      'Auto-uploading a.txt…', 'Sending 1 file to LoftBin…', 'Upload failed: Not a regular file',
    ]);
  });

  it('without a session drops the paths with a warning', async () => {
    const bridge = mockBridge({});
    m.state.pageState.token = null;
    await upload.uploadPaths(['/a']);
    expect(bridge.calls).toEqual([]);
    expect(toasts()).toEqual([{ kind: 'warn', text: 'Please sign in first to upload files' }]);
  });

  it('shows progress as toasts and desktop notifications by the preferences', async () => {
    mockBridge({});
    const shown = [];
    globalThis.Notification = class {
      constructor(title, opts) { shown.push([title, opts.body]); }
    };
    globalThis.Notification.permission = 'granted';
    localStorage.setItem('pt_desktop_notif_prefs_v1', JSON.stringify({ desktopEnabled: true }));
    const log = recordToasts();
    upload.handleUploadProgress({ status: 'started', path: '/p/h', filename: HOSTILE, index: 1, total: 3 });
    upload.handleUploadProgress({ status: 'completed', path: '/p/a.txt', filename: 'a.txt', index: 1, total: 3 });
    upload.handleUploadProgress({ status: 'failed', path: '/p/x', filename: '', index: 2, total: 3, error: null });
    upload.handleUploadProgress({ status: 'other' });
    upload.handleUploadProgress(null);
    await flush();
    expect(log()).toEqual([`Uploading ${HOSTILE} (2/3)...`, 'Uploaded a.txt', 'Failed:  - unknown error']);
    expect(toasts()).toEqual([
      { kind: 'info', text: `Uploading ${HOSTILE} (2/3)...` },
      { kind: 'success', text: 'Uploaded a.txt' },
      { kind: 'error', text: 'Failed:  - unknown error' },
    ]);
    expect(shown).toEqual([['Upload completed', 'a.txt'], ['Upload failed', 'File: unknown error']]);
    assertNoInjectedMarkup();

    localStorage.setItem('pt_desktop_notif_prefs_v1', JSON.stringify({ desktopEnabled: true, inAppToasts: false, uploadResults: false }));
    upload.handleUploadProgress({ status: 'completed', path: '/p/b.txt', filename: 'b.txt', index: 0, total: 1 });
    await flush();
    expect(log().length).toBe(3);
    expect(shown.length).toBe(2);
  });
});

describe('upload panel', () => {
  it('picks files with the native dialog and marks drags on the drop area', async () => {
    const bridge = mockBridge({ 'dialog:open': null, upload_to_loftbin: okUpload, list_loftbin_files: { files: [] } });
    main.innerHTML = upload.renderUploadPanel();
    const zone = document.getElementById('drop-zone-upload');
    upload.handleDragOverUpload(new Event('dragover', { cancelable: true }));
    expect(zone.classList.contains('drag-over')).toBe(true);
    const drop = new Event('drop', { cancelable: true });
    upload.handleDropUpload(drop);
    expect(drop.defaultPrevented).toBe(true);
    expect(zone.classList.contains('drag-over')).toBe(false);

    zone.click();
    await flush();
    expect(bridge.named('dialog:open')[0].args).toEqual({ options: { multiple: true, title: 'Choose files to upload to LoftBin' } });
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
    bridge.handlers['dialog:open'] = '/one/file';
    await upload.triggerFilePickerUpload();
    bridge.handlers['dialog:open'] = ['/x', '/y'];
    await upload.triggerFilePickerUpload();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/one/file'], ['/x', '/y']]);
    bridge.handlers['dialog:open'] = () => { throw 'no portal'; };
    await upload.triggerFilePickerUpload();
    expect(toasts().at(-1)).toEqual({ kind: 'error', text: 'Could not open file picker: no portal' });
  });
});

describe('watched folders', () => {
  it('adds, shows and removes a path with quotes, a backslash and markup exactly', async () => {
    const bridge = mockBridge({
      'dialog:open': AWKWARD_PATH,
      watch_folder: ({ req }) => `Now watching: ${req.path}`,
      unwatch_folder: ({ path }) => `Stopped watching: ${path}`,
    });
    m.state.pageState.watchedFolders = [];
    main.innerHTML = watched.renderWatchedPanel();
    watched.renderWatchedList();
    expect(main.querySelector('.empty-state').textContent).toContain('No folders watched yet');

    main.querySelector('[data-action="watched-add"]').click();
    await flush();
    await flush();
    expect(bridge.named('dialog:open')[0].args.options).toEqual({ directory: true, multiple: false, title: 'Choose folder to watch' });
    expect(bridge.named('watch_folder')[0].args).toEqual({ req: { path: AWKWARD_PATH, recursive: true } });
    await watched.addWatchedFolder(); // already watched: still one row
    const rows = main.querySelectorAll('.folder-item');
    expect(rows.length).toBe(1);
    expect(rows[0].querySelector('.folder-item-path').textContent).toBe(AWKWARD_PATH);
    expect(rows[0].querySelector('.folder-item-path').title).toBe(AWKWARD_PATH);
    assertNoInjectedMarkup(main);
    expect(toasts().map((t) => t.text)).toEqual(['Folder watching started', 'Folder watching started']);

    rows[0].querySelector('.btn-remove').click();
    await flush();
    expect(bridge.named('unwatch_folder')[0].args).toEqual({ path: AWKWARD_PATH });
    expect(m.state.pageState.watchedFolders).toEqual([]);
    expect(toasts().at(-1)).toEqual({ kind: 'success', text: 'Folder removed' });
  });

  it('says on the row and in a toast how many folders the watch limit left unwatched', async () => {
    const limit = "3 folders below it could not be watched: the system's inotify watch limit (fs.inotify.max_user_watches) was reached.";
    const bridge = mockBridge({
      'dialog:open': '/big',
      watch_folder: ({ req }) => (req.path === '/big' ? `Now watching: ${req.path}. ${limit}` : `Now watching: ${req.path}`),
      unwatch_folder: ({ path }) => `Stopped watching: ${path}`,
    });
    m.state.pageState.watchedFolders = [];
    main.innerHTML = watched.renderWatchedPanel();
    await watched.addWatchedFolder();
    bridge.handlers['dialog:open'] = '/small';
    await watched.addWatchedFolder();
    const rows = main.querySelectorAll('.folder-item');
    expect(rows.length).toBe(2);
    expect(rows[0].querySelector('.folder-item-note').textContent).toContain(limit);
    expect(rows[1].querySelector('.folder-item-note')).toBeNull();
    expect(toasts()).toEqual([
      { kind: 'warn', text: `Folder watching started, but ${limit}` },
      { kind: 'success', text: 'Folder watching started' },
    ]);
    await watched.removeWatchedFolder('/big');
    expect(main.querySelector('.folder-item-note')).toBeNull();
    expect(watched.watchNote('Now watching: /a/b. x', '/a/b')).toBe('x');
    expect(watched.watchNote('Already watching: /a/b', '/a/b')).toBe('');
  });

  it('keeps one row for one folder however its path is spelt', async () => {
    const bridge = mockBridge({ 'dialog:open': '/w', watch_folder: ({ req }) => `Now watching: ${req.path}` });
    m.state.pageState.watchedFolders = [];
    main.innerHTML = watched.renderWatchedPanel();
    await watched.addWatchedFolder();
    for (const same of ['/w/', '/w/.', '//w']) {
      bridge.handlers['dialog:open'] = same;
      bridge.handlers.watch_folder = ({ req }) => `Already watching: ${req.path}`;
      await watched.addWatchedFolder();
    }
    expect(m.state.pageState.watchedFolders).toEqual(['/w']);
    expect(main.querySelectorAll('.folder-item').length).toBe(1);
    const keys = [['/', '/'], ['.', '.'], ['./a/', 'a'], ['/a//./b/.', '/a/b'], ['/a/../b', '/a/../b']];
    for (const [path, key] of keys) expect(watched.folderKey(path)).toBe(key);
  });

  it('changes nothing when the dialog is dismissed or a command fails', async () => {
    const bridge = mockBridge({ 'dialog:open': null, watch_folder: () => { throw 'Path does not exist: /x'; }, unwatch_folder: () => { throw 'boom'; } });
    m.state.pageState.watchedFolders = ['/kept'];
    await watched.addWatchedFolder();
    expect(bridge.named('watch_folder')).toEqual([]);
    bridge.handlers['dialog:open'] = '/x';
    await watched.addWatchedFolder();
    await watched.removeWatchedFolder('/kept');
    expect(m.state.pageState.watchedFolders).toEqual(['/kept']);
    expect(toasts()).toEqual([
      { kind: 'error', text: 'Could not add folder: Path does not exist: /x' },
      { kind: 'error', text: 'Failed: boom' },
    ]);
  });
});

describe('settings panel', () => {
  it('shows the session and app values as text, and the quick action section on macOS and Linux', async () => {
    mockBridge({});
    m.state.pageState.user = HOSTILE;
    m.state.pageState.appInfo = { version: '0.8.1', platform: 'macos', arch: 'aarch64', base_url: `https://s.test/"><b>x</b>` };
    main.innerHTML = settings.renderSettingsPanel();
    assertNoInjectedMarkup(main);
    const values = Array.from(main.querySelectorAll('.settings-card')[0].querySelectorAll('.settings-value'), (e) => e.textContent);
    expect(values.slice(0, 5)).toEqual([HOSTILE, 'v0.8.1', 'macos aarch64', `https://s.test/"><b>x</b>`, '0 total']);
    expect(values[5]).toMatch(/ →$/);
    expect(document.getElementById('finder-action-btn').disabled).toBe(true);
    expect(document.getElementById('notif-permission-status')).not.toBeNull();
    // beside the unchecked box, the system's permission reads as such, not as the box's state
    m.state.pageState.notificationPermission = 'granted';
    main.innerHTML = settings.renderSettingsPanel();
    const desktopRow = Array.from(main.querySelectorAll('.settings-row'))
      .find((r) => r.querySelector('.settings-label').textContent === 'Desktop notifications');
    expect(desktopRow.querySelector('input[type="checkbox"]').checked).toBe(false);
    expect(desktopRow.querySelector('.settings-value').textContent).toBe('Permission: Allowed');
    expect(document.getElementById('notif-permission-status').textContent).toBe('Allowed');
    m.state.pageState.notificationPermission = 'unavailable';
    main.innerHTML = settings.renderSettingsPanel();
    expect(document.getElementById('notif-permission-status').textContent).toBe('Unavailable (no notification service is running)');

    const headings = () => Array.from(main.querySelectorAll('.settings-heading'), (e) => e.textContent);
    expect(headings()).toEqual(['Notifications', 'Finder Integration']);
    m.state.pageState.appInfo = { ...m.state.pageState.appInfo, platform: 'linux' };
    main.innerHTML = settings.renderSettingsPanel();
    expect(headings()).toEqual(['Notifications', 'File Manager Integration']);
    expect(document.getElementById('finder-action-btn').disabled).toBe(true);
    for (const platform of ['windows', 'constructor', undefined]) {
      m.state.pageState.appInfo = { ...m.state.pageState.appInfo, platform };
      main.innerHTML = settings.renderSettingsPanel();
      expect(document.getElementById('finder-action-btn')).toBeNull();
    }
  });

  it('stores the notification switches and opens the dashboard in the browser', async () => {
    const bridge = mockBridge({ 'shell:open': null });
    main.innerHTML = settings.renderSettingsPanel();
    const boxes = main.querySelectorAll('[data-change-action="settings-pref"]');
    expect(Array.from(boxes, (b) => [b.dataset.pref, b.checked])).toEqual([
      ['inAppToasts', true], ['inboxNew', true], ['inboxCompleted', true], ['uploadResults', true],
    ]);
    boxes[3].checked = false;
    boxes[3].dispatchEvent(new Event('change', { bubbles: true }));
    expect(JSON.parse(localStorage.getItem('pt_desktop_notif_prefs_v1')).uploadResults).toBe(false);

    const link = main.querySelector('[data-action="settings-dashboard"]');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.named('shell:open')[0].args.path).toMatch(/^https:\/\//);
  });

  it('installs and uninstalls the Finder quick action by its checked status', async () => {
    let installed = false;
    const bridge = mockBridge({
      check_finder_action_installed: () => installed,
      install_finder_action: () => { installed = true; return 'Quick Action installed successfully'; },
      uninstall_finder_action: () => { installed = false; return 'Quick Action uninstalled'; },
    });
    m.state.pageState.appInfo = { platform: 'macos' };
    main.innerHTML = settings.renderSettingsPanel();
    const btn = document.getElementById('finder-action-btn');
    const status = document.getElementById('finder-action-status');
    await settings.refreshFinderActionStatus();
    expect([status.textContent, btn.textContent, btn.disabled]).toEqual(['Not installed', 'Install Quick Action', false]);

    await settings.toggleFinderAction();
    expect(bridge.named('install_finder_action').length).toBe(1);
    expect([status.textContent, btn.textContent]).toEqual(['Installed', 'Uninstall Quick Action']);
    expect(toasts().at(-1).text).toBe('Finder Quick Action installed — right-click any file in Finder!');

    await settings.toggleFinderAction();
    expect(bridge.named('uninstall_finder_action').length).toBe(1);
    expect(toasts().at(-1)).toEqual({ kind: 'success', text: 'Finder Quick Action uninstalled' });

    // a failed check offers Install but keeps what was known
    installed = true;
    await settings.refreshFinderActionStatus();
    bridge.handlers.check_finder_action_installed = () => { throw 'Cannot determine home directory'; };
    await settings.refreshFinderActionStatus();
    expect([status.textContent, btn.textContent, btn.disabled]).toEqual(['Error checking status', 'Install Quick Action', false]);
    expect(m.state.pageState._finderActionInstalled).toBe(true);
    bridge.handlers.uninstall_finder_action = () => { throw 'Quick Action was not installed'; };
    await settings.toggleFinderAction();
    expect(toasts().at(-1)).toEqual({ kind: 'error', text: 'Failed: Quick Action was not installed' });
  });

  it('words the quick action for the file managers on Linux', async () => {
    let installed = false;
    mockBridge({
      check_finder_action_installed: () => installed,
      install_finder_action: () => { installed = true; return 'Quick Action installed successfully'; },
      uninstall_finder_action: () => { installed = false; return 'Quick Action uninstalled'; },
    });
    m.state.pageState.appInfo = { platform: 'linux' };
    main.innerHTML = settings.renderSettingsPanel();
    expect(main.textContent).toContain('Right-click files in Files (under Scripts), Dolphin or Nemo to send them to LoftBin.');
    await settings.refreshFinderActionStatus();
    await settings.toggleFinderAction();
    expect(toasts().at(-1)).toEqual({ kind: 'success', text: 'Quick Action installed — right-click any file in your file manager!' });
    expect(document.getElementById('finder-action-status').textContent).toBe('Installed');
    await settings.toggleFinderAction();
    expect(toasts().at(-1)).toEqual({ kind: 'success', text: 'Quick Action uninstalled' });
  });

  it('lists the keyboard shortcuts with the keys named as the system names them', () => {
    const panel = (platform) => {
      m.state.pageState.appInfo = { version: '0.8.1', platform, arch: 'x86_64' };
      main.innerHTML = settings.renderShortcutsPanel();
      return Array.from(main.querySelectorAll('tbody tr'), (tr) => [tr.cells[0].textContent, tr.querySelector('kbd').textContent]);
    };
    expect(panel('macos')).toEqual([
      ['Quick invoke agent', '⌘⇧C  (global — works anywhere on screen)'],
      ['Send quick task', 'Enter in Quick Task input'],
      ['Focus agents', '⌘2'],
      ['My files', '⌘1'],
      ['Upload file', '⌘O'],
      ['Settings', '⌘,'],
      ['Sign out', '⌘⇧Q'],
    ]);
    // not the terminals' copy key, and nothing claimed before the backend has said
    for (const platform of ['linux', 'windows']) {
      expect(panel(platform).map((r) => r[1])).toEqual([
        'Ctrl+Alt+Space', 'Enter in Quick Task input', 'Ctrl+2', 'Ctrl+1', 'Ctrl+O', 'Ctrl+,', 'Ctrl+Shift+Q',
      ]);
    }
    expect(settings.keyCombo(['mod', 'alt', 'shift', 'K'], true)).toBe('⌘⌥⇧K');
    expect(settings.keyCombo(['mod', 'alt', 'shift', 'K'], false)).toBe('Ctrl+Alt+Shift+K');
  });

  it("says what became of the global shortcut: the desktop's keys, or that they work in the window only", async () => {
    m.state.pageState.appInfo = { version: '0.8.1', platform: 'linux', arch: 'x86_64' };
    m.state.pageState.panel = 'shortcuts';
    const cases = [
      [{ state: 'registered', keys: 'Ctrl+Alt+K', reason: '' }, 'Ctrl+Alt+K  (global — works anywhere on screen)', ''],
      [{ state: 'pending', keys: 'Ctrl+Alt+Space', reason: '' }, 'Ctrl+Alt+Space  (global once your desktop confirms it)', ''],
      [{ state: 'unavailable', keys: 'Ctrl+Alt+Space', reason: 'this Wayland session offers no global shortcuts to applications' },
        'Ctrl+Alt+Space  (in this window only)', 'No global shortcut: this Wayland session offers no global shortcuts to applications.'],
      [{ state: 'registered', keys: '', reason: '' }, 'No keys set  (global — choose them in your desktop’s keyboard settings)', ''],
    ];
    for (const [status, keys, note] of cases) {
      mockBridge({ 'desktop:global-shortcut': status });
      main.innerHTML = settings.renderShortcutsPanel();
      await settings.refreshShortcutStatus();
      expect(document.getElementById('quick-invoke-keys').textContent).toBe(keys);
      expect(document.getElementById('quick-invoke-note').textContent).toBe(note);
      // drawn again, the panel shows what it last heard
      main.innerHTML = settings.renderShortcutsPanel();
      expect(document.getElementById('quick-invoke-keys').textContent).toBe(keys);
    }
  });
});
