// @vitest-environment happy-dom
// The whole script start, once: listeners, the start link, page-wide clicks.
import { it, expect, vi } from 'vitest';
import { freshDocument, mockBridge, loadModules, flush, visible } from './page-harness.js';

// Each test loads every page module afresh: on a busy machine that alone can take seconds.
const BOOT_TIMEOUT_MS = 30_000;

it('registers its listeners, routes the start link and handles page-wide events', async () => {
  freshDocument();
  localStorage.clear();
  const bridge = mockBridge({
    get_app_info: { version: '0.8.1', platform: 'linux' },
    'notification:is-permission-granted': false,
    'deep-link:get-current': ['plumtrax://composio/connected?toolkit=Gmail'],
    'shell:open': null,
    track_analytics: null,
  });
  const m = await loadModules();
  const { fileHooks } = await import('../src/hooks.js');
  const uploads = [];
  fileHooks.uploadPaths = (p) => uploads.push(p);
  const warnings = [];
  const warn = vi.spyOn(console, 'warn').mockImplementation((...a) => warnings.push(a.join(' ')));

  m.shell.startPage();
  await flush();
  await flush();
  expect(bridge.named('event:listen').map((c) => c.args.event)).toEqual([
    'quick-invoke', 'deep-link://new-url', 'pt-deep-link-forwarded', 'pt-loftbin-deep-link',
    'pt-loftbin-cli-upload', 'folder-watcher-file-detected', 'folder-watcher-files-detected', 'loftbin-upload-progress',
    'window://drag-drop',
  ]);
  expect(bridge.named('event:listen')[0].args.target).toEqual({ kind: 'Any' });
  expect(visible('auth-screen')).toBe(true);
  // the start link was routed: a connected-app link that no connection of this page awaits says nothing
  expect(document.querySelector('.notif-msg')).toBeNull();
  expect(warnings.some((w) => /Ignored a connected-app link/.test(w))).toBe(true);
  // the document wires its controls through data attributes only, never inline script
  const inline = Array.from(document.querySelectorAll('*')).flatMap((el) =>
    Array.from(el.attributes, (a) => a.name).filter((n) => n.startsWith('on')));
  expect(inline).toEqual([]);

  bridge.emit('quick-invoke', null);
  expect(document.getElementById('quick-invoke-overlay').style.display).toBe('flex');
  // the field takes the focus a moment later; wait for it so no timer outlives the test
  await vi.waitFor(() => expect(document.activeElement?.id).toBe('quick-invoke-input'));

  // drops and command-line uploads
  bridge.emit('window://drag-drop', { paths: ['/tmp/a'] });
  bridge.emit('pt-loftbin-cli-upload', []);
  expect(uploads).toEqual([]);
  m.state.pageState.panel = 'upload';
  bridge.emit('window://drag-drop', { paths: ['/tmp/a'] });
  bridge.emit('pt-loftbin-cli-upload', ['/tmp/b', '/tmp/c']);
  expect(uploads).toEqual([['/tmp/a'], ['/tmp/b', '/tmp/c']]);

  // a bot chat link opens with the user name encoded
  const chat = document.createElement('button');
  chat.setAttribute('data-pt-tg-username', 'my bot/../x?y');
  document.getElementById('main-content').appendChild(chat);
  chat.click();
  expect(bridge.named('shell:open').at(-1).args.path).toBe('https://t.me/my%20bot%2F..%2Fx%3Fy');

  // a click outside an agent menu closes every open menu
  m.state.pageState.agents = [{ id: 'a' }];
  document.getElementById('main-content').innerHTML = m.agents.renderAgentsPanel();
  document.querySelector('.agent-menu-btn').click();
  expect(document.querySelector('.agent-menu-dropdown.open')).not.toBeNull();
  document.querySelector('.panel-subtitle').click();
  expect(document.querySelector('.agent-menu-dropdown.open')).toBeNull();

  // a forwarded sign-in link with no sign-in pending is refused on the card
  bridge.emit('pt-deep-link-forwarded', ['plumtrax://auth/callback?code=a&state=b&challenge_id=c']);
  await flush();
  expect(document.getElementById('auth-error').textContent).toContain('No pending desktop auth session found');
  warn.mockRestore();
  vi.useRealTimers();
}, BOOT_TIMEOUT_MS);

it('loads every module without touching local storage; the files page size is read when first used', async () => {
  freshDocument();
  localStorage.clear();
  localStorage.setItem('loftbinPageSize', '50');
  // The first read of local storage waits for the storage to open: not while the page loads.
  const getItem = vi.spyOn(localStorage, 'getItem');
  const m = await loadModules();
  for (const mod of ['files', 'upload', 'watched', 'settings']) await import(`../src/${mod}.js`);
  expect(getItem).not.toHaveBeenCalled();
  expect(m.state.pageState.loftbinPageSize).toBe(50);
  expect(m.state.pageState.loftbinPageSize).toBe(50);
  expect(getItem).toHaveBeenCalledTimes(1);
  m.state.pageState.loftbinPageSize = 'all';
  expect(m.state.pageState.loftbinPageSize).toBe('all');
  getItem.mockRestore();
}, BOOT_TIMEOUT_MS);
