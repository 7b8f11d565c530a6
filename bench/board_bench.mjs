// Prints how long the tasks board blocks the page with many tasks: opening the board from the
// sidebar, scrolling its To-do column with the wheel to its end (its last card drawn), then each
// keystroke of a search typed into its search box and each Backspace that takes it away again
// (each one, after the board's pause for typing, redraws the board for the service's answer).
// For each step, from the window's renderer: the longest main-thread task in wall and CPU time,
// the sum of the tasks over 50 ms, the longest gap between two animation frames, the time until
// the board was drawn (its counts whole, its columns showing their first cards; the scroll: the
// column's last card drawn), and the processor time the whole application spent over the step.
// The real window at 1100x750 against the fake service, with TASKS tasks beside the four it
// starts with, for each count given.
//   node bench/board_bench.mjs [TASKS=1000,3000] [RUNS=3] [OTHER_BUILD]
// With OTHER_BUILD (another build's executable) each run starts that one and then this one, so
// both meet the same moment's load, and both tables are printed.
import { FRAME_PROBE, MARK_FRAMES, settledWhen, collectTraces, traced, key, reportSteps, beforeAndAfter } from './lib/steps.mjs';
import { startSignedIn, fakeGet, fakePost, centreOf, pageConstant } from '../tests/e2e/page.mjs';
import { stopAll, waitFor } from '../tests/e2e/harness.mjs';

const COUNTS = String(process.argv[2] || '1000,3000').split(',').map(Number);
const RUNS = Number(process.argv[3] || 3);
const OTHER = process.argv[4] || null;
const QUERY = 'review';
const STATUSES = ['todo', 'doing', 'verify', 'done'];
const CARDS_AT_ONCE = pageConstant('tasks.js', 'CARDS_AT_ONCE');

// Cards as a team's board has them: some with a description, tags and an assignee; four kinds
// of title, so that each prefix of the search matches another share of the cards.
const TITLES = ['Review the draft', 'Reorder the stock', 'Call the supplier', 'Plan the launch'];
function benchTasks(n) {
  const perStatus = new Map(STATUSES.map((s) => [s, 0]));
  return Array.from({ length: n }, (_, i) => {
    const status = STATUSES[i % 4];
    perStatus.set(status, perStatus.get(status) + 1);
    return {
      id: `bt-${i}`,
      title: `${TITLES[Math.floor(i / 4) % 4]} ${String(i).padStart(4, '0')}`,
      description: i % 3 ? 'A few words about what needs doing, long enough to wrap onto a second line of the card.' : '',
      status,
      tags: i % 5 ? ['ops'] : ['ops', 'urgent', 'q3'],
      position: 2000 + perStatus.get(status) * 1000,
      assignee_agent_id: i % 2 ? 'agent-1' : null,
      assignee_user_id: i % 2 ? null : (i % 4 ? 'user-1' : null),
    };
  });
}

// The board on show before a step is marked: the step ends on a board drawn for it.
const MARK = `(() => {
  for (const body of document.querySelectorAll('.task-col-body')) body.__benchOld = true;
  return ${MARK_FRAMES};
})()`;

// cards: the number of tasks the step ends with, in fresh columns whose counts add up to it and
// which show their first cards (a column draws the rest as it is scrolled down).
const settled = (cards) => settledWhen(`(() => {
  const bodies = Array.from(document.querySelectorAll('#tasks-board .task-col-body'));
  if (bodies.length !== 4 || bodies.some((b) => b.__benchOld)) return false;
  const counts = bodies.map((b) => Number(b.closest('.task-col').querySelector('.task-col-count').textContent));
  return counts.reduce((a, b) => a + b, 0) === ${cards}
    && bodies.every((b, i) => b.querySelectorAll('.task-card').length >= Math.min(counts[i], ${CARDS_AT_ONCE}));
})()`);

async function run(count) {
  const s = await startSignedIn({ seed: (service) => fakePost(service, '/__fake/tasks', { tasks: benchTasks(count) }) });
  try {
    const { page } = s.app;
    const matching = async (q) => (await fakeGet(s.service, `/app/tasks${q ? `?q=${encodeURIComponent(q)}` : ''}`)).tasks.length;
    const all = await matching('');
    await page.evaluate(FRAME_PROBE);
    collectTraces(page);
    const pid = s.app.child.pid;
    const steps = [];

    steps.push([`Open (${all})`, await traced(page, pid, async () => {
      await page.evaluate(MARK);
      await page.evaluate(`document.querySelector('.sidebar-item[data-panel="tasks"]').click(); true`);
      return waitFor(() => page.evaluate(settled(all)), 120000, 'every card');
    })]);

    // the wheel over the To-do column until it is at its end with its last card drawn
    const todo = (await fakeGet(s.service, '/app/tasks')).tasks.filter((t) => t.status === 'todo');
    const last = JSON.stringify(String(todo.at(-1).id));
    steps.push([`Scroll To-do (${todo.length})`, await traced(page, pid, async () => {
      await page.evaluate(MARK_FRAMES);
      const at = await centreOf(page, '#task-col-body-todo');
      return waitFor(async () => {
        await page.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: 800 });
        return page.evaluate(settledWhen(`(() => { const b = document.getElementById('task-col-body-todo');
          return b.lastElementChild && b.lastElementChild.dataset.taskId === ${last} && b.scrollTop + b.clientHeight >= b.scrollHeight - 1; })()`));
      }, 300000, 'the end of the To-do column');
    })]);
    await page.evaluate(`(() => { document.getElementById('task-col-body-todo').scrollTop = 0; return true; })()`);

    await page.evaluate(`document.getElementById('tasks-search-input').focus(); true`);
    const keys = [...QUERY.split(''), ...Array(QUERY.length).fill('Backspace')];
    let typed = '';
    for (const k of keys) {
      typed = k === 'Backspace' ? typed.slice(0, -1) : typed + k;
      const n = await matching(typed);
      steps.push([`${k === 'Backspace' ? '⌫' : `"${k}"`} ("${typed}", ${n})`, await traced(page, pid, async () => {
        await page.evaluate(MARK);
        await key(page, k);
        return waitFor(() => page.evaluate(settled(n)), 120000, `the board for "${typed}"`);
      })]);
    }
    return steps;
  } finally {
    await s.stop();
  }
}

try {
  for (const count of COUNTS) {
    for (const [label, runs] of await beforeAndAfter(RUNS, OTHER, () => run(count))) {
      reportSteps(`${label}: the tasks board with ${count} + 4 tasks, 1100x750 (median of ${RUNS} runs):`, runs, { complete: 'board drawn', keysFrom: 2 });
    }
  }
} finally {
  await stopAll();
}
