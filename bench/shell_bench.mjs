// Prints: process start to page loaded, and the process tree's memory after load (RSS, PSS),
// for the application and for a bare Qt web view showing one static page, in the same run;
// then the bridge's round-trip time for N sequential and N concurrent get_app_info calls.
//   node bench/shell_bench.mjs [N=1000] [RUNS=3]
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

import { appBinary, launchApp, sleep, startEnvironment, startFakeService, stopAll, waitFor } from '../tests/e2e/harness.mjs';

const N = Number(process.argv[2] || 1000);
const RUNS = Number(process.argv[3] || 3);
const bare = path.join(path.dirname(appBinary()), '../../bench/bare_webview');

function tree(root) {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) || []) walk(c);
  };
  walk(root);
  return out;
}

function memory(root) {
  let rss = 0;
  let pss = 0;
  for (const pid of tree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
    } catch {}
  }
  return { rss: rss / 1024, pss: pss / 1024 };
}

async function startup(env, service, program) {
  const t0 = Date.now();
  const app =
    program === 'app'
      ? await launchApp(env, { service })
      : await launchApp(env, { binary: bare, acceptPage: (u) => u === 'about:blank' || u.startsWith('data:') });
  if (program !== 'app') await waitFor(() => app.page.evaluate("document.title === 'bare' && document.readyState === 'complete'"), 20000, 'the static page');
  const loadedAt = await app.page.evaluate(
    `performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd`,
  );
  await sleep(1000);
  const mem = memory(app.child.pid);
  return { app, ms: loadedAt - t0, ...mem };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const env = await startEnvironment();
const service = await startFakeService();
try {
  const results = { app: [], bare: [] };
  for (let i = 0; i < RUNS; i++) {
    for (const program of ['app', 'bare']) {
      const r = await startup(env, service, program);
      results[program].push(r);
      if (program === 'app' && i === RUNS - 1) {
        const times = await r.app.page.evaluate(`(async () => {
          const invoke = window.__PLUMTRAX_INTERNALS__.invoke;
          for (let i = 0; i < 20; i++) await invoke('get_app_info');
          let t = performance.now();
          for (let i = 0; i < ${N}; i++) await invoke('get_app_info');
          const sequential = performance.now() - t;
          t = performance.now();
          await Promise.all(Array.from({ length: ${N} }, () => invoke('get_app_info')));
          return { sequential, concurrent: performance.now() - t };
        })()`);
        results.bridge = times;
      }
      await r.app.stop();
    }
  }
  console.log(`start-up to page loaded, and memory of the process tree 1 s after load (median of ${RUNS}):`);
  for (const program of ['app', 'bare']) {
    const rs = results[program];
    const label = program === 'app' ? 'plumtrax-desktop' : 'bare Qt web view';
    console.log(
      `  ${label.padEnd(18)} ${median(rs.map((r) => r.ms)).toFixed(0).padStart(6)} ms   RSS ${median(rs.map((r) => r.rss)).toFixed(1).padStart(7)} MiB   PSS ${median(rs.map((r) => r.pss)).toFixed(1).padStart(7)} MiB`,
    );
  }
  const b = results.bridge;
  console.log(`bridge round trip, get_app_info from the page:`);
  console.log(`  ${N} sequential: ${b.sequential.toFixed(1)} ms total, ${((b.sequential / N) * 1000).toFixed(0)} us a call`);
  console.log(`  ${N} concurrent: ${b.concurrent.toFixed(1)} ms total, ${((b.concurrent / N) * 1000).toFixed(0)} us a call`);
} finally {
  await stopAll();
  await env.stop();
}
