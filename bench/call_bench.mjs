// Prints what one service call costs through the page: N sequential list_team_agents calls
// made from the page of the real application (page -> backend -> fake service -> page) beside
// the curl tool making the same N requests from one process, each on a fresh connection
// ("Connection: close", which the fake service honours: curl's own count of connections made
// is printed too). For scale, the same page's calls that never reach the wire: get_app_info
// (answered on the UI thread) and track_analytics while signed out (a loop task that sends
// nothing). Rounds alternate the page and curl so both meet the same moment's load.
//   node bench/call_bench.mjs [N=300] [ROUNDS=5]
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { launchApp, startEnvironment, startFakeService, stopAll } from '../tests/e2e/harness.mjs';

const run = promisify(execFile);
const N = Number(process.argv[2] || 300);
const ROUNDS = Number(process.argv[3] || 5);
const TOKEN = 'bench-token';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const us = (ms) => `${((ms / N) * 1000).toFixed(0).padStart(5)} us a call`;

// The page's own clock around N sequential calls of one command.
const sequential = (command, args = {}) => `(async () => {
  const invoke = window.__PLUMTRAX_INTERNALS__.invoke;
  const args = ${JSON.stringify(args)};
  for (let i = 0; i < 20; i++) await invoke(${JSON.stringify(command)}, args);
  const t = performance.now();
  for (let i = 0; i < ${N}; i++) await invoke(${JSON.stringify(command)}, args);
  return performance.now() - t;
})()`;

// One curl process, N requests one after another, each on a connection of its own.
async function curl(config) {
  const t = process.hrtime.bigint();
  const { stdout } = await run('curl', ['-sS', '--no-progress-meter', '-K', config], { maxBuffer: 1 << 24 });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  const connects = stdout.trim().split('\n').reduce((sum, line) => sum + Number(line), 0);
  return { ms, connects };
}

const env = await startEnvironment();
const service = await startFakeService();
const dir = mkdtempSync(path.join(tmpdir(), 'pt-call-bench-'));
try {
  const config = path.join(dir, 'curl.cfg');
  const url = `${service.url}/desktop/agents`;
  let text =
    'header = "content-type: application/json"\nheader = "accept: application/json"\n' +
    `header = "authorization: Bearer ${TOKEN}"\nheader = "Connection: close"\n`;
  for (let i = 0; i < N; i++) text += `url = "${url}"\noutput = "/dev/null"\nwrite-out = "%{num_connects}\\n"\n`;
  writeFileSync(config, text);

  const app = await launchApp(env, { service });
  const page = app.page;
  const figures = { agents: [], curl: [], info: [], analytics: [], ratio: [] };
  let connects = 0;
  await curl(config);
  for (let r = 0; r < ROUNDS; r++) {
    await page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('clear_session')`);
    figures.analytics.push(await page.evaluate(sequential('track_analytics', { eventName: 'bench' })));
    figures.info.push(await page.evaluate(sequential('get_app_info')));
    await page.evaluate(
      `window.__PLUMTRAX_INTERNALS__.invoke('save_session', { token: '${TOKEN}', user: 'bench@example.invalid' })`,
    );
    const agents = await page.evaluate(sequential('list_team_agents'));
    const c = await curl(config);
    connects = c.connects;
    figures.agents.push(agents);
    figures.curl.push(c.ms);
    figures.ratio.push(agents / c.ms);
  }
  await app.stop();

  console.log(`${N} sequential calls from the page, fake service on 127.0.0.1 (median of ${ROUNDS} rounds):`);
  const line = (label, ms) => console.log(`  ${label.padEnd(44)} ${ms.toFixed(1).padStart(8)} ms  ${us(ms)}`);
  line('list_team_agents through the page', median(figures.agents));
  line(`curl, one process, Connection: close (${connects} connects)`, median(figures.curl));
  line('get_app_info through the page (no transport)', median(figures.info));
  line('track_analytics signed out (a task, no wire)', median(figures.analytics));
  console.log(
    `  ratio page/curl: ${median(figures.ratio).toFixed(2)} (rounds: ${figures.ratio.map((x) => x.toFixed(2)).join(' ')})`,
  );
} finally {
  rmSync(dir, { recursive: true, force: true });
  await stopAll();
  await env.stop();
}
