// The desktop shell through the real window: bridge, grants, events, later launches,
// command-line uploads, the global shortcut and the tray.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import {
  appVersion,
  endedWithin,
  eventsOf,
  launchApp,
  listenTo,
  runSecondLaunch,
  selectTrayMenu,
  startEnvironment,
  startFakeService,
  stopAll,
  waitFor,
  windowGeometry,
} from './harness.mjs';
import { dialogWindow, answerDialog, invokeResult, resetPage, settled, shown } from './page.mjs';

const run = promisify(execFile);

const nested = (depth) => (depth === 0 ? 0 : [nested(depth - 1)]);

after(stopAll);

describe('window and bridge', () => {
  let env;
  let service;
  let app;
  before(async () => {
    env = await startEnvironment({ keyring: true });
    service = await startFakeService();
    app = await launchApp(env, { service });
  });
  beforeEach(() => resetPage(env, app));
  after(async () => {
    await app?.stop();
    await service?.stop();
    await env?.stop();
  });

  test('shows the page document on the app origin', async () => {
    const page = await app.page.evaluate(`(async () => {
      // fetch() does not reach custom schemes in this engine; XMLHttpRequest does.
      const text = (p) => new Promise((resolve, reject) => {
        const x = new XMLHttpRequest();
        x.open('GET', p);
        x.onload = () => resolve({ status: x.status, type: x.getResponseHeader('content-type'), body: x.responseText });
        x.onerror = () => reject(new Error('request failed: ' + p));
        x.send();
      });
      const code = document.querySelector('script[type=module]')?.textContent ?? '';
      const chunk = /import\\("(\\/assets\\/[^"]+)"\\)/.exec(code)?.[1];
      return { url: location.href, unbuilt: !!document.getElementById('unbuilt-page'),
        loading: !!document.querySelector('.loading-screen'),
        styled: document.styleSheets.length > 0,
        entry: await text('/index.html'), fallback: await text('/settings'),
        script: code.length,
        logo: document.querySelector('img.auth-logo')?.getAttribute('src') ?? '',
        chunk: chunk ? await text(chunk) : null };
    })()`);
    // Unknown paths fall back to the entry page; assets come with their content type.
    assert.equal(page.fallback.body, page.entry.body);
    assert.match(page.entry.type, /^text\/html/);
    assert.equal(page.url, 'plumtrax-app://localhost/index.html');
    // The window opens at its size, centred, and cannot be made smaller than its minimum.
    const win = await run('xdotool', ['search', '--name', '^Plumtrax Desktop$', 'getwindowgeometry'], { env: env.vars });
    assert.match(win.stdout, /Geometry: 1100x750/);
    const [screenWidth, screenHeight] = (await run('xdotool', ['getdisplaygeometry'], { env: env.vars })).stdout.trim().split(' ').map(Number);
    assert.match(win.stdout, new RegExp(`Position: ${(screenWidth - 1100) / 2},${(screenHeight - 750) / 2} `));
    const hints = await run('xprop', ['-name', 'Plumtrax Desktop', 'WM_NORMAL_HINTS'], { env: env.vars });
    assert.match(hints.stdout, /program specified minimum size: 800 by 600/);
    if (page.unbuilt) return; // the front end was not built into this binary
    assert.ok(page.loading, 'the document has its loading screen');
    assert.ok(page.script > 1000, 'the document carries its script');
    assert.match(page.logo, /^data:image\/png;base64,/, 'the logo comes with the page');
    // the board's drag library, fetched when a board is drawn, comes as a script
    assert.match(page.chunk.type, /^text\/javascript/);
    assert.ok(page.chunk.body.length > 1000);
    assert.ok(page.styled, 'the style sheet is loaded');
  });

  test('program and facility commands are answered; grants and names are checked', async () => {
    const info = await app.page.evaluate(invokeResult('get_app_info', { ignored: 1 }));
    assert.equal(info.ok, true);
    assert.equal(info.value.version, appVersion);
    assert.equal(info.value.platform, 'linux');
    assert.equal(info.value.base_url, service.url);

    const cases = [
      ['notification:is-permission-granted', {}, { ok: true, value: true }],
      ['deep-link:get-current', {}, { ok: true, value: null }],
      ['clipboard:write-text', { text: 'x' }, { ok: false, error: 'Command clipboard:write-text not allowed by ACL' }],
      ['global-shortcut:register', {}, { ok: false, error: 'Command global-shortcut:register not allowed by ACL' }],
      ['no_such_command', {}, { ok: false, error: 'Command no_such_command not found' }],
      ['shell:open', { path: 'file:///etc/passwd' }, { ok: false, error: 'Not allowed to open file:///etc/passwd: only http and https links are opened' }],
      ['set_agent_unread', {}, { ok: false, error: 'invalid args `count` for command `set_agent_unread`: command set_agent_unread missing required key count' }],
      ['credentials:get', { key: 'other' }, { ok: false, error: 'Unknown credential key other' }],
      // An argument nested too deep fails only where it is read, with the reader's message.
      ['set_agent_unread', { count: 2, extra: nested(200) }, { ok: true, value: null }],
      ['log_event', { level: 'info', message: nested(128) }, { ok: false, error: 'invalid args `message` for command `log_event`: recursion limit exceeded' }],
    ];
    for (const [cmd, args, want] of cases) assert.deepEqual(await app.page.evaluate(invokeResult(cmd, args)), want, cmd);
  });

  test('credentials round-trip through the unlocked keyring', async () => {
    const key = 'pt_desktop_refresh_token';
    assert.deepEqual(await app.page.evaluate(invokeResult('credentials:set', { key, value: 'r-123' })), { ok: true, value: null });
    assert.deepEqual(await app.page.evaluate(invokeResult('credentials:get', { key })), { ok: true, value: 'r-123' });
    assert.deepEqual(await app.page.evaluate(invokeResult('credentials:delete', { key })), { ok: true, value: null });
    assert.deepEqual(await app.page.evaluate(invokeResult('credentials:get', { key })), { ok: true, value: null });
    assert.ok(!app.log().includes('r-123'), 'the token is never logged');
  });

  test('the open dialog answers null when dismissed and the chosen path when accepted', async (t) => {
    const file = path.join(env.dirs.home, 'pick-me.txt');
    writeFileSync(file, 'x');
    const dismissed = app.page.evaluate(invokeResult('dialog:open', { options: { title: 'Pick one', multiple: false } }));
    let answered = false;
    dismissed.finally(() => { answered = true; });
    // Escape to the dialog's window as found each time: on a loaded machine the one found can be
    // gone by the time the key is sent
    await waitFor(async () => {
      const win = answered ? '' : await dialogWindow(env, 'Pick one');
      if (win) await run('xdotool', ['key', '--window', win, 'Escape'], { env: env.vars }).catch(() => {});
      return waitFor(() => answered, 1000, 'the answer').catch(() => false);
    }, 15000, 'the dialog dismissed');
    assert.deepEqual(await dismissed, { ok: true, value: null });

    // Under heavy load the dialog was twice seen to close unanswered; it is opened once more then,
    // and the test says so.
    let chosen;
    for (let attempt = 1; attempt <= 2; attempt++) {
      const answer = app.page.evaluate(invokeResult('dialog:open', { options: { title: 'Pick more', multiple: true } }));
      const typed = await answerDialog(env, 'Pick more', file).then(() => null, (e) => e);
      chosen = await answer;
      if (chosen.value !== null) break;
      t.diagnostic(`the open dialog closed unanswered (${typed?.message ?? 'after the path was typed'}); opened again`);
    }
    assert.deepEqual(chosen, { ok: true, value: [file] });
  });

  test('the window never navigates off the app origin', async () => {
    let stopped = 0;
    app.page.on('Page.frameStoppedLoading', () => { stopped += 1; });
    await app.page.send('Page.enable');
    await app.page.evaluate(`location.href = 'https://example.invalid/'; true`);
    // the engine reports the attempt over, refused or not
    await waitFor(() => stopped > 0, 10000, 'the navigation attempt to end');
    assert.equal(await app.page.evaluate('location.origin'), 'plumtrax-app://localhost');
  });

  test('a later launch forwards callback links, upload links and upload paths, then exits 0', async () => {
    await listenTo(app.page, ['pt-deep-link-forwarded', 'pt-loftbin-deep-link', 'pt-loftbin-cli-upload', 'deep-link://new-url']);
    const work = path.join(env.root, 'work');
    mkdirSync(work, { recursive: true });
    const callback = 'plumtrax://auth/callback?code=SECRETCODE&state=st&challenge_id=ch';
    const upload = 'plumtrax://loftbin/upload?paths=%2Ftmp%2Fa.txt';
    const connected = 'plumtrax://composio/connected?toolkit=gmail';
    const r = await runSecondLaunch(env, ['plumtrax-desktop', callback, upload, connected, '--loftbin-upload', 'rel/a.txt', '/abs/b.txt', '-x', 'c'], { cwd: work });
    assert.equal(r.code, 0);
    const events = await waitFor(async () => {
      const e = await eventsOf(app.page);
      return e.length >= 4 && e;
    }, 10000, 'the forwarded events');
    const byName = Object.fromEntries(events.map((e) => [e.event, e.payload]));
    assert.deepEqual(events.slice(0, 3).map((e) => e.event), ['pt-deep-link-forwarded', 'pt-loftbin-deep-link', 'pt-loftbin-cli-upload']);
    assert.deepEqual(byName['pt-deep-link-forwarded'], [callback]);
    assert.deepEqual(byName['pt-loftbin-deep-link'], [upload]);
    assert.deepEqual(byName['pt-loftbin-cli-upload'], [path.join(work, 'rel/a.txt'), '/abs/b.txt']);
    assert.deepEqual(byName['deep-link://new-url'], [connected]);
    await app.waitForLog(/CLI --loftbin-upload forwarded 2 paths/);
    assert.match(app.log(), /Secondary launch intercepted with argv: \[.*"plumtrax:\/\/auth\/callback", /);
    assert.ok(!app.log().includes('SECRETCODE'), 'the callback query is not logged');
  });

  test('the global shortcut gives one quick-invoke per press', async () => {
    await listenTo(app.page, ['quick-invoke']);
    const before = (await eventsOf(app.page)).filter((e) => e.event === 'quick-invoke').length;
    await run('xdotool', ['key', 'ctrl+alt+space'], { env: env.vars });
    await waitFor(async () => (await eventsOf(app.page)).some((e) => e.event === 'quick-invoke'), 5000, 'quick-invoke');
    // a second press comes after whatever the first one gave
    await run('xdotool', ['key', 'ctrl+alt+space'], { env: env.vars });
    await app.waitForLog(/Quick invoke shortcut triggered[^]*Quick invoke shortcut triggered/, 5000);
    const got = await waitFor(async () => {
      const all = (await eventsOf(app.page)).filter((e) => e.event === 'quick-invoke');
      return all.length - before >= 2 && all;
    }, 5000, 'the second quick-invoke');
    assert.equal(got.length - before, 2);
    assert.equal(got[0].payload, null);
    assert.equal(app.log().match(/Quick invoke shortcut triggered/g).length, 2);
  });

  test('a screenshot of the screen shows the window where it is, drawn as the page draws itself', async () => {
    assert.equal(await shown(app.page, 'auth-screen'), true, 'the sign-in card is up');
    await settled(app.page);
    const dir = process.env.PT_E2E_ARTIFACTS || env.root;
    const screen = path.join(dir, 'window.png');
    const drawn = path.join(env.root, 'page-drawn.png');
    writeFileSync(drawn, Buffer.from((await app.page.send('Page.captureScreenshot', { format: 'png' })).data, 'base64'));
    await run('import', ['-window', 'root', screen], { env: env.vars });
    const g = await windowGeometry(env, app.child.pid);
    const cut = path.join(env.root, 'window-cut.png');
    await run('convert', [screen, '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`, '+repage', cut]);
    // the page's own picture is of the sign-in card, not of an empty window
    const colours = Number((await run('identify', ['-format', '%k', drawn])).stdout);
    assert.ok(colours > 100, `the page drew ${colours} colours`);
    // and the screen shows that picture where the window is (a text field's caret may blink)
    const differ = await run('compare', ['-metric', 'AE', '-fuzz', '5%', drawn, cut, 'null:']).then((r) => r.stderr, (e) => e.stderr);
    assert.ok(Number(differ) <= g.width * g.height * 0.005, `${differ} of ${g.width}×${g.height} pixels differ (${screen})`);
  });
});

describe('first launch with upload paths', () => {
  test('hands the page pt-loftbin-cli-upload about 1.5 s after start', async () => {
    const env = await startEnvironment();
    try {
      const started = Date.now();
      // The page's own listener takes the event (held for it if the page comes later than
      // 1.5 s): signed out, it answers the paths with a request to sign in, once.
      const app = await launchApp(env, { args: ['--loftbin-upload', 'x', 'y'], waitForPage: 'bridge' });
      await app.page.evaluate(`(() => {
        window.__asked = [];
        const look = () => {
          for (const m of document.querySelectorAll('.notif-msg'))
            if (!m.__seen && (m.__seen = true) && m.textContent === 'Please sign in first to upload files') window.__asked.push(Date.now());
        };
        new MutationObserver(look).observe(document, { childList: true, subtree: true });
        look();
        return true;
      })()`);
      const asked = await waitFor(async () => {
        const a = await app.page.evaluate('window.__asked');
        return a.length && a;
      }, 8000, 'the page to answer the command-line paths');
      assert.ok(asked[0] - started >= 1500, `after ${asked[0] - started} ms`);
      // a later launch's paths are answered after any second answer to the first ones
      assert.equal((await runSecondLaunch(env, ['--loftbin-upload', 'z'])).code, 0);
      await waitFor(async () => (await app.page.evaluate('window.__asked')).length >= 2, 10000, 'the answer to the later launch');
      assert.equal((await app.page.evaluate('window.__asked')).length, 2);
      assert.match(app.log(), /Initial launch with --loftbin-upload: 2 paths/);
      assert.deepEqual(await app.page.evaluate(invokeResult('deep-link:get-current')), { ok: true, value: null });
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('first launch with a link', () => {
  test('the deep-link facility answers the link the application was started with', async () => {
    const env = await startEnvironment();
    try {
      const link = 'plumtrax://composio/connected?toolkit=slack';
      const app = await launchApp(env, { args: [link] });
      assert.deepEqual(await app.page.evaluate(invokeResult('deep-link:get-current')), { ok: true, value: [link] });
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('a locked keyring', () => {
  test('storing a token fails with a clear error within seconds', async () => {
    const env = await startEnvironment({ keyring: 'locked' });
    try {
      const app = await launchApp(env);
      const t0 = Date.now();
      const r = await app.page.evaluate(invokeResult('credentials:set', { key: 'pt_desktop_access_token', value: 'tok-xyz' }));
      assert.equal(r.ok, false);
      assert.match(r.error, /credential store/i);
      assert.ok(Date.now() - t0 < 8000, `answered after ${Date.now() - t0} ms`);
      assert.ok(!app.log().includes('tok-xyz'));
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('without a keyring, a tray host or a notification daemon', () => {
  test('keeps running and answers with clear errors', async () => {
    const env = await startEnvironment();
    try {
      const app = await launchApp(env);
      await app.waitForLog(/Plumtrax Desktop ready/);
      // the icon waits for a tray to start
      assert.match(app.log(), /INFO  plumtrax_desktop\] No system tray is there yet; the tray icon shows once one starts/);
      assert.doesNotMatch(app.log(), /Failed to setup system tray/);
      const t0 = Date.now();
      const r = await app.page.evaluate(invokeResult('credentials:get', { key: 'pt_desktop_access_token' }));
      assert.equal(r.ok, false);
      assert.ok(Date.now() - t0 < 7000);
      const n = await app.page.evaluate(invokeResult('notification:notify', { options: { title: 't', body: 'b' } }));
      assert.equal(n.ok, false);
      assert.match(n.error, /^Notifications are unavailable: /);
      assert.deepEqual(await app.page.evaluate(invokeResult('desktop:notification-server')), { ok: true, value: false });
      assert.equal(app.child.exitCode, null);

      // Another client (here a second, separate instance) holding the shortcut.
      const otherRuntime = path.join(env.root, 'runtime2');
      mkdirSync(otherRuntime, { mode: 0o700 });
      const other = await launchApp(env, { vars: { XDG_RUNTIME_DIR: otherRuntime } });
      await other.waitForLog(/Plumtrax Desktop ready/);
      assert.match(other.log(), /ERROR plumtrax_desktop\] Failed to setup global shortcuts: the key combination is already taken/);
      assert.equal(other.child.exitCode, null);
      await other.stop();
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('notifications', () => {
  test('the web Notification API and the notify command reach the notification daemon', async () => {
    const env = await startEnvironment({ notifications: true });
    try {
      const app = await launchApp(env);
      assert.equal(await app.page.evaluate('Notification.requestPermission()'), 'granted');
      assert.equal(await app.page.evaluate('Notification.permission'), 'granted');
      await app.page.evaluate(`new Notification('Upload finished', { body: 'a.txt is in LoftBin' }); true`);
      await waitFor(() => env.notifications.length === 1, 5000, 'the page notification');
      assert.deepEqual(env.notifications[0], { app: 'Plumtrax Desktop', summary: 'Upload finished', body: 'a.txt is in LoftBin' });
      const r = await app.page.evaluate(invokeResult('notification:notify', { options: { title: 'T', body: 'B' } }));
      assert.deepEqual(r, { ok: true, value: null });
      assert.deepEqual(env.notifications[1], { app: 'Plumtrax Desktop', summary: 'T', body: 'B' });
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('tray', () => {
  test('"Quit" ends the application with status 0', async () => {
    const env = await startEnvironment({ trayHost: true });
    try {
      const app = await launchApp(env);
      const item = await waitFor(() => env.tray.items[0], 10000, 'the tray icon');
      const tooltip = await run('gdbus', ['call', '--session', '--dest', item.service, '--object-path', item.path,
        '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'ToolTip'], { env: env.vars });
      assert.match(tooltip.stdout, /Plumtrax Desktop/);
      const layout = await run('gdbus', ['call', '--session', '--dest', item.service, '--object-path', '/MenuBar',
        '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]'], { env: env.vars });
      assert.match(layout.stdout, /'Show Plumtrax'/);
      await selectTrayMenu(env, 'Quit', item);
      const { code } = await endedWithin(app.exited, 10000);
      assert.equal(code, 0);
    } finally {
      await env.stop();
    }
  });
});
