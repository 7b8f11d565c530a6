// The three screens and the start-up watchdog that guarantees one of them shows.
import { $ } from './ui.js';
import { stopInboxPolling, stopNotificationPolling } from './inbox.js';

export const STARTUP_WATCHDOG_MS = 5000;

let startupSettled = false;
let startupTimer = null;

/** `onFire` runs after the sign-in screen was forced (the restore is still on its way). */
export function startStartupWatchdog(onFire) {
  startupTimer = setTimeout(() => {
    startupTimer = null;
    if (startupSettled) return;
    console.warn('[PT] Startup watchdog fired, forcing auth screen');
    showAuthScreen();
    if (onFire) onFire();
  }, STARTUP_WATCHDOG_MS);
}

// While the session is being decided (the start-up's stored-session restore, a sign-in being
// completed, a sign-out), files that arrive (a link that started the app, command-line paths)
// wait for its outcome instead of meeting "please sign in" or a session on its way out.
let gateHolders = 0;
let gateWaiters = [];

/** Holds the gate until the returned function is called (once; later calls do nothing). */
export function holdSessionGate() {
  gateHolders += 1;
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    gateHolders -= 1;
    if (gateHolders > 0) return;
    const waiters = gateWaiters;
    gateWaiters = [];
    for (const settle of waiters) settle();
  };
}

// The start-up's hold, taken before any listener so that nothing comes ahead of the restore.
let startupRelease = null;

export function beginSessionRestore() {
  if (!startupRelease) startupRelease = holdSessionGate();
}

export function settleSessionRestore() {
  if (!startupRelease) return;
  startupRelease();
  startupRelease = null;
}

export function sessionRestorePending() {
  return gateHolders > 0;
}

/** Resolves once the session is no longer being decided (at once when it is not). */
export function sessionRestoreSettled() {
  return gateHolders > 0 ? new Promise((resolve) => { gateWaiters.push(resolve); }) : Promise.resolve();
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
  document.title = 'Sign in — Plumtrax';
  markFirstScreen();
}

export function showAppScreen() {
  cancelStartupWatchdog();
  display('loading', 'none');
  display('auth-screen', 'none');
  display('app-screen', 'block');
  markFirstScreen();
}
