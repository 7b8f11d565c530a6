// Helpers for the tests that drive the page: the fake service's records, a stand-in for the
// system browser, element queries, toasts, screenshots, native dialogs, the browser sign-in, a
// gateway that fails chosen routes, and axe-core.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { execFile } from 'node:child_process';
import http from 'node:http';
import { promisify } from 'node:util';

import { endedWithin, freePort, launchApp, runSecondLaunch, startEnvironment, startFakeService, waitFor } from './harness.mjs';

const frontendSrc = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend/src');

export const screenshotDir = process.env.PT_E2E_SCREENSHOTS || path.join(tmpdir(), 'pt-e2e-screens');

const js = (v) => JSON.stringify(v);

// A command called from the page: {ok: true, value} or {ok: false, error}.
export const invokeResult = (cmd, args = {}) => `window.__PLUMTRAX_INTERNALS__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
  .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))`;

export async function fakeGet(service, p) {
  const res = await fetch(service.url + p);
  return res.json();
}

export async function fakePost(service, p, body) {
  const res = await fetch(service.url + p, { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}

export const requestsTo = async (service, method, p) =>
  (await fakeGet(service, '/__fake/requests')).filter((r) => r.method === method && r.path === p);

export const uploadsAt = (service) => requestsTo(service, 'POST', '/desktop/loftbin/upload');

// A later launch's command-line upload of a file of its own, awaited at the service: an upload
// sent before it (they go out one queue) is there by then. Answers the uploads at the service.
export async function laterUpload(env, service, name = 'later upload.txt') {
  const file = path.join(env.dirs.home, name);
  writeFileSync(file, 'a later upload\n');
  const named = async () => (await uploadsAt(service)).filter((r) => r.part_filename === name).length;
  const had = await named();
  assert.equal((await runSecondLaunch(env, ['--loftbin-upload', file])).code, 0);
  await waitFor(async () => (await named()) > had, 15000, `the later upload of ${name} at the service`);
  return uploadsAt(service);
}

// A stand-in for the system browser: records every link the application opens.
export function fakeBrowser(env) {
  const bin = path.join(env.root, 'bin');
  mkdirSync(bin, { recursive: true });
  const log = path.join(env.root, 'opened.txt');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  return {
    vars: { PATH: `${bin}:${env.vars.PATH}` },
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
  };
}

export const shown = (page, id) =>
  page.evaluate(`(() => { const el = document.getElementById(${js(id)});
    return !!el && getComputedStyle(el).display !== 'none' && !el.classList.contains('hidden'); })()`);

export const click = (page, selector) =>
  page.evaluate(`(() => { const el = document.querySelector(${js(selector)});
    if (!el) throw new Error('no element ' + ${js(selector)}); el.click(); return true; })()`);

// Opens a panel as the user does: its sidebar entry, or the header's Settings button.
export const openPanel = (page, key) => {
  const selector = key === 'settings' ? '[data-action="show-settings"]' : `.sidebar-item[data-action="switch-panel"][data-panel="${key}"]`;
  return click(page, selector);
};

export const textOf = (page, selector) =>
  page.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || null`);

export const textsOf = (page, selector) =>
  page.evaluate(`Array.from(document.querySelectorAll(${js(selector)}), (e) => e.textContent)`);

export const count = (page, selector) => page.evaluate(`document.querySelectorAll(${js(selector)}).length`);

// Records the text of every toast from now on, including those already gone and those that
// a later text replaced in the same toast; `present`: also those standing already.
export const recordToasts = (page, { present = false } = {}) =>
  page.evaluate(`(() => {
    window.__toasts = window.__toasts || [];
    if (window.__toastObserver) return true;
    const seen = new WeakSet();
    if (${present}) for (const msg of document.querySelectorAll('.notif-msg')) { seen.add(msg); window.__toasts.push(msg.textContent); }
    window.__toastObserver = new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) {
        if (!n.classList) continue;
        const msgs = n.classList.contains('notif-msg') ? [n] : Array.from(n.querySelectorAll('.notif-msg'));
        for (const msg of msgs) {
          if (seen.has(msg)) continue;
          seen.add(msg);
          window.__toasts.push(msg.textContent);
        }
      }
    });
    window.__toastObserver.observe(document.body, { childList: true, subtree: true });
    return true;
  })()`);
export const toastsOf = (page) => page.evaluate('window.__toasts || []');

// The centre of the first element that matches, in the window's coordinates.
export const centreOf = (page, selector) =>
  page.evaluate(`(() => { const el = document.querySelector(${js(selector)});
    if (!el) throw new Error('no element ' + ${js(selector)});
    const r = el.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);

// A mouse button event at a point, as the pointer makes it (clickCount: the clicks in a row).
export const mouseAt = (page, type, { x, y }, clickCount = 1) =>
  page.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', buttons: type === 'mouseReleased' ? 0 : 1, clickCount });

// Clicks the element with the pointer: `clicks` in a row make a double (or triple) click.
// They are sent in one go, so that a busy machine cannot stretch them apart: the engine takes
// them in order and the page sees them as close together as a hand makes them.
export async function mouseClick(page, selector, clicks = 1) {
  const at = await centreOf(page, selector);
  const sent = [page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x, y: at.y })];
  for (let n = 1; n <= clicks; n += 1) sent.push(mouseAt(page, 'mousePressed', at, n), mouseAt(page, 'mouseReleased', at, n));
  await Promise.all(sent);
}

// A time the page's own code waits out, read from its source so the two cannot drift apart.
export const pageConstant = (file, name) => {
  const m = new RegExp(`export const ${name} = (\\d+);`).exec(readFileSync(path.join(frontendSrc, file), 'utf8'));
  if (!m) throw new Error(`no ${name} in ${file}`);
  return Number(m[1]);
};

// Waits until `ms` have passed on the page's clock since the time `since` (a page expression)
// names: past a guard the page keeps against clicks too soon after something.
export const pastOnPage = (page, since, ms, what) =>
  waitFor(() => page.evaluate(`Date.now() - (${since}) >= ${ms}`), ms + 10000, what);

// A bound for looks at a big board, which a busy machine draws a frame of in seconds.
export const BOARD_WAIT_MS = 60000;

// The board's lists take drags once the drag library, fetched with the first board, has made them.
export const boardTakesDrags = (page) =>
  waitFor(() => page.evaluate(`(() => { const lists = Array.from(document.querySelectorAll('.task-col-body'));
    return lists.length > 0 && lists.every((el) => Object.keys(el).some((k) => k.startsWith('Sortable'))); })()`),
  BOARD_WAIT_MS, 'the drag library on the board');

// Drags with the pointer from one point to another in steps (each one taken by the page before
// the next); `during` runs on the way. With `landsIn`, a board drag: it starts once the lists
// take drags, and the button goes up only once the drag library shows the card's slot there;
// `before` runs just before it goes up.
export async function dragWithPointer(page, from, to, { during = async () => {}, landsIn, before = async () => {} } = {}) {
  if (landsIn) await boardTakesDrags(page);
  const moveTo = (p) => page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: p.x, y: p.y, button: 'left', buttons: 1 });
  await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: from.x, y: from.y });
  await mouseAt(page, 'mousePressed', from);
  const step = (i, n) => moveTo({ x: from.x + ((to.x - from.x) * i) / n, y: from.y + ((to.y - from.y) * i) / n });
  for (let i = 1; i <= 4; i += 1) await step(i, 12);
  await during();
  for (let i = 5; i <= 12; i += 1) await step(i, 12);
  if (landsIn) {
    let wiggle = 0;
    await waitFor(async () => {
      wiggle = wiggle ? 0 : 40; // across a card's edge: the drag library takes its place again
      await moveTo({ x: to.x, y: to.y + wiggle });
      return page.evaluate(`!!document.querySelector(${js(`${landsIn} .task-card-ghost`)})`);
    }, BOARD_WAIT_MS, `the card's slot in ${landsIn}`);
    await moveTo(to);
    await waitFor(() => page.evaluate(`!!document.querySelector(${js(`${landsIn} .task-card-ghost`)})`), BOARD_WAIT_MS, `the card's slot in ${landsIn} at the drop point`);
  }
  await before();
  await mouseAt(page, 'mouseReleased', to);
}

// Past the board's guard against a click right after a drop.
export const pastDropGuard = (page) =>
  pastOnPage(page, 'window._tasksDragEndedAt || 0', pageConstant('tasks.js', 'CLICK_AFTER_DRAG_MS'), 'the end of the guard after a drop');

// The page's clock once the upload link put to the user shows where its paths really lead: the
// consent guard, which starts again as they come, began before then.
export const consentShownAt = (page) =>
  waitFor(() => page.evaluate(`(() => {
    const modal = document.getElementById('modal-loftbin-upload-confirm');
    const count = document.getElementById('modal-loftbin-upload-count');
    return !!modal && !modal.classList.contains('hidden') && !count.textContent.startsWith('Checking') && Date.now();
  })()`), 10000, 'the real paths of the upload link');

// Past the consent guard on the upload link shown at `shownAt` (from consentShownAt): a click
// now is the user's, not one the guard takes for a stray.
export const pastConsentGuard = (page, shownAt) =>
  pastOnPage(page, shownAt, pageConstant('upload.js', 'CONSENT_GUARD_MS'), 'the guard on a request just shown');

// Keys as the keyboard gives them to the page: "Tab", "Shift+Tab", "Enter", "Space", "Escape", the arrows, Home, End,
// "Ctrl+O", "Ctrl+Shift+Q" and the like (the engine's own input path: focus moves, defaults run).
const KEYS = {
  Tab: { code: 'Tab', vk: 9 },
  Enter: { code: 'Enter', vk: 13, text: '\r' },
  Space: { key: ' ', code: 'Space', vk: 32, text: ' ' },
  Escape: { code: 'Escape', vk: 27 },
  ArrowDown: { code: 'ArrowDown', vk: 40 },
  ArrowUp: { code: 'ArrowUp', vk: 38 },
  ArrowLeft: { code: 'ArrowLeft', vk: 37 },
  ArrowRight: { code: 'ArrowRight', vk: 39 },
  Home: { code: 'Home', vk: 36 },
  End: { code: 'End', vk: 35 },
};
const MODIFIERS = { Alt: 1, Ctrl: 2, Meta: 4, Shift: 8 };

export async function pressKey(page, combo) {
  const parts = combo.split('+');
  const name = parts.pop();
  const modifiers = parts.reduce((m, p) => m | MODIFIERS[p], 0);
  const known = KEYS[name];
  const letter = !known && /^[A-Za-z0-9]$/.test(name);
  const key = known ? known.key ?? name : (modifiers & MODIFIERS.Shift ? name.toUpperCase() : name.toLowerCase());
  const code = known ? known.code : /^[0-9]$/.test(name) ? `Digit${name}` : `Key${name.toUpperCase()}`;
  const vk = known ? known.vk : name.toUpperCase().charCodeAt(0);
  if (!known && !letter) throw new Error(`no such key ${combo}`);
  // text only for what types: a letter with Ctrl or Alt held types nothing
  const text = known ? known.text : (modifiers & (MODIFIERS.Ctrl | MODIFIERS.Alt | MODIFIERS.Meta) ? undefined : key);
  const down = { type: text ? 'keyDown' : 'rawKeyDown', key, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk, modifiers };
  if (text) down.text = text;
  await page.send('Input.dispatchKeyEvent', down);
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk, modifiers });
}

// What has the focus: its id, else its data-action, else its text; and whether it is inside `within`.
export const focusOf = (page, within = null) =>
  page.evaluate(`(() => { const el = document.activeElement;
    if (!el || el === document.body) return { at: null, inside: false };
    return { at: el.id || el.dataset.action || el.textContent.trim(), text: el.textContent.trim(),
      inside: ${within ? `!!document.querySelector(${js(within)})?.contains(el)` : 'false'},
      ring: getComputedStyle(el).outlineStyle !== 'none' && parseFloat(getComputedStyle(el).outlineWidth) >= 2 }; })()`);

const run = promisify(execFile);

// Resizes the application's window (no window manager runs under the harness's Xvfb).
export async function resizeWindow(env, pid, width, height) {
  const ids = (await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { env: env.vars })).stdout.trim().split('\n');
  await run('xdotool', ['windowsize', '--sync', ids[ids.length - 1], String(width), String(height)], { env: env.vars });
}

// The page as every test of a window shared by several starts it, whatever the one before left:
// no dialog open (each closed by its own close button, as a user would), no toast standing (the
// record of those shown stays), the window at its default size, the focus on nothing, and, once
// signed in, `panel` open.
export async function resetPage(env, app, { panel = 'agents' } = {}) {
  await waitFor(() => app.page.evaluate(`(() => {
    const shown = (el) => el.isConnected && !el.hidden && !el.classList.contains('hidden') && getComputedStyle(el).display !== 'none';
    const open = Array.from(document.querySelectorAll('.quick-overlay, .task-modal-overlay')).filter(shown);
    if (!open.length) return true;
    for (const dialog of open) dialog.querySelector('.quick-overlay-close, .task-modal-close')?.click();
    return false;
  })()`), 10000, 'every dialog closed');
  await app.page.evaluate(`(() => {
    document.getElementById('notif-container')?.replaceChildren();
    document.activeElement?.blur?.();
    return true;
  })()`);
  const [width, height] = DEFAULT_WINDOW;
  if (!(await app.page.evaluate(`innerWidth === ${width} && innerHeight === ${height}`))) {
    await resizeWindow(env, app.child.pid, width, height);
    await waitFor(() => app.page.evaluate(`innerWidth === ${width} && innerHeight === ${height}`), 5000, 'the window at its default size');
  }
  const onScreen = `(() => { const m = document.getElementById('main-content');
    return m.dataset.panel === ${js(panel)} && m.style.opacity !== '0'; })()`;
  if (panel && (await shown(app.page, 'app-screen')) && !(await app.page.evaluate(onScreen))) {
    await openPanel(app.page, panel);
    await waitFor(() => app.page.evaluate(onScreen), 10000, `the ${panel} panel`);
  }
}

// The size the window opens at.
export const DEFAULT_WINDOW = [1100, 750];

// The X window id of the native dialog with that title, or '' while none is shown.
export const dialogWindow = async (env, title) => {
  try {
    // Only once mapped: the window exists with its title before Qt shows it and gives it focus.
    return (await run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { env: env.vars })).stdout.trim().split('\n')[0];
  } catch {
    return ''; // xdotool fails when no window matches
  }
};

// Types a path into the native open dialog with that title and presses Return until it closes
// (a folder dialog first enters the typed folder, then accepts it).
export async function answerDialog(env, title, file) {
  const win = await waitFor(() => dialogWindow(env, title), 15000, 'the dialog');
  // typed keys go where the focus is: only once the dialog has it (--sync waits for that)
  await waitFor(async () => {
    await run('xdotool', ['windowfocus', '--sync', win], { env: env.vars, timeout: 3000 });
    return true;
  }, 15000, 'the keyboard focus on the dialog');
  await run('xdotool', ['type', '--delay', '20', file], { env: env.vars });
  for (let i = 0; i < 3 && (await dialogWindow(env, title)); i++) {
    await run('xdotool', ['key', 'Return'], { env: env.vars });
    // a file dialog closes on this Return; a folder dialog enters the folder and stays open
    await waitFor(async () => (await dialogWindow(env, title)) === '', 1500, 'the dialog to close').catch(() => {});
  }
  assert.equal(await dialogWindow(env, title), '', 'the dialog closed');
}

// Watches a new folder of that name in the home folder, added on the watched-folders panel
// through its folder dialog; returns the folder.
export async function watchNewFolder(env, page, name) {
  await openPanel(page, 'watched');
  await waitFor(() => page.evaluate(`!!document.getElementById('watched-list')`), 5000, 'the watched panel');
  const folder = path.join(env.dirs.home, name);
  mkdirSync(folder, { recursive: true });
  await click(page, '[data-action="watched-add"]');
  await answerDialog(env, 'Choose folder to watch', folder);
  await waitFor(async () => (await textsOf(page, '.folder-item-path')).includes(folder), 10000, 'the folder row');
  return folder;
}

// Stops watching the one folder on the watched-folders panel.
export async function stopWatchingTheFolder(page) {
  await click(page, '.folder-item .btn-remove');
  await waitFor(async () => (await textsOf(page, '.folder-item-path')).length === 0, 5000, 'the row to go');
}

// Once the page's animations and transitions have run (endless ones, such as a spinner, never
// end; those that start meanwhile are awaited too) and a frame with their end state is drawn.
export const settled = (page, ms = 20000) =>
  waitFor(() => page.evaluate(`(async () => {
    const moving = () => document.getAnimations().filter((a) => (a.playState === 'running' || a.pending)
      && a.effect?.getComputedTiming().iterations !== Infinity);
    for (let now = moving(); now.length; now = moving()) await Promise.all(now.map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;
  })()`), ms, 'the page\'s animations to end');

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  // a page still moving after the wait is shot as it is
  await settled(page).catch(() => {});
  const r = await page.send('Page.captureScreenshot', { format: 'png' });
  const file = path.join(screenshotDir, `${name}.png`);
  writeFileSync(file, Buffer.from(r.data, 'base64'));
  return file;
}

// Signs in as a user does: the sign-in button (clicked, or `keyboard`: focused and Enter
// pressed), the browser, then the callback link handed to a later launch.
export async function signInThroughBrowser(env, service, app, browser, { keyboard = false } = {}) {
  await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
  const tabs = () => browser.opened().filter((u) => u.includes('/connect?'));
  const before = tabs().length;
  if (keyboard) {
    await app.page.evaluate(`document.getElementById('auth-submit').focus(); true`);
    await pressKey(app.page, 'Enter');
  } else {
    await click(app.page, '#auth-submit');
  }
  const connect = await waitFor(() => tabs().length > before && tabs().at(-1), 10000, 'the browser');
  const challengeId = new URL(connect).searchParams.get('challenge_id');
  const start = (await requestsTo(service, 'POST', '/app/auth/desktop/start')).at(-1);
  const { state } = JSON.parse(start.body);
  const link = `plumtrax://auth/callback?code=code-${challengeId}&state=${state}&challenge_id=${challengeId}`;
  assert.equal((await runSecondLaunch(env, [link])).code, 0);
  await waitFor(() => shown(app.page, 'app-screen'), 15000, 'the app screen');
}

// Ends the application with a termination signal, in order (it writes out its storage).
export async function quitBySignal(app) {
  app.child.kill('SIGTERM');
  assert.equal((await endedWithin(app.exited, 15000)).code, 0);
  await app.stop();
}

// Signs in through the browser in a run of its own, which quits once the session is stored.
export async function storeSignedInSession(env, service, browser) {
  const app = await launchApp(env, { service, vars: browser.vars });
  await signInThroughBrowser(env, service, app, browser);
  await waitFor(() => app.page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('credentials:get', { key: 'pt_desktop_refresh_token' })`),
    10000, 'the session in the keyring');
  await quitBySignal(app);
}

// A fresh environment with an unlocked keyring, a fresh fake service and the application signed
// in there through the browser. `seed(service)` runs before the launch; `toasts` records the
// toasts from the launch on; `keyboard` signs in from the keyboard; `log` is launchApp's. stop()
// stops the application, the service, then the environment; a failed start stops what it had
// started.
export async function startSignedIn({ seed, toasts = false, keyboard = false, log } = {}) {
  const s = {};
  s.stop = async () => {
    await s.app?.stop();
    await s.service?.stop();
    await s.env?.stop();
  };
  try {
    s.env = await startEnvironment({ keyring: true });
    s.service = await startFakeService();
    await seed?.(s.service);
    const browser = fakeBrowser(s.env);
    s.app = await launchApp(s.env, { service: s.service, vars: browser.vars, log });
    if (toasts) await recordToasts(s.app.page);
    await signInThroughBrowser(s.env, s.service, s.app, browser, { keyboard });
  } catch (e) {
    await s.stop();
    throw e;
  }
  return s;
}

// A gateway in front of the fake service, where the application's base URL points: it passes
// requests on, answers chosen routes with a status of its own (a 502, as a failing gateway
// does), and can stop listening so that connections are refused, then listen again.
export async function startGateway(service) {
  const port = await freePort();
  const failing = new Map();
  const sockets = new Set();
  let server = null;
  const pass = (req, res) => {
    const status = failing.get(`${req.method} ${req.url.split('?')[0]}`);
    if (status) {
      req.resume();
      res.writeHead(status, { 'content-type': 'text/html' });
      res.end('<html><body><h1>502 Bad Gateway</h1></body></html>');
      return;
    }
    const upstream = http.request({ host: '127.0.0.1', port: service.port, method: req.method, path: req.url, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  };
  const listen = () => new Promise((resolve, reject) => {
    server = http.createServer(pass);
    server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const close = () => new Promise((resolve) => {
    if (!server) return resolve();
    server.close(() => resolve());
    for (const s of sockets) s.destroy();
    server = null;
  });
  await listen();
  return {
    url: `http://127.0.0.1:${port}`,
    fail: (method, path, status = 502) => failing.set(`${method} ${path}`, status),
    heal: (method, path) => failing.delete(`${method} ${path}`),
    refuse: close,
    accept: listen,
    stop: close,
  };
}

// axe-core, the accessibility checker, from the project's own packages: put into the page's
// document once, then run on the whole of it. Its violations: [{ id, impact, help, nodes:
// [{ target, summary, html }] }].
let axeSource = null;
export async function axeViolations(page) {
  axeSource ??= readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate('typeof window.axe === "object"'))) {
    const r = await page.send('Runtime.evaluate', { expression: axeSource });
    if (r.exceptionDetails) throw new Error(`axe-core did not load: ${r.exceptionDetails.text}`);
  }
  return page.evaluate(`axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary || '', html: n.html.slice(0, 200) })),
  })))`);
}
