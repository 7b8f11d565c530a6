// @vitest-environment happy-dom
import fs from 'node:fs';
import path from 'node:path';
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, mockBridge, visible, appScreenHandlers } from './page-harness.js';

let m;
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  m = await freshPage();
});
afterEach(() => vi.useRealTimers());

const activeItems = () => Array.from(document.querySelectorAll('.sidebar-item.active'), (i) => i.textContent.trim());
const key = (k, mods = {}) => {
  const ev = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...mods });
  m.shell.handleKeydown(ev);
  return ev.defaultPrevented;
};

describe('panels', () => {
  it('renders after 80 ms, marks the sidebar item and reports the switch once', async () => {
    const bridge = mockBridge({ track_analytics: null });
    m.panels.switchPanel('inbox');
    expect(activeItems()).toEqual(['Agent Inbox']);
    await vi.advanceTimersByTimeAsync(79);
    expect(document.getElementById('main-content').textContent).toBe('');
    await vi.advanceTimersByTimeAsync(1);
    expect(document.querySelector('#main-content .panel-title').textContent).toBe('Agent Inbox');
    m.panels.switchPanel('inbox');
    expect(bridge.named('track_analytics').map((c) => c.args)).toEqual([
      { eventName: 'desktop_panel_switched', properties: { panel: 'inbox', from: 'agents' } },
    ]);
  });

  it('shows "Coming soon." for a panel without content and marks no item for keys no item opens', async () => {
    mockBridge({ track_analytics: null });
    for (const k of ['tasks', 'no-such-panel', 'settings', 'connectAppDetail']) {
      m.panels.switchPanel(k);
      await vi.advanceTimersByTimeAsync(80);
    }
    expect(activeItems()).toEqual([]);
    m.panels.switchPanel('tasks');
    expect(activeItems()).toEqual(['Tasks']);
    m.panels.switchPanel('no-such-panel');
    expect(activeItems()).toEqual([]);
    await vi.advanceTimersByTimeAsync(80);
    expect(document.getElementById('main-content').textContent).toBe('Coming soon.');
    m.panels.switchPanel('connectApps');
    expect(activeItems()).toEqual(['Browse All Apps']);
  });
});

describe('where the user is', () => {
  beforeEach(async () => {
    for (const p of ['tasks', 'files', 'settings', 'quick-chat', 'upload', 'watched']) await import(`../src/${p}.js`);
    (await import('../src/tasks.js')).tasksDeps.Sortable = class { destroy() {} };
  });

  it('names the document after the panel, its title a heading, and marks its sidebar entry current', async () => {
    mockBridge({ track_analytics: null });
    const current = () => Array.from(document.querySelectorAll('.sidebar [aria-current="page"]'), (i) => i.textContent.trim());
    const cases = [
      ['agents', 'Agents', ['Agents']],
      ['inbox', 'Agent Inbox', ['Agent Inbox']],
      ['tasks', 'Tasks', ['Tasks']],
      ['files', 'My Files (LoftBin)', ['My Files']],
      ['quickChat', 'Quick Chat', ['Quick Chat']],
      ['upload', 'Upload Files', ['Upload']],
      ['watched', 'Watched Folders', ['Watched Folders']],
      ['settings', 'Settings', []],
      ['connectApps', 'Connect Apps', ['Browse All Apps']],
    ];
    for (const [panel, title, entries] of cases) {
      m.panels.switchPanel(panel);
      await vi.advanceTimersByTimeAsync(m.panels.RENDER_DELAY_MS);
      const heading = document.querySelector('#main-content .panel-title');
      expect(heading.tagName, panel).toBe('H1');
      expect(heading.textContent.trim(), panel).toBe(title);
      expect(document.title, panel).toBe(`${title} — Plumtrax`);
      expect(current(), panel).toEqual(entries);
    }
  });

  it('has a skip link first, which takes the focus to the panel\'s heading', async () => {
    mockBridge({ track_analytics: null });
    m.ui.installActionDelegation(document.body);
    document.getElementById('app-screen').style.display = 'block';
    const first = m.ui.tabStops(document.getElementById('app-screen'))[0];
    expect(first.textContent).toBe('Skip to the panel');
    m.panels.switchPanel('files');
    await vi.advanceTimersByTimeAsync(m.panels.RENDER_DELAY_MS);
    first.click();
    expect(document.activeElement).toBe(document.querySelector('#main-content .panel-title'));
  });
});

describe('keys', () => {
  it('follows the table of shortcuts', async () => {
    mockBridge({ track_analytics: null });
    m.ui.installActionDelegation(document.body);
    const overlay = document.getElementById('quick-invoke-overlay');
    expect(key('c', { ctrlKey: true, shiftKey: true })).toBe(true);
    expect(overlay.style.display).toBe('flex');
    expect(key('Escape')).toBe(false); // its default still happens
    expect(overlay.style.display).toBe('none');
    // the global keys of Linux work inside the window too, where no global shortcut can be had
    expect(key(' ', { ctrlKey: true, altKey: true })).toBe(true);
    expect(overlay.style.display).toBe('flex');
    key('Escape');
    expect(key(' ', { ctrlKey: true })).toBe(false);
    expect(key('1', { metaKey: true })).toBe(true);
    expect(m.state.pageState.panel).toBe('files');
    expect(key('2', { ctrlKey: true })).toBe(true);
    expect(m.state.pageState.panel).toBe('agents');
    expect(key(',', { ctrlKey: true })).toBe(true);
    expect(m.state.pageState.panel).toBe('settings');
    expect(key('q', { ctrlKey: true })).toBe(false); // without Shift: the web view's
    expect(key('c', { ctrlKey: true })).toBe(false); // plain copy stays the web view's
  });

  it('opens the upload picker and asks to sign out, with a session and no dialog open', async () => {
    const bridge = mockBridge({ track_analytics: null, 'dialog:open': null });
    await import('../src/upload.js'); // the picker's module, as the page loads it
    m.ui.installActionDelegation(document.body);
    const confirm = document.getElementById('modal-confirm');
    // signed out: taken, nothing opens
    expect(key('o', { ctrlKey: true })).toBe(true);
    expect(key('Q', { ctrlKey: true, shiftKey: true })).toBe(true);
    expect(bridge.named('dialog:open')).toEqual([]);
    expect(visible('modal-confirm')).toBe(false);

    m.state.pageState.token = 'tok';
    expect(key('O', { metaKey: true, shiftKey: true })).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.named('dialog:open').map((c) => c.args.options)).toEqual([{ multiple: true, title: 'Choose files to upload to LoftBin' }]);
    expect(key('Q', { ctrlKey: true, shiftKey: true })).toBe(true);
    expect(visible('modal-confirm')).toBe(true);
    expect(document.getElementById('modal-confirm-title').textContent).toBe('Sign Out?');

    // a dialog keeps the keys: the shortcuts wait (and replace nothing) until it is closed
    m.ui.openGenericConfirm('Unshare all files?', 'Sure?', () => {});
    for (const [k, mods] of [['o', { ctrlKey: true }], ['Q', { ctrlKey: true, shiftKey: true }], ['1', { ctrlKey: true }]]) {
      expect(key(k, mods)).toBe(true);
    }
    expect(bridge.named('dialog:open').length).toBe(1);
    expect(document.getElementById('modal-confirm-title').textContent).toBe('Unshare all files?');
    expect(m.state.pageState.panel).toBe('agents');
    expect(key('Escape')).toBe(false);
    expect(confirm.classList.contains('hidden')).toBe(true);
    expect(key('1', { ctrlKey: true })).toBe(true);
    expect(m.state.pageState.panel).toBe('files');
  });
});

describe('start-up', () => {
  it('shows the sign-in screen without a stored session and puts the version in the status row', async () => {
    mockBridge({ get_app_info: { version: '0.8.1', platform: 'linux' }, 'notification:is-permission-granted': false });
    expect(visible('loading')).toBe(true);
    await m.shell.bootstrapApp();
    expect(visible('auth-screen')).toBe(true);
    expect(visible('loading')).toBe(false);
    expect(document.getElementById('conn-status').textContent).toBe('v0.8.1 · linux');
    expect(document.querySelector('.status-dot').classList.contains('live')).toBe(true);
  });

  it('keeps "Connecting…" when the app info fails', async () => {
    mockBridge({});
    await m.shell.bootstrapApp();
    expect(document.getElementById('conn-status').textContent).toBe('Connecting…');
    expect(visible('auth-screen')).toBe(true);
  });

  // A stored session whose restore the start-up watchdog outlasts: its calls as the bridge
  // answers them, and the session calls made so far.
  function slowRestore(handlers) {
    localStorage.setItem('pt_desktop_auth_v2', JSON.stringify({ user: { email: null } }));
    const bridge = mockBridge({
      get_app_info: { version: '0.8.1', platform: 'linux' },
      'notification:is-permission-granted': false,
      'credentials:get': ({ key: k }) => `tok-${k}`,
      'credentials:set': null,
      save_session: null,
      clear_session: null,
      ...appScreenHandlers(),
      ...handlers,
    });
    m.screens.startStartupWatchdog(m.auth.restoreOutlasted);
    return () => bridge.calls.filter((c) => c.cmd === 'save_session' || c.cmd === 'clear_session')
      .map((c) => `${c.cmd} ${c.args.token ?? ''}`.trim());
  }

  it('forces the sign-in screen after 5 s, with no token in the backend, and still enters the app when a slow restore succeeds', async () => {
    let releaseAgents;
    const sessionCalls = slowRestore({ list_team_agents: () => new Promise((r) => { releaseAgents = r; }) });
    const boot = m.shell.bootstrapApp();
    await vi.advanceTimersByTimeAsync(4999);
    expect(visible('loading')).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(visible('auth-screen')).toBe(true);
    expect(sessionCalls()).toEqual(['save_session tok-pt_desktop_access_token', 'clear_session']);
    releaseAgents([]);
    await boot;
    expect(visible('app-screen')).toBe(true);
    expect(visible('auth-screen')).toBe(false);
    // the token is handed back with the app screen
    expect(sessionCalls().at(-1)).toBe('save_session tok-pt_desktop_access_token');
  });

  it('after the forced sign-in screen, a probe that fails takes the token away again while the refresh waits', async () => {
    let failProbe;
    let refreshed;
    let probes = 0;
    const sessionCalls = slowRestore({
      list_team_agents: () => (++probes === 1 ? new Promise((_r, reject) => { failProbe = reject; }) : []),
      desktop_auth_refresh: () => new Promise((r) => { refreshed = r; }),
    });
    const boot = m.shell.bootstrapApp();
    await vi.advanceTimersByTimeAsync(5000);
    failProbe('API error: HTTP 401');
    await vi.waitFor(() => expect(refreshed).toBeTypeOf('function'));
    expect(sessionCalls()).toEqual(['save_session tok-pt_desktop_access_token', 'clear_session', 'clear_session']);
    refreshed({ access_token: 'NEW', refresh_token: 'NEWR' });
    await boot;
    expect(visible('app-screen')).toBe(true);
    expect(sessionCalls().at(-1)).toBe('save_session NEW');
  });
});

describe('web fonts', () => {
  it('are not in the document; the script asks for them once, after the page has loaded', () => {
    const html = fs.readFileSync(path.join(__dirname, '..', 'index.html'), 'utf8');
    expect(html).not.toMatch(/fonts\.(googleapis|gstatic)\.com/);
    for (const l of document.head.querySelectorAll('link[data-pt-web-fonts]')) l.remove();
    m.shell.requestWebFonts();
    m.shell.requestWebFonts();
    const sheets = document.head.querySelectorAll('link[data-pt-web-fonts]');
    expect(sheets.length).toBe(1);
    expect(sheets[0].rel).toBe('stylesheet');
    const url = new URL(sheets[0].href);
    expect(url.searchParams.getAll('family')).toEqual(['Instrument Sans:wght@400;500;600;700', 'Krona One']);
    expect(url.searchParams.get('display')).toBe('swap');
  });
});

describe('the first screen', () => {
  it('is marked once, when the start-up ends on a screen', () => {
    performance.clearMarks('pt-first-screen');
    m.screens.showAuthScreen();
    m.screens.showAppScreen();
    expect(performance.getEntriesByName('pt-first-screen').length).toBe(1);
  });
});

describe('deep links', () => {
  it('hands upload links with paths to the files side and ignores the rest', () => {
    mockBridge({});
    const seen = [];
    return import('../src/hooks.js').then(({ fileHooks }) => {
      fileHooks.handleLoftbinUploadLink = (u) => seen.push(u);
      m.shell.routeDeepLink('plumtrax://loftbin/upload?paths=a%7Cb,c');
      m.shell.routeDeepLink('plumtrax://loftbin/upload?paths=%7C%7C');
      m.shell.routeDeepLink('plumtrax://unknown/x');
      expect(seen).toEqual(['plumtrax://loftbin/upload?paths=a%7Cb,c']);
    });
  });
});
