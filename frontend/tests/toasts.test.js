// @vitest-environment happy-dom
// Toasts: how many stand at once, one toast per upload, and their place beside an open dialog.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, mockBridge, toasts, recordToasts } from './page-harness.js';

let m;
let ui;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
  ui = m.ui;
});
afterEach(() => {
  vi.useRealTimers();
});

const shownToasts = () => Array.from(document.querySelectorAll('#notif-container .notif'))
  .filter((t) => t.style.display !== 'none')
  .map((t) => t.querySelector('.notif-msg').textContent);

describe('how many stand', () => {
  it('four stand; those that come meanwhile are summed up by kind, nothing dropped, and each leaves on its own time', () => {
    vi.useFakeTimers();
    for (let i = 1; i <= 9; i += 1) {
      ui.showToast(`toast ${i}`, 'info');
      vi.advanceTimersByTime(100);
    }
    ui.showToast('failed a', 'error');
    ui.showToast('failed b', 'error');
    expect(toasts()).toEqual([
      ...[1, 2, 3, 4].map((i) => ({ kind: 'info', text: `toast ${i}` })),
      { kind: 'info', text: '5 more messages' },
      { kind: 'error', text: '2 more errors' },
    ]);
    // an error, summed up or not, interrupts; the rest is said when the reader is free
    expect(document.getElementById('notif-container').getAttribute('aria-live')).toBe('polite');
    expect(Array.from(document.querySelectorAll('.notif[role="alert"]'), (t) => t.textContent)).toEqual(['✕2 more errors']);
    // toast 4 came at 300 ms and leaves 3.8 s later; the summaries stay their time after their last count
    vi.advanceTimersByTime(300 + ui.TOAST_LIFETIME_MS + ui.TOAST_LEAVE_MS - 900 + 1);
    expect(toasts().map((t) => t.text)).toEqual(['5 more messages', '2 more errors']);
    // with room again a toast stands on its own
    ui.showToast('toast 10', 'success');
    expect(toasts().map((t) => t.text)).toEqual(['5 more messages', '2 more errors', 'toast 10']);
    vi.advanceTimersByTime(ui.TOAST_LIFETIME_MS + ui.TOAST_LEAVE_MS);
    expect(toasts()).toEqual([]);
  });

  it('a caller sums its toasts up in its own words; a keyed toast always has its own', () => {
    vi.useFakeTimers();
    const inbox = { group: 'inbox-new', text: (n) => `${n} more new items in the inbox` };
    for (let i = 1; i <= 10; i += 1) ui.showToast(`New inbox item: ${i}`, 'info', { summary: inbox });
    ui.showToast('Sending 1 file to LoftBin…', 'info', { key: 'u1' });
    expect(toasts().map((t) => t.text)).toEqual([
      'New inbox item: 1', 'New inbox item: 2', 'New inbox item: 3', 'New inbox item: 4',
      '6 more new items in the inbox', 'Sending 1 file to LoftBin…',
    ]);
  });

  it('the first toast without room shows as itself; the next turns it into their count, seen or not', () => {
    vi.useFakeTimers();
    for (let i = 1; i <= 4; i += 1) ui.showToast(`toast ${i}`, 'info');
    const seen = [];
    ui.showToast('Public link to a.txt revoked', 'success', { onShown: () => seen.push('revoked') });
    expect(toasts().map((t) => t.text)).toEqual(['toast 1', 'toast 2', 'toast 3', 'toast 4', 'Public link to a.txt revoked']);
    expect(seen).toEqual(['revoked']);
    ui.showToast('Deleted b.txt', 'success', { onShown: () => seen.push('deleted') });
    expect(toasts().map((t) => t.text).at(-1)).toBe('2 more messages');
    expect(seen).toEqual(['revoked']);
  });

  it('a toast with a key is one toast: each call replaces its text and kind and restarts its time', () => {
    vi.useFakeTimers();
    const log = recordToasts();
    ui.showToast('Sending 1 file to LoftBin…', 'info', { key: 'u1' });
    ui.showToast('unrelated', 'warn');
    vi.advanceTimersByTime(3000);
    ui.showToast('Uploading a.txt (1/1)...', 'info', { key: 'u1' });
    // its newest text makes it the newest toast: it stands lowest
    expect(toasts().map((t) => t.text)).toEqual(['unrelated', 'Uploading a.txt (1/1)...']);
    vi.advanceTimersByTime(3000);
    ui.showToast('1 file uploaded to LoftBin', 'success', { key: 'u1' });
    expect(toasts()).toEqual([{ kind: 'success', text: '1 file uploaded to LoftBin' }]);
    vi.advanceTimersByTime(ui.TOAST_LIFETIME_MS - 1);
    expect(toasts().length).toBe(1);
    vi.advanceTimersByTime(1 + ui.TOAST_LEAVE_MS);
    expect(toasts()).toEqual([]);
    // a key whose toast is gone starts a new one
    ui.showToast('again', 'info', { key: 'u1' });
    expect(toasts()).toEqual([{ kind: 'info', text: 'again' }]);
    expect(log()).toEqual(['Sending 1 file to LoftBin…', 'unrelated', 'Uploading a.txt (1/1)...', '1 file uploaded to LoftBin', 'again']);
  });

  it('one upload shows one toast from announcement to summary', async () => {
    await import('../src/files.js');
    const upload = await import('../src/upload.js');
    m.state.pageState.token = 'tok';
    let progress;
    mockBridge({
      upload_to_loftbin: ({ paths }) => {
        progress({ status: 'started', path: paths[0], filename: 'a.txt', index: 0, total: 1 });
        progress({ status: 'completed', path: paths[0], filename: 'a.txt', index: 0, total: 1 });
        return { ok: true, uploaded: [{ id: 'f1' }], failed: [] };
      },
      track_analytics: null,
    });
    progress = upload.handleUploadProgress;
    const log = recordToasts();
    await upload.uploadPaths(['/home/me/a.txt']);
    expect(log()).toEqual(['Sending 1 file to LoftBin…', 'Uploading a.txt (1/1)...', 'Uploaded a.txt', '1 file uploaded to LoftBin']);
    expect(toasts()).toEqual([{ kind: 'success', text: '1 file uploaded to LoftBin' }]);
  });
});

// happy-dom lays nothing out: the dialog's place and each toast's height are given here.
function layOut({ dialogTop, toastHeight = 40, windowHeight = 600 }) {
  Object.defineProperty(window, 'innerHeight', { value: windowHeight, configurable: true });
  Object.defineProperty(HTMLElement.prototype, 'offsetTop', {
    configurable: true,
    get() { return this.classList.contains('quick-overlay-panel') ? dialogTop : 0; },
  });
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
    configurable: true,
    get() { return this.classList.contains('notif') ? toastHeight : 0; },
  });
}

function clearLayout() {
  delete HTMLElement.prototype.offsetTop;
  delete HTMLElement.prototype.offsetHeight;
}

describe('beside an open dialog', () => {
  afterEach(clearLayout);

  it('stand above the dialog, and those that find no room there wait until it closes', () => {
    // a quick-task overlay whose panel begins 200 px from the top: room for 3 toasts of 40 px
    layOut({ dialogTop: 200 });
    m.inbox.showQuickInvoke();
    for (let i = 1; i <= 4; i += 1) ui.showToast(`toast ${i}`);
    const container = document.getElementById('notif-container');
    expect(container.style.bottom).toBe(`${600 - 200 + 8}px`);
    expect(shownToasts()).toEqual(['toast 2', 'toast 3', 'toast 4']);

    m.inbox.hideQuickInvoke();
    ui.placeToasts();
    expect(container.style.bottom).toBe('');
    expect(shownToasts()).toEqual(['toast 1', 'toast 2', 'toast 3', 'toast 4']);
  });

  it('follow a dialog that opens or closes while they stand', async () => {
    layOut({ dialogTop: 90 });
    ui.showToast('toast 1');
    ui.showToast('toast 2');
    expect(shownToasts()).toEqual(['toast 1', 'toast 2']);
    document.getElementById('modal-confirm').classList.remove('hidden');
    // 90 px from the top leaves room for one (the page's observer reports in its own time)
    await vi.waitFor(() => expect(shownToasts()).toEqual(['toast 2']));
    document.getElementById('modal-confirm').classList.add('hidden');
    await vi.waitFor(() => expect(shownToasts()).toEqual(['toast 1', 'toast 2']));
    expect(document.getElementById('notif-container').style.bottom).toBe('');
  });

  it('are not placed again for what a panel draws in the main area', async () => {
    layOut({ dialogTop: 90 });
    ui.showToast('toast 1');
    await new Promise((r) => setTimeout(r, 0)); // the toast's own arrival, placed
    const looks = vi.spyOn(document, 'querySelectorAll');
    const lookedForDialogs = () => looks.mock.calls.filter(([sel]) => String(sel).includes('quick-overlay')).length;
    // a long list drawn into the main area slice by slice: a look through the whole page at
    // each would cost the page the square of the list's length
    const main = document.getElementById('main-content');
    for (let i = 0; i < 5; i += 1) {
      main.insertAdjacentHTML('beforeend', `<div class="row" style="height:1px">${i}</div>`);
      main.style.opacity = String(i / 5);
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(lookedForDialogs()).toBe(0);
    // a dialog opening is still followed
    document.getElementById('modal-confirm').classList.remove('hidden');
    await vi.waitFor(() => expect(lookedForDialogs()).toBeGreaterThan(0));
    looks.mockRestore();
  });
});

describe('only once they can be seen', () => {
  afterEach(() => {
    clearLayout();
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
  });

  it('a toast held behind a dialog keeps its whole time for when it shows, and is reported shown only then', () => {
    vi.useFakeTimers();
    // a dialog reaching up to 40 px from the top: no toast fits above it
    layOut({ dialogTop: 40 });
    m.inbox.showQuickInvoke();
    const shownAt = [];
    ui.showToast('Weekly digest ready', 'info', { onShown: () => shownAt.push(Date.now()) });
    vi.advanceTimersByTime(ui.TOAST_LIFETIME_MS * 3);
    expect(toasts().map((t) => t.text)).toEqual(['Weekly digest ready']);
    expect(shownToasts()).toEqual([]);
    expect(shownAt).toEqual([]);

    const closedAt = Date.now();
    m.inbox.hideQuickInvoke();
    ui.placeToasts();
    expect(shownToasts()).toEqual(['Weekly digest ready']);
    expect(shownAt).toEqual([closedAt]);
    vi.advanceTimersByTime(ui.TOAST_LIFETIME_MS - 1);
    expect(shownToasts()).toEqual(['Weekly digest ready']);
    vi.advanceTimersByTime(1 + ui.TOAST_LEAVE_MS);
    expect(toasts()).toEqual([]);
  });

  it('a toast summed up with another before it could be seen is never reported seen', () => {
    vi.useFakeTimers();
    for (let i = 1; i <= 4; i += 1) ui.showToast(`toast ${i}`, 'info');
    layOut({ dialogTop: 40 });
    m.inbox.showQuickInvoke();
    const seen = [];
    const summary = { group: 'n', text: (n) => `${n} more notifications` };
    ui.showToast('Weekly digest ready', 'info', { summary, onShown: () => seen.push('n1') });
    ui.showToast('Report ready', 'info', { summary, onShown: () => seen.push('n2') });
    m.inbox.hideQuickInvoke();
    ui.placeToasts();
    expect(shownToasts().at(-1)).toBe('2 more notifications');
    expect(seen).toEqual([]);
  });

  it('a hidden window stops the time of the toasts standing, and shows them again when it is back', () => {
    vi.useFakeTimers();
    ui.showToast('Uploaded a.txt', 'success');
    vi.advanceTimersByTime(1000);
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    vi.advanceTimersByTime(60_000);
    expect(toasts().map((t) => t.text)).toEqual(['Uploaded a.txt']);
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    vi.advanceTimersByTime(ui.TOAST_LIFETIME_MS - 1000 - 1);
    expect(toasts().length).toBe(1);
    vi.advanceTimersByTime(1 + ui.TOAST_LEAVE_MS);
    expect(toasts()).toEqual([]);
  });

  it('a service notification is acknowledged once its toast can be seen, not while it waits behind a dialog', async () => {
    vi.useFakeTimers();
    layOut({ dialogTop: 40 });
    m.state.pageState.token = 'AT';
    const bridge = mockBridge({
      poll_desktop_notifications: { ok: true, notifications: [{ id: 'n1', title: 'T', message: 'Weekly digest ready' }], next_cursor: '' },
      ack_desktop_notifications: null,
    });
    m.inbox.showQuickInvoke();
    m.inbox.startNotificationPolling();
    await vi.advanceTimersByTimeAsync(5000 + ui.TOAST_LIFETIME_MS * 2);
    expect(toasts().map((t) => t.text)).toEqual(['Weekly digest ready']);
    expect(bridge.named('ack_desktop_notifications')).toEqual([]);
    m.inbox.hideQuickInvoke();
    ui.placeToasts();
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.named('ack_desktop_notifications').map((c) => c.args)).toEqual([{ ids: ['n1'] }]);
    m.inbox.stopNotificationPolling();
  });
});
