// End-to-end harness: the real application under Xvfb on a private session bus, driven over
// the web engine's DevTools protocol. Run with `node --test tests/e2e/` after `npm ci` (the
// DevTools client is Node's own WebSocket where it has one, else the `ws` package).
//
// API (every start* returns an object with stop(); `stopAll()` stops whatever is still up):
//   const env = await startEnvironment({ keyring, trayHost, notifications, windowManager })
//       (keyring: true | 'locked' | 'hung', the last a Secret Service that never answers;
//       notifications: true | 'body-markup', a daemon that says it reads markup in the body)
//       Xvfb on a free display, a session bus that starts nothing on demand, optionally an
//       unlocked test keyring, a tray host (env.tray.items: registered icons), a notification
//       daemon (env.notifications: {app, summary, body} of each one shown) and a window manager
//       (openbox); temporary HOME and XDG folders. env.vars holds the variables for child processes.
//   const service = await startFakeService()            // service.url, service.port
//   const app = await launchApp(env, { args, cwd, service, vars, waitForPage, listen, binary, acceptPage, started, log })
//       (binary and acceptPage(url) let benchmarks start another web-view program; started(child)
//       is called as soon as the process is spawned, before the page is waited for;
//       log: the log filter, 'debug' by default for what a test reads; null runs the program at
//       the level it ships with, as the benchmarks do;
//       waitForPage: true (page loaded, the default), 'bridge' (bridge injected only) or false;
//       listen: names of events to record from the start, as listenTo does; with 'bridge' they
//       are listened to in the same look that finds the bridge, so none sent early is missed;
//       with true once the page has loaded; not with false, where there is no page)
//       app.page: a DevTools client for the window's page (evaluate(expr) awaits promises and
//       returns the value; a thrown error or rejected promise throws; send(method, params);
//       on(method, fn) for the protocol's events; consoleLines() the page's console messages
//       so far, those written before the client connected included)
//       app.log(): the application's standard error so far; app.waitForLog(regex, ms)
//       app.exited: a promise of { code, signal }; app.stop()
//   const r = await runSecondLaunch(env, args, { cwd, vars, prelude })  // { code, stderr } of a later launch
//       (prelude: shell commands run just before the program replaces the shell, in its
//       working directory; the returned promise has .child, the process)
//   await listenTo(app.page, names) / await eventsOf(app.page)   // events the page received
//   const source = await startDragSource(env, ['--urls', url] | ['--text', text])
//       a drag source in its own X client at the screen's top-left corner; source.dragTo(x, y)
//       drags from it to that screen point with the real pointer (XTest) and resolves to the
//       drop's outcome as the source saw it: 'copy', 'move', 'link' or 'none'. Stop it only once
//       the drop has been seen: as with any X drag, the target reads the data from the source
//       after the drop. source.log(): its standard error
//   await windowGeometry(env, pid)                      // {x, y, width, height} of pid's visible window
//   await windowOf(env, pid)                            // pid's visible window id, or null
//   await focusedWindow(env)                            // the window with the keyboard focus, or null
//   await trayItem(env)                                 // the first icon on the tray host
//   await selectTrayMenu(env, label, item)              // clicks the entry with this label in the menu of
//       that tray icon (the first one by default)
//   const holder = await startFocusHolder(env)          // another X client's window: holder.id;
//       await holder.focus() makes it take the keyboard focus
//   await waitFor(fn, ms, what)                         // polls fn until it returns truthy, else fails
//       after ms naming `what` (also when a call of fn hangs); fn throwing fatal(message) ends it at once
//   await endedWithin(app.exited or a later launch, ms) // its outcome, or { code: 'still running' } after ms
//   appBinary()                                         // path of the built executable (PT_APP_BINARY overrides it)
//   appVersion                                          // the application's version (package.json's, which the
//       build checks against the project's)
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync, chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

// Node 22 has a global WebSocket; Node 18 and 20 (without a flag) do not.
const WebSocketClient = globalThis.WebSocket ?? (await import('ws')).WebSocket;

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const buildDir = process.env.PT_BUILD_DIR ? path.resolve(process.env.PT_BUILD_DIR) : path.join(repo, 'build');

export const appVersion = JSON.parse(readFileSync(path.join(repo, 'package.json'), 'utf8')).version;

// PT_APP_BINARY runs the tests against another build of the application (an older one, say).
export const appBinary = () => process.env.PT_APP_BINARY ? path.resolve(process.env.PT_APP_BINARY) : path.join(buildDir, 'src/main/plumtrax-desktop');
export const fakeServiceBinary = () => path.join(buildDir, 'tests/fake_service/fake_service');
export const trayHostBinary = () => path.join(buildDir, 'tests/e2e/pt_tray_host');
export const notificationServerBinary = () => path.join(buildDir, 'tests/e2e/pt_notification_server');
export const dragSourceBinary = () => path.join(buildDir, 'tests/e2e/pt_drag_source');
export const focusHolderBinary = () => path.join(buildDir, 'tests/e2e/pt_focus_holder');
export const hungSecretServiceBinary = () => path.join(buildDir, 'tests/e2e/pt_hung_secret_service');

const running = new Set();

// The longest wait for a started program's page: a bound for a hung start, not a pace.
const PAGE_WAIT_MS = 90000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const endedWithin = (ending, ms) =>
  Promise.race([ending, sleep(ms).then(() => ({ code: 'still running', signal: null, stderr: '' }))]);

// Polls fn until it returns truthy (an error it throws counts as not yet, unless it is marked
// `fatal`, which ends the wait at once); after ms, fails naming what was awaited, also when a
// call of fn is still unanswered then.
export async function waitFor(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve(undefined), end - Date.now()); });
      last = await Promise.race([Promise.resolve(fn()).finally(() => clearTimeout(timer)), late]);
      if (last) return last;
    } catch (e) {
      if (e?.fatal) throw e;
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
}

// An error that ends a waitFor at once: what it waits for can no longer come.
export function fatal(message) {
  const e = new Error(message);
  e.fatal = true;
  return e;
}

function track(child, name) {
  const entry = {
    name,
    child,
    stop: async () => {
      running.delete(entry);
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const done = await Promise.race([
        new Promise((r) => child.once('exit', () => r(true))),
        sleep(3000).then(() => false),
      ]);
      if (!done) child.kill('SIGKILL');
    },
  };
  running.add(entry);
  return entry;
}

export async function stopAll() {
  for (const entry of [...running].reverse()) await entry.stop();
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function firstLine(stream, ms, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    const onData = (d) => {
      buf += d.toString();
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        stream.off('data', onData);
        resolve(buf.slice(0, nl).trim());
      }
    };
    stream.on('data', onData);
  });
}

export async function startFakeService() {
  const child = spawn(fakeServiceBinary(), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const entry = track(child, 'fake service');
  const port = Number(await firstLine(child.stdout, 10000, 'the fake service port'));
  return { port, url: `http://127.0.0.1:${port}`, stop: entry.stop };
}

export async function startEnvironment({ keyring = false, trayHost = false, notifications = false, windowManager = false } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'pt-e2e-'));
  const dirs = {};
  for (const d of ['home', 'runtime', 'data', 'config', 'cache']) {
    dirs[d] = path.join(root, d);
    mkdirSync(dirs[d], { recursive: true });
  }
  chmodSync(dirs.runtime, 0o700);
  const vars = {
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    LANG: 'C.UTF-8',
  };
  const parts = [];

  // Xvfb picks a free display itself and writes its number to fd 3.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  parts.push(track(xvfb, 'Xvfb'));
  vars.DISPLAY = `:${await firstLine(xvfb.stdio[3], 10000, 'Xvfb')}`;

  // A bus of our own that starts nothing on demand: what a test needs, it starts itself.
  const busConfig = path.join(root, 'bus.conf');
  writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dirs.runtime}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
  const bus = spawn('dbus-daemon', [`--config-file=${busConfig}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: vars,
  });
  parts.push(track(bus, 'session bus'));
  vars.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus.stdout, 10000, 'the session bus');

  if (keyring === 'hung') {
    const hung = spawn(hungSecretServiceBinary(), [], { stdio: ['pipe', 'pipe', 'inherit'], env: vars });
    parts.push(track(hung, 'hung secret service'));
    await firstLine(hung.stdout, 10000, 'the hung secret service');
  } else if (keyring === 'locked') {
    // The Secret Service with no unlocked keyring: every store asks for a password nobody gives.
    const start = spawn('gnome-keyring-daemon', ['--start', '--components=secrets'], {
      stdio: ['ignore', 'pipe', 'ignore'],
      env: vars,
    });
    await new Promise((r) => start.once('exit', r));
  } else if (keyring) {
    // An unlocked login keyring with a test password, serving the Secret Service.
    const unlock = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets'], {
      stdio: ['pipe', 'pipe', 'ignore'],
      env: vars,
    });
    unlock.stdin.end('pt-e2e-test-password\n');
    await new Promise((r) => unlock.once('exit', r));
    const start = spawn('gnome-keyring-daemon', ['--start', '--components=secrets'], {
      stdio: ['ignore', 'pipe', 'ignore'],
      env: vars,
    });
    await new Promise((r) => start.once('exit', r));
  }

  if (windowManager) {
    const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore', env: vars });
    parts.push(track(wm, 'window manager'));
    await waitFor(
      () => new Promise((resolve) =>
        execFile('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: vars }, (err, out) => resolve(!err && /window id/.test(out))),
      ),
      30000,
      'the window manager',
    );
  }

  let tray = null;
  if (trayHost) {
    const host = spawn(trayHostBinary(), [], { stdio: ['pipe', 'pipe', 'inherit'], env: vars });
    parts.push(track(host, 'tray host'));
    await firstLine(host.stdout, 10000, 'the tray host');
    tray = { items: [] };
    host.stdout.on('data', (d) => {
      for (const line of d.toString().split('\n')) {
        const m = /^item (\S+) (\S+)/.exec(line);
        if (m) tray.items.push({ service: m[1], path: m[2] });
      }
    });
  }

  let shown = null;
  if (notifications) {
    const server = spawn(notificationServerBinary(), notifications === 'body-markup' ? ['--body-markup'] : [], { stdio: ['pipe', 'pipe', 'inherit'], env: vars });
    parts.push(track(server, 'notification server'));
    await firstLine(server.stdout, 10000, 'the notification server');
    shown = [];
    server.stdout.on('data', (d) => {
      for (const line of d.toString().split('\n')) if (line.startsWith('{')) shown.push(JSON.parse(line));
    });
  }

  const stop = async () => {
    for (const p of parts.reverse()) await p.stop();
    // The keyring daemon forks away from us; it ends with the bus it serves.
    rmSync(root, { recursive: true, force: true });
  };
  return { root, dirs, vars, tray, notifications: shown, stop };
}

export class DevToolsPage {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.handlers = new Map();
    this.console = [];
    this.on('Runtime.consoleAPICalled', ({ args }) =>
      this.console.push(args.map((a) => (a.value !== undefined ? String(a.value) : a.description ?? '')).join(' ')));
    ws.addEventListener('message', (ev) => {
      const msg = JSON.parse(ev.data);
      if (msg.method) for (const fn of this.handlers.get(msg.method) ?? []) fn(msg.params);
      const call = msg.id && this.pending.get(msg.id);
      if (!call) return;
      this.pending.delete(msg.id);
      if (msg.error) call.reject(new Error(msg.error.message));
      else call.resolve(msg.result);
    });
  }

  // `alive()` throws (a fatal error) once the program serving the port is gone: the wait ends then.
  static async connect(port, ms = 20000, accept = (url) => url.startsWith('plumtrax-app://'), alive = () => {}) {
    const target = await waitFor(
      async () => {
        alive();
        const res = await fetch(`http://127.0.0.1:${port}/json`);
        const list = await res.json();
        return list.find((t) => t.type === 'page' && accept(t.url));
      },
      ms,
      'the page on the DevTools port',
    );
    const ws = new WebSocketClient(target.webSocketDebuggerUrl);
    await new Promise((resolve, reject) => {
      ws.addEventListener('open', resolve, { once: true });
      ws.addEventListener('error', () => reject(new Error('DevTools WebSocket failed')), { once: true });
    });
    const page = new DevToolsPage(ws);
    // The engine hands over the messages it kept from before, then each new one.
    await page.send('Runtime.enable');
    return page;
  }

  consoleLines() {
    return [...this.console];
  }

  send(method, params = {}) {
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  // Calls fn with the params of each DevTools event of that method (e.g. 'Log.entryAdded').
  on(method, fn) {
    if (!this.handlers.has(method)) this.handlers.set(method, []);
    this.handlers.get(method).push(fn);
  }

  // Evaluates an expression in the page, awaiting a promise; returns the value.
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const ex = r.exceptionDetails.exception;
      throw new Error(ex?.value !== undefined ? String(ex.value) : ex?.description || r.exceptionDetails.text);
    }
    return r.result.value;
  }

  close() {
    this.ws.close();
  }
}

// Page code recording each delivery of the named events in window.__ptEvents; a promise that
// settles once all are listened to. One text, so launchApp and listenTo record alike.
// A name already recorded in this document is not listened to twice.
const recordEvents = (names) => `(window.__ptEvents = window.__ptEvents || [],
  window.__ptRecorded = window.__ptRecorded || new Set(),
  Promise.all(${JSON.stringify(names)}.filter((name) => !window.__ptRecorded.has(name)).map((name) => (
    window.__ptRecorded.add(name),
    window.__PLUMTRAX__.event.listen(name, (e) => window.__ptEvents.push({ ...e, at: Date.now() }))))))`;

// `listen`: events to record (as listenTo does) from the moment the bridge is there, found and
// listened to in one look from within the page, so that an event sent early is not missed.
export async function launchApp(env, { args = [], cwd, service, vars = {}, waitForPage = true, binary = appBinary(), acceptPage, listen = [], started, log = 'debug' } = {}) {
  if (listen.length && !waitForPage) throw new Error('launchApp: listen needs a page to listen in (waitForPage)');
  const port = await freePort();
  const childEnv = {
    ...env.vars,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    ...(log ? { PLUMTRAX_LOG: log } : {}),
    ...(service ? { DESKTOP_PT_BASE_URL: service.url } : {}),
    ...vars,
  };
  const child = spawn(binary, args, { cwd: cwd || env.dirs.home, env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  const entry = track(child, 'application');
  started?.(child);
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d.toString()));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const app = {
    child,
    exited,
    log: () => stderr,
    waitForLog: (re, ms = 10000) => waitFor(() => re.test(stderr), ms, `log line ${re}`),
    page: null,
    stop: async () => {
      app.page?.close();
      await entry.stop();
    },
  };
  // The page comes when it comes (a busy machine starts the engine slowly); the wait gives up at
  // once if the program ends, and only then on time.
  const alive = () => {
    if (child.exitCode !== null || child.signalCode !== null)
      throw fatal(`the application ended (${child.exitCode ?? child.signalCode}) before its page: ${stderr.slice(-2000)}`);
  };
  if (waitForPage) {
    app.page = await DevToolsPage.connect(port, PAGE_WAIT_MS, acceptPage, alive);
    // When the page's document is not there yet (a busy machine), it records from its start,
    // before the page's own listeners; otherwise the look below does it at once.
    if (waitForPage === 'bridge' && listen.length) {
      await app.page.send('Page.addScriptToEvaluateOnNewDocument', {
        source: `(() => { const t = setInterval(() => { if (!window.__PLUMTRAX__) return; clearInterval(t); ${recordEvents(listen)}; }, 0); })()`,
      });
    }
    await waitFor(
      () =>
        alive() ??
        app.page.evaluate(
          waitForPage === 'bridge'
            ? // looked for within the page itself, so the caller is back as soon as it is there
              `new Promise((resolve) => {
                const t = setInterval(() => {
                  if (!window.__PLUMTRAX__) return;
                  clearInterval(t);
                  ${recordEvents(listen)}.then(() => resolve(true));
                }, 1);
                setTimeout(() => { clearInterval(t); resolve(false); }, 5000);
              })`
            : `document.readyState === "complete" && ${acceptPage ? 'true' : '!!window.__PLUMTRAX_INTERNALS__'}`,
        ),
      PAGE_WAIT_MS,
      'the page to load',
    );
    if (waitForPage !== 'bridge' && listen.length) await listenTo(app.page, listen);
  }
  return app;
}

export function runSecondLaunch(env, args, { cwd, vars = {}, prelude } = {}) {
  const options = {
    cwd: cwd || env.dirs.home,
    env: { ...env.vars, QTWEBENGINE_DISABLE_SANDBOX: '1', ...vars },
    stdio: ['ignore', 'ignore', 'pipe'],
  };
  const child = prelude
    ? spawn('/bin/sh', ['-c', `${prelude}\nexec "$PT_PROGRAM" "$@"`, 'sh', ...args], {
        ...options,
        env: { ...options.env, PT_PROGRAM: appBinary() },
      })
    : spawn(appBinary(), args, options);
  const entry = track(child, 'second launch');
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d.toString()));
  const done = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      running.delete(entry);
      resolve({ code, signal, stderr });
    }),
  );
  done.child = child;
  return done;
}

// Registers page listeners that record every delivery of the named events.
export function listenTo(page, names) {
  return page.evaluate(`${recordEvents(names)}.then(() => true)`);
}

export const eventsOf = (page) => page.evaluate('window.__ptEvents || []');

const xdotool = (env, args) =>
  new Promise((resolve, reject) =>
    execFile('xdotool', args, { env: env.vars }, (err, stdout, stderr) =>
      err ? reject(new Error(`xdotool ${args.join(' ')}: ${stderr || err.message}`)) : resolve(stdout),
    ),
  );

export async function windowGeometry(env, pid) {
  const ids = (await xdotool(env, ['search', '--onlyvisible', '--pid', String(pid)])).trim().split('\n');
  const out = await xdotool(env, ['getwindowgeometry', '--shell', ids[ids.length - 1]]);
  const v = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

export async function windowOf(env, pid) {
  try {
    const ids = (await xdotool(env, ['search', '--onlyvisible', '--pid', String(pid)])).trim().split('\n');
    return ids[ids.length - 1] || null;
  } catch {
    return null; // xdotool search fails when nothing matches
  }
}

export async function focusedWindow(env) {
  try {
    return (await xdotool(env, ['getwindowfocus', '-f'])).trim();
  } catch {
    return null; // the focus is on no window (the root, or nothing)
  }
}

export const trayItem = (env) => waitFor(() => env.tray.items[0], 10000, 'the tray icon');

const gdbus = (env, args) => promisify(execFile)('gdbus', ['call', '--session', ...args], { env: env.vars });

export async function selectTrayMenu(env, label, item) {
  item ??= await trayItem(env);
  const menu = ['--dest', item.service, '--object-path', '/MenuBar'];
  const layout = await gdbus(env, [...menu, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
  const quoted = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const id = new RegExp(`<\\((\\d+), \\{[^}]*'label': <'${quoted}'>`).exec(layout.stdout)?.[1];
  assert.ok(id, layout.stdout);
  await gdbus(env, [...menu, '--method', 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', '0']);
}

export async function startFocusHolder(env) {
  const child = spawn(focusHolderBinary(), [], { env: env.vars, stdio: ['pipe', 'pipe', 'inherit'] });
  const entry = track(child, 'focus holder');
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d.toString()));
  const id = (await waitFor(() => /^ready (\d+)$/m.exec(stdout), 10000, 'the focus holder'))[1];
  let asked = 0;
  return {
    id,
    stop: entry.stop,
    focus: async () => {
      asked += 1;
      child.stdin.write('focus\n');
      await waitFor(() => (stdout.match(/^focused$/gm) || []).length >= asked, 5000, 'the focus holder to take the focus');
      await waitFor(async () => (await focusedWindow(env)) === id, 5000, 'the focus on the holder');
    },
  };
}

export async function startDragSource(env, args) {
  const child = spawn(dragSourceBinary(), args, { env: env.vars, stdio: ['ignore', 'pipe', 'pipe'] });
  const entry = track(child, 'drag source');
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d.toString()));
  child.stderr.on('data', (d) => (stderr += d.toString()));
  await waitFor(() => /^ready$/m.test(stdout), 10000, 'the drag source');
  return {
    stop: entry.stop,
    log: () => stderr,
    dragTo: async (x, y) => {
      await xdotool(env, ['mousemove', '--sync', '60', '60']);
      await xdotool(env, ['mousedown', '1']);
      // Small steps, as a hand would: each motion is an XDND position message to the target.
      for (let i = 1; i <= 10; i++) {
        await xdotool(env, ['mousemove', String(Math.round(60 + ((x - 60) * i) / 10)), String(Math.round(60 + ((y - 60) * i) / 10))]);
        await sleep(50);
      }
      await xdotool(env, ['mousemove', String(x + 1), String(y + 1)]);
      await sleep(300); // lets the target answer the last position before the button goes up
      await xdotool(env, ['mouseup', '1']);
      const m = await waitFor(() => /^result (\w+)$/m.exec(stdout), 10000, 'the drag to end');
      return m[1];
    },
  };
}

export const haveApp = () => existsSync(appBinary());
