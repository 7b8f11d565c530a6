// The three screens and the start-up watchdog that guarantees one of them shows.
import { $ } from './ui.js';
import { stopInboxPolling, stopNotificationPolling } from './inbox.js';

export const STARTUP_WATCHDOG_MS = 5000;

let startupSettled = false;
let startupTimer = null;

export function startStartupWatchdog() {
  startupTimer = setTimeout(() => {
    startupTimer = null;
    if (startupSettled) return;
    console.warn('[PT] Startup watchdog fired, forcing auth screen');
    showAuthScreen();
  }, STARTUP_WATCHDOG_MS);
}

// While the start-up's stored-session restore runs, files that arrive (a link that started the
// app, command-line paths) wait for its outcome instead of meeting "please sign in".
let restoreGate = null;

export function beginSessionRestore() {
  if (restoreGate) return;
  let settle;
  const promise = new Promise((resolve) => { settle = resolve; });
  restoreGate = { promise, settle };
}

export function settleSessionRestore() {
  if (!restoreGate) return;
  restoreGate.settle();
  restoreGate = null;
}

export function sessionRestorePending() {
  return restoreGate !== null;
}

/** Resolves once no start-up restore is running (at once when none is). */
export function sessionRestoreSettled() {
  return restoreGate ? restoreGate.promise : Promise.resolve();
}

export function cancelStartupWatchdog() {
  startupSettled = true;
  if (startupTimer !== null) {
    clearTimeout(startupTimer);
    startupTimer = null;
  }
}

function display(id, value) {
  const el = $(id);
  if (el) el.style.display = value;
}

let firstScreenMarked = false;

// The moment the start-up ends on a screen, for the start-up benchmark.
function markFirstScreen() {
  if (firstScreenMarked) return;
  firstScreenMarked = true;
  if (typeof performance !== 'undefined' && performance.mark) performance.mark('pt-first-screen');
}

export function showAuthScreen() {
  console.log('[PT] showAuthScreen called');
  cancelStartupWatchdog();
  stopInboxPolling();
  stopNotificationPolling();
  display('loading', 'none');
  display('app-screen', 'none');
  display('auth-screen', 'flex');
  markFirstScreen();
}

export function showAppScreen() {
  cancelStartupWatchdog();
  display('loading', 'none');
  display('auth-screen', 'none');
  display('app-screen', 'block');
  markFirstScreen();
}
