// @vitest-environment happy-dom
// The consent an upload link asks for: what is shown, which clicks count, and links and
// command-line files that arrive while the stored session is still coming back.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, freshDocument, mockBridge, loadModules, flush, toasts, visible, okUpload, appScreenHandlers, describeIn } from './page-harness.js';

let m;
let upload;
let screens;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
  await import('../src/files.js');
  upload = await import('../src/upload.js');
  screens = m.screens;
  m.state.pageState.token = 'tok';
  m.ui.installActionDelegation(document.body);
  wireInlineHandlers();
});
afterEach(() => {
  vi.useRealTimers();
});

const link = (...paths) => `plumtrax://loftbin/upload?paths=${encodeURIComponent(paths.join('|'))}`;
const uploadButton = () => document.getElementById('modal-loftbin-upload-btn');
const textOf = (id) => document.getElementById(id).textContent;
const shownEntries = () => Array.from(document.querySelectorAll('#modal-loftbin-upload-paths li'), (li) => ({
  real: li.querySelector('.upload-link-real').textContent,
  notes: Array.from(li.querySelectorAll('.upload-link-note'), (n) => n.textContent),
  given: li.querySelector('.upload-link-given')?.textContent ?? null,
}));
const shownPaths = () => shownEntries().map((e) => e.real);

const HOME = '/home/me';

// The dialog's inline handlers, as the page's document runs them.
function wireInlineHandlers() {
  document.getElementById('modal-loftbin-upload-cancel-all').addEventListener('click', () => upload.cancelAllLoftbinLinkUploads());
}

// A real click on the Upload button: the press, then the click, `detail` clicks in a row.
function clickUpload(detail = 1) {
  const btn = uploadButton();
  btn.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, detail }));
  btn.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail }));
}

describe('which clicks approve a request', () => {
  it('a double click approves the first request only; the next needs a click of its own', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000);
    const bridge = mockBridge({ 'local-paths:describe': describeIn(HOME), upload_to_loftbin: okUpload, list_loftbin_files: { files: [] } });
    upload.handleLoftbinUploadLink(link('/home/me/holiday.jpg'));
    upload.handleLoftbinUploadLink(link('/home/me/.ssh/id_rsa'));
    await flush();

    // the user looks at the first request, then double-clicks Upload
    vi.setSystemTime(1_002_000);
    clickUpload(1);
    vi.setSystemTime(1_002_120);
    await flush(); // the next request's paths are described meanwhile
    uploadButton().focus(); // the second press focuses the button, as a browser does
    clickUpload(2);
    await flush();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args)).toEqual([{ paths: ['/home/me/holiday.jpg'], followLinks: false }]);
    expect(shownPaths()).toEqual(['~/.ssh/id_rsa']);
    // the focus left the button, so Enter or Space cannot approve what just appeared
    expect(document.activeElement).toBe(document.getElementById('modal-loftbin-upload-paths'));

    // a click of its own, later, does
    vi.setSystemTime(1_003_000);
    clickUpload(1);
    await flush();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/home/me/holiday.jpg'], ['/home/me/.ssh/id_rsa']]);
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
  });

  it('a press that began before the request appeared does not approve it, however long it is held', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(2_000_000);
    const bridge = mockBridge({ 'local-paths:describe': describeIn(HOME), upload_to_loftbin: okUpload, list_loftbin_files: { files: [] } });
    upload.handleLoftbinUploadLink(link('/tmp/first'));
    upload.handleLoftbinUploadLink(link('/tmp/second'));
    await flush();
    vi.setSystemTime(2_001_000);
    uploadButton().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, detail: 1 }));
    // while the button is held, the first request goes and the second takes its place
    vi.setSystemTime(2_001_050);
    upload.cancelLoftbinLinkUpload();
    await flush();
    vi.setSystemTime(2_005_000);
    uploadButton().dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    await flush();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
    clickUpload(1);
    await flush();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/tmp/second']]);
  });

  it('the guard starts again when the real paths appear, and Upload waits for them', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5_000_000);
    let answer;
    const described = new Promise((r) => { answer = r; });
    const bridge = mockBridge({ 'local-paths:describe': (args) => described.then(() => describeIn(HOME)(args)), upload_to_loftbin: okUpload });
    upload.handleLoftbinUploadLink(link('/tmp/a'));
    await flush();
    expect(textOf('modal-loftbin-upload-count')).toBe('Checking where the path leads…');
    expect(uploadButton().disabled).toBe(true);
    vi.setSystemTime(5_010_000);
    uploadButton().click();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);

    answer();
    await flush();
    expect(uploadButton().disabled).toBe(false);
    vi.setSystemTime(5_010_000 + upload.CONSENT_GUARD_MS - 1);
    uploadButton().click(); // Enter or Space on the button: a click without a press
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
    vi.setSystemTime(5_010_000 + upload.CONSENT_GUARD_MS);
    uploadButton().click();
    await flush();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/tmp/a']]);
  });

  it('"Cancel all" dismisses a flood of requests at once and sends nothing', async () => {
    const bridge = mockBridge({ 'local-paths:describe': describeIn(HOME), upload_to_loftbin: okUpload });
    const cancelAll = document.getElementById('modal-loftbin-upload-cancel-all');
    upload.handleLoftbinUploadLink(link('/tmp/one'));
    expect(cancelAll.classList.contains('hidden')).toBe(true);
    for (let i = 0; i < 20; i += 1) upload.handleLoftbinUploadLink(link(`/tmp/flood-${i}`));
    await flush();
    expect(textOf('modal-loftbin-upload-count')).toBe('1 file will be sent · 20 more requests waiting');
    expect(cancelAll.classList.contains('hidden')).toBe(false);
    cancelAll.click();
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
    await new Promise((r) => setTimeout(r, upload.CONSENT_GUARD_MS));
    await upload.confirmLoftbinLinkUpload();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
  });
});

describe('what the dialog shows', () => {
  const padded = `/home/me/Pictures/${'./'.repeat(1800)}../.ssh/id_rsa`;
  it.each([
    ['an ordinary file', '/home/me/Documents/report.pdf', {},
      { real: '~/Documents/report.pdf', notes: [], given: null }, 1],
    ['a padded path', padded, { real: '/home/me/.ssh/id_rsa' },
      { real: '~/.ssh/id_rsa', notes: ['Inside a hidden folder'], given: `The link gave: /home/me/Pictures/${'./'.repeat(21)} … ${'./'.repeat(18)}../.ssh/id_rsa (3,632 characters)` }, 1],
    ['a symbolic link', '/home/me/Pictures/cat.jpg', { real: '/home/me/.ssh/id_rsa', throughLink: true },
      { real: '~/.ssh/id_rsa', notes: ['Reached through a symbolic link', 'Inside a hidden folder'], given: 'The link gave: /home/me/Pictures/cat.jpg' }, 1],
    ['a hidden file', '/home/me/.netrc', {}, { real: '~/.netrc', notes: ['A hidden file'], given: null }, 1],
    ['a file that does not exist', '/home/me/gone.txt', { kind: 'missing' },
      { real: '~/gone.txt', notes: ['Does not exist: not sent'], given: null }, 0],
    ['a folder', '/home/me', { kind: 'folder' }, { real: '~', notes: ['A folder: not sent'], given: null }, 0],
    ['a path through a folder that does not exist', '/home/me/gone/../notes.txt', { real: '/home/me/gone/../notes.txt', kind: 'missing' },
      { real: '~/gone/../notes.txt', notes: ['Does not exist: not sent'], given: null }, 0],
    ['a path outside the home folder', '/home/meanwhile/x', {}, { real: '/home/meanwhile/x', notes: [], given: null }, 1],
    ['a relative path', '.ssh/id_rsa', {}, { real: '.ssh/id_rsa', notes: ['Refused: a link must give an absolute path'], given: null }, 0],
    ['a path from the home folder', '~/.ssh/id_rsa', {}, { real: '~/.ssh/id_rsa', notes: ['Refused: a link must give an absolute path'], given: null }, 0],
  ])('%s', async (_name, path, facts, want, sent) => {
    const bridge = mockBridge({ 'local-paths:describe': describeIn(HOME, { [path]: facts }) });
    upload.handleLoftbinUploadLink(link(path));
    await flush();
    expect(shownEntries()).toEqual([want]);
    expect(textOf('modal-loftbin-upload-count')).toBe(sent ? '1 file will be sent' : 'No file will be sent · 1 not sent');
    expect(uploadButton().disabled).toBe(!sent);
    // nothing relative is ever resolved: the backend is asked about absolute paths only
    expect(bridge.named('local-paths:describe').map((c) => c.args.paths)).toEqual(path.startsWith('/') ? [[path]] : []);
  });

  it('counts what will be sent and sums up what to look at, however far down it stands', async () => {
    const paths = Array.from({ length: 299 }, (_, i) => `/home/me/Pictures/photo-${i}.jpg`);
    paths.push('/home/me/Pictures/cat.jpg', 'notes.txt', '/home/me/gone.txt');
    mockBridge({ 'local-paths:describe': describeIn(HOME, {
      '/home/me/Pictures/cat.jpg': { real: '/home/me/.ssh/id_rsa', throughLink: true },
      '/home/me/gone.txt': { kind: 'missing' },
    }) });
    upload.handleLoftbinUploadLink(link(...paths));
    await flush();
    expect(textOf('modal-loftbin-upload-count')).toBe('300 files will be sent · 2 not sent');
    expect(textOf('modal-loftbin-upload-check')).toBe('Look before you agree: 1 reached through a symbolic link · 1 inside a hidden folder');
    expect(visible('modal-loftbin-upload-check')).toBe(true);
    expect(shownPaths().slice(298, 300)).toEqual(['~/Pictures/photo-298.jpg', '~/.ssh/id_rsa']);
  });

  it('writes out characters that would hide or reorder a name\'s end', async () => {
    const tricky = '/tmp/invoice\u202Efdp.exe\u200B';
    mockBridge({ 'local-paths:describe': describeIn(HOME) });
    upload.handleLoftbinUploadLink(link(tricky));
    await flush();
    expect(shownPaths()).toEqual(['/tmp/invoice⟨U+202E⟩fdp.exe⟨U+200B⟩']);
  });

  it('sends nothing it could not check', async () => {
    const bridge = mockBridge({ 'local-paths:describe': () => { throw 'not available'; }, upload_to_loftbin: okUpload });
    upload.handleLoftbinUploadLink(link('/home/me/a.txt'));
    await flush();
    expect(shownEntries()).toEqual([{ real: '/home/me/a.txt', notes: ['Could not be checked: not sent'], given: null }]);
    expect(uploadButton().disabled).toBe(true);
    await new Promise((r) => setTimeout(r, upload.CONSENT_GUARD_MS));
    await upload.confirmLoftbinLinkUpload();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
  });

  it('sends the real files the user saw, by their real paths, following no link', async () => {
    const bridge = mockBridge({
      'local-paths:describe': describeIn(HOME, { '/home/me/Pictures/cat.jpg': { real: '/home/me/.ssh/id_rsa', throughLink: true }, '/home/me/x': { kind: 'missing' } }),
      upload_to_loftbin: okUpload,
      list_loftbin_files: { files: [] },
    });
    upload.handleLoftbinUploadLink(link('/home/me/Pictures/cat.jpg', 'rel.txt', '/home/me/x', '/home/me/b.txt'));
    await flush();
    await new Promise((r) => setTimeout(r, upload.CONSENT_GUARD_MS));
    await upload.confirmLoftbinLinkUpload();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args)).toEqual([{ paths: ['/home/me/.ssh/id_rsa', '/home/me/b.txt'], followLinks: false }]);
  });
});

describe('files that arrive while the stored session comes back', () => {
  it.each([
    ['comes back', true],
    ['does not come', false],
  ])('a link and command-line paths wait for the restore, which %s', async (_name, restored) => {
    const bridge = mockBridge({ 'local-paths:describe': describeIn(HOME), upload_to_loftbin: okUpload, list_loftbin_files: { files: [] } });
    m.state.pageState.token = null;
    screens.beginSessionRestore();
    upload.handleLoftbinUploadLink(link('/home/me/from-link.txt'));
    const cli = upload.uploadPaths(['/home/me/from-cli.txt']);
    await flush();
    // neither refused nor sent while the outcome is open
    expect(toasts()).toEqual([]);
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
    expect(bridge.named('upload_to_loftbin')).toEqual([]);

    if (restored) m.state.pageState.token = 'restored-token';
    screens.settleSessionRestore();
    await cli;
    await flush();
    if (restored) {
      expect(bridge.named('upload_to_loftbin').map((c) => c.args)).toEqual([{ paths: ['/home/me/from-cli.txt'] }]);
      expect(visible('modal-loftbin-upload-confirm')).toBe(true);
      expect(shownPaths()).toEqual(['~/from-link.txt']);
    } else {
      expect(bridge.named('upload_to_loftbin')).toEqual([]);
      expect(visible('modal-loftbin-upload-confirm')).toBe(false);
      expect(toasts()).toEqual([
        { kind: 'warn', text: 'Please sign in first to upload files' },
        { kind: 'warn', text: 'Please sign in first to upload files' },
      ]);
    }
  });

  it('the start link of a first launch with a stored session asks for consent once the session is back', async () => {
    freshDocument();
    localStorage.clear();
    localStorage.setItem('pt_desktop_auth_v2', JSON.stringify({ user: { email: 'me@example.com' } }));
    const tokens = { pt_desktop_access_token: 'a-1', pt_desktop_refresh_token: 'r-1' };
    let keyringAnswers;
    const keyringSlow = new Promise((r) => { keyringAnswers = r; });
    const bridge = mockBridge({
      get_app_info: { version: '0.8.1', platform: 'linux' },
      'notification:is-permission-granted': false,
      'deep-link:get-current': [link('/home/me/holiday.jpg')],
      'credentials:get': ({ key }) => keyringSlow.then(() => tokens[key]),
      save_session: null,
      ...appScreenHandlers(),
      upload_to_loftbin: okUpload,
    });
    m = await loadModules();
    await import('../src/files.js');
    await import('../src/upload.js');
    m.shell.startPage();
    await flush();
    await flush();
    expect(toasts()).toEqual([]);
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);

    keyringAnswers();
    await vi.waitFor(() => expect(visible('modal-loftbin-upload-confirm')).toBe(true));
    expect(m.state.pageState.token).toBe('a-1');
    expect(toasts().filter((t) => t.kind === 'warn')).toEqual([]);
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
  });
});
