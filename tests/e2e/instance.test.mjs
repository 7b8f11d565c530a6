// One instance under load, and a window that really comes forward: later launches through the
// real rendezvous (long argument lists, a stopped or quitting instance, a deleted working
// folder, a service holding many calls, connections that never send, up to the descriptor
// limit), the keyboard focus after "Show Plumtrax", a tray click or a later launch while another
// X client holds it, and a start without a display.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';

import {
  endedWithin,
  eventsOf,
  focusedWindow,
  launchApp,
  listenTo,
  runSecondLaunch,
  selectTrayMenu,
  sleep,
  startEnvironment,
  startFakeService,
  startFocusHolder,
  stopAll,
  trayItem,
  waitFor,
  windowOf,
} from './harness.mjs';
import { fakePost, requestsTo } from './page.mjs';

const run = promisify(execFile);

after(stopAll);


const uploads = async (app) => (await eventsOf(app.page)).filter((e) => e.event === 'pt-loftbin-cli-upload');

async function clickTrayIcon(env) {
  const item = await trayItem(env);
  await run('gdbus', ['call', '--session', '--dest', item.service, '--object-path', item.path,
    '--method', 'org.kde.StatusNotifierItem.Activate', '10', '10'], { env: env.vars });
}

describe('later launches', () => {
  test('a 1.5 MB argument list is handed over whole', async () => {
    const env = await startEnvironment();
    try {
      const app = await launchApp(env);
      await listenTo(app.page, ['pt-loftbin-cli-upload']);
      const paths = Array.from({ length: 11000 }, (_, i) =>
        `/home/someone/Pictures/2024/summer holiday at the lake with the whole family and friends/day ${String(i % 30).padStart(2, '0')}/IMG_${100000 + i}_edited-final-version-for-print.jpeg`);
      const bytes = paths.reduce((n, p) => n + p.length + 1, 0);
      assert.ok(bytes > 1.5e6, `${bytes} bytes`);
      const r = await endedWithin(runSecondLaunch(env, ['--loftbin-upload', ...paths]), 30000);
      assert.equal(r.code, 0, r.stderr.slice(-2000));
      const [event] = await waitFor(async () => (await uploads(app)).length && uploads(app), 20000, 'the upload event');
      assert.equal(event.payload.length, paths.length);
      assert.deepEqual(event.payload, paths);
      assert.match(app.log(), /CLI --loftbin-upload forwarded 11000 paths/);
      // The later launch never became an instance of its own.
      assert.doesNotMatch(r.stderr, /Plumtrax Desktop ready|already taken/);
      await app.stop();
    } finally {
      await env.stop();
    }
  });

  test('a stopped instance is waited for: the launch never becomes a second instance and its file arrives once', async () => {
    const env = await startEnvironment();
    try {
      const app = await launchApp(env);
      await listenTo(app.page, ['pt-loftbin-cli-upload']);
      app.child.kill('SIGSTOP');
      let later;
      try {
        later = runSecondLaunch(env, ['--loftbin-upload', '/srv/photos/one.jpg']);
        await sleep(7000);
        assert.equal(later.child.exitCode, null, 'the later launch gave up while the instance was stopped');
        assert.equal(await windowOf(env, later.child.pid), null, 'the later launch opened a window of its own');
      } finally {
        app.child.kill('SIGCONT');
      }
      const r = await endedWithin(later, 15000);
      assert.equal(r.code, 0, r.stderr);
      assert.doesNotMatch(r.stderr, /Plumtrax Desktop ready/);
      await waitFor(async () => (await uploads(app)).length, 10000, 'the upload event');
      // launches are delivered in order: a second delivery of the first comes before this one
      assert.equal((await runSecondLaunch(env, ['--loftbin-upload', '/srv/photos/two.jpg'])).code, 0);
      const got = await waitFor(async () => { const u = await uploads(app); return u.length >= 2 && u; }, 10000, 'the later upload event');
      assert.deepEqual(got.map((e) => e.payload), [['/srv/photos/one.jpg'], ['/srv/photos/two.jpg']]);
      assert.equal(app.log().match(/Secondary launch intercepted/g).length, 2);
      await app.stop();
    } finally {
      await env.stop();
    }
  });

  const quits = [
    ['a termination signal', {}, (env, app) => app.child.kill('SIGTERM')],
    ['"Quit" in the tray', { trayHost: true }, (env) => selectTrayMenu(env, 'Quit')],
    ['closing the window', { windowManager: true }, async (env, app) => {
      await run('xdotool', ['windowactivate', '--sync', await windowOf(env, app.child.pid)], { env: env.vars });
      await run('xdotool', ['key', '--clearmodifiers', 'alt+F4'], { env: env.vars });
    }],
  ];
  for (const [way, options, quit] of quits) {
    test(`a launch during a quit (${way}) starts the next instance, and the old one leaves its rendezvous alone`, async () => {
      const env = await startEnvironment(options);
      try {
        const socket = path.join(env.dirs.runtime, 'plumtrax-desktop.sock');
        const old = await launchApp(env);
        if (options.trayHost) await trayItem(env);
        await quit(env, old);
        await old.waitForLog(/Quitting; later launches start a new instance/);
        // Held mid-quit while the next launch comes.
        old.child.kill('SIGSTOP');
        let next;
        try {
          next = await launchApp(env, { args: ['--loftbin-upload', '/srv/a.txt'], waitForPage: 'bridge' });
          await next.waitForLog(/Plumtrax Desktop ready/);
          assert.match(next.log(), /Initial launch with --loftbin-upload: 1 paths/);
        } finally {
          old.child.kill('SIGCONT');
        }
        const inode = statSync(socket).ino;
        assert.deepEqual(await old.exited, { code: 0, signal: null });
        assert.equal(statSync(socket).ino, inode, "the old instance's exit touched the new rendezvous");
        const r = await endedWithin(runSecondLaunch(env, ['--loftbin-upload', '/srv/b.txt']), 30000);
        assert.equal(r.code, 0, r.stderr);
        await next.waitForLog(/Secondary launch intercepted with argv: \[".*", "--loftbin-upload", "\/srv\/b.txt"\]/);
        await next.stop();
      } finally {
        await env.stop();
      }
    });
  }

  test('a launch from a deleted folder forwards no relative paths; absolute ones still go', async () => {
    const env = await startEnvironment();
    try {
      const app = await launchApp(env);
      await listenTo(app.page, ['pt-loftbin-cli-upload']);
      const gone = path.join(env.root, 'gone');
      mkdirSync(gone);
      // The shell leaves the folder (and removes it) only after changing into it.
      const r = await runSecondLaunch(env, ['--loftbin-upload', 'notes.txt', '/srv/abs.txt'], {
        cwd: gone,
        prelude: 'rmdir "$PWD"',
      });
      assert.equal(r.code, 0, r.stderr);
      const [event] = await waitFor(async () => (await uploads(app)).length && uploads(app), 10000, 'the upload event');
      assert.deepEqual(event.payload, ['/srv/abs.txt']);
      await app.waitForLog(/WARN  plumtrax_desktop\] Refused 1 relative upload paths/);
      assert.match(app.log(), /CLI --loftbin-upload forwarded 1 paths/);
      await app.stop();
    } finally {
      await env.stop();
    }
  });

  test('a later launch is handled while the service holds forty calls', async () => {
    const env = await startEnvironment();
    const service = await startFakeService();
    try {
      const app = await launchApp(env, { service });
      await listenTo(app.page, ['pt-deep-link-forwarded']);
      await fakePost(service, '/__fake/hold', { prefix: '/desktop/agents' });
      await app.page.evaluate(`window.__PLUMTRAX__.invoke('save_session', { token: 'tok-held', user: 'h@example.com' })`);
      await app.page.evaluate(`window.__held = Array.from({ length: 40 }, () =>
        window.__PLUMTRAX__.invoke('list_team_agents').then(() => 'answered', () => 'failed')); true`);
      await waitFor(async () => (await requestsTo(service, 'GET', '/desktop/agents')).length === 40, 10000,
        'the forty calls at the service');

      const link = 'plumtrax://auth/callback?code=HELDCODE&state=st&challenge_id=ch';
      const r = await endedWithin(runSecondLaunch(env, [link]), 10000);
      assert.equal(r.code, 0, r.stderr);
      const events = await waitFor(async () => (await eventsOf(app.page)).length && eventsOf(app.page), 10000,
        'the forwarded link');
      assert.deepEqual(events.map((e) => e.payload), [[link]]);
      // Every one of the forty is still waiting on the service: nothing queued behind them.
      const settled = await app.page.evaluate(`Promise.race([Promise.any(window.__held), new Promise((r) => setTimeout(() => r('none'), 200))])`);
      assert.equal(settled, 'none');

      await fakePost(service, '/__fake/release', {});
      assert.deepEqual(await app.page.evaluate('Promise.all(window.__held)'), Array(40).fill('answered'));
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});

// ---------- connections that never send ----------

// Connections to the rendezvous that say nothing; resolves once the kernel has taken them all.
async function idleConnections(socket, n) {
  const all = [];
  for (let i = 0; i < n; i += 100) {
    all.push(...(await Promise.all(Array.from({ length: Math.min(100, n - i) }, () => new Promise((resolve, reject) => {
      const c = net.createConnection(socket);
      c.dropped = false;
      c.on('close', () => { c.dropped = true; });
      c.once('connect', () => resolve(c));
      c.once('error', reject);
    })))));
  }
  return all;
}

// Processor time (ms) a process has used so far (user and system, 10 ms ticks).
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

describe('connections that never send', () => {
  test('hold up no later launch: one, or a thousand', async () => {
    const env = await startEnvironment();
    try {
      const app = await launchApp(env);
      await listenTo(app.page, ['pt-loftbin-cli-upload']);
      const socket = path.join(env.dirs.runtime, 'plumtrax-desktop.sock');
      for (const n of [1, 1000]) {
        const idle = await idleConnections(socket, n);
        const r = await endedWithin(runSecondLaunch(env, ['--loftbin-upload', `/srv/behind-${n}.txt`]), 30000);
        assert.equal(r.code, 0, r.stderr);
        await waitFor(async () => (await uploads(app)).some((e) => e.payload[0] === `/srv/behind-${n}.txt`), 10000, 'the upload event');
        // Handed over while the ones before it still waited for their own deadlines.
        assert.equal(idle.filter((c) => c.dropped).length, 0, `behind ${n}`);
        assert.doesNotMatch(app.log(), /Dropped a later launch whose message did not arrive/);
        for (const c of idle) c.destroy();
      }
      await app.stop();
    } finally {
      await env.stop();
    }
  });

  test('a flood beyond the descriptor limit neither spins the instance nor shuts it or a later launch out', async () => {
    const env = await startEnvironment();
    try {
      const app = await launchApp(env);
      await listenTo(app.page, ['pt-loftbin-cli-upload']);
      await app.waitForLog(/Plumtrax Desktop ready/);
      const pid = app.child.pid;
      const limit = readdirSync(`/proc/${pid}/fd`).length + 100;
      await run('prlimit', [`--pid=${pid}`, `--nofile=${limit}:${limit}`]);
      const flood = await idleConnections(path.join(env.dirs.runtime, 'plumtrax-desktop.sock'), 600);
      await sleep(1500);
      const before = cpuMs(pid);
      const t0 = Date.now();
      await sleep(2000);
      const share = (cpuMs(pid) - before) / (Date.now() - t0);
      // A loop woken again and again for a launch it cannot take uses a whole core.
      assert.ok(share < 0.25, `${Math.round(share * 100)} % of a core while the flood waited`);
      assert.ok(readdirSync(`/proc/${pid}/fd`).length < limit, 'the flood took every descriptor');
      // The page still gets its answers, and a later launch still gets through.
      assert.equal((await app.page.evaluate(`window.__PLUMTRAX__.invoke('get_app_info')`)).platform, 'linux');
      const r = await endedWithin(runSecondLaunch(env, ['--loftbin-upload', '/srv/in-the-flood.txt']), 30000);
      assert.equal(r.code, 0, r.stderr);
      await waitFor(async () => (await uploads(app)).length, 10000, 'the upload event');
      assert.ok(flood.some((c) => !c.dropped), 'every connection of the flood was dropped at once');
      for (const c of flood) c.destroy();
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});

// ---------- the keyboard focus ----------

const startupIdOf = async (env, win) =>
  (await run('xprop', ['-id', win, '_NET_STARTUP_ID'], { env: env.vars })).stdout.trim();

for (const windowManager of [true, false]) {
  describe(windowManager ? 'with a window manager' : 'without a window manager', () => {
    test('"Show Plumtrax", a tray click and a later launch take the keyboard focus from another client', async () => {
      const env = await startEnvironment({ trayHost: true, windowManager });
      try {
        const app = await launchApp(env);
        const win = await waitFor(() => windowOf(env, app.child.pid), 10000, 'the window');
        const holder = await startFocusHolder(env);
        const ways = [
          ['"Show Plumtrax"', () => selectTrayMenu(env, 'Show Plumtrax')],
          ['a left click on the tray icon', () => clickTrayIcon(env)],
          ['a later launch', async () => assert.equal((await runSecondLaunch(env, [])).code, 0)],
          ['a later launch with a startup notification id', async () => {
            const r = await runSecondLaunch(env, [], { vars: { DESKTOP_STARTUP_ID: 'pt-e2e-launch-1_TIME0' } });
            assert.equal(r.code, 0);
          }],
          ['a later launch with an activation token', async () => {
            const r = await runSecondLaunch(env, [], { vars: { XDG_ACTIVATION_TOKEN: 'pt-e2e-token-2' } });
            assert.equal(r.code, 0);
          }],
        ];
        for (const [way, bringForward] of ways) {
          await holder.focus();
          // Past the window manager's guard against focus taken while the user types elsewhere
          // (its own clock, which nothing outside it shows).
          if (windowManager) await sleep(700);
          await bringForward();
          await waitFor(async () => (await focusedWindow(env)) === win, 5000, `the focus after ${way}`);
        }
        if (windowManager) {
          // A minimised window comes back too, with the focus.
          for (const [way, bringForward] of ways.slice(0, 2)) {
            await run('xdotool', ['windowminimize', '--sync', win], { env: env.vars });
            await bringForward();
            await waitFor(async () => (await focusedWindow(env)) === win && /Normal/.test((await run('xprop', ['-id', win, 'WM_STATE'], { env: env.vars })).stdout),
              5000, `the minimised window shown and focused after ${way}`);
          }
          const stacking = (await run('xprop', ['-root', '_NET_CLIENT_LIST_STACKING'], { env: env.vars })).stdout;
          const ids = stacking.split('#')[1].split(',').map((s) => Number(s.trim()));
          assert.equal(ids[ids.length - 1], Number(win), 'the window is on top');
        }
        // The launch's startup notification reached the window.
        assert.match(await startupIdOf(env, win), /"pt-e2e-token-2"/);
        await app.stop();
      } finally {
        await env.stop();
      }
    });
  });
}

describe('no display', () => {
  test('a start without a display or a platform plugin ends with a fatal error and status 101', async () => {
    const env = await startEnvironment();
    try {
      const cases = [
        ['no DISPLAY', { DISPLAY: '' }, /^fatal error: cannot open the display: DISPLAY is not set$/m],
        ['an unreachable display', { DISPLAY: ':99999' }, /^fatal error: cannot open the display :99999$/m],
        ['no such platform plugin', { QT_QPA_PLATFORM: 'no-such-platform' }, /^fatal error: .*platform plugin/m],
      ];
      for (const [what, vars, message] of cases) {
        const app = await launchApp(env, { vars, waitForPage: false });
        const { code, signal } = await app.exited;
        assert.equal(signal, null, what);
        assert.equal(code, 101, `${what}: ${app.log()}`);
        assert.match(app.log(), message, what);
      }
      // The failed starts left the rendezvous free.
      const app = await launchApp(env);
      await app.stop();
    } finally {
      await env.stop();
    }
  });
});
