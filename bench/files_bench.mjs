// Prints how long My Files blocks the page with many stored files: choosing "All" in the
// page-size list, then each keystroke of a search typed into the search box and then each
// Backspace that takes it away again (the list narrows from 1000 to 250 files and widens back,
// each keystroke redrawing it whole). For each step, from the window's renderer: the
// longest main-thread task in wall time and in the thread's own CPU time (on a busy machine
// the wall time also holds the time the thread waited for a core), the sum of the tasks over
// 50 ms, the longest gap between two animation frames (what the user sees as a freeze), the
// time until the list had every row, and the processor time the whole application spent over
// the step (its web engine's raster threads too). The real window at 1100x750 against the fake
// service.
//   node bench/files_bench.mjs [FILES=1000] [RUNS=3] [OTHER_BUILD]
// With OTHER_BUILD (the path of another build's executable, say one from before a change),
// each run starts that one and then this one, so both meet the same moment's load, and both
// tables are printed.
import { FRAME_PROBE, MARK_FRAMES, settledWhen, collectTraces, traced, key, reportSteps, beforeAndAfter } from './lib/steps.mjs';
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

// The list on show before a step is marked: the step ends on a list drawn for it.
const MARK = `(() => {
  const grid = document.querySelector('#loftbin-file-list .loftbin-file-grid');
  if (grid) grid.__benchOld = true;
  return ${MARK_FRAMES};
})()`;

// rows: the number of rows the step ends with; heading: the list's heading then.
const settled = (rows, heading) => settledWhen(`(() => {
  const grid = document.querySelector('#loftbin-file-list .loftbin-file-grid');
  const n = !grid || grid.__benchOld ? -1 : grid.querySelectorAll('.loftbin-file').length;
  const h = (document.querySelector('#loftbin-file-list .inbox-section-label') || {}).textContent;
  return n === ${rows} && h === ${JSON.stringify(heading)};
})()`);

async function run(files) {
  const s = await startSignedIn({ seed: (service) => fakePost(service, '/__fake/files', { files }), log: null });
  try {
    const { page } = s.app;
    await page.evaluate(`localStorage.setItem('loftbinPageSize', '25'); true`);
    await page.evaluate(`document.querySelector('.sidebar-item[data-panel="files"]').click(); true`);
    await waitFor(() => page.evaluate(`document.querySelectorAll('.loftbin-file').length === 25`), 20000, 'the first page');
    await page.evaluate(FRAME_PROBE);
    collectTraces(page);
    const pid = s.app.child.pid;
    const steps = [];

    steps.push(['Show all', await traced(page, pid, async () => {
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
      steps.push([`${k === 'Backspace' ? '⌫' : `"${k}"`} ("${typed}", ${n})`, await traced(page, pid, async () => {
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

const files = benchFiles(FILES);
try {
  for (const [label, runs] of await beforeAndAfter(RUNS, OTHER, () => run(files))) {
    reportSteps(`${label}: My Files with ${FILES} files, 1100x750 (median of ${RUNS} runs):`, runs, { complete: 'list complete' });
  }
} finally {
  await stopAll();
}
