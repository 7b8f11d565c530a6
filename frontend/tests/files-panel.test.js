// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, vi } from 'vitest';
import { freshPage, mockBridge, flush, toasts, visible } from './page-harness.js';

const HOSTILE = `<img src=x onerror="window.__pwned=1">"'`;

function assertNoInjectedMarkup(root = document.body) {
  expect(root.querySelector('img[src="x"]')).toBeNull();
  for (const el of root.querySelectorAll('*')) {
    for (const attr of el.getAttributeNames()) {
      if (attr === 'onerror') throw new Error(`injected ${attr} on ${el.tagName}`);
    }
  }
}

const file = (i, over = {}) => ({
  id: `f${i}`, filename: `file-${i}.txt`, file_size_formatted: '1 KB', mime_type: 'text/plain',
  created_at: null, is_public: false, share_url: null, ...over,
});

let m;
let files;
let main;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
  files = await import('../src/files.js');
  m.ui.installActionDelegation(document.body);
  m.state.pageState.token = 'tok';
  main = document.getElementById('main-content');
});

async function showPanel() {
  main.innerHTML = files.renderLoftbinPanel();
  await files.loadLoftbinFiles();
}

const listCalls = (bridge) => bridge.named('list_loftbin_files').map((c) => c.args);
const label = () => main.querySelector('.inbox-section-label').textContent;

describe('files panel', () => {
  it('shows hostile names and ids as text and hands them to the actions unchanged', async () => {
    const id = `id"'><b>`;
    const bridge = mockBridge({
      list_loftbin_files: { files: [file(1, { id, filename: HOSTILE, mime_type: HOSTILE, file_size_formatted: HOSTILE })], total: 1 },
      open_loftbin_file: '/tmp/x',
      share_loftbin_file: () => ({ id, filename: HOSTILE, is_public: true, share_url: `https://l.test/s/"><img src=x>` }),
      delete_loftbin_file: null,
    });
    await showPanel();
    assertNoInjectedMarkup(main);
    expect(main.querySelector('.inbox-item-text').textContent).toBe(HOSTILE);
    expect(main.querySelector('.inbox-item-text').title).toBe(HOSTILE);
    expect(main.querySelector('.inbox-tag').textContent).toBe(HOSTILE);
    // a MIME type that is cut shows whole in its tooltip
    expect(main.querySelector('.loftbin-mime').title).toBe(HOSTILE);

    main.querySelector('.inbox-item-body').click();
    await flush();
    expect(bridge.named('open_loftbin_file')[0].args).toEqual({ id, filename: HOSTILE });
    expect(toasts()[0]).toEqual({ kind: 'info', text: `Opening ${HOSTILE}…` });

    main.querySelector('[data-action="loftbin-share"]').click();
    await flush();
    expect(bridge.named('share_loftbin_file')[0].args).toEqual({ id });
    expect(document.getElementById('modal-loftbin-share-filename').textContent).toBe(HOSTILE);
    expect(document.getElementById('modal-loftbin-share-url').value).toBe(`https://l.test/s/"><img src=x>`);
    assertNoInjectedMarkup();

    main.querySelector('[data-action="loftbin-send"]').click();
    expect(document.getElementById('send-file-task-input').value).toBe(`Working with the file ${HOSTILE} perform the following task: `);
    files.sendFileTaskCancel();

    main.querySelector('[data-action="loftbin-delete"]').click();
    expect(visible('confirm-delete-overlay')).toBe(true);
    expect(document.getElementById('confirm-delete-name').textContent).toBe(HOSTILE);
    await files.confirmDeleteExecute();
    expect(bridge.named('delete_loftbin_file')[0].args).toEqual({ id });
    expect(toasts().at(-1)).toEqual({ kind: 'success', text: `Deleted ${HOSTILE}` });
    assertNoInjectedMarkup();
  });

  it('names a file without a name "File" and opens it as "file"', async () => {
    const bridge = mockBridge({ list_loftbin_files: { files: [file(1, { filename: null, mime_type: null })] }, open_loftbin_file: '' });
    await showPanel();
    expect(main.querySelector('.inbox-item-text').textContent).toBe('File');
    main.querySelector('.inbox-item-icon').click();
    await flush();
    expect(bridge.named('open_loftbin_file')[0].args).toEqual({ id: 'f1', filename: 'file' });
  });

  it('shows the pager from 11 files on and pages by the stored size', async () => {
    const bridge = mockBridge({ list_loftbin_files: { files: Array.from({ length: 10 }, (_, i) => file(i)), total: 10 } });
    await showPanel();
    expect(label()).toBe('Files in LoftBin · 10');
    expect(main.querySelector('.loftbin-pager')).toBeNull();
    expect(main.querySelector('[data-action="loftbin-unshare-all"]')).not.toBeNull();

    bridge.handlers.list_loftbin_files = { files: Array.from({ length: 25 }, (_, i) => file(i)), total: 60 };
    await files.loadLoftbinFiles();
    expect(main.querySelector('.loftbin-pager-label').textContent).toBe('Page 1 of 3 · 1–25 of 60');
    expect(main.querySelector('.loftbin-pager-nav button').disabled).toBe(true);

    main.querySelectorAll('.loftbin-pager-nav button')[1].click();
    await flush();
    expect(listCalls(bridge).at(-1)).toMatchObject({ limit: 25, offset: 25 });
    expect(m.state.pageState.loftbinPage).toBe(2);

    const select = document.getElementById('loftbin-page-size');
    select.value = 'all';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await flush();
    expect(localStorage.getItem('loftbinPageSize')).toBe('all');
    const last = listCalls(bridge).at(-1);
    expect('limit' in last || 'offset' in last).toBe(false);
    expect(main.querySelector('.loftbin-pager-label').textContent).toBe('Showing all 60');
    expect(Array.from(main.querySelectorAll('.loftbin-pager-nav button'), (b) => b.disabled)).toEqual([true, true]);

    files.loftbinOnPageSizeChange('7');
    await flush();
    expect(localStorage.getItem('loftbinPageSize')).toBe('25');
    expect(listCalls(bridge).at(-1)).toMatchObject({ limit: 25 });
  });

  it('filters from page 1, shows Clear, and clears every control', async () => {
    const bridge = mockBridge({ list_loftbin_files: { files: [file(1), file(2)], total: 2 } });
    m.state.pageState.loftbinPage = 2;
    await showPanel();
    expect(document.getElementById('loftbin-clear-filters-btn').style.display).toBe('none');

    const type = document.getElementById('loftbin-type-filter');
    type.value = 'images';
    type.dispatchEvent(new Event('change', { bubbles: true }));
    await flush();
    expect(listCalls(bridge).at(-1)).toEqual({ q: null, fileType: 'images', dateFrom: null, dateTo: null, limit: 25 });
    expect(label()).toBe('2 results (filtered)');
    expect(document.getElementById('loftbin-clear-filters-btn').style.display).toBe('');

    const search = document.getElementById('loftbin-search-input');
    search.value = 'q';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    document.getElementById('loftbin-date-from').value = '2025-01-02';
    document.getElementById('loftbin-date-from').dispatchEvent(new Event('change', { bubbles: true }));
    await flush();
    expect(listCalls(bridge).at(-1)).toMatchObject({ q: 'q', fileType: 'images', dateFrom: '2025-01-02' });

    bridge.handlers.list_loftbin_files = { files: [], total: 0 };
    await files.loadLoftbinFiles();
    expect(main.querySelector('.empty-state').textContent).toContain('No files match your filters');
    main.querySelector('.empty-state [data-action="loftbin-clear-filters"]').click();
    await flush();
    expect(listCalls(bridge).at(-1)).toEqual({ q: null, fileType: null, dateFrom: null, dateTo: null, limit: 25 });
    expect([search.value, type.value, document.getElementById('loftbin-date-from').value]).toEqual(['', '', '']);
    expect(main.querySelector('.empty-state').textContent).toContain('No files in LoftBin yet');
  });

  it('shows only the reply of the latest load', async () => {
    const replies = [];
    const bridge = mockBridge({ list_loftbin_files: () => new Promise((r) => replies.push(r)) });
    main.innerHTML = files.renderLoftbinPanel();
    const slow = files.handleLoftbinTypeFilter({ target: { value: 'text' } });
    const fast = files.handleLoftbinTypeFilter({ target: { value: 'images' } });
    replies[1]({ files: [file(1, { filename: 'b.png' })], total: 1 });
    await fast;
    replies[0]({ files: [file(2, { filename: 'a.txt' })], total: 1 });
    await slow;
    expect(bridge.named('list_loftbin_files').length).toBe(2);
    expect(main.querySelector('.inbox-item-text').textContent).toBe('b.png');
    expect(m.state.pageState.loftbinFiles[0].filename).toBe('b.png');
    expect(document.getElementById('loftbin-refresh-icon').style.animation).toBe('');
  });

  it('searches once the typing pauses, for the text typed by then', async () => {
    const bridge = mockBridge({ list_loftbin_files: ({ q }) => ({ files: [file(1, { filename: `${q}.txt` })], total: 1 }) });
    await showPanel();
    vi.useFakeTimers();
    const input = document.getElementById('loftbin-search-input');
    const type = async (text, pause) => {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await vi.advanceTimersByTimeAsync(pause);
    };
    // keys 200 ms apart: nothing is asked until 300 ms after the last one, then once
    for (const text of ['r', 're', 'rep']) await type(text, 200);
    expect(listCalls(bridge).length).toBe(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(listCalls(bridge).map((a) => a.q)).toEqual([null, 'rep']);
    expect(label()).toBe('1 result (filtered)');
    expect(main.querySelector('.inbox-item-text').textContent).toBe('rep.txt');
    expect(m.state.pageState.loftbinPage).toBe(1);

    // a load started meanwhile (here a type chosen) takes the search typed so far with it, and
    // the search asks nothing more of its own
    await type('repo', 100);
    const select = document.getElementById('loftbin-type-filter');
    select.value = 'documents';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(listCalls(bridge).slice(2).map((a) => [a.q, a.fileType])).toEqual([['repo', 'documents']]);
  });

  it('says it is loading while it loads, says a failure with Retry keeping what it showed, and is empty only when empty', async () => {
    let answer = () => { throw 'API error: HTTP 500'; };
    const bridge = mockBridge({ list_loftbin_files: (args) => answer(args) });
    const holder = () => document.getElementById('loftbin-file-list');
    m.state.pageState.token = null;
    await showPanel();
    expect(bridge.calls).toEqual([]);
    expect(holder().textContent.trim()).toBe('Loading…');

    // a first load that fails: the sentence, the error and Retry, and no empty store
    m.state.pageState.token = 'tok';
    await files.loadLoftbinFiles();
    expect(holder().querySelector('[role="alert"]').textContent).toContain('Could not load your files.');
    expect(holder().textContent).toContain('API error: HTTP 500');
    expect(holder().textContent).not.toContain('No files');

    // Retry: loading again, not the old failure, until the answer comes
    let release;
    answer = () => new Promise((r) => { release = r; });
    holder().querySelector('button[data-action="loftbin-refresh"]').click();
    await flush();
    expect(holder().textContent.trim()).toBe('Loading…');
    release({ files: [file(1), file(2)], total: 2 });
    await flush();
    expect(main.querySelectorAll('.loftbin-file').length).toBe(2);

    // a later failure keeps the list, with the failure and Retry above it
    answer = () => { throw 'Network error: connection refused'; };
    await files.loadLoftbinFiles();
    expect(main.querySelectorAll('.loftbin-file').length).toBe(2);
    expect(holder().firstElementChild.getAttribute('role')).toBe('alert');
    expect(holder().firstElementChild.textContent).toContain('Network error: connection refused');
    answer = () => ({ files: [file(3)], total: 1 });
    holder().querySelector('[role="alert"] button').click();
    await flush();
    expect(holder().querySelector('[role="alert"]')).toBeNull();
    expect(main.querySelectorAll('.loftbin-file').length).toBe(1);

    // a page past the end (its files went meanwhile) shows the last page, not an empty store
    m.state.pageState.loftbinPage = 3;
    answer = ({ offset }) => (offset === 50 ? { files: [], total: 30 } : { files: [file(26), file(27)], total: 30 });
    await files.loadLoftbinFiles();
    expect(listCalls(bridge).slice(-2).map((a) => a.offset)).toEqual([50, 25]);
    expect(m.state.pageState.loftbinPage).toBe(2);
    expect(main.querySelector('.loftbin-pager-label').textContent).toBe('Page 2 of 2 · 26–30 of 30');
  });

  it('draws a long list in slices, the latest list only, and changes one row for a share', async () => {
    const many = (n, name) => Array.from({ length: n }, (_, i) => file(i, { filename: `${name}-${i}.txt` }));
    const bridge = mockBridge({ list_loftbin_files: { files: many(250, 'a'), total: 250 }, share_loftbin_file: null });
    m.state.pageState.loftbinPageSize = 'all';
    const rows = () => Array.from(main.querySelectorAll('.loftbin-file .inbox-item-text'), (r) => r.textContent);
    const slow = vi.spyOn(performance, 'now');
    let clock = 0;
    slow.mockImplementation(() => (clock += 5)); // every step of drawing takes 5 ms
    await showPanel();
    // the first rows at once, in order, the rest still to come
    const drawn = rows().length;
    expect(drawn).toBeGreaterThanOrEqual(files.ROWS_AT_ONCE);
    expect(drawn).toBeLessThan(250);
    expect(rows()).toEqual(many(250, 'a').slice(0, drawn).map((f) => f.filename));
    await vi.waitFor(() => expect(rows().length).toBe(250), { timeout: 10_000 });
    expect(rows()).toEqual(many(250, 'a').map((f) => f.filename));

    // a new answer while rows are still coming: only its own rows, whole
    main.innerHTML = files.renderLoftbinPanel();
    await files.loadLoftbinFiles();
    expect(rows().length).toBeLessThan(250);
    bridge.handlers.list_loftbin_files = { files: many(120, 'b'), total: 120 };
    await files.loadLoftbinFiles();
    // a slice a turn of the event loop: a busy machine takes well over the default second
    await vi.waitFor(() => expect(rows().length).toBe(120), { timeout: 10_000 });
    slow.mockRestore();
    await new Promise((r) => setTimeout(r, 0));
    expect(rows()).toEqual(many(120, 'b').map((f) => f.filename));

    // drawn again, a list takes the rows it had and puts the new ones in their places
    const kept = new Map(Array.from(main.querySelectorAll('.loftbin-file'), (row) => [row.dataset.fileId, row]));
    const mixed = [...many(120, 'b').filter((f, i) => i % 3 === 0), file(500, { filename: 'new.txt' }), ...many(120, 'b').filter((f, i) => i % 3 === 1)];
    mixed.splice(5, 0, file(501, { filename: 'also new.txt' }));
    bridge.handlers.list_loftbin_files = { files: mixed, total: mixed.length };
    await files.loadLoftbinFiles();
    await vi.waitFor(() => expect(rows().length).toBe(mixed.length), { timeout: 10_000 });
    expect(rows()).toEqual(mixed.map((f) => f.filename));
    const again = Array.from(main.querySelectorAll('.loftbin-file'));
    expect(again.filter((row) => kept.get(row.dataset.fileId) === row).length).toBe(mixed.length - 2);
    bridge.handlers.list_loftbin_files = { files: many(120, 'b'), total: 120 };
    await files.loadLoftbinFiles();
    await vi.waitFor(() => expect(rows().length).toBe(120), { timeout: 10_000 });

    // a share changes its row alone; the rest stay the same elements, the focus stays on its button
    const before = Array.from(main.querySelectorAll('.loftbin-file'));
    const button = before[110].querySelector('[data-action="loftbin-share"]');
    button.focus();
    bridge.handlers.share_loftbin_file = { ...many(120, 'b')[110], is_public: true };
    button.click();
    await flush();
    const after = Array.from(main.querySelectorAll('.loftbin-file'));
    expect(after.filter((row, i) => row !== before[i]).map((row) => row.querySelector('.inbox-item-text').textContent)).toEqual(['b-110.txt']);
    expect(document.activeElement).toBe(after[110].querySelector('[data-action="loftbin-share"]'));
    expect(document.activeElement.title).toBe('Public — click to manage');
  }, 30_000);

  it('shares, copies and unshares through the modal without reloading', async () => {
    const shared = file(1, { is_public: true, share_url: 'https://l.test/s/1' });
    const bridge = mockBridge({
      list_loftbin_files: { files: [file(1), file(2)], total: 2 },
      share_loftbin_file: shared,
      unshare_loftbin_file: file(1),
    });
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    // the page's clipboard is there only in a secure context, as the app's page is
    Object.defineProperty(window, 'isSecureContext', { value: true, configurable: true });
    await showPanel();
    main.querySelector('[data-action="loftbin-share"]').click();
    await flush();
    expect(visible('modal-loftbin-share')).toBe(true);
    expect(main.querySelector('[data-action="loftbin-share"]').title).toBe('Public — click to manage');
    // Copy stands beside the link field; the button row holds Unshare and Done
    const copy = document.getElementById('modal-loftbin-share-copy');
    expect(copy.parentElement).toBe(document.getElementById('modal-loftbin-share-url').parentElement);
    expect(Array.from(document.querySelectorAll('#modal-loftbin-share .modal-actions button'), (b) => b.textContent.trim()))
      .toEqual(['Unshare', 'Done']);

    await files.copyLoftbinShareLink();
    expect(writeText).toHaveBeenCalledWith('https://l.test/s/1');
    expect(document.getElementById('modal-loftbin-share-copy').textContent.trim()).toBe('Copied');
    // a copy that did not happen is not called copied
    writeText.mockImplementationOnce(() => Promise.reject(new Error('denied')));
    const execCommand = document.execCommand;
    document.execCommand = () => false;
    await files.copyLoftbinShareLink();
    document.execCommand = execCommand;
    expect(document.getElementById('modal-loftbin-share-copy').textContent.trim()).toBe('Could not copy');
    const field = document.getElementById('modal-loftbin-share-url');
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 'https://l.test/s/1'.length]);

    // Unshare asks first, over the link's dialog
    files.unshareLoftbinFromModal();
    expect(visible('modal-confirm')).toBe(true);
    expect(visible('modal-loftbin-share')).toBe(true);
    expect(bridge.named('unshare_loftbin_file')).toEqual([]);
    m.ui.executeConfirmAction();
    await flush();
    expect(visible('modal-loftbin-share')).toBe(false);
    expect(bridge.named('unshare_loftbin_file')[0].args).toEqual({ id: 'f1' });
    expect(main.querySelector('[data-action="loftbin-share"]').title).toBe('Share publicly');
    expect(bridge.named('list_loftbin_files').length).toBe(1);

    // a public entry without a link updates the row and opens no modal
    bridge.handlers.share_loftbin_file = file(2, { is_public: true });
    await files.toggleLoftbinShare('f2', false);
    expect(visible('modal-loftbin-share')).toBe(false);
    expect(main.querySelectorAll('[data-action="loftbin-share"]')[1].title).toBe('Public — click to manage');
  });

  it('asks before a public link is revoked, with what it means, and says when it is done', async () => {
    const bridge = mockBridge({
      list_loftbin_files: { files: [file(1, { is_public: true, share_url: 'https://l.test/s/1' }), file(2)], total: 2 },
      unshare_loftbin_file: () => { throw 'Network error: down'; },
    });
    await showPanel();
    const share = () => main.querySelector('[data-file-id="f1"] [data-action="loftbin-share"]');
    const name = bridge.handlers.list_loftbin_files.files[0].filename;
    // cancelled: nothing is sent
    share().click();
    expect(visible('modal-confirm')).toBe(true);
    expect(document.getElementById('modal-confirm-title').textContent).toBe('Stop sharing this file?');
    expect(document.getElementById('modal-confirm-msg').textContent)
      .toBe(`The public link to ${name} stops working for everyone who has it. Sharing the file again makes a new link.`);
    document.querySelector('#modal-confirm [data-action="close-modal"]').click();
    await flush();
    expect(bridge.named('unshare_loftbin_file')).toEqual([]);
    // a revoke the service refused is said, and the file stays public
    share().click();
    m.ui.executeConfirmAction();
    await flush();
    expect(toasts()).toContainEqual({ kind: 'error', text: 'Share toggle failed: Network error: down' });
    expect(share().getAttribute('aria-pressed')).toBe('true');
    // confirmed: revoked, and said
    bridge.handlers.unshare_loftbin_file = file(1);
    share().click();
    m.ui.executeConfirmAction();
    await flush();
    expect(bridge.named('unshare_loftbin_file').map((c) => c.args)).toEqual([{ id: 'f1' }, { id: 'f1' }]);
    expect(toasts()).toContainEqual({ kind: 'success', text: `Public link to ${name} revoked` });
    expect(share().getAttribute('aria-pressed')).toBe('false');
  });

  it('revokes every link after the confirmation and reloads', async () => {
    const bridge = mockBridge({ list_loftbin_files: { files: [file(1)], total: 1 }, unshare_all_loftbin_files: 1 });
    await showPanel();
    main.querySelector('[data-action="loftbin-unshare-all"]').click();
    expect(document.getElementById('modal-confirm-title').textContent).toBe('Unshare all files?');
    expect(bridge.named('unshare_all_loftbin_files')).toEqual([]);
    m.ui.executeConfirmAction();
    await flush();
    await flush();
    expect(toasts()).toContainEqual({ kind: 'info', text: 'Unshared 1 file.' });
    expect(bridge.named('list_loftbin_files').length).toBe(2);
    bridge.handlers.unshare_all_loftbin_files = 0;
    files.confirmUnshareAllLoftbin();
    m.ui.executeConfirmAction();
    await flush();
    expect(toasts()).toContainEqual({ kind: 'info', text: 'Unshared 0 files.' });
  });

  it('keeps the delete overlay open for nothing and sends a file task only when there is text', async () => {
    const bridge = mockBridge({
      list_loftbin_files: { files: [file(1, { mime_type: 'image/png' })], total: 1 },
      delete_loftbin_file: () => { throw 'API error: HTTP 404'; },
      submit_to_inbox: () => { throw 'not_authenticated'; },
    });
    await showPanel();
    files.deleteLoftbinFile('f1', 'file-1.txt');
    expect(document.getElementById('confirm-delete-icon').className).toBe('bi bi-file-earmark-image');
    await files.confirmDeleteExecute();
    await files.confirmDeleteExecute(); // nothing pending any more
    expect(bridge.named('delete_loftbin_file').length).toBe(1);
    expect(toasts().at(-1)).toEqual({ kind: 'error', text: 'Failed to delete: API error: HTTP 404' });

    files.sendFileToAgent('a.txt');
    document.getElementById('send-file-task-input').value = '   ';
    await files.sendFileTaskExecute();
    expect(visible('send-file-overlay')).toBe(true);
    expect(bridge.named('submit_to_inbox')).toEqual([]);
    document.getElementById('send-file-task-input').value = ' summarise it ';
    await files.sendFileTaskExecute();
    expect(bridge.named('submit_to_inbox')[0].args.payload.selected_text).toBe('summarise it');
    // not sent: the overlay stays with the text and says so
    expect(visible('send-file-overlay')).toBe(true);
    expect(document.getElementById('send-file-task-input').value).toBe(' summarise it ');
    expect(document.getElementById('send-file-error').textContent).toBe('The task was not sent: not_authenticated');
    expect(visible('send-file-error')).toBe(true);
  });

  it('sends a file task: closes once the service took it, and a failure the user walked away from is told and kept', async () => {
    let answer;
    const bridge = mockBridge({
      submit_to_inbox: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }),
      list_inbox_items: [],
      set_agent_unread: null,
      track_analytics: null,
    });
    const input = () => document.getElementById('send-file-task-input');
    const button = () => document.getElementById('send-file-send');

    files.sendFileToAgent('a.txt');
    input().value += 'summarise it';
    const first = files.sendFileTaskExecute();
    // on its way: still open, one at a time
    expect(visible('send-file-overlay')).toBe(true);
    expect(button().disabled).toBe(true);
    await files.sendFileTaskExecute();
    expect(bridge.named('submit_to_inbox').length).toBe(1);
    answer.resolve({ ok: true, id: 'x' });
    await first;
    expect(visible('send-file-overlay')).toBe(false);
    expect(button().disabled).toBe(false);
    expect(toasts()).toContainEqual({ kind: 'success', text: 'Task sent to agent' });

    files.sendFileToAgent('b.txt');
    expect(input().value).toBe('Working with the file b.txt perform the following task: ');
    input().value += 'translate it';
    const second = files.sendFileTaskExecute();
    files.sendFileTaskCancel();
    answer.reject('Network error: down');
    await second;
    expect(toasts().at(-1)).toEqual({ kind: 'error', text: 'Task not sent: Network error: down' });
    // opened again for the same file, the text that was not sent is there
    files.sendFileToAgent('b.txt');
    expect(input().value).toBe('Working with the file b.txt perform the following task: translate it');
    expect(document.getElementById('send-file-error').textContent).toBe('The task was not sent: Network error: down');
    // another file starts afresh
    files.sendFileTaskCancel();
    files.sendFileToAgent('c.txt');
    expect(input().value).toBe('Working with the file c.txt perform the following task: ');
    expect(visible('send-file-error')).toBe(false);
  });

  it('opened for another file while a task is on its way, keeps that task in the field', async () => {
    let answer;
    mockBridge({ submit_to_inbox: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) });
    const input = () => document.getElementById('send-file-task-input');
    files.sendFileToAgent('a.txt');
    input().value += 'summarise it';
    const sending = files.sendFileTaskExecute();
    files.sendFileTaskCancel();
    files.sendFileToAgent('b.txt');
    expect(visible('send-file-overlay')).toBe(true);
    expect(input().value).toBe('Working with the file a.txt perform the following task: summarise it');
    expect(input().selectionStart).toBe(input().value.length);
    answer.reject('Network error: down');
    await sending;
    expect(document.getElementById('send-file-error').textContent).toBe('The task was not sent: Network error: down');
  });
});
