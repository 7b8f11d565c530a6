// Prints what one service call costs through the page, in wall time and in processor time:
// N sequential list_team_agents calls made from the page of the real application (page ->
// backend -> fake service -> page) beside the curl tool making the same N requests from one
// process, each on a fresh connection ("Connection: close", which the fake service honours:
// curl's own count of connections made is printed too). Once with the fake service answering
// at once on loopback, then for each delay given with it answering that many milliseconds
// after the request, as a service across a network would. For scale, the same page's calls
// that never reach the wire: get_app_info (answered on the UI thread) and track_analytics
// while signed out (a loop task that sends nothing). Then MANY calls with 300 of them in flight
// at a time (each answer starts the next), beside curl making the same requests from one
// process with `--parallel --parallel-immediate --parallel-max 300` (300 is the most curl runs
// at once), against the service answering at once. Rounds alternate the page and curl so both
// meet the same moment's load. Processor time is that of every thread of the application and
// of its page's renderer (the kernel's run time of each, in nanoseconds), against curl's own
// user and system time; the threads that spent most are listed.
//   node bench/call_bench.mjs [N=300] [ROUNDS=5] [DELAYS_MS=5,20] [MANY=1000]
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
const DELAYS = (process.argv[4] ?? '5,20').split(',').filter(Boolean).map(Number);
const MANY = Number(process.argv[5] || 1000);
const AT_ONCE = Math.min(MANY, 300);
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

// MANY calls with AT_ONCE of them in flight, each answer starting the next; the page's clock.
const atATime = (command) => `(async () => {
  const invoke = window.__PLUMTRAX_INTERNALS__.invoke;
  let started = 0;
  const worker = async () => {
    while (started < ${MANY}) {
      started++;
      await invoke(${JSON.stringify(command)});
    }
  };
  const t = performance.now();
  await Promise.all(Array.from({ length: ${AT_ONCE} }, worker));
  return performance.now() - t;
})()`;

// One curl process making the requests of a config file, each on a connection of its own: one
// after another, or as `options` say; the shell's `times` gives its user and system time (ms).
async function curl(config, options = '') {
  const t = process.hrtime.bigint();
  const script = `curl -sS --no-progress-meter ${options} -K "$1"; times`;
  const { stdout } = await run('bash', ['-c', script, 'curl', config], { maxBuffer: 1 << 24 });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  const lines = stdout.trim().split('\n');
  const children = lines
    .pop()
    .split(/\s+/)
    .map((v) => {
      const m = /(\d+)m([\d.]+)s/.exec(v);
      return Number(m[1]) * 60 + Number(m[2]);
    });
  lines.pop(); // the shell's own times
  const connects = lines.reduce((sum, line) => sum + Number(line), 0);
  return { ms, connects, cpu: (children[0] + children[1]) * 1000 };
}

// Processor time so far (ms) of every thread of a process and of the processes below it, by
// "process/thread" name.
function threadTimes(root) {
  const out = new Map();
  for (const p of processTree(root).map(String)) {
    try {
      const proc = p === String(root) ? 'app' : readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      for (const t of readdirSync(`/proc/${p}/task`)) {
        const comm = readFileSync(`/proc/${p}/task/${t}/comm`, 'utf8').trim();
        const ns = Number(readFileSync(`/proc/${p}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
        out.set(`${proc}/${comm} ${t}`, ns / 1e6);
      }
    } catch {
      /* gone */
    }
  }
  return out;
}
function addTimes(sum, before, after) {
  for (const [k, a] of after) sum.set(k, (sum.get(k) || 0) + a - (before.get(k) || 0));
}
const totalOf = (times) => [...times.values()].reduce((s, v) => s + v, 0);

const env = await startEnvironment();
const service = await startFakeService();
const dir = mkdtempSync(path.join(tmpdir(), 'pt-call-bench-'));
try {
  const url = `${service.url}/desktop/agents`;
  const curlConfig = (name, n) => {
    let text =
      'header = "content-type: application/json"\nheader = "accept: application/json"\n' +
      `header = "authorization: Bearer ${TOKEN}"\nheader = "Connection: close"\n`;
    for (let i = 0; i < n; i++) text += `url = "${url}"\noutput = "/dev/null"\nwrite-out = "%{num_connects}\\n"\n`;
    writeFileSync(path.join(dir, name), text);
    return path.join(dir, name);
  };
  const config = curlConfig('curl.cfg', N);
  const manyConfig = curlConfig('many.cfg', MANY);
  const curlParallel = `--parallel --parallel-immediate --parallel-max ${AT_ONCE}`;
  // The agent list answers the bench's token after this long.
  const delay = (ms) =>
    fetch(`${service.url}/__fake/slow`, { method: 'POST', body: JSON.stringify({ token: TOKEN, ms }) });

  let pid = 0;
  const app = await launchApp(env, { service, log: null, started: (child) => (pid = child.pid) });
  const page = app.page;
  const timed = async (into, expr) => {
    const before = threadTimes(pid);
    const ms = await page.evaluate(expr);
    addTimes(into, before, threadTimes(pid));
    return ms;
  };
  const signIn = () =>
    page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('save_session', { token: '${TOKEN}', user: 'bench@example.invalid' })`);

  // One set of rounds against the service as it answers now: the page's and curl's wall time
  // and processor time.
  const measure = async (scale) => {
    const f = { agents: [], curl: [], ratio: [], info: [], analytics: [], cpuRatio: [] };
    const cpu = { agents: new Map(), info: new Map(), curl: 0 };
    let connects = 0;
    await curl(config);
    for (let r = 0; r < ROUNDS; r++) {
      if (scale) {
        await page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('clear_session')`);
        f.analytics.push(await page.evaluate(sequential('track_analytics', { eventName: 'bench' })));
        f.info.push(await timed(cpu.info, sequential('get_app_info')));
        await signIn();
      }
      const round = new Map();
      const agents = await timed(round, sequential('list_team_agents'));
      addTimes(cpu.agents, new Map(), round);
      const c = await curl(config);
      connects = c.connects;
      cpu.curl += c.cpu;
      f.agents.push(agents);
      f.curl.push(c.ms);
      f.ratio.push(agents / c.ms);
      f.cpuRatio.push(totalOf(round) / c.cpu);
    }
    return { f, cpu, connects };
  };

  await signIn();
  // What the application spends while nobody calls (its engine's timers and the like), per
  // second, for scale beside the calls' figures.
  const idle = new Map();
  const idleMs = 5000;
  {
    await new Promise((resolve) => setTimeout(resolve, 5000)); // the page's own work on signing in
    const before = threadTimes(pid);
    await new Promise((resolve) => setTimeout(resolve, idleMs));
    addTimes(idle, before, threadTimes(pid));
  }
  const idlePerMs = totalOf(idle) / idleMs;
  const sets = [{ ms: 0, ...(await measure(true)) }];
  // Many at a time, against the service answering at once.
  const many = { page: [], curl: [], ratio: [], cpuRatio: [], connects: 0 };
  await curl(manyConfig, curlParallel);
  for (let r = 0; r < ROUNDS; r++) {
    const round = new Map();
    const ms = await timed(round, atATime('list_team_agents'));
    const c = await curl(manyConfig, curlParallel);
    many.connects = c.connects;
    many.page.push(ms);
    many.curl.push(c.ms);
    many.ratio.push(ms / c.ms);
    many.cpuRatio.push(totalOf(round) / c.cpu);
  }
  for (const ms of DELAYS) {
    await delay(ms);
    sets.push({ ms, ...(await measure(false)) });
  }
  await app.stop();

  const calls = N * ROUNDS;
  const per = (ms) => `${((ms / calls) * 1000).toFixed(0).padStart(5)} us`;
  const rounds = (xs) => `${median(xs).toFixed(2)} (rounds: ${xs.map((x) => x.toFixed(2)).join(' ')})`;
  const line = (label, ms) => console.log(`  ${label.padEnd(52)} ${ms.toFixed(1).padStart(8)} ms  ${us(ms)}`);
  console.log(`The application signed in and idle: ${(idlePerMs * 1000).toFixed(1)} ms of processor time a second`);
  for (const { ms, f, cpu, connects } of sets) {
    const where = ms ? `answering after ${ms} ms` : 'answering at once';
    console.log(`${N} sequential calls from the page, fake service on 127.0.0.1 ${where} (median of ${ROUNDS} rounds):`);
    line('list_team_agents through the page', median(f.agents));
    line(`curl, one process, Connection: close (${connects} connects)`, median(f.curl));
    if (f.info.length) {
      line('get_app_info through the page (no transport)', median(f.info));
      line('track_analytics signed out (a task, no wire)', median(f.analytics));
    }
    console.log(`  wall time page/curl:      ${rounds(f.ratio)}`);
    console.log(`  processor time page/curl: ${rounds(f.cpuRatio)}`);
    console.log(`  processor time per call, all ${ROUNDS} rounds:`);
    const shown = [...cpu.agents.entries()].filter(([, v]) => v / calls >= 0.005).sort((a, b) => b[1] - a[1]);
    for (const [k, v] of shown) {
      const i = cpu.info.get(k);
      console.log(`    ${k.padEnd(48)} ${per(v)}${i !== undefined ? `   get_app_info ${per(i)}` : ''}`);
    }
    const info = f.info.length ? `   get_app_info ${per(totalOf(cpu.info))}` : '';
    console.log(`    ${'all threads'.padEnd(48)} ${per(totalOf(cpu.agents))}${info}`);
    console.log(`    ${'curl, per request'.padEnd(48)} ${per(cpu.curl)}`);
    const idleShare = (idlePerMs * f.agents.reduce((a, b) => a + b, 0)) / calls;
    console.log(`    ${'of all threads: the idle application as long'.padEnd(48)} ${(idleShare * 1000).toFixed(0).padStart(5)} us`);
  }
  console.log(`${MANY} calls from the page, ${AT_ONCE} at a time, fake service answering at once (median of ${ROUNDS} rounds):`);
  const msOf = (xs) => `${median(xs).toFixed(1).padStart(8)} ms`;
  console.log(`  ${'list_team_agents through the page'.padEnd(52)} ${msOf(many.page)}`);
  console.log(`  ${`curl ${curlParallel} (${many.connects} connects)`.padEnd(52)} ${msOf(many.curl)}`);
  console.log(`  wall time page/curl:      ${rounds(many.ratio)}`);
  console.log(`  processor time page/curl: ${rounds(many.cpuRatio)}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
  await stopAll();
  await env.stop();
}
