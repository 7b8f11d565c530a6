// @vitest-environment happy-dom
// The consent an upload link asks for: what is shown, which clicks count, and links and
// command-line files that arrive while the stored session is still coming back.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, freshDocument, mockBridge, loadModules, flush, toasts, visible, okUpload, appScreenHandlers } from './page-harness.js';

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
const shownPaths = () => Array.from(document.querySelectorAll('#modal-loftbin-upload-paths li'), (li) => ({
  given: li.querySelector('.upload-confirm-path').textContent,
  where: li.querySelector('.upload-confirm-where')?.textContent ?? null,
}));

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
    const bridge = mockBridge({ upload_to_loftbin: okUpload, list_loftbin_files: { files: [] } });
    upload.handleLoftbinUploadLink(link('/home/me/holiday.jpg'));
    upload.handleLoftbinUploadLink(link('/home/me/.ssh/id_rsa'));

    // the user looks at the first request, then double-clicks Upload
    vi.setSystemTime(1_002_000);
    clickUpload(1);
    vi.setSystemTime(1_002_120);
    uploadButton().focus(); // the second press focuses the button, as a browser does
    clickUpload(2);
    await flush();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/home/me/holiday.jpg']]);
    expect(shownPaths().map((p) => p.given)).toEqual(['/home/me/.ssh/id_rsa']);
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
    const bridge = mockBridge({ upload_to_loftbin: okUpload, list_loftbin_files: { files: [] } });
    upload.handleLoftbinUploadLink(link('/tmp/first'));
    upload.handleLoftbinUploadLink(link('/tmp/second'));
    vi.setSystemTime(2_001_000);
    uploadButton().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, detail: 1 }));
    // while the button is held, the first request goes and the second takes its place
    vi.setSystemTime(2_001_050);
    upload.cancelLoftbinLinkUpload();
    vi.setSystemTime(2_005_000);
    uploadButton().dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    await flush();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
    clickUpload(1);
    await flush();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/tmp/second']]);
  });

  it('a keyboard press on the button approves only after the request has been on show a while', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5_000_000);
    const bridge = mockBridge({ upload_to_loftbin: okUpload, list_loftbin_files: { files: [] } });
    upload.handleLoftbinUploadLink(link('/tmp/a'));
    vi.setSystemTime(5_000_000 + upload.CONSENT_GUARD_MS - 1);
    uploadButton().click(); // Enter or Space on the button: a click without a press
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
    vi.setSystemTime(5_000_000 + upload.CONSENT_GUARD_MS);
    uploadButton().click();
    await flush();
    expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/tmp/a']]);
  });

  it('"Cancel all" dismisses a flood of requests at once and sends nothing', async () => {
    const bridge = mockBridge({ upload_to_loftbin: okUpload });
    const cancelAll = document.getElementById('modal-loftbin-upload-cancel-all');
    upload.handleLoftbinUploadLink(link('/tmp/one'));
    expect(cancelAll.classList.contains('hidden')).toBe(true);
    for (let i = 0; i < 20; i += 1) upload.handleLoftbinUploadLink(link(`/tmp/flood-${i}`));
    expect(document.getElementById('modal-loftbin-upload-count').textContent).toBe('1 file · 20 more requests waiting');
    expect(cancelAll.classList.contains('hidden')).toBe(false);
    cancelAll.click();
    expect(visible('modal-loftbin-upload-confirm')).toBe(false);
    await new Promise((r) => setTimeout(r, upload.CONSENT_GUARD_MS));
    await upload.confirmLoftbinLinkUpload();
    expect(bridge.named('upload_to_loftbin')).toEqual([]);
  });
});

describe('what the dialog shows', () => {
  it.each([
    ['/home/me/Documents/report.pdf', '/home/me', '→ ~/Documents/report.pdf'],
    ['/home/me/Pictures/holiday/../../../../home/me/./.ssh//id_rsa', '/home/me', '→ ~/.ssh/id_rsa'],
    ['/home/me/a/../../other/x', '/home/me/', '→ /home/other/x'],
    ['/home/meanwhile/x', '/home/me', null],
    ['/../../etc/passwd', '/home/me', '→ /etc/passwd'],
    ['/tmp/plain.txt', '/home/me', null],
    ['Documents/../.ssh/id_rsa', '/home/me', '→ ./.ssh/id_rsa'],
    ['../../x', '/home/me', null],
    ['a/./b/', '/home/me', '→ ./a/b'],
  ])('%s with home %s', async (path, home, where) => {
    mockBridge({ 'path:resolve-directory': ({ directory }) => (directory === 'home' ? home : null) });
    upload.handleLoftbinUploadLink(link(path));
    await flush();
    await flush();
    expect(shownPaths()).toEqual([{ given: path, where }]);
  });

  it('shows a path whole, and writes out characters that would hide or reorder its end', async () => {
    mockBridge({ 'path:resolve-directory': () => { throw 'not available'; } });
    const long = `/home/me/${'holiday-photos-'.repeat(12)}/../../.ssh/id_rsa`;
    const tricky = '/tmp/invoice\u202Efdp.exe\u200B';
    upload.handleLoftbinUploadLink(link(long, tricky));
    await flush();
    const [first, second] = shownPaths();
    expect(first.given).toBe(long);
    expect(first.where).toBe('→ /home/.ssh/id_rsa');
    expect(second.given).toBe('/tmp/invoice⟨U+202E⟩fdp.exe⟨U+200B⟩');
    // nothing is cut: no ellipsis, no tooltip standing in for the text
    expect(document.querySelector('#modal-loftbin-upload-paths li').title).toBe('');
  });

  it('asks for the home folder once', async () => {
    const bridge = mockBridge({ 'path:resolve-directory': '/home/me' });
    upload.handleLoftbinUploadLink(link('/home/me/a'));
    upload.handleLoftbinUploadLink(link('/home/me/b'));
    upload.cancelLoftbinLinkUpload();
    await flush();
    expect(shownPaths()).toEqual([{ given: '/home/me/b', where: '→ ~/b' }]);
    expect(bridge.named('path:resolve-directory').map((c) => c.args)).toEqual([{ directory: 'home' }]);
  });
});

describe('files that arrive while the stored session comes back', () => {
  it.each([
    ['comes back', true],
    ['does not come', false],
  ])('a link and command-line paths wait for the restore, which %s', async (_name, restored) => {
    const bridge = mockBridge({ upload_to_loftbin: okUpload, list_loftbin_files: { files: [] } });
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
      expect(bridge.named('upload_to_loftbin').map((c) => c.args.paths)).toEqual([['/home/me/from-cli.txt']]);
      expect(visible('modal-loftbin-upload-confirm')).toBe(true);
      expect(shownPaths().map((p) => p.given)).toEqual(['/home/me/from-link.txt']);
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
