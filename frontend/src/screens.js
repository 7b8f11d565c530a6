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
