// End-to-end harness: the real application under Xvfb on a private session bus, driven over
// the web engine's DevTools protocol. Run with `node --test tests/e2e/` after `npm ci` (the
// DevTools client is Node's own WebSocket where it has one, else the `ws` package).
//
// API (every start* returns an object with stop(); `stopAll()` stops whatever is still up):
//   const env = await startEnvironment({ keyring, trayHost, notifications, windowManager, screen })
//       (keyring: true | 'locked' | 'hung', the last a Secret Service that never answers;
//       notifications: true | 'body-markup', a daemon that says it reads markup in the body)
//       Xvfb on a free display, a session bus that starts nothing on demand, optionally an
//       unlocked test keyring, a tray host (env.tray.items: registered icons), a notification
//       daemon (env.notifications: {app, summary, body} of each one shown) and a window manager
//       (openbox) on a screen of that size ('1600x1000' by default); temporary HOME and XDG folders. env.vars holds the variables for child processes.
//   const service = await startFakeService({ smallBuffers })  // service.url, service.port
//       (smallBuffers: small receive buffers, so that a body it reads slowly holds the sender back)
//   const certs = makeTestCerts(dir)                    // the tests' CA and server certificates in dir
//       (certs.ca: the CA file, to pass as PLUMTRAX_TEST_CA_FILE; see tests/fake_service/test_certs.hpp)
//   const front = await startNginxFront(env, certs, upstreamPort, { ports })  // nginx with TLS on loopback
//       in front of a service: front.url(cert = 'good') is "https://localhost:PORT" of the server with
//       that certificate ('good', 'expired', 'other-name', 'self-signed', 'unknown-ca'); front.ports
//       lets a later front take the same ports
//   const proxy = await startTinyproxy(env, { user, password })  // proxy.url "http://127.0.0.1:PORT"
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
//   const host = await startTrayHost(env)               // a tray host started later: host.items
//   const trayer = await startTrayer(env)               // Debian's trayer, an XEmbed tray at the bottom right:
//       trayer.window (its panel window); await trayer.icons() the ids of the icon windows docked in it
//   const dunst = await startDunst(env)                 // Debian's dunst as the notification server;
//       await dunst.history() the notifications it showed (closed first), as `dunstctl history` reads them
//   const portal = await startShortcutPortal(env, keys) // Debian's xdg-desktop-portal, with a GlobalShortcuts
//       backend that binds every shortcut to `keys`: portal.bound ("<id> <preferred trigger>" lines),
//       portal.press(id), portal.rebind(id, keys)
//   const weston = await startWeston(env, { xwayland, size }) // weston's headless compositor: weston.vars
//       (WAYLAND_DISPLAY, and with xwayland the DISPLAY of its XWayland server) for a program under it
//   const other = await createOtherUser()               // a second local account, made with useradd (root
//       only; CI runs as root): other.name, other.uid, await other.run(cmd, args) runs a command as
//       that user, await other.remove() takes the account away again; { skip: reason } where no
//       account can be made, for the test to skip with
//   const shared = sharedTempDir()                      // a folder every user may write in, as /tmp is
//       (sticky, 1777): shared.path; shared.remove()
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
export const shortcutPortalBinary = () => path.join(buildDir, 'tests/e2e/pt_shortcut_portal');
export const waylandTokenBinary = () => path.join(buildDir, 'tests/e2e/pt_wayland_token');
// Preloaded (LD_PRELOAD), it reports each change of the environment made while threads run.
export const envWatchLibrary = () => path.join(buildDir, 'tests/e2e/libpt_env_watch.so');
export const testCertsBinary = () => path.join(buildDir, 'tests/fake_service/pt_test_certs');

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

// A second local account: what another user of the same machine can do to this user's run.
export async function createOtherUser() {
  if (process.getuid?.() !== 0) return { skip: 'creating a second local user needs root (CI runs as root)' };
  const run = promisify(execFile);
  const name = `ptother${process.pid}${Math.random().toString(36).slice(2, 6)}`;
  // Files run side by side, and useradd refuses while another holds the user database's lock.
  for (let attempt = 0; ; attempt++) {
    try {
      await run('useradd', ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin', name]);
      break;
    } catch (e) {
      if (e.code === 'ENOENT') return { skip: 'useradd is not available to create a second local user' };
      if (attempt >= 20) return { skip: `useradd failed: ${e.stderr || e.message}` };
      await sleep(250);
    }
  }
  const uid = Number((await run('id', ['-u', name])).stdout.trim());
  const entry = {
    name,
    uid,
    run: (cmd, args = []) => run('runuser', ['-u', name, '--', cmd, ...args]),
    remove: async () => {
      running.delete(entry);
      for (let attempt = 0; attempt < 20; attempt++) {
        try {
          await run('userdel', [name]);
          return;
        } catch {
          await sleep(250);
        }
      }
    },
    stop: () => entry.remove(),
  };
  running.add(entry);
  return entry;
}

export function sharedTempDir() {
  const dir = mkdtempSync(path.join(tmpdir(), 'pt-e2e-shared-'));
  chmodSync(dir, 0o1777);
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export async function startFakeService({ smallBuffers = false } = {}) {
  const child = spawn(fakeServiceBinary(), smallBuffers ? ['--small-buffers'] : [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const entry = track(child, 'fake service');
  const port = Number(await firstLine(child.stdout, 10000, 'the fake service port'));
  return { port, url: `http://127.0.0.1:${port}`, stop: entry.stop };
}

// Waits until something accepts connections on 127.0.0.1:port; fails once `child` has ended.
async function accepting(port, child, what) {
  const { connect } = await import('node:net');
  await waitFor(() => {
    if (child.exitCode !== null) throw fatal(`${what} ended at once`);
    return new Promise((resolve) => {
      const s = connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
  }, 20000, what);
}

// A program of Debian's found on PATH or in /usr/sbin, or null.
export function findProgram(name) {
  for (const dir of [...(process.env.PATH || '').split(':'), '/usr/sbin', '/sbin']) {
    if (dir && existsSync(path.join(dir, name))) return path.join(dir, name);
  }
  return null;
}

export function makeTestCerts(dir) {
  mkdirSync(dir, { recursive: true });
  return new Promise((resolve, reject) =>
    execFile(testCertsBinary(), [dir], (err, _out, stderr) => (err ? reject(new Error(`pt_test_certs: ${stderr}`)) : resolve({ dir, ca: path.join(dir, 'ca.pem') }))),
  );
}

const CERTS = ['good', 'expired', 'other-name', 'self-signed', 'unknown-ca'];

export async function startNginxFront(env, certs, upstreamPort, { ports } = {}) {
  const nginx = findProgram('nginx');
  if (!nginx) throw new Error('nginx is not installed (scripts/install-deps.sh test)');
  const dir = mkdtempSync(path.join(env.root, 'nginx-'));
  ports ??= Object.fromEntries(await Promise.all(CERTS.map(async (c) => [c, await freePort()])));
  const temps = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map((t) => `  ${t}_temp_path ${dir}/${t};`).join('\n');
  const servers = CERTS.map((c) => `  server {
    listen 127.0.0.1:${ports[c]} ssl http2;
    ssl_certificate ${certs.dir}/${c}.pem;
    ssl_certificate_key ${certs.dir}/${c}.key;
    location / { proxy_pass http://127.0.0.1:${upstreamPort}; proxy_set_header Host $http_host; }
  }`).join('\n');
  writeFileSync(path.join(dir, 'nginx.conf'), `daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 512; }
http {
  access_log ${dir}/access.log;
${temps}
  client_max_body_size 0;
  proxy_request_buffering off;
  proxy_buffering off;
  proxy_http_version 1.1;
  # the service's redirects reach the client as the service wrote them
  proxy_redirect off;
  proxy_read_timeout 300s;
  proxy_send_timeout 300s;
${servers}
}
`);
  const child = spawn(nginx, ['-p', dir, '-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf')], { stdio: 'ignore' });
  const entry = track(child, 'nginx');
  for (const c of CERTS) await accepting(ports[c], child, 'nginx');
  return { ports, url: (cert = 'good') => `https://localhost:${ports[cert]}`, stop: entry.stop };
}

export async function startTinyproxy(env, { user, password } = {}) {
  const tinyproxy = findProgram('tinyproxy');
  if (!tinyproxy) throw new Error('tinyproxy is not installed (scripts/install-deps.sh test)');
  const dir = mkdtempSync(path.join(env.root, 'tinyproxy-'));
  const port = await freePort();
  writeFileSync(path.join(dir, 'tinyproxy.conf'), [`Port ${port}`, 'Listen 127.0.0.1', 'Timeout 600', 'MaxClients 200', 'LogLevel Info',
    'Allow 127.0.0.1', 'DisableViaHeader Yes', ...(user ? [`BasicAuth ${user} ${password}`] : [])].join('\n') + '\n');
  const child = spawn(tinyproxy, ['-d', '-c', path.join(dir, 'tinyproxy.conf')], { stdio: 'ignore' });
  const entry = track(child, 'tinyproxy');
  await accepting(port, child, 'tinyproxy');
  return { port, url: `http://127.0.0.1:${port}`, stop: entry.stop };
}

export async function startEnvironment({ keyring = false, trayHost = false, notifications = false, windowManager = false, screen = '1600x1000' } = {}) {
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
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'], {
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
    // A page that goes away (its program ended) answers nothing more: what waits fails.
    ws.addEventListener('close', () => {
      this.closed = true;
      for (const call of this.pending.values()) call.reject(new Error('the page is gone'));
      this.pending.clear();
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
    if (this.closed) return Promise.reject(new Error('the page is gone'));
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

// ---------- real desktop programs ----------

const runIn = (env, cmd, args, vars = {}) => promisify(execFile)(cmd, args, { env: { ...env.vars, ...vars } });

const busNameOwned = async (env, name) => {
  const r = await runIn(env, 'gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', name]);
  return /true/.test(r.stdout);
};

// A StatusNotifierItem host (the project's own, tests/e2e/tray_host.cpp) started on its own,
// later than the application: host.items as env.tray.items.
export async function startTrayHost(env) {
  const child = spawn(trayHostBinary(), [], { stdio: ['pipe', 'pipe', 'inherit'], env: env.vars });
  const entry = track(child, 'tray host');
  await firstLine(child.stdout, 10000, 'the tray host');
  const items = [];
  child.stdout.on('data', (d) => {
    for (const line of d.toString().split('\n')) {
      const m = /^item (\S+) (\S+)/.exec(line);
      if (m) items.push({ service: m[1], path: m[2] });
    }
  });
  return { items, stop: entry.stop };
}

export async function startTrayer(env) {
  const child = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'request', '--height', '32',
    '--transparent', 'false', '--tint', '0x333333', '--SetDockType', 'true'], { env: env.vars, stdio: 'ignore' });
  const entry = track(child, 'trayer');
  const window = await waitFor(async () => {
    const r = await runIn(env, 'xwininfo', ['-root', '-tree']);
    return /^\s+(0x[0-9a-f]+) "panel": \("panel" "trayer"\)/m.exec(r.stdout)?.[1];
  }, 10000, 'the trayer panel');
  return {
    window,
    stop: entry.stop,
    // the windows docked in the panel, whoever they belong to
    icons: async () => {
      const r = await runIn(env, 'xwininfo', ['-tree', '-id', window]);
      return [...r.stdout.matchAll(/^\s+(0x[0-9a-f]+) .*\d+x\d+\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)$/gm)]
        .map((m) => ({ id: m[1], x: Number(m[2]), y: Number(m[3]) }));
    },
  };
}

export async function startDunst(env) {
  // Its own configuration: none of the user's, every notification kept until closed.
  const config = path.join(env.root, 'dunstrc');
  writeFileSync(config, '[global]\n    timeout = 0\n    history_length = 100\n');
  const child = spawn('dunst', ['-config', config], { env: env.vars, stdio: ['ignore', 'ignore', 'pipe'] });
  const entry = track(child, 'dunst');
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d.toString()));
  await waitFor(() => busNameOwned(env, 'org.freedesktop.Notifications'), 10000, 'dunst on the bus');
  return {
    stop: entry.stop,
    log: () => stderr,
    history: async () => {
      await runIn(env, 'dunstctl', ['close-all']);
      const r = await runIn(env, 'dunstctl', ['history']);
      return JSON.parse(r.stdout).data[0].map((n) => Object.fromEntries(Object.entries(n).map(([k, v]) => [k, v.data])));
    },
  };
}

export async function startShortcutPortal(env, keys) {
  const dir = path.join(env.root, 'portals');
  mkdirSync(dir, { recursive: true });
  const name = 'org.plumtrax.test.ShortcutPortal';
  writeFileSync(path.join(dir, 'pttest.portal'),
    `[portal]\nDBusName=${name}\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=pttest\n`);
  const backend = spawn(shortcutPortalBinary(), [name, keys], { env: env.vars, stdio: ['pipe', 'pipe', 'inherit'] });
  const backendEntry = track(backend, 'shortcut portal backend');
  let out = '';
  backend.stdout.on('data', (d) => (out += d.toString()));
  await waitFor(() => /^ready$/m.test(out), 10000, 'the portal backend');
  const portal = spawn('/usr/libexec/xdg-desktop-portal', ['--replace'], {
    env: { ...env.vars, XDG_DESKTOP_PORTAL_DIR: dir, XDG_CURRENT_DESKTOP: 'pttest' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const portalEntry = track(portal, 'xdg-desktop-portal');
  let portalLog = '';
  portal.stderr.on('data', (d) => (portalLog += d.toString()));
  await waitFor(() => busNameOwned(env, 'org.freedesktop.portal.Desktop'), 15000, 'xdg-desktop-portal on the bus');
  return {
    get bound() { return out.split('\n').filter((l) => l.startsWith('bound ')).map((l) => l.slice(6)); },
    log: () => portalLog,
    press: (id) => backend.stdin.write(`press ${id}\n`),
    rebind: (id, newKeys) => backend.stdin.write(`rebind ${id} ${newKeys}\n`),
    stop: async () => {
      await portalEntry.stop();
      await backendEntry.stop();
    },
  };
}

export async function startWeston(env, { xwayland = false, size = '1366x768' } = {}) {
  const [width, height] = size.split('x');
  const socket = `pt-wayland-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
  const args = ['--backend=headless-backend.so', `--socket=${socket}`, `--width=${width}`, `--height=${height}`,
    '--idle-time=0', '--debug', ...(xwayland ? ['--xwayland'] : [])];
  const child = spawn('weston', args, { env: env.vars, stdio: ['ignore', 'pipe', 'pipe'] });
  const entry = track(child, 'weston');
  let log = '';
  child.stdout.on('data', (d) => (log += d.toString()));
  child.stderr.on('data', (d) => (log += d.toString()));
  await waitFor(() => existsSync(path.join(env.dirs.runtime, socket)), 15000, 'the weston socket');
  const vars = { WAYLAND_DISPLAY: socket, XDG_SESSION_TYPE: 'wayland' };
  if (xwayland) vars.DISPLAY = `:${(await waitFor(() => /xserver listening on display :(\d+)/.exec(log), 15000, 'XWayland'))[1]}`;
  return {
    vars,
    log: () => log,
    stop: entry.stop,
  };
}
