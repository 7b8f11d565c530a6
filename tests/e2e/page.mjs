// Helpers for the tests that drive the page: the fake service's records, a stand-in for the
// system browser, element queries, toasts, screenshots and the browser sign-in.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { runSecondLaunch, sleep, waitFor } from './harness.mjs';

export const screenshotDir = process.env.PT_E2E_SCREENSHOTS || path.join(tmpdir(), 'pt-e2e-screens');

const js = (v) => JSON.stringify(v);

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

export const textOf = (page, selector) =>
  page.evaluate(`(document.querySelector(${js(selector)}) || {}).textContent || null`);

export const textsOf = (page, selector) =>
  page.evaluate(`Array.from(document.querySelectorAll(${js(selector)}), (e) => e.textContent)`);

export const count = (page, selector) => page.evaluate(`document.querySelectorAll(${js(selector)}).length`);

// Records the text of every toast from now on, including those already gone.
export const recordToasts = (page) =>
  page.evaluate(`(() => {
    window.__toasts = window.__toasts || [];
    if (window.__toastObserver) return true;
    window.__toastObserver = new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes)
        if (n.classList && n.classList.contains('notif')) window.__toasts.push(n.querySelector('.notif-msg').textContent);
    });
    window.__toastObserver.observe(document.body, { childList: true, subtree: true });
    return true;
  })()`);
export const toastsOf = (page) => page.evaluate('window.__toasts || []');

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await sleep(600); // let the entry animations finish
  const r = await page.send('Page.captureScreenshot', { format: 'png' });
  const file = path.join(screenshotDir, `${name}.png`);
  writeFileSync(file, Buffer.from(r.data, 'base64'));
  return file;
}

// Signs in as a user does: the sign-in button, the browser, then the callback link handed to a
// later launch.
export async function signInThroughBrowser(env, service, app, browser) {
  await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
  await click(app.page, '#auth-submit');
  const connect = await waitFor(() => browser.opened().find((u) => u.includes('/connect?')), 10000, 'the browser');
  const challengeId = new URL(connect).searchParams.get('challenge_id');
  const start = (await requestsTo(service, 'POST', '/app/auth/desktop/start')).at(-1);
  const { state } = JSON.parse(start.body);
  const link = `plumtrax://auth/callback?code=code-${challengeId}&state=${state}&challenge_id=${challengeId}`;
  assert.equal((await runSecondLaunch(env, [link])).code, 0);
  await waitFor(() => shown(app.page, 'app-screen'), 15000, 'the app screen');
}
