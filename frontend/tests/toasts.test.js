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
  it('at most four: a fifth sends the oldest away at once; the rest leave on their own time', () => {
    vi.useFakeTimers();
    for (let i = 1; i <= 11; i += 1) {
      ui.showToast(`toast ${i}`, 'info');
      vi.advanceTimersByTime(100);
    }
    expect(toasts().map((t) => t.text)).toEqual(['toast 8', 'toast 9', 'toast 10', 'toast 11']);
    // toast 8 came at 700 ms: it leaves 3.5 s later and is gone 0.3 s after that
    vi.advanceTimersByTime(700 + ui.TOAST_LIFETIME_MS + ui.TOAST_LEAVE_MS - 1100 + 1);
    expect(toasts().map((t) => t.text)).toEqual(['toast 9', 'toast 10', 'toast 11']);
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

describe('beside an open dialog', () => {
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
  afterEach(() => {
    delete HTMLElement.prototype.offsetTop;
    delete HTMLElement.prototype.offsetHeight;
  });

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
