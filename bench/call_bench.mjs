// Prints what one service call costs through the page: N sequential list_team_agents calls
// made from the page of the real application (page -> backend -> fake service -> page) beside
// the curl tool making the same N requests from one process, each on a fresh connection
// ("Connection: close", which the fake service honours: curl's own count of connections made
// is printed too). For scale, the same page's calls that never reach the wire: get_app_info
// (answered on the UI thread) and track_analytics while signed out (a loop task that sends
// nothing). Rounds alternate the page and curl so both meet the same moment's load. Where the
// time goes: the processor time each thread of the application and of its page's renderer
// spends per call, beside curl's own per request (the threads run one after another, so their
// sum bounds a call from below).
//   node bench/call_bench.mjs [N=300] [ROUNDS=5]
import { execFile } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { median, processTree } from './lib/proc.mjs';
import { launchApp, startEnvironment, startFakeService, stopAll } from '../tests/e2e/harness.mjs';

const run = promisify(execFile);
const N = Number(process.argv[2] || 300);
const ROUNDS = Number(process.argv[3] || 5);
const TOKEN = 'bench-token';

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

// One curl process, N requests one after another, each on a connection of its own; the shell's
// `times` gives its user and system time.
async function curl(config) {
  const t = process.hrtime.bigint();
  const { stdout } = await run('bash', ['-c', 'curl -sS --no-progress-meter -K "$1"; times', 'curl', config], { maxBuffer: 1 << 24 });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  const lines = stdout.trim().split('\n');
  const children = lines.pop().split(/\s+/).map((v) => { const m = /(\d+)m([\d.]+)s/.exec(v); return Number(m[1]) * 60 + Number(m[2]); });
  lines.pop(); // the shell's own times
  const connects = lines.reduce((sum, line) => sum + Number(line), 0);
  return { ms, connects, cpu: { user: children[0] * 1000, sys: children[1] * 1000 } };
}

// Processor time so far (ms) of every thread of a process and of the processes below it, by
// "process/thread" name.
const TICK_MS = 10; // the kernel's clock tick for these counts (USER_HZ is 100 on Linux)
function threadTimes(root) {
  const tree = processTree(root).map(String);
  const out = new Map();
  for (const p of tree) {
    try {
      const proc = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      for (const t of readdirSync(`/proc/${p}/task`)) {
        const f = readFileSync(`/proc/${p}/task/${t}/stat`, 'utf8');
        const r = f.slice(f.lastIndexOf(')') + 2).split(' ');
        const name = `${p === String(root) ? 'app' : proc}/${f.slice(f.indexOf('(') + 1, f.lastIndexOf(')'))} ${t}`;
        out.set(name, { user: Number(r[11]) * TICK_MS, sys: Number(r[12]) * TICK_MS });
      }
    } catch { /* gone */ }
  }
  return out;
}
function addTimes(sum, before, after) {
  for (const [k, a] of after) {
    const b = before.get(k) || { user: 0, sys: 0 };
    const s = sum.get(k) || { user: 0, sys: 0 };
    sum.set(k, { user: s.user + a.user - b.user, sys: s.sys + a.sys - b.sys });
  }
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

  let pid = 0;
  const app = await launchApp(env, { service, log: null, started: (child) => { pid = child.pid; } });
  const page = app.page;
  const figures = { agents: [], curl: [], info: [], analytics: [], ratio: [] };
  const cpu = { agents: new Map(), info: new Map(), curl: { user: 0, sys: 0 } };
  const timed = async (into, expr) => {
    const before = threadTimes(pid);
    const ms = await page.evaluate(expr);
    addTimes(into, before, threadTimes(pid));
    return ms;
  };
  let connects = 0;
  await curl(config);
  for (let r = 0; r < ROUNDS; r++) {
    await page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('clear_session')`);
    figures.analytics.push(await page.evaluate(sequential('track_analytics', { eventName: 'bench' })));
    figures.info.push(await timed(cpu.info, sequential('get_app_info')));
    await page.evaluate(
      `window.__PLUMTRAX_INTERNALS__.invoke('save_session', { token: '${TOKEN}', user: 'bench@example.invalid' })`,
    );
    const agents = await timed(cpu.agents, sequential('list_team_agents'));
    const c = await curl(config);
    connects = c.connects;
    cpu.curl.user += c.cpu.user;
    cpu.curl.sys += c.cpu.sys;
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
  const calls = N * ROUNDS;
  const per = (ms) => `${((ms / calls) * 1000).toFixed(0).padStart(5)} us`;
  // A thread shown used more than one clock tick in all, and at least 5 us a call.
  const least = Math.max(0.005, TICK_MS / calls);
  console.log(`Processor time per call, all ${ROUNDS} rounds (clock ticks of ${TICK_MS} ms):`);
  console.log(`  ${'thread'.padEnd(44)} ${'list_team_agents'.padStart(20)}   ${'get_app_info'.padStart(20)}`);
  const names = [...new Set([...cpu.agents.keys(), ...cpu.info.keys()])];
  const zero = { user: 0, sys: 0 };
  const total = { agents: 0, info: 0 };
  for (const k of names) {
    const a = cpu.agents.get(k) || zero, i = cpu.info.get(k) || zero;
    total.agents += a.user + a.sys;
    total.info += i.user + i.sys;
    if ((a.user + a.sys) / calls <= least && (i.user + i.sys) / calls <= least) continue;
    console.log(`  ${k.padEnd(44)} ${per(a.user)} + ${per(a.sys)} sys   ${per(i.user)} + ${per(i.sys)} sys`);
  }
  console.log(`  ${'all threads'.padEnd(44)} ${per(total.agents).padStart(20)}   ${per(total.info).padStart(20)}`);
  console.log(`  ${'curl, per request'.padEnd(44)} ${per(cpu.curl.user)} + ${per(cpu.curl.sys)} sys`);
} finally {
  rmSync(dir, { recursive: true, force: true });
  await stopAll();
  await env.stop();
}
