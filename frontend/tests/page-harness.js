// Loads the page document and fresh page modules against a scripted bridge.
import fs from 'node:fs';
import path from 'node:path';
import { vi } from 'vitest';

const html = fs.readFileSync(path.join(__dirname, '..', 'index.html'), 'utf8');
const bodyHtml = html.slice(html.indexOf('<body>') + '<body>'.length, html.indexOf('</body>'));

export function freshDocument() {
  const body = document.createElement('body');
  body.innerHTML = bodyHtml;
  document.body.replaceWith(body);
}

/**
 * Installs a bridge whose commands answer from `handlers` (a value, or a function of
 * the arguments; a thrown string becomes the rejection text). Returns the call log
 * and a way to fire backend events.
 */
export function mockBridge(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  const callbacks = new Map();
  let nextId = 1;
  window.__PLUMTRAX_INTERNALS__ = {
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd === 'event:listen') {
        listeners.set(args.event, callbacks.get(args.handler));
        return Promise.resolve(nextId++);
      }
      if (!(cmd in handlers)) return Promise.reject(`Command ${cmd} not found`);
      const h = handlers[cmd];
      try {
        return Promise.resolve(typeof h === 'function' ? h(args) : h);
      } catch (err) {
        return Promise.reject(err);
      }
    },
  };
  return {
    calls,
    handlers,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    emit(event, payload) {
      const fn = listeners.get(event);
      if (!fn) throw new Error(`no listener for ${event}`);
      fn({ event, id: 1, payload });
    },
  };
}

/** An in-memory credential store behind the bridge's credential commands. */
export function credentialHandlers(store = new Map(), { failing = false } = {}) {
  const fail = () => { throw 'No keyring available'; };
  return {
    store,
    handlers: {
      'credentials:get': failing ? fail : ({ key }) => (store.has(key) ? store.get(key) : null),
      'credentials:set': failing ? fail : ({ key, value }) => { store.set(key, value); return null; },
      'credentials:delete': failing ? fail : ({ key }) => { store.delete(key); return null; },
    },
  };
}

/** The bridge's answers to what the app screen loads once signed in: nothing there yet. */
export const appScreenHandlers = () => ({
  list_team_agents: [],
  list_inbox_items: [],
  set_agent_unread: null,
  get_watched_folders: [],
  list_composio_toolkits: [],
  track_analytics: null,
});

export async function loadModules() {
  vi.resetModules();
  return {
    ui: await import('../src/ui.js'),
    state: await import('../src/state.js'),
    panels: await import('../src/panels.js'),
    auth: await import('../src/auth.js'),
    inbox: await import('../src/inbox.js'),
    agents: await import('../src/agents.js'),
    apps: await import('../src/connect-apps.js'),
    shell: await import('../src/shell.js'),
    screens: await import('../src/screens.js'),
  };
}

/**
 * A fresh page for each test: the page document, empty local storage and fresh modules.
 * Timers stay as the caller set them, since the modules are loaded under them.
 */
export async function freshPage() {
  freshDocument();
  localStorage.clear();
  return loadModules();
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

// Longer than the panel's 80 ms render delay; only lets the pending render run.
export const afterRender = () => new Promise((r) => setTimeout(r, 120));

/**
 * The backend's description of local paths under a home folder: each path leads to itself
 * and is a file, unless `facts` (by path) says otherwise.
 */
export const describeIn = (home, facts = {}) => ({ paths }) => ({
  home,
  paths: paths.map((p) => ({ path: p, real: p, kind: 'file', throughLink: false, ...facts[p] })),
});

/** The bridge's answer to an upload in which every file went up. */
export const okUpload = ({ paths }) => ({ ok: true, uploaded: paths.map((p, i) => ({ id: `u${i}` })), failed: [] });

export function visible(id) {
  const el = document.getElementById(id);
  return Boolean(el) && el.style.display !== 'none' && !el.classList.contains('hidden');
}

export function toasts() {
  return Array.from(document.querySelectorAll('#notif-container .notif'), (t) => ({
    kind: t.className.replace('notif', '').trim(),
    text: t.querySelector('.notif-msg').textContent,
  }));
}

/**
 * Records the text of every toast shown from now on, also of those replaced in place or gone
 * since; call the result to read the log.
 */
export function recordToasts() {
  const log = [];
  // each text of a toast is written as a fresh message element into the toast on show
  const take = (records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType === 1 && n.classList.contains('notif-msg')) log.push(n.textContent);
      }
    }
  };
  const observer = new MutationObserver(take);
  observer.observe(document.body, { childList: true, subtree: true });
  return () => {
    take(observer.takeRecords());
    return log;
  };
}

/** A mouse press and its click: on `down`, released over `up` (as a click lands on their common ancestor). */
export function pressAndClick(down, up = down, target = up) {
  down.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, detail: 1 }));
  target.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail: 1 }));
}
