// The page as a screen reader meets it, through the real window against the fake service (behind
// a gateway that can fail chosen routes): axe-core, from the project's own packages, is run in the
// page on every screen, panel, dialog, empty and failure state, and any critical or serious
// violation fails. Each state's counts by impact are printed ("# axe ...").
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { launchApp, runSecondLaunch, startEnvironment, startFakeService, stopAll, waitFor } from './harness.mjs';
import {
  fakeBrowser, fakePost, requestsTo, shown, click, textOf, count, openPanel, pressKey, startGateway, axeViolations,
  watchNewFolder, screenshot, settled,
} from './page.mjs';

after(stopAll);

const IMPACTS = ['critical', 'serious', 'moderate', 'minor'];
const FILES = [
  ['Quarterly report.pdf', 'application/pdf', true],
  ['Team photo.png', 'image/png', false],
  ['notes.txt', 'text/plain', false],
].map(([filename, mime, pub], i) => ({
  id: `lf-a11y-${i}`, filename, file_size: 1000 + i, file_size_formatted: '18.2 KB', mime_type: mime,
  created_at: new Date(Date.now() - (i + 1) * 3_600_000).toISOString(), is_public: pub,
  share_url: pub ? 'https://loftbin.example/s/report' : null,
}));

// Every state checked, in order: { name, counts by impact, bad (critical and serious rules) }.
const checked = [];

after(() => {
  const total = Object.fromEntries(IMPACTS.map((i) => [i, 0]));
  for (const s of checked) for (const i of IMPACTS) total[i] += s.counts[i];
  console.log(`# axe over ${checked.length} states, violation nodes: ${IMPACTS.map((i) => `${i} ${total[i]}`).join(', ')}`);
});

describe('axe-core on every screen, panel, dialog, empty and failure state', { concurrency: false }, () => {
  let env;
  let service;
  let gate;
  let browser;
  let app;
  let page;

  // Runs axe on the page as it is now; returns what it found of critical and serious impact.
  async function check(name) {
    await settled(page);
    const violations = await axeViolations(page);
    const counts = Object.fromEntries(IMPACTS.map((i) => [i, 0]));
    for (const v of violations) counts[v.impact] = (counts[v.impact] ?? 0) + v.nodes.length;
    const bad = violations.filter((v) => v.impact === 'critical' || v.impact === 'serious');
    checked.push({ name, counts, bad });
    const rules = violations.map((v) => `${v.id} ${v.nodes.length}`).join(', ');
    console.log(`# axe ${name}: ${IMPACTS.map((i) => `${i} ${counts[i]}`).join(', ')}${rules ? ` (${rules})` : ''}`);
    for (const v of bad) console.log(`#   ${v.impact} ${v.id}: ${v.nodes.map((n) => n.target).join(' | ')}`);
    return bad.map((v) => `${name}: ${v.impact} ${v.id} (${v.help}) at ${v.nodes.map((n) => `${n.target} [${n.summary.replace(/\s+/g, ' ')}]`).join('; ')}`);
  }

  // Checks each state: `states` is a list of [name, async step that brings the page there].
  async function checkEach(states) {
    const found = [];
    for (const [name, step] of states) {
      await step();
      found.push(...await check(name));
    }
    return found;
  }
  const checkAll = async (states) => assert.deepEqual(await checkEach(states), []);

  const panelOnShow = (key) =>
    waitFor(() => page.evaluate(`(() => { const m = document.getElementById('main-content');
      return m.dataset.panel === ${JSON.stringify(key)} && m.style.opacity === '1'
        && !m.querySelector('.loading-state, .loftbin-loading, .qc-loading'); })()`), 15000, `the ${key} panel`);
  const panel = (key, ready = 'true') => async () => {
    await openPanel(page, key);
    await panelOnShow(key);
    await waitFor(() => page.evaluate(ready), 15000, `the ${key} panel's content`);
  };
  const visible = (id) => waitFor(() => shown(page, id), 10000, `${id} on show`);
  const gone = (id) => waitFor(async () => !(await shown(page, id)), 10000, `${id} to close`);
  // a dialog opened by `open`, checked, then closed with Escape
  const dialog = (name, id, open) => [name, async () => {
    await open();
    await visible(id);
  }, id];
  async function checkDialogs(list) {
    const found = [];
    for (const [name, step, id] of list) {
      await step();
      found.push(...await check(name));
      await pressKey(page, 'Escape');
      await gone(id);
    }
    assert.deepEqual(found, []);
  }

  before(async () => {
    env = await startEnvironment({ keyring: true });
    service = await startFakeService();
    await fakePost(service, '/__fake/files', { files: FILES });
    gate = await startGateway(service);
    browser = fakeBrowser(env);
    app = await launchApp(env, { service: gate, vars: browser.vars });
    page = app.page;
  });
  after(async () => {
    await app?.stop();
    await gate?.stop();
    await service?.stop();
    await env?.stop();
  });

  test('the sign-in screen, with an error and signing in', async () => {
    const found = await checkEach([
      ['sign-in screen', () => visible('auth-screen')],
      ['sign-in screen with an error', async () => {
        // a callback when no sign-in is going on
        assert.equal((await runSecondLaunch(env, ['plumtrax://auth/callback?code=c&state=s&challenge_id=old'])).code, 0);
        await waitFor(() => shown(page, 'auth-error'), 10000, 'the error');
      }],
    ]);
    const tabs = () => browser.opened().filter((u) => u.includes('/connect?'));
    await click(page, '#auth-submit');
    const connect = await waitFor(() => tabs().at(-1), 10000, 'the browser');
    const challengeId = new URL(connect).searchParams.get('challenge_id');
    const { state } = JSON.parse((await requestsTo(service, 'POST', '/app/auth/desktop/start')).at(-1).body);
    found.push(...await checkEach([
      ['sign-in going on, an older tab approved', async () => {
        assert.equal((await runSecondLaunch(env, [`plumtrax://auth/callback?code=c&state=older&challenge_id=${challengeId}`])).code, 0);
        await waitFor(async () => /older sign-in/.test(await textOf(page, '#auth-status')), 10000, 'the card to say so');
      }],
    ]));
    assert.equal((await runSecondLaunch(env, [`plumtrax://auth/callback?code=code-${challengeId}&state=${state}&challenge_id=${challengeId}`])).code, 0);
    await visible('app-screen');
    assert.deepEqual(found, []);
  });

  test('every panel', async () => {
    await checkAll([
      ['agents', panel('agents', `!!document.querySelector('.agent-card')`)],
      ['quick chat', panel('quickChat')],
      ['agent inbox', panel('inbox', `!!document.querySelector('.inbox-item')`)],
      ['tasks board', panel('tasks', `document.querySelectorAll('.task-card').length > 0`)],
      ['my files', panel('files', `document.querySelectorAll('.loftbin-file').length === ${FILES.length}`)],
      ['upload', panel('upload')],
      ['watched folders, none', panel('watched', `!!document.querySelector('#watched-list .empty-state')`)],
      ['keyboard shortcuts', panel('shortcuts')],
      ['settings', panel('settings', `!/Checking/.test(document.getElementById('finder-action-status')?.textContent ?? '')`)],
      ['connect apps', panel('connectApps', `!!document.querySelector('.toolkit-card')`)],
      ['a connected app', async () => {
        await click(page, '.sidebar-connected-app');
        await panelOnShow('connectAppDetail');
      }],
      ['an app not connected', async () => {
        await openPanel(page, 'connectApps');
        await panelOnShow('connectApps');
        await click(page, '.toolkit-card:not(.connected)');
        await panelOnShow('connectAppDetail');
      }],
    ]);
  });

  test('states within the panels', async () => {
    await checkAll([
      ['apps, none matching the search', async () => {
        await openPanel(page, 'connectApps');
        await panelOnShow('connectApps');
        await page.evaluate(`(() => { const s = document.getElementById('composio-search-input'); s.value = 'zzz';
          s.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);
        await waitFor(() => page.evaluate(`!!document.querySelector('#composio-toolkit-container .empty-state')`), 5000, 'no match');
      }],
      ['agent menu open', async () => {
        await openPanel(page, 'agents');
        await panelOnShow('agents');
        await click(page, '.agent-menu-btn');
        await waitFor(() => page.evaluate(`!!document.querySelector('.agent-menu-dropdown.open')`), 5000, 'the menu');
      }],
      ['tasks filter list open', async () => {
        await page.evaluate(`document.body.click(); true`);
        await openPanel(page, 'tasks');
        await panelOnShow('tasks');
        await waitFor(() => page.evaluate(`document.querySelectorAll('.task-card').length > 0`), 10000, 'the cards');
        await click(page, '#tasks-filter-assignee .task-picker-trigger');
        await waitFor(() => page.evaluate(`document.querySelector('#tasks-filter-assignee').classList.contains('open')`), 5000, 'the list');
      }],
      ['quick chat with messages', async () => {
        await pressKey(page, 'Escape');
        await openPanel(page, 'quickChat');
        await panelOnShow('quickChat');
        await page.evaluate(`(() => { document.getElementById('qc-input').value = 'What is due today?'; return true; })()`);
        await click(page, '#qc-send');
        await waitFor(() => page.evaluate(`document.querySelectorAll('.qc-row').length === 2 && !document.querySelector('.qc-typing')`), 15000, 'the answer');
      }],
      ['quick chat history', async () => {
        await click(page, '[data-action="qc-history"]');
        await waitFor(() => page.evaluate(`!!document.querySelector('.qc-history-item')`), 10000, 'the history');
      }],
      ['my files, none matching', async () => {
        await openPanel(page, 'files');
        await panelOnShow('files');
        await page.evaluate(`(() => { const s = document.getElementById('loftbin-search-input'); s.value = 'zzz-none';
          s.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);
        await waitFor(() => page.evaluate(`/No files match/.test(document.getElementById('loftbin-file-list').textContent)`), 10000, 'no match');
        await click(page, '[data-action="loftbin-clear-filters"]');
        await waitFor(() => page.evaluate(`document.querySelectorAll('.loftbin-file').length === ${FILES.length}`), 10000, 'the rows again');
      }],
      ['watched folders, one', async () => {
        await watchNewFolder(env, page, 'Scans');
        await panelOnShow('watched');
      }],
      ['toasts of each kind', async () => {
        // a toast of each kind as the page shows them: a success, a warning, an error and news
        await openPanel(page, 'inbox');
        await panelOnShow('inbox');
        await page.evaluate(`(() => { const i = document.getElementById('quick-task-input'); i.value = 'Book the flights'; return true; })()`);
        await click(page, '.quick-task-send');
        await waitFor(() => page.evaluate(`!!document.querySelector('.notif.success')`), 10000, 'a success toast');
        // the field takes the next task once the list the first one went into is loaded again
        await waitFor(() => page.evaluate(`!document.querySelector('.quick-task-send').disabled`), 15000, 'the send button');
        gate.fail('POST', '/bridge/inbox');
        await page.evaluate(`(() => { const i = document.getElementById('quick-task-input'); i.value = 'Book the hotel'; return true; })()`);
        await click(page, '.quick-task-send');
        await waitFor(() => page.evaluate(`!!document.querySelector('.notif.error')`), 10000, 'an error toast');
        gate.heal('POST', '/bridge/inbox');
        await openPanel(page, 'files');
        await panelOnShow('files');
        await click(page, '.loftbin-file .inbox-item-body');
        await waitFor(() => page.evaluate(`!!document.querySelector('.notif.info')`), 10000, 'a news toast');
        console.log(`# toasts: ${await screenshot(page, 'a11y-toasts')}`);
      }],
    ]);
  });

  test('the dialogs', async () => {
    const onPanel = async (key, ready = 'true') => {
      await openPanel(page, key);
      await panelOnShow(key);
      await waitFor(() => page.evaluate(ready), 10000, `the ${key} panel's content`);
    };
    const menuItem = async (action) => {
      await onPanel('agents', `!!document.querySelector('.agent-card')`);
      await click(page, '.agent-menu-btn');
      await click(page, `.agent-menu-dropdown.open [data-action="${action}"]`);
    };
    const file = (name) => `.loftbin-file[data-file-id="${FILES.find((f) => f.filename === name).id}"]`;
    const uploadFile = path.join(env.dirs.home, 'linked', 'invoice.pdf');
    mkdirSync(path.dirname(uploadFile), { recursive: true });
    writeFileSync(uploadFile, 'an invoice\n');
    await checkDialogs([
      dialog('rename / repurpose agent', 'modal-repurpose-agent', () => menuItem('agent-repurpose')),
      dialog('agent notes', 'modal-agent-notes', async () => {
        await menuItem('agent-notes');
        await waitFor(() => page.evaluate(`!/Loading/.test(document.getElementById('notes-list').textContent)`), 10000, 'the notes');
      }),
      dialog('destroy agent question', 'modal-confirm', () => menuItem('agent-destroy')),
      dialog('add agent', 'modal-create-agent', async () => {
        await onPanel('agents');
        await click(page, '[data-action="agent-create"]');
      }),
      dialog('about quick chat', 'modal-confirm', async () => {
        await onPanel('quickChat');
        await click(page, '[data-action="qc-info"]');
      }),
      dialog('quick task', 'quick-invoke-overlay', () => pressKey(page, 'Ctrl+Shift+C')),
      dialog('new task editor', 'tasks-modal-overlay', async () => {
        await onPanel('tasks', `document.querySelectorAll('.task-card').length > 0`);
        await click(page, '[data-action="tasks-new"]');
      }),
      dialog('task editor with comments', 'tasks-modal-overlay', async () => {
        await click(page, '.task-card[data-task-id="task-1"]');
        await waitFor(() => page.evaluate(`!!document.querySelector('#tasks-comments-list .task-comment')`), 10000, 'the comments');
      }),
      dialog('clear tasks question', 'modal-confirm', () => click(page, '[data-action="tasks-clear"]')),
      dialog('delete file', 'confirm-delete-overlay', async () => {
        await onPanel('files', `document.querySelectorAll('.loftbin-file').length === ${FILES.length}`);
        await click(page, `${file('notes.txt')} [data-action="loftbin-delete"]`);
      }),
      dialog('send file to agent', 'send-file-overlay', () => click(page, `${file('notes.txt')} [data-action="loftbin-send"]`)),
      dialog('public link', 'modal-loftbin-share', () => click(page, `${file('Team photo.png')} [data-action="loftbin-share"]`)),
      dialog('revoke a public link question', 'modal-confirm', () => click(page, `${file('Quarterly report.pdf')} [data-action="loftbin-share"]`)),
      dialog('unshare all question', 'modal-confirm', () => click(page, '[data-action="loftbin-unshare-all"]')),
      dialog('upload asked for by a link', 'modal-loftbin-upload-confirm', async () => {
        assert.equal((await runSecondLaunch(env, [`plumtrax://loftbin/upload?paths=${encodeURIComponent(uploadFile)}`])).code, 0);
        await visible('modal-loftbin-upload-confirm');
        await waitFor(async () => !(await textOf(page, '#modal-loftbin-upload-count')).startsWith('Checking'), 10000, 'the real paths');
      }),
      dialog('disconnect question', 'modal-confirm', async () => {
        await onPanel('connectApps');
        await click(page, '.sidebar-connected-app');
        await panelOnShow('connectAppDetail');
        await click(page, '#main-content [data-action="app-disconnect"]');
      }),
      dialog('sign-out question', 'modal-confirm', () => pressKey(page, 'Ctrl+Shift+Q')),
    ]);
  });

  test('failure states', async () => {
    const failing = async (method, route, key, ready) => {
      gate.fail(method, route);
      await openPanel(page, key);
      await panelOnShow(key);
      await click(page, '#main-content [data-action$="refresh"]').catch(() => {});
      await waitFor(() => page.evaluate(`!!document.querySelector(${JSON.stringify(ready)})`), 15000, `the failure on ${key}`);
    };
    const found = await checkEach([
      ['a past chat, failed', async () => {
        gate.fail('GET', '/app/quick-chat/conversations/conv-1');
        await openPanel(page, 'quickChat');
        await panelOnShow('quickChat');
        if (await page.evaluate(`!!document.getElementById('qc-input')`)) await click(page, '[data-action="qc-history"]');
        await waitFor(() => page.evaluate(`!!document.querySelector('.qc-history-item[data-conv-id="conv-1"]')`), 10000, 'the history');
        await click(page, '.qc-history-item[data-conv-id="conv-1"]');
        await waitFor(() => page.evaluate(`!!document.querySelector('#qc-messages .load-failed')`), 15000, 'the failed chat');
      }],
      ['agent notes, failed', async () => {
        gate.fail('GET', '/app/team/agents/agent-1/notes');
        await openPanel(page, 'agents');
        await panelOnShow('agents');
        await waitFor(async () => (await page.evaluate(`!!document.querySelector('.agent-menu-dropdown.open')`))
          || (await click(page, '.agent-menu-btn') && false), 10000, 'the agent\'s menu');
        await click(page, '.agent-menu-dropdown.open [data-action="agent-notes"]');
        await waitFor(() => page.evaluate(`!!document.querySelector('#notes-list .load-failed')`), 15000, 'the failed notes');
      }],
      ['task comments, failed', async () => {
        await pressKey(page, 'Escape');
        await gone('modal-agent-notes');
        gate.fail('GET', '/app/tasks/task-1/comments');
        await openPanel(page, 'tasks');
        await panelOnShow('tasks');
        await waitFor(() => page.evaluate(`!!document.querySelector('.task-card[data-task-id="task-1"]')`), 15000, 'the card');
        await click(page, '.task-card[data-task-id="task-1"]');
        await waitFor(() => page.evaluate(`!!document.querySelector('#tasks-comments-list .load-failed')`), 15000, 'the failed comments');
      }],
      ['agents, failed', async () => {
        await pressKey(page, 'Escape');
        await gone('tasks-modal-overlay');
        await failing('GET', '/desktop/agents', 'agents', '#agents-list .load-failed');
      }],
      ['agent inbox, failed', () => failing('POST', '/bridge/inbox/list', 'inbox', '#inbox-lists .load-failed')],
      ['tasks board, failed', () => failing('GET', '/app/tasks', 'tasks', '#tasks-load-state .load-failed, #tasks-board .load-failed')],
      ['my files, failed', () => failing('GET', '/desktop/loftbin/files', 'files', '#loftbin-file-list .load-failed')],
      ['connect apps, failed', () => failing('GET', '/app/composio/toolkits', 'connectApps', '#composio-toolkit-container .load-failed')],
      ['quick chat history, failed', async () => {
        gate.fail('GET', '/app/quick-chat/conversations');
        await openPanel(page, 'quickChat');
        await panelOnShow('quickChat');
        // the history is asked for each time it is opened
        await click(page, '[data-action="qc-history"]');
        if (await page.evaluate(`!!document.getElementById('qc-input')`)) await click(page, '[data-action="qc-history"]');
        await waitFor(() => page.evaluate(`!!document.querySelector('#qc-body .load-failed')`), 15000, 'the failed history');
      }],
    ]);
    for (const [method, route] of [['GET', '/desktop/agents'], ['POST', '/bridge/inbox/list'], ['GET', '/app/tasks'],
      ['GET', '/desktop/loftbin/files'], ['GET', '/app/composio/toolkits'], ['GET', '/app/quick-chat/conversations'],
      ['GET', '/app/quick-chat/conversations/conv-1'], ['GET', '/app/team/agents/agent-1/notes'], ['GET', '/app/tasks/task-1/comments']]) gate.heal(method, route);
    assert.deepEqual(found, []);
  });

  test('empty states', async () => {
    await checkAll([
      ['agent inbox, clear', async () => {
        await openPanel(page, 'inbox');
        await panelOnShow('inbox');
        await click(page, '#inbox-lists .load-retry').catch(() => {});
        for (let n = await count(page, '.btn-done'); n > 0; n = await count(page, '.btn-done')) {
          await click(page, '.btn-done');
          await waitFor(async () => (await count(page, '.btn-done')) < n, 10000, 'the item done');
        }
        await waitFor(() => page.evaluate(`!!document.querySelector('#inbox-lists .empty-state')`), 10000, 'a clear inbox');
      }],
      ['my files, none', async () => {
        await fakePost(service, '/__fake/files', { files: [] });
        await openPanel(page, 'files');
        await panelOnShow('files');
        await waitFor(() => page.evaluate(`/No files in LoftBin yet/.test(document.getElementById('loftbin-file-list').textContent)`), 10000, 'no files');
      }],
      ['tasks board, empty', async () => {
        await openPanel(page, 'tasks');
        await panelOnShow('tasks');
        await click(page, '[data-action="tasks-clear"]');
        await visible('modal-confirm');
        await click(page, '#modal-confirm-btn');
        await waitFor(() => page.evaluate(`document.getElementById('modal-confirm-title').textContent === 'Tasks cleared'`), 10000, 'the tasks cleared');
        await click(page, '#modal-confirm [data-action="close-modal"]');
        await gone('modal-confirm');
        await waitFor(async () => (await count(page, '.task-card')) === 0, 10000, 'an empty board');
      }],
      ['agents, none', async () => {
        await openPanel(page, 'agents');
        await panelOnShow('agents');
        await click(page, '#agents-list .load-retry').catch(() => {});
        await waitFor(() => page.evaluate(`!!document.querySelector('.agent-card') && !document.querySelector('#agents-list .load-failed')`), 10000, 'the agent');
        // a list drawn again under the click closes its menu: the click is made again
        await waitFor(async () => (await page.evaluate(`!!document.querySelector('.agent-menu-dropdown.open')`))
          || (await click(page, '.agent-menu-btn') && false), 10000, 'the agent\'s menu');
        await click(page, '.agent-menu-dropdown.open [data-action="agent-destroy"]');
        await visible('modal-confirm');
        await click(page, '#modal-confirm-btn');
        await waitFor(() => page.evaluate(`!!document.querySelector('#agents-list .empty-state')`), 10000, 'no agents');
      }],
    ]);
  });
});
