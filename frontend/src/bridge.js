// The one way into the backend: program commands, framework facilities and events.

function internals() {
  return globalThis.window ? window.__PLUMTRAX_INTERNALS__ : undefined;
}

/** Calls a command; resolves with its JSON result, rejects with its error text. */
export function invoke(cmd, args = {}) {
  const bridge = internals();
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject('Command bridge unavailable');
  }
  try {
    return Promise.resolve(bridge.invoke(cmd, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Registers a listener for a backend event; the handler gets {event, id, payload}. */
export function listen(event, handler) {
  const bridge = internals();
  if (!bridge || typeof bridge.transformCallback !== 'function') {
    return Promise.reject('Command bridge unavailable');
  }
  let id;
  try {
    id = bridge.transformCallback(handler);
  } catch (err) {
    return Promise.reject(err);
  }
  return invoke('event:listen', { event, target: { kind: 'Any' }, handler: id });
}

export const shell = {
  open: (url) => invoke('shell:open', { path: url }),
};

export const deepLink = {
  getCurrent: () => invoke('deep-link:get-current', {}),
};

export const dialog = {
  open: (options) => invoke('dialog:open', { options }),
};

// Where local paths really lead (links resolved, "." and ".." gone) and what they name.
export const localPaths = {
  describe: (paths) => invoke('local-paths:describe', { paths }),
};

export const notification = {
  isPermissionGranted: () => invoke('notification:is-permission-granted', {}),
  requestPermission: () => invoke('notification:request-permission', {}),
  // whether the desktop runs a notification service that can show them
  serverAvailable: () => invoke('desktop:notification-server', {}),
};

// What became of the system-wide quick-task shortcut: { state: 'registered' | 'pending' |
// 'unavailable', keys: the keys as the system names them, reason: why it cannot fire }.
export const globalShortcut = {
  status: () => invoke('desktop:global-shortcut', {}),
};

// The OS-protected store that holds the session's two tokens.
export const credentials = {
  get: (key) => invoke('credentials:get', { key }),
  set: (key, value) => invoke('credentials:set', { key, value }),
  delete: (key) => invoke('credentials:delete', { key }),
};

/** The text of a rejection: the backend rejects with strings, page code with Error objects. */
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}
