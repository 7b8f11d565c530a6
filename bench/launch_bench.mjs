// Prints how long a later launch takes to be handed to the running instance (process start to
// exit, as a launcher sees it) with nothing else at the rendezvous, behind 1 connection that
// never sends, and behind IDLE of them; then with the instance's descriptor limit lowered so
// that a flood of idle connections reaches it: the instance's processor use meanwhile and the
// later launch's time.
//   node bench/launch_bench.mjs [IDLE=1000] [RUNS=3]
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';

import { median } from './lib/proc.mjs';
import { launchApp, runSecondLaunch, sleep, startEnvironment, stopAll } from '../tests/e2e/harness.mjs';

const run = promisify(execFile);
const IDLE = Number(process.argv[2] || 1000);
const RUNS = Number(process.argv[3] || 3);

// Connections that connect and then say nothing; resolves once the kernel took each of them.
async function idleConnections(socket, n) {
  const all = [];
  for (let i = 0; i < n; i += 100) {
    const batch = Array.from({ length: Math.min(100, n - i) }, () => new Promise((resolve) => {
      const c = net.createConnection(socket);
      c.on('connect', () => resolve(c));
      c.on('error', () => resolve(c));
    }));
    all.push(...(await Promise.all(batch)));
  }
  return all;
}

// The later launch's time, or what became of it when it was not handed over.
async function laterLaunch(env) {
  const t = Date.now();
  const r = await runSecondLaunch(env, []);
  const ms = Date.now() - t;
  if (r.code === 0) return `${ms} ms`;
  const why = /not handed over: (.*)/.exec(r.stderr)?.[1] ?? `status ${r.code}`;
  return `not handed over after ${ms} ms (${why})`;
}

// Processor time (ms) the process has used so far.
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

const env = await startEnvironment();
try {
  const app = await launchApp(env);
  await app.waitForLog(/Plumtrax Desktop ready/);
  const socket = path.join(env.dirs.runtime, 'plumtrax-desktop.sock');
  await laterLaunch(env); // the program's files in the page cache

  for (const n of [0, 1, IDLE]) {
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      const idle = await idleConnections(socket, n);
      await sleep(200);
      times.push(await laterLaunch(env));
      for (const c of idle) c.destroy();
      await sleep(300);
    }
    const ms = times.map((x) => Number.parseInt(x, 10)).filter((x) => !Number.isNaN(x));
    console.log(`later launch behind ${String(n).padStart(5)} idle connections: ${times.join(', ')} (median ${median(ms)} ms)`);
  }

  // The descriptor limit: what the instance holds now, and 200 more.
  const open = readdirSync(`/proc/${app.child.pid}/fd`).length;
  const limit = open + 200;
  await run('prlimit', [`--pid=${app.child.pid}`, `--nofile=${limit}:${limit}`]);
  const flood = await idleConnections(socket, Math.max(IDLE, 400));
  await sleep(500);
  const before = cpuMs(app.child.pid);
  const t = Date.now();
  await sleep(3000);
  const share = ((cpuMs(app.child.pid) - before) / (Date.now() - t)) * 100;
  console.log(`with ${flood.length} idle connections against a limit of ${limit} descriptors: ${share.toFixed(0)} % of a core over 3 s`);
  console.log(`later launch at the descriptor limit: ${await laterLaunch(env)}`);
  for (const c of flood) c.destroy();
  await app.stop();
} finally {
  await env.stop();
  await stopAll();
}
