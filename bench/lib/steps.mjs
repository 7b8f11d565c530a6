// What the page benchmarks that time steps in the real window share: a trace of the renderer's
// tasks over a step, the gaps between its animation frames, the processor time of the whole
// application (its web engine's raster threads included), typed keys and the table of steps.
import { readFileSync } from 'node:fs';
import { median, processTree } from './proc.mjs';

// In the page: animation-frame times from a mark on.
export const FRAME_PROBE = `(() => {
  if (window.__bench) return true;
  const b = window.__bench = { frames: [], from: 0 };
  const frame = (t) => { b.frames.push(t); requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  return true;
})()`;

// Starts a step: frames are counted from now.
export const MARK_FRAMES = `(() => { window.__bench.from = performance.now(); window.__bench.frames = []; return true; })()`;

// In the page, once `done` (an expression) holds: the longest frame gap and the time the step
// took; null until then and for 400 ms more, so that what comes right after the step counts.
export const settledWhen = (done) => `(() => {
  if (!(${done})) return null;
  const b = window.__bench;
  b.doneAt ??= performance.now();
  if (performance.now() - b.doneAt < 400) return null;
  let gap = b.frames.length ? b.frames[0] - b.from : 0;
  for (let i = 1; i < b.frames.length; i++) gap = Math.max(gap, b.frames[i] - b.frames[i - 1]);
  const out = { gap, complete: b.doneAt - b.from };
  b.doneAt = undefined;
  return out;
})()`;

// Processor seconds of every thread of the process tree under `pid` (the application, its web
// engine's processes and their raster threads).
export function treeCpu(pid) {
  let sum = 0;
  for (const p of processTree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      sum += (Number(f[11]) + Number(f[12])) / 100;
    } catch {
      // a process that ended meanwhile
    }
  }
  return sum;
}

/** Sends the trace events of the page to a step under way (once per page). */
export function collectTraces(page) {
  page.on('Tracing.dataCollected', ({ value }) => page.collecting?.push(...value));
  page.on('Tracing.tracingComplete', () => page.tracingDone?.());
}

// Runs a step under a light trace of the renderer's tasks: each task's wall and CPU time, and
// the application's processor time over the step (`pid`: the application's process).
export async function traced(page, pid, step) {
  const events = [];
  let ended;
  const complete = new Promise((r) => { ended = r; });
  page.collecting = events;
  page.tracingDone = ended;
  await page.send('Tracing.start', { categories: 'toplevel,devtools.timeline,__metadata', transferMode: 'ReportEvents' });
  const cpuFrom = treeCpu(pid);
  const result = await step();
  const appCpu = (treeCpu(pid) - cpuFrom) * 1000;
  await page.send('Tracing.end');
  await complete;
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  // a task of the thread's loop ("RunTask" in other versions of the engine)
  const tasks = events.filter((e) => e.ph === 'X' && /(^|::)RunTask$/.test(e.name) && main && e.pid === main.pid && e.tid === main.tid);
  const over = tasks.filter((t) => t.dur > 50_000);
  // what the longest task (by CPU) spent itself on: its largest parts
  const worst = tasks.reduce((w, t) => ((t.tdur ?? 0) > (w?.tdur ?? -1) ? t : w), null);
  const parts = new Map();
  for (const e of events) {
    if (!worst || e === worst || e.ph !== 'X' || e.tid !== worst.tid || e.pid !== worst.pid) continue;
    if (e.ts < worst.ts || e.ts + e.dur > worst.ts + worst.dur || /RunTask$/.test(e.name)) continue;
    parts.set(e.name, Math.max(parts.get(e.name) ?? 0, e.tdur ?? 0));
  }
  const what = [...parts].sort((a, b) => b[1] - a[1]).slice(0, 3).map(([n, us]) => `${n} ${(us / 1000).toFixed(0)} ms`).join(', ');
  return {
    ...result,
    what,
    longest: Math.max(0, ...tasks.map((t) => t.dur)) / 1000,
    longestCpu: Math.max(0, ...tasks.map((t) => t.tdur ?? 0)) / 1000,
    total: over.reduce((sum, t) => sum + t.dur, 0) / 1000,
    appCpu,
  };
}

/** Types one key into the focused field as the keyboard does: a letter, or 'Backspace'. */
export async function key(page, ch) {
  if (ch === 'Backspace') {
    await page.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: ch, code: ch, windowsVirtualKeyCode: 8 });
    await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch, code: ch, windowsVirtualKeyCode: 8 });
    return;
  }
  const code = `Key${ch.toUpperCase()}`;
  const vk = ch.toUpperCase().charCodeAt(0);
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, code, text: ch, windowsVirtualKeyCode: vk });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch, code, windowsVirtualKeyCode: vk });
}

const ms = (x) => `${x.toFixed(0).padStart(5)} ms`;

// The table of the steps' medians over the runs (each run a list of [step, figures]), then the
// worst over all runs of the steps from `keysFrom` on (the keystrokes).
export function reportSteps(title, runs, { complete = 'complete', keysFrom = 1 } = {}) {
  console.log(`\n${title}`);
  const cols = ['longest task', 'its cpu', 'tasks > 50 ms', 'longest frame gap', complete, 'app cpu'];
  const keys = ['longest', 'longestCpu', 'total', 'gap', 'complete', 'appCpu'];
  console.log(`  ${'step'.padEnd(24)}${cols.map((c) => c.padStart(19)).join('')}`);
  runs[0].forEach(([step], i) => {
    const at = (k) => median(runs.map((r) => r[i][1][k]));
    console.log(`  ${step.padEnd(24)}${keys.map((k) => ms(at(k)).padStart(19)).join('')}`);
  });
  const later = runs.flatMap((r) => r.slice(keysFrom).map(([, v]) => v));
  if (!later.length) return;
  const most = (k) => ms(Math.max(...later.map((x) => x[k])));
  const worst = later.reduce((w, k) => (k.longestCpu > w.longestCpu ? k : w));
  console.log(`  the worst keystroke of all runs: longest task ${most('longest')}, ${most('longestCpu')} of it cpu (${worst.what}); longest frame gap ${most('gap')}`);
}

/**
 * Runs `run()` RUNS times, each time with this build's application and, when `other` names
 * another build's executable, that one first (both meet the same moment's load); returns
 * [[label, runs]] for each build.
 */
export async function beforeAndAfter(runs, other, run) {
  const builds = other ? [['other build', other], ['this build', null]] : [['this build', null]];
  const own = process.env.PT_APP_BINARY;
  const results = builds.map(() => []);
  for (let i = 0; i < runs; i++) {
    for (const [b, [, binary]] of builds.entries()) {
      if (binary) process.env.PT_APP_BINARY = binary;
      else if (own === undefined) delete process.env.PT_APP_BINARY;
      else process.env.PT_APP_BINARY = own;
      results[b].push(await run());
    }
  }
  return builds.map(([label, binary], b) => [binary ? `${label} (${binary})` : label, results[b]]);
}
