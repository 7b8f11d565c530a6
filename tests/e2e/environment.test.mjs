// Nothing changes the process's environment once its threads run (a write can move it under a
// reader): watched by a preloaded library that reports every such change, through first and
// later launches that bring a startup notification id or an activation token, under X11 and
// under a real Wayland compositor (sway, which refuses to run as root, so a second local user
// runs it). The ids still reach the window system: the first launch's ends its startup
// notification, and a later launch's token brings the window forward on Wayland.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chownSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import {
  createOtherUser,
  dragSourceBinary,
  envWatchLibrary,
  launchApp,
  runSecondLaunch,
  sleep,
  startEnvironment,
  stopAll,
  waitFor,
  waylandTokenBinary,
  windowOf,
} from './harness.mjs';

const run = promisify(execFile);

after(stopAll);

const changes = (log) => log.split('\n').filter((l) => l.startsWith('pt-env-watch:'));

const onPath = (program) => (process.env.PATH || '').split(':').some((d) => d && existsSync(path.join(d, program)));

// Qt's Wayland platform plugin, where Debian puts Qt's plugins (/usr/lib/<multiarch>/qt6).
const qtWaylandPlugin = () => readdirSync('/usr/lib').some((d) =>
  existsSync(path.join('/usr/lib', d, 'qt6/plugins/platforms/libqwayland-generic.so')));

describe('the environment once threads run', () => {
  test('under X11: launches with startup ids change nothing, and the first one ends its notification', async () => {
    const env = await startEnvironment();
    try {
      // The window system's startup notification messages, as a launcher sees them.
      let messages = '';
      const spy = spawn('xev', ['-root', '-event', 'property'], { env: env.vars, stdio: ['ignore', 'pipe', 'ignore'] });
      spy.stdout.on('data', (d) => (messages += d));
      try {
        await sleep(300);
        const app = await launchApp(env, {
          vars: { LD_PRELOAD: envWatchLibrary(), DESKTOP_STARTUP_ID: 'pt-e2e-first_TIME5', XDG_ACTIVATION_TOKEN: 'pt-e2e-first-token' },
        });
        await app.waitForLog(/Plumtrax Desktop ready/);
        await waitFor(() => /_NET_STARTUP_INFO_BEGIN/.test(messages), 10000, "the first launch's startup notification to end");
        const win = await windowOf(env, app.child.pid);
        for (const [i, vars] of [{ DESKTOP_STARTUP_ID: 'pt-e2e-later_TIME0' }, { XDG_ACTIVATION_TOKEN: 'pt-e2e-later-token' }].entries()) {
          const r = await runSecondLaunch(env, [], { vars: { ...vars, LD_PRELOAD: envWatchLibrary() } });
          assert.equal(r.code, 0, r.stderr);
          const id = Object.values(vars)[0];
          await waitFor(async () => (await run('xprop', ['-id', win, '_NET_STARTUP_ID'], { env: env.vars })).stdout.includes(id),
            10000, `later launch ${i + 1}'s id on the window`);
        }
        assert.deepEqual(changes(app.log()), []);
        await app.stop();
        assert.deepEqual(changes(app.log()), [], 'nor while it quit');
      } finally {
        spy.kill();
      }
    } finally {
      await env.stop();
    }
  });

  test("under Wayland: a later launch's activation token brings the window forward, and nothing changes the environment", async (t) => {
    if (!onPath('sway')) return t.skip('sway (a Wayland compositor that speaks xdg-activation) is not installed');
    if (!qtWaylandPlugin()) return t.skip("Qt's Wayland platform plugin (qt6-wayland) is not installed");
    const other = await createOtherUser();
    if (other.skip) return t.skip(other.skip);
    const env = await startEnvironment();
    const runtime = mkdtempSync(path.join(tmpdir(), 'pt-e2e-wayland-'));
    let compositor = null;
    try {
      chownSync(runtime, other.uid, other.uid);
      const config = path.join(runtime, 'config');
      writeFileSync(config, 'output HEADLESS-1 resolution 1280x800\nfocus_on_window_activation focus\nxwayland disable\n');
      chownSync(config, other.uid, other.uid);
      compositor = spawn('setpriv', [`--reuid=${other.uid}`, `--regid=${other.uid}`, '--clear-groups', '--',
        'env', '-i', `PATH=${process.env.PATH}`, `XDG_RUNTIME_DIR=${runtime}`, 'WLR_BACKENDS=headless',
        'WLR_RENDERER=pixman', 'WLR_LIBINPUT_NO_DEVICES=1', 'sway', '-c', config], { stdio: ['ignore', 'ignore', 'pipe'] });
      let compositorLog = '';
      compositor.stderr.on('data', (d) => (compositorLog += d));
      const display = path.join(runtime, 'wayland-1');
      await waitFor(() => existsSync(display) && readdirSync(runtime).some((f) => f.startsWith('sway-ipc.')), 20000,
        `the compositor (${compositorLog.slice(-500)})`);
      const ipc = path.join(runtime, readdirSync(runtime).find((f) => f.startsWith('sway-ipc.')));
      const wayland = { QT_QPA_PLATFORM: 'wayland', WAYLAND_DISPLAY: display };
      const token = () => execFileSync(waylandTokenBinary(), { env: { ...env.vars, ...wayland } }).toString().trim();
      // The process whose window has the keyboard focus.
      const focusedPid = async () => {
        const tree = JSON.parse((await run('swaymsg', ['-s', ipc, '-t', 'get_tree', '-r'])).stdout);
        const find = (n) => (n.focused ? n : [...(n.nodes || []), ...(n.floating_nodes || [])].map(find).find(Boolean));
        return find(tree)?.pid ?? null;
      };

      const first = token();
      const app = await launchApp(env, { vars: { ...wayland, LD_PRELOAD: envWatchLibrary(), WAYLAND_DEBUG: 'client', XDG_ACTIVATION_TOKEN: first } });
      await app.waitForLog(/Plumtrax Desktop ready/);
      // The first launch's token went to the compositor with the window.
      await app.waitForLog(new RegExp(`xdg_activation_v1@\\d+\\.activate\\("${first}", wl_surface@\\d+\\)`));
      await waitFor(async () => (await focusedPid()) === app.child.pid, 10000, 'the window to have the focus');
      // Another client's window takes the focus.
      const holder = spawn(dragSourceBinary(), ['--text', 'elsewhere'], { env: { ...env.vars, ...wayland }, stdio: 'ignore' });
      try {
        await waitFor(async () => (await focusedPid()) === holder.pid, 10000, "the other window's focus");
        const later = token();
        const r = await runSecondLaunch(env, [], { vars: { ...wayland, XDG_ACTIVATION_TOKEN: later } });
        assert.equal(r.code, 0, r.stderr);
        await waitFor(async () => (await focusedPid()) === app.child.pid, 10000, 'the window to come forward');
      } finally {
        holder.kill();
      }
      assert.deepEqual(changes(app.log()), []);
      await app.stop();
    } finally {
      compositor?.kill();
      await env.stop();
      await other.remove();
      rmSync(runtime, { recursive: true, force: true });
    }
  });
});
