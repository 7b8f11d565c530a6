// The application among a Linux desktop's real programs: a tray that starts after it (trayer),
// a notification server (dunst), the desktop portal's global shortcuts (Debian's
// xdg-desktop-portal), Wayland and XWayland (weston), and a small screen.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import {
  appBinary,
  eventsOf,
  focusedWindow,
  launchApp,
  sleep,
  startDunst,
  startEnvironment,
  startFakeService,
  startShortcutPortal,
  startTrayHost,
  startTrayer,
  startWeston,
  stopAll,
  waitFor,
  windowOf,
} from './harness.mjs';
import { fakeBrowser, invokeResult, openPanel, screenshot, signInThroughBrowser } from './page.mjs';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const artifacts = (env, name) => path.join(process.env.PT_E2E_ARTIFACTS || env.root, name);

after(stopAll);

// The application signed in (through the browser, as a user does), for its panels.
async function launchSignedIn(env, { vars = {}, listen = [] } = {}) {
  const service = await startFakeService();
  const browser = fakeBrowser(env);
  const app = await launchApp(env, { service, vars: { ...browser.vars, ...vars }, listen });
  await signInThroughBrowser(env, service, app, browser);
  const stop = app.stop;
  app.stop = async () => {
    await stop();
    await service.stop();
  };
  return app;
}

// The Keyboard Shortcuts panel's quick-task row and the note under the table, once the page has
// asked the backend.
async function shortcutsPanel(app) {
  await openPanel(app.page, 'shortcuts');
  return waitFor(async () => {
    const r = await app.page.evaluate(`({ keys: document.getElementById('quick-invoke-keys')?.textContent ?? null,
      note: document.getElementById('quick-invoke-note')?.textContent ?? null })`);
    return r.keys && /\(/.test(r.keys) && r;
  }, 10000, 'the Keyboard Shortcuts panel');
}

describe('the global shortcut through the desktop portal', () => {
  test('is bound by the desktop, fires on its word, and the panel names the keys the desktop chose', async () => {
    const env = await startEnvironment({ keyring: true });
    try {
      const portal = await startShortcutPortal(env, 'Ctrl+Alt+K');
      const app = await launchSignedIn(env, { listen: ['quick-invoke'] });
      await app.waitForLog(/Global shortcuts registered/, 15000);
      assert.deepEqual(portal.bound, ['quick-invoke CTRL+ALT+space']);
      portal.press('quick-invoke');
      await waitFor(async () => (await eventsOf(app.page)).some((e) => e.event === 'quick-invoke'), 5000, 'quick-invoke');
      assert.equal(app.log().match(/Quick invoke shortcut triggered/g).length, 1);
      assert.deepEqual(await app.page.evaluate(invokeResult('desktop:global-shortcut')),
        { ok: true, value: { state: 'registered', keys: 'Ctrl+Alt+K', reason: '' } });
      assert.deepEqual(await shortcutsPanel(app), { keys: 'Ctrl+Alt+K  (global — works anywhere on screen)', note: '' });
      portal.rebind('quick-invoke', 'Super+F9');
      await waitFor(async () => (await app.page.evaluate(invokeResult('desktop:global-shortcut'))).value.keys === 'Super+F9', 5000, 'the new keys');
      await app.stop();
      await portal.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('Wayland', () => {
  // weston's headless compositor; the application on it natively, and on its XWayland display
  // as a normal GNOME or KDE session runs an X11 program.
  const cases = [
    { name: 'native Wayland', xwayland: false, vars: (w) => ({ ...w.vars, DISPLAY: '', QT_QPA_PLATFORM: 'wayland' }) },
    { name: 'XWayland', xwayland: true, vars: (w) => ({ ...w.vars, QT_QPA_PLATFORM: 'xcb' }) },
  ];
  for (const c of cases) {
    test(`${c.name}: without the portal the shortcut is said to work in the window only, and does`, async () => {
      const env = await startEnvironment({ keyring: true });
      try {
        const weston = await startWeston(env, { xwayland: c.xwayland });
        const app = await launchSignedIn(env, { vars: c.vars(weston) });
        await app.waitForLog(/Failed to setup global shortcuts: /, 30000);
        assert.doesNotMatch(app.log(), /Global shortcuts registered/);
        assert.match(app.log(), /ERROR plumtrax_desktop\] Failed to setup global shortcuts: this Wayland session offers no global shortcuts to applications/);
        const panel = await shortcutsPanel(app);
        assert.equal(panel.keys, 'Ctrl+Alt+Space  (in this window only)');
        assert.match(panel.note, /^No global shortcut: this Wayland session offers no global shortcuts to applications/);
        if (!c.xwayland) await screenshot(app.page, 'shortcuts-wayland');
        // The page's own keys open the quick task inside the window. (Keys sent through the
        // web engine's DevTools crash it on weston's headless seat, which has no keyboard: the
        // native case leaves them out.)
        if (c.xwayland) for (const type of ['keyDown', 'keyUp'])
          await app.page.send('Input.dispatchKeyEvent', { type, modifiers: 3, key: ' ', code: 'Space', windowsVirtualKeyCode: 32 });
        if (c.xwayland) await waitFor(() => app.page.evaluate(`document.getElementById('quick-invoke-overlay')?.style.display === 'flex'`), 5000, 'the quick task overlay');
        await app.stop();
      } finally {
        await env.stop();
      }
    });
  }

  test('native Wayland with the portal: the desktop binds the shortcut', async () => {
    const env = await startEnvironment({ keyring: true });
    try {
      const weston = await startWeston(env);
      const portal = await startShortcutPortal(env, 'Ctrl+Alt+Space');
      const app = await launchSignedIn(env, { vars: { ...weston.vars, DISPLAY: '', QT_QPA_PLATFORM: 'wayland' } });
      await app.waitForLog(/Global shortcuts registered/, 30000);
      assert.deepEqual(portal.bound, ['quick-invoke CTRL+ALT+space']);
      // (A press opens the quick task's input, whose focus the web engine does not survive on
      // weston's headless seat, which has no keyboard; the presses are shown above, on X11.)
      assert.deepEqual(await shortcutsPanel(app), { keys: 'Ctrl+Alt+Space  (global — works anywhere on screen)', note: '' });
      await app.stop();
      await portal.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('a tray that starts after the application', () => {
  test('trayer: the icon docks once it starts, and a click on it brings a minimised window back', async () => {
    const env = await startEnvironment({ windowManager: true });
    try {
      const app = await launchApp(env);
      await app.waitForLog(/No system tray is there yet; the tray icon shows once one starts/);
      const win = await waitFor(() => windowOf(env, app.child.pid), 10000, 'the window');
      await sleep(1000);
      const trayer = await startTrayer(env);
      const [icon] = await waitFor(async () => {
        const icons = await trayer.icons();
        for (const i of icons) {
          const pid = await run('xprop', ['-id', i.id, '_NET_WM_PID'], { env: env.vars }).then((r) => r.stdout, () => '');
          if (pid.includes(`= ${app.child.pid}`)) return [i];
        }
        return null;
      }, 10000, 'the icon in trayer');
      await app.waitForLog(/A system tray started; the tray icon is shown/);
      await run('import', ['-window', 'root', artifacts(env, 'tray-late.png')], { env: env.vars });

      await run('xdotool', ['windowminimize', '--sync', win], { env: env.vars });
      await run('xdotool', ['mousemove', '--sync', String(icon.x + 8), String(icon.y + 8), 'click', '1'], { env: env.vars });
      await waitFor(async () => /Normal/.test((await run('xprop', ['-id', win, 'WM_STATE'], { env: env.vars })).stdout), 5000, 'the window restored');
      // the click opens the tray menu as well; once it is closed, the window has the focus
      await run('xdotool', ['key', 'Escape'], { env: env.vars });
      await waitFor(async () => (await focusedWindow(env)) === win, 5000, 'the focus on the window');
      await app.stop();
      await trayer.stop();
    } finally {
      await env.stop();
    }
  });

  test('a StatusNotifierItem host: the icon registers once the host does', async () => {
    const env = await startEnvironment();
    try {
      const app = await launchApp(env);
      await app.waitForLog(/No system tray is there yet/);
      assert.doesNotMatch(app.log(), /Failed to setup system tray/);
      const host = await startTrayHost(env);
      await waitFor(() => host.items.length > 0, 10000, 'the icon on the host');
      await app.stop();
      await host.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('notifications', () => {
  test('dunst shows the text and the application icon installed in the icon theme', async () => {
    const env = await startEnvironment();
    try {
      await run(path.join(repo, 'scripts/register-link-handler.sh'), [appBinary()], { env: env.vars });
      const dunst = await startDunst(env);
      const app = await launchApp(env);
      assert.equal(await app.page.evaluate(invokeResult('desktop:notification-server')).then((r) => r.value), true);
      await app.page.evaluate(`Notification.requestPermission().then(() => (new Notification('Upload finished', { body: 'a.txt is in <b>LoftBin</b>' }), true))`);
      await waitFor(async () => Number((await run('dunstctl', ['count', 'displayed'], { env: env.vars })).stdout) > 0, 10000, 'the notification on screen');
      await run('import', ['-window', 'root', artifacts(env, 'dunst-notification.png')], { env: env.vars });
      const [n] = await waitFor(async () => {
        const h = await dunst.history();
        return h.length && h;
      }, 10000, 'the notification in dunst');
      assert.equal(n.summary, 'Upload finished');
      assert.equal(n.body, 'a.txt is in &lt;b&gt;LoftBin&lt;/b&gt;');
      assert.equal(n.appname, 'Plumtrax Desktop');
      assert.equal(n.icon_path, path.join(env.dirs.data, 'icons/hicolor/256x256/apps/plumtrax-desktop.png'));
      await app.stop();
      await dunst.stop();
    } finally {
      await env.stop();
    }
  });

  test('without a notification server, Settings says they are unavailable', async () => {
    const env = await startEnvironment({ keyring: true });
    try {
      const app = await launchSignedIn(env);
      assert.deepEqual(await app.page.evaluate(invokeResult('desktop:notification-server')), { ok: true, value: false });
      await openPanel(app.page, 'settings');
      await waitFor(async () => (await app.page.evaluate(`document.getElementById('notif-permission-status')?.textContent`)) ===
        'Unavailable (no notification service is running)', 10000, 'the permission label');
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});

describe('the first window on a small screen', () => {
  const cases = [
    { screen: '1366x768', vars: {} },
    { screen: '1920x1080', vars: { QT_SCALE_FACTOR: '1.5' } },
    { screen: '2560x1440', vars: { QT_SCALE_FACTOR: '2' } },
  ];
  for (const c of cases) {
    test(`${c.screen}${c.vars.QT_SCALE_FACTOR ? ` at scale ${c.vars.QT_SCALE_FACTOR}` : ''}: the window and its title bar are on the screen`, async () => {
      const env = await startEnvironment({ windowManager: true, screen: c.screen });
      try {
        const app = await launchApp(env, { vars: c.vars });
        const win = await waitFor(() => windowOf(env, app.child.pid), 10000, 'the window');
        const [sw, sh] = c.screen.split('x').map(Number);
        // the frame as the window manager has it: the window's place less its frame extents
        const frame = await waitFor(async () => {
          const ext = (await run('xprop', ['-id', win, '_NET_FRAME_EXTENTS'], { env: env.vars })).stdout.match(/\d+/g)?.map(Number);
          if (!ext) return null;
          const info = (await run('xwininfo', ['-id', win], { env: env.vars })).stdout;
          const [x, y, w, h] = ['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height']
            .map((k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]));
          const f = { left: x - ext[0], top: y - ext[2], right: x + w + ext[1], bottom: y + h + ext[3] };
          return f.top >= 0 && f.left >= 0 && f.right <= sw && f.bottom <= sh && f;
        }, 15000, 'the window within the screen');
        assert.ok(frame.bottom - frame.top >= sh * 0.9, `as tall as the screen allows: ${JSON.stringify(frame)}`);
        if (c.screen === '1366x768') await run('import', ['-window', 'root', artifacts(env, 'first-window-1366x768.png')], { env: env.vars });
        await app.stop();
      } finally {
        await env.stop();
      }
    });
  }
});
