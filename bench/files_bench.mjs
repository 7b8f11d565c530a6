// Prints how long My Files blocks the page with many stored files: choosing "All" in the
// page-size list, then each keystroke of a search typed into the search box (each one matches
// every file, so each redraws the whole list). For each step: the longest main-thread task
// (the web engine's long-task entries, 50 ms and up), the total of the long tasks, the longest
// gap between two animation frames (what the user sees as a freeze), and the time until the
// list had every row. The real window at 1100x750 against the fake service.
//   node bench/files_bench.mjs [FILES=1000] [RUNS=3]
// The machine's other load shows in every figure; compare runs taken side by side.
import { startSignedIn, fakePost } from '../tests/e2e/page.mjs';
import { stopAll, waitFor } from '../tests/e2e/harness.mjs';

const FILES = Number(process.argv[2] || 1000);
const RUNS = Number(process.argv[3] || 3);
const QUERY = 'report';

const TYPES = [
  ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'docx', '18.2 KB'],
  ['application/pdf', 'pdf', '1.1 MB'],
  ['image/jpeg', 'jpg', '2.4 MB'],
  ['text/csv', 'csv', '3 KB'],
];

function benchFiles(n) {
  return Array.from({ length: n }, (_, i) => {
    const [mime, ext, size] = TYPES[i % TYPES.length];
    const long = i % 5 === 0 ? ' with the appendix of figures and the reviewers’ comments, final version' : '';
    return {
      id: `bf-${i}`,
      filename: `Quarterly report ${String(i).padStart(4, '0')}${long}.${ext}`,
      file_size: 1000 + i,
      file_size_formatted: size,
      mime_type: mime,
      created_at: new Date(Date.now() - i * 3_600_000).toISOString(),
      is_public: i % 7 === 0,
      share_url: i % 7 === 0 ? `https://loftbin.example/s/bf-${i}` : null,
    };
  });
}

// In the page: long tasks and animation-frame gaps from a mark on, until the list is complete
// and the page has been idle for a while.
const PROBE = `(() => {
  if (window.__bench) return true;
  const b = window.__bench = { tasks: [], frames: [], from: 0 };
  new PerformanceObserver((list) => { for (const e of list.getEntries()) b.tasks.push({ at: e.startTime, ms: e.duration }); })
    .observe({ type: 'longtask' });
  const frame = (t) => { b.frames.push(t); requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  return true;
})()`;

// The rows on show before a step are marked: the step ends on rows drawn for it.
const MARK = `(() => {
  for (const row of document.querySelectorAll('#loftbin-file-list .loftbin-file')) row.__benchOld = true;
  window.__bench.from = performance.now();
  return true;
})()`;

// rows: the number of rows the step ends with; heading: the list's heading then
const settled = (rows, heading) => `(() => {
  const shown = Array.from(document.querySelectorAll('#loftbin-file-list .loftbin-file'));
  const n = shown.some((row) => row.__benchOld) ? -1 : shown.length;
  const h = (document.querySelector('#loftbin-file-list .inbox-section-label') || {}).textContent;
  if (n !== ${rows} || h !== ${JSON.stringify(heading)}) return null;
  const b = window.__bench;
  b.doneAt ??= performance.now();
  // idle: no long task in the last 400 ms, and 400 ms have passed since the last row came
  const last = b.tasks.length ? Math.max(...b.tasks.map((t) => t.at + t.ms)) : 0;
  if (performance.now() - Math.max(last, b.doneAt) < 400) return null;
  const tasks = b.tasks.filter((t) => t.at + t.ms >= b.from);
  const frames = b.frames.filter((t) => t >= b.from);
  let gap = frames.length ? frames[0] - b.from : 0;
  for (let i = 1; i < frames.length; i++) gap = Math.max(gap, frames[i] - frames[i - 1]);
  const out = {
    longest: tasks.reduce((m, t) => Math.max(m, t.ms), 0),
    total: tasks.reduce((s, t) => s + t.ms, 0),
    gap,
    complete: b.doneAt - b.from,
  };
  b.tasks = []; b.frames = []; b.doneAt = undefined;
  return out;
})()`;

async function key(page, ch) {
  const code = `Key${ch.toUpperCase()}`;
  const vk = ch.toUpperCase().charCodeAt(0);
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, code, text: ch, windowsVirtualKeyCode: vk });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch, code, windowsVirtualKeyCode: vk });
}

async function run(files) {
  const s = await startSignedIn({ seed: (service) => fakePost(service, '/__fake/files', { files }) });
  try {
    const { page } = s.app;
    await page.evaluate(`localStorage.setItem('loftbinPageSize', '25'); true`);
    await page.evaluate(`document.querySelector('.sidebar-item[data-panel="files"]').click(); true`);
    await waitFor(() => page.evaluate(`document.querySelectorAll('.loftbin-file').length === 25`), 20000, 'the first page');
    await page.evaluate(PROBE);
    const steps = [];

    await page.evaluate(MARK);
    await page.evaluate(`(() => { const s = document.getElementById('loftbin-page-size'); s.value = 'all';
      s.dispatchEvent(new Event('change', { bubbles: true })); return true; })()`);
    steps.push(['Show all', await waitFor(() => page.evaluate(settled(files.length, `Files in LoftBin · ${files.length}`)), 60000, 'every row')]);

    await page.evaluate(`document.getElementById('loftbin-search-input').focus(); true`);
    for (let i = 1; i <= QUERY.length; i++) {
      const typed = QUERY.slice(0, i);
      const n = files.filter((f) => f.filename.toLowerCase().includes(typed)).length;
      await page.evaluate(MARK);
      await key(page, QUERY[i - 1]);
      steps.push([`key "${QUERY[i - 1]}" (${typed})`, await waitFor(() => page.evaluate(settled(n, `${n} result${n === 1 ? '' : 's'} (filtered)`)), 60000, `the list for ${typed}`)]);
    }
    return steps;
  } finally {
    await s.stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (x) => `${x.toFixed(0).padStart(5)} ms`;

const files = benchFiles(FILES);
try {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await run(files));
  console.log(`My Files with ${FILES} files, 1100x750 (median of ${RUNS} runs):`);
  console.log('  step                 longest task   long tasks   longest frame gap   list complete');
  runs[0].forEach(([label], i) => {
    const at = (k) => median(runs.map((r) => r[i][1][k]));
    console.log(`  ${label.padEnd(20)} ${f(at('longest'))}       ${f(at('total'))}     ${f(at('gap'))}            ${f(at('complete'))}`);
  });
  const keys = runs.flatMap((r) => r.slice(1).map(([, v]) => v));
  console.log(`  every search keystroke of every run: longest task ${f(Math.max(...keys.map((k) => k.longest)))}, longest frame gap ${f(Math.max(...keys.map((k) => k.gap)))}`);
} finally {
  await stopAll();
}
