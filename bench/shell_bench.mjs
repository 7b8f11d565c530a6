// Prints: process start to the first screen a user sees (the sign-in card; its page's load event
// comes before it) and the process tree's memory after it (RSS, PSS) for the application, and
// process start to its one static page loaded (what it shows) for a bare Qt web view, started
// one after the other in each run, both at the log level they ship with; the same with a stored
// session (the first screen is then the restored app screen); then the bridge's round-trip time
// for N sequential and N concurrent get_app_info calls.
//   node bench/shell_bench.mjs [N=1000] [RUNS=3]
// The machine's other load shows in every figure: read the ratios, taken run by run.
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { median, processTree } from './lib/proc.mjs';
import { appBinary, launchApp, sleep, startEnvironment, startFakeService, stopAll, waitFor } from '../tests/e2e/harness.mjs';

const N = Number(process.argv[2] || 1000);
const RUNS = Number(process.argv[3] || 3);
const bare = path.join(path.dirname(appBinary()), '../../bench/bare_webview');

function memory(root) {
  let rss = 0;
  let pss = 0;
  for (const pid of processTree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
    } catch {
      // the process ended while the tree was read
    }
  }
  return { rss: rss / 1024, pss: pss / 1024 };
}

// The page marks the moment its start-up ends on a screen.
const FIRST_SCREEN = `(() => { const m = performance.getEntriesByName('pt-first-screen')[0];
  return m ? { at: performance.timeOrigin + m.startTime,
    screen: ['auth-screen', 'app-screen'].find((id) => document.getElementById(id).style.display !== 'none') } : null; })()`;

async function startup(env, service, program, { measureMemory = false } = {}) {
  const t0 = Date.now();
  const app =
    program === 'app'
      ? await launchApp(env, { service, log: null })
      : await launchApp(env, { binary: bare, log: null, acceptPage: (u) => u === 'about:blank' || u.startsWith('data:') });
  if (program !== 'app') await waitFor(() => app.page.evaluate("document.title === 'bare' && document.readyState === 'complete'"), 20000, 'the static page');
  const loadedAt = await app.page.evaluate(
    `performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd`,
  );
  const first = program === 'app' ? await waitFor(() => app.page.evaluate(FIRST_SCREEN), 20000, 'the first screen') : null;
  let mem = {};
  if (measureMemory) {
    await sleep(1000);
    mem = memory(app.child.pid);
  }
  return { app, ms: loadedAt - t0, first: first && { ms: first.at - t0, screen: first.screen }, ...mem };
}

const ms = (x) => `${x.toFixed(0).padStart(6)} ms`;

const screenName = { 'auth-screen': 'the sign-in card', 'app-screen': 'the restored app screen' };

// Each run starts the application, then the bare view: both meet the same moment's load. A
// first round, not counted, lets both find their files in the page cache and the web profile
// on disk, as every start but the very first does.
async function interleaved(env, service, label, { measureMemory, last }) {
  for (const program of ['app', 'bare']) await (await startup(env, service, program)).app.stop();
  const results = { app: [], bare: [] };
  for (let i = 0; i < RUNS; i++) {
    for (const program of ['app', 'bare']) {
      const r = await startup(env, service, program, { measureMemory });
      results[program].push(r);
      if (program === 'app' && i === RUNS - 1 && last) await last(r.app);
      await r.app.stop();
    }
  }
  const app = results.app;
  const screens = [...new Set(app.map((r) => screenName[r.first.screen] || r.first.screen))].join(', ');
  console.log(`${label} (median of ${RUNS} runs, from process start):`);
  const mem = (rs) =>
    measureMemory
      ? `   RSS ${median(rs.map((r) => r.rss)).toFixed(1).padStart(7)} MiB   PSS ${median(rs.map((r) => r.pss)).toFixed(1).padStart(7)} MiB`
      : '';
  console.log(`  plumtrax-desktop   first screen ${ms(median(app.map((r) => r.first.ms)))}${mem(app)}   (${screens}; page loaded ${ms(median(app.map((r) => r.ms))).trim()})`);
  console.log(`  bare Qt web view   page loaded  ${ms(median(results.bare.map((r) => r.ms)))}${mem(results.bare)}`);
  const ratios = app.map((r, i) => r.first.ms / results.bare[i].ms);
  console.log(`  start-up, application's first screen / bare view's page: ${median(ratios).toFixed(3)} (median of the runs' ratios: ${ratios.map((x) => x.toFixed(2)).join(' ')})`);
}

async function storeSession(env, service) {
  const app = await launchApp(env, { service, log: null });
  await app.page.evaluate(`(async () => {
    const invoke = window.__PLUMTRAX_INTERNALS__.invoke;
    await invoke('credentials:set', { key: 'pt_desktop_access_token', value: 'bench-access-token' });
    await invoke('credentials:set', { key: 'pt_desktop_refresh_token', value: 'bench-refresh-token' });
    localStorage.setItem('pt_desktop_auth_v2', JSON.stringify({ user: { email: 'bench@example.invalid' } }));
    return true;
  })()`);
  await app.stop();
}

const env = await startEnvironment({ keyring: true });
const service = await startFakeService();
try {
  let bridge;
  await interleaved(env, service, 'start-up, no stored session', {
    measureMemory: true,
    last: async (app) => {
      bridge = await app.page.evaluate(`(async () => {
        const invoke = window.__PLUMTRAX_INTERNALS__.invoke;
        for (let i = 0; i < 20; i++) await invoke('get_app_info');
        let t = performance.now();
        for (let i = 0; i < ${N}; i++) await invoke('get_app_info');
        const sequential = performance.now() - t;
        t = performance.now();
        await Promise.all(Array.from({ length: ${N} }, () => invoke('get_app_info')));
        return { sequential, concurrent: performance.now() - t };
      })()`);
    },
  });
  await storeSession(env, service);
  await interleaved(env, service, 'start-up, a stored session', { measureMemory: false });
  console.log(`bridge round trip, get_app_info from the page:`);
  console.log(`  ${N} sequential: ${bridge.sequential.toFixed(1)} ms total, ${((bridge.sequential / N) * 1000).toFixed(0)} us a call`);
  console.log(`  ${N} concurrent: ${bridge.concurrent.toFixed(1)} ms total, ${((bridge.concurrent / N) * 1000).toFixed(0)} us a call`);
} finally {
  await stopAll();
  await env.stop();
}
