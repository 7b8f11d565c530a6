// Prints how long My Files blocks the page with many stored files: choosing "All" in the
// page-size list, then each keystroke of a search typed into the search box and then each
// Backspace that takes it away again (the list narrows from 1000 to 250 files and widens back,
// each keystroke redrawing it whole). For each step, from the window's renderer: the
// longest main-thread task in wall time and in the thread's own CPU time (on a busy machine
// the wall time also holds the time the thread waited for a core), the sum of the tasks over
// 50 ms, the longest gap between two animation frames (what the user sees as a freeze), and
// the time until the list had every row. The real window at 1100x750 against the fake service.
//   node bench/files_bench.mjs [FILES=1000] [RUNS=3] [OTHER_BUILD]
// With OTHER_BUILD (the path of another build's executable, say one from before a change),
// each run starts that one and then this one, so both meet the same moment's load, and both
// tables are printed.
import { median } from './lib/proc.mjs';
import { startSignedIn, fakePost } from '../tests/e2e/page.mjs';
import { stopAll, waitFor } from '../tests/e2e/harness.mjs';

const FILES = Number(process.argv[2] || 1000);
const RUNS = Number(process.argv[3] || 3);
const OTHER = process.argv[4] || null;
const QUERY = 'report';

const TYPES = [
  ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'docx', '18.2 KB'],
  ['application/pdf', 'pdf', '1.1 MB'],
  ['image/jpeg', 'jpg', '2.4 MB'],
  ['text/csv', 'csv', '3 KB'],
];

// Four kinds of name, so that each prefix of the search matches another share of the files:
// "r" and "re" three in four, "rep" one in two, "repo" to "report" one in four.
const NAMES = ['Quarterly report', 'Receipt', 'Repair notes', 'Photo'];

function benchFiles(n) {
  return Array.from({ length: n }, (_, i) => {
    const [mime, ext, size] = TYPES[i % TYPES.length];
    const long = i % 5 === 0 ? ' with the appendix of figures and the reviewers’ comments, final version' : '';
    return {
      id: `bf-${i}`,
      filename: `${NAMES[i % NAMES.length]} ${String(i).padStart(4, '0')}${long}.${ext}`,
      file_size: 1000 + i,
      file_size_formatted: size,
      mime_type: mime,
      created_at: new Date(Date.now() - i * 3_600_000).toISOString(),
      is_public: i % 7 === 0,
      share_url: i % 7 === 0 ? `https://loftbin.example/s/bf-${i}` : null,
    };
  });
}

// In the page: animation-frame gaps from a mark on; and the mark's time.
const PROBE = `(() => {
  if (window.__bench) return true;
  const b = window.__bench = { frames: [], from: 0 };
  const frame = (t) => { b.frames.push(t); requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  return true;
})()`;

// The list on show before a step is marked: the step ends on a list drawn for it.
const MARK = `(() => {
  const grid = document.querySelector('#loftbin-file-list .loftbin-file-grid');
  if (grid) grid.__benchOld = true;
  window.__bench.from = performance.now();
  window.__bench.frames = [];
  return true;
})()`;

// rows: the number of rows the step ends with; heading: the list's heading then. Done once the
// rows are there and 400 ms more have passed.
const settled = (rows, heading) => `(() => {
  const grid = document.querySelector('#loftbin-file-list .loftbin-file-grid');
  const n = !grid || grid.__benchOld ? -1 : grid.querySelectorAll('.loftbin-file').length;
  const h = (document.querySelector('#loftbin-file-list .inbox-section-label') || {}).textContent;
  if (n !== ${rows} || h !== ${JSON.stringify(heading)}) return null;
  const b = window.__bench;
  b.doneAt ??= performance.now();
  if (performance.now() - b.doneAt < 400) return null;
  let gap = b.frames.length ? b.frames[0] - b.from : 0;
  for (let i = 1; i < b.frames.length; i++) gap = Math.max(gap, b.frames[i] - b.frames[i - 1]);
  const out = { gap, complete: b.doneAt - b.from };
  b.doneAt = undefined;
  return out;
})()`;

// Runs a step under a light trace of the renderer's tasks: each task's wall and CPU time.
async function traced(page, step) {
  const events = [];
  let ended;
  const complete = new Promise((r) => { ended = r; });
  page.collecting = events;
  page.tracingDone = ended;
  await page.send('Tracing.start', { categories: 'toplevel,devtools.timeline,__metadata', transferMode: 'ReportEvents' });
  const result = await step();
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
  };
}

async function key(page, ch) {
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

async function run(files) {
  const s = await startSignedIn({ seed: (service) => fakePost(service, '/__fake/files', { files }), log: null });
  try {
    const { page } = s.app;
    await page.evaluate(`localStorage.setItem('loftbinPageSize', '25'); true`);
    await page.evaluate(`document.querySelector('.sidebar-item[data-panel="files"]').click(); true`);
    await waitFor(() => page.evaluate(`document.querySelectorAll('.loftbin-file').length === 25`), 20000, 'the first page');
    await page.evaluate(PROBE);
    page.on('Tracing.dataCollected', ({ value }) => page.collecting?.push(...value));
    page.on('Tracing.tracingComplete', () => page.tracingDone?.());
    const steps = [];

    steps.push(['Show all', await traced(page, async () => {
      await page.evaluate(MARK);
      await page.evaluate(`(() => { const s = document.getElementById('loftbin-page-size'); s.value = 'all';
        s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
      return waitFor(() => page.evaluate(settled(files.length, `Files in LoftBin · ${files.length}`)), 60000, 'every row');
    })]);

    await page.evaluate(`document.getElementById('loftbin-search-input').focus(); true`);
    const keys = [...QUERY.split(''), ...Array(QUERY.length).fill('Backspace')];
    let typed = '';
    for (const k of keys) {
      typed = k === 'Backspace' ? typed.slice(0, -1) : typed + k;
      const n = files.filter((f) => f.filename.toLowerCase().includes(typed)).length;
      const heading = typed ? `${n} result${n === 1 ? '' : 's'} (filtered)` : `Files in LoftBin · ${n}`;
      steps.push([`${k === 'Backspace' ? '⌫' : `"${k}"`} ("${typed}", ${n})`, await traced(page, async () => {
        await page.evaluate(MARK);
        await key(page, k);
        return waitFor(() => page.evaluate(settled(n, heading)), 60000, `the list for "${typed}"`);
      })]);
    }
    return steps;
  } finally {
    await s.stop();
  }
}

const f = (x) => `${x.toFixed(0).padStart(5)} ms`;

function report(label, runs) {
  console.log(`${label}: My Files with ${FILES} files, 1100x750 (median of ${RUNS} runs):`);
  const cols = ['longest task', 'its cpu', 'tasks > 50 ms', 'longest frame gap', 'list complete'];
  console.log(`  ${'step'.padEnd(24)}${cols.map((c) => c.padStart(19)).join('')}`);
  runs[0].forEach(([step], i) => {
    const at = (k) => median(runs.map((r) => r[i][1][k]));
    console.log(`  ${step.padEnd(24)}${['longest', 'longestCpu', 'total', 'gap', 'complete'].map((k) => f(at(k)).padStart(19)).join('')}`);
  });
  const keys = runs.flatMap((r) => r.slice(1).map(([, v]) => v));
  const most = (k) => f(Math.max(...keys.map((x) => x[k])));
  const worst = keys.reduce((w, k) => (k.longestCpu > w.longestCpu ? k : w));
  console.log(`  the worst keystroke of all runs: longest task ${most('longest')}, ${most('longestCpu')} of it cpu (${worst.what}); longest frame gap ${most('gap')}`);
}

const files = benchFiles(FILES);
const builds = OTHER ? [['other build', OTHER], ['this build', null]] : [['this build', null]];
const own = process.env.PT_APP_BINARY;
try {
  const results = builds.map(() => []);
  for (let i = 0; i < RUNS; i++) {
    for (const [b, [, binary]] of builds.entries()) {
      if (binary) process.env.PT_APP_BINARY = binary;
      else if (own === undefined) delete process.env.PT_APP_BINARY;
      else process.env.PT_APP_BINARY = own;
      results[b].push(await run(files));
    }
  }
  builds.forEach(([label, binary], b) => report(binary ? `${label} (${binary})` : label, results[b]));
} finally {
  await stopAll();
}
