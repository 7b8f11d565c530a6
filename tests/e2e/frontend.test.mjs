// The page through the real window against the fake service: browser sign-in finished by a
// later launch, the stored session across restarts, agents, inbox, feeds, connected apps,
// sign-out with the service down, and no token in the web profile's files.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

import { appVersion, endedWithin, launchApp, runSecondLaunch, selectTrayMenu, startEnvironment, startFakeService, stopAll, waitFor } from './harness.mjs';
import { fakeGet, fakePost, requestsTo, fakeBrowser, shown, click, textOf, count, recordToasts, toastsOf, screenshot, openPanel, settled, resetPage } from './page.mjs';

after(stopAll);

// Every file under dir (the keyring's own encrypted files excepted).
function filesUnder(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    const st = statSync(p, { throwIfNoEntry: false });
    if (!st) continue;
    if (st.isDirectory()) {
      if (name !== 'keyrings') filesUnder(p, out);
    } else if (st.isFile()) out.push(p);
  }
  return out;
}

function filesContaining(dir, needle) {
  const forms = [Buffer.from(needle, 'latin1'), Buffer.from(needle, 'utf16le')];
  return filesUnder(dir).filter((f) => {
    const data = readFileSync(f);
    return forms.some((b) => data.includes(b));
  });
}

describe('the page against the fake service', { concurrency: false }, () => {
  let env;
  let service;
  let browser;
  let app;
  let trayItem;
  const launch = async () => {
    const known = env.tray.items.length;
    app = await launchApp(env, { service, vars: browser.vars });
    trayItem = await waitFor(() => env.tray.items.length > known && env.tray.items.at(-1), 10000, 'the tray icon');
    await recordToasts(app.page);
    return app;
  };
  // Quits the way a user does, through the tray, so the web engine writes out local storage.
  const quit = async () => {
    await selectTrayMenu(env, 'Quit', trayItem);
    const { code } = await endedWithin(app.exited, 10000);
    assert.equal(code, 0);
    await app.stop();
  };
  const restart = async () => {
    await quit();
    return launch();
  };

  before(async () => {
    env = await startEnvironment({ keyring: true, notifications: true, trayHost: true });
    service = await startFakeService();
    // the feed's first answer waits until desktop notifications are on (in the settings, below)
    await fakePost(service, '/__fake/hold', { prefix: '/bridge/desktop/notifications/poll' });
    await fakePost(service, '/__fake/feed-markers', {});
    browser = fakeBrowser(env);
    await launch();
  });
  beforeEach(() => resetPage(env, app));
  after(async () => {
    await app?.stop();
    await service?.stop();
    await env?.stop();
  });

  test('signs in through the browser, finished by a callback link given to a later launch', async () => {
    await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
    console.log(`# sign-in screen: ${await screenshot(app.page, 'sign-in')}`);

    await click(app.page, '#auth-submit');
    const connect = await waitFor(() => browser.opened().find((u) => u.includes('/connect?')), 10000, 'the browser');
    const challengeId = new URL(connect).searchParams.get('challenge_id');
    const start = (await requestsTo(service, 'POST', '/app/auth/desktop/start')).at(-1);
    const state = JSON.parse(start.body).state;
    assert.match(state, /^[0-9a-f]{32}$/);
    assert.match(JSON.parse(start.body).code_challenge, /^[A-Za-z0-9_-]{43}$/);

    // a link that matches no sign-in in progress (an older tab's approval) is not exchanged: a log
    // line, and the card says which tab to use
    const wrong = `plumtrax://auth/callback?code=code-${challengeId}&state=not-${state}&challenge_id=${challengeId}`;
    assert.equal((await runSecondLaunch(env, [wrong])).code, 0);
    await waitFor(() => app.page.consoleLines().some((l) => l.includes('matches no sign-in in progress')), 10000, 'the ignored link');
    await waitFor(async () => /older sign-in.*newest browser tab, or start again/.test(await textOf(app.page, '#auth-status')), 5000, 'the card to say so');
    assert.ok(!(await shown(app.page, 'auth-error')), await textOf(app.page, '#auth-error'));
    assert.ok(!app.page.consoleLines().some((l) => l.includes(`not-${state}`)), 'the query stays out of the console');

    // the right link, delivered twice, is exchanged once
    const right = `plumtrax://auth/callback?code=code-${challengeId}&state=${state}&challenge_id=${challengeId}`;
    assert.equal((await runSecondLaunch(env, [right])).code, 0);
    assert.equal((await runSecondLaunch(env, [right])).code, 0);
    await waitFor(() => shown(app.page, 'app-screen'), 15000, 'the app screen');
    await waitFor(() => app.page.consoleLines().some((l) => l.includes('Ignoring duplicate desktop auth callback')), 10000, 'the second delivery');
    const auth = await fakeGet(service, '/__fake/auth');
    assert.deepEqual(auth.exchanges, [{ challenge_id: challengeId, verified: true }]);
    assert.ok(!app.log().includes(`code-${challengeId}`), 'the callback query stays out of the log');
  });

  test('lists the agents and runs an action with its toast', async () => {
    // desktop notifications on in the settings, for the feed's entry later
    await openPanel(app.page, 'settings');
    const box = '[data-change-action="settings-desktop-notif"]';
    await waitFor(() => app.page.evaluate(`!!document.querySelector(${JSON.stringify(box)})`), 5000, 'the settings panel');
    await click(app.page, box);
    await waitFor(async () => (await toastsOf(app.page)).includes('Desktop notifications enabled'), 5000, 'the toast');
    await fakePost(service, '/__fake/release', {});
    await openPanel(app.page, 'agents');
    await waitFor(async () => (await textOf(app.page, '.agent-name')) === 'Research Assistant', 10000, 'the agent card');
    console.log(`# agents panel: ${await screenshot(app.page, 'agents')}`);
    await click(app.page, '.agent-menu-btn');
    await click(app.page, '[data-action="agent-reboot"]');
    assert.equal(await textOf(app.page, '#modal-confirm-title'), 'Reboot "Research Assistant"?');
    await click(app.page, '#modal-confirm-btn');
    await waitFor(async () => (await toastsOf(app.page)).includes('Reboot command sent'), 10000, 'the toast');
    const reboot = await requestsTo(service, 'POST', '/app/team/agents/agent-1/instance/reboot');
    assert.equal(reboot.length, 1);
    assert.equal(reboot[0].authorization, 'Bearer pt-e2e-access-1');
  });

  test('draws every icon it shows from the icon font', async () => {
    // The style sheet keeps only the icons the page names: none that a panel shows may be missing.
    const undrawn = [];
    for (const panel of ['agents', 'quickChat', 'inbox', 'tasks', 'files', 'upload', 'watched', 'connectApps', 'settings', 'shortcuts']) {
      await openPanel(app.page, panel);
      await waitFor(() => app.page.evaluate(`document.getElementById('main-content').dataset.panel === ${JSON.stringify(panel)}
        && document.fonts.ready.then(() => true)`), 10000, `the ${panel} panel`);
      await settled(app.page);
      undrawn.push(...(await app.page.evaluate(`Array.from(document.querySelectorAll('i.bi'), (i) => {
        const before = getComputedStyle(i, '::before');
        const drawn = !['none', 'normal', '""'].includes(before.content) && before.fontFamily.includes('bootstrap-icons');
        return drawn ? null : '${panel}: ' + i.className;
      }).filter(Boolean)`)));
    }
    assert.deepEqual([...new Set(undrawn)], []);
    await openPanel(app.page, 'agents');
  });

  test('shows the inbox, sends a quick task and shows a polled event once', async () => {
    await openPanel(app.page, 'inbox');
    await waitFor(async () => (await textOf(app.page, '.inbox-item-text')) === 'Summarise the Q3 report', 10000, 'the inbox item');
    assert.equal(await textOf(app.page, '#inbox-badge'), '1');

    await app.page.evaluate(`(() => { document.getElementById('quick-task-input').value = 'Book the team dinner'; return true; })()`);
    await click(app.page, '.quick-task-send');
    await waitFor(async () => (await toastsOf(app.page)).includes('Task sent to agent'), 10000, 'the sent toast');
    const [submit] = await requestsTo(service, 'POST', '/bridge/inbox');
    assert.deepEqual(JSON.parse(submit.body), {
      source_url: null,
      page_title: null,
      selected_text: 'Book the team dinner',
      intent: 'desktop-quick-task',
      payload: { text: 'Book the team dinner', source: 'desktop-app' },
      tags: ['desktop', 'quick-task'],
      notes: null,
      source: 'desktop',
      client_version: appVersion,
    });
    await waitFor(async () => (await app.page.evaluate(`document.querySelectorAll('.inbox-item').length`)) === 2, 10000, 'the new item');
    console.log(`# inbox panel: ${await screenshot(app.page, 'inbox')}`);

    // both feeds answer the same entry on every poll: a second poll comes 30 s after the first.
    // Each answer ends with an entry new in it (set up before the launch), shown once the page
    // has taken the repeated one before it: no second toast of that can come after.
    const inboxPoll = await waitFor(async () => { const n = (await requestsTo(service, 'POST', '/bridge/inbox/events')).length; return n >= 2 && n; },
      45000, 'a second inbox poll');
    const feedPoll = await waitFor(async () => { const n = (await requestsTo(service, 'POST', '/bridge/desktop/notifications/poll')).length; return n >= 2 && n; },
      10000, 'a second feed poll');
    await waitFor(async () => { const t = await toastsOf(app.page); return t.includes(`New inbox item: Inbox poll ${inboxPoll}`) && t.includes(`Notification poll ${feedPoll}`); },
      10000, 'the second answers taken');
    // and what they started has had a toast's whole lifetime to show
    await waitFor(async () => (await count(app.page, '#notif-container .notif')) === 0, 15000, 'the toasts to go');
    const toasts = await toastsOf(app.page);
    assert.equal(toasts.filter((t) => t === 'New inbox item: Research finished').length, 1);
    assert.equal(toasts.filter((t) => t === 'Weekly digest ready').length, 1);
    assert.deepEqual(env.notifications.filter((n) => n.body === 'Weekly digest ready'),
      [{ app: 'Plumtrax Desktop', summary: 'Plumtrax', body: 'Weekly digest ready' }]);
    const acks = await requestsTo(service, 'POST', '/bridge/desktop/notifications/ack');
    assert.deepEqual(acks.flatMap((r) => JSON.parse(r.body).ids).filter((id) => id === 'nt-1'), ['nt-1'], 'acknowledged once');
    const [firstPoll] = await requestsTo(service, 'POST', '/bridge/inbox/events');
    assert.equal(JSON.parse(firstPoll.body).limit, 100);
  });

  test('lists a connected app and disconnects it', async () => {
    assert.equal(await textOf(app.page, '#sidebar-connected-apps .sidebar-app-name'), 'Gmail');
    await click(app.page, '#sidebar-connected-apps .sidebar-connected-app');
    await waitFor(async () => (await textOf(app.page, '#main-content .inbox-item-text')) === 'me@example.com', 10000, 'the detail view');
    await click(app.page, '#main-content [data-action="app-disconnect"]');
    assert.equal(await textOf(app.page, '#modal-confirm-title'), 'Disconnect Gmail');
    await click(app.page, '#modal-confirm-btn');
    await waitFor(async () => (await toastsOf(app.page)).includes('Gmail disconnected'), 10000, 'the toast');
    const [disconnect] = await requestsTo(service, 'POST', '/app/composio/disconnect');
    assert.deepEqual(JSON.parse(disconnect.body), { connectedAccountId: 'ca-1' });
    await waitFor(async () => (await app.page.evaluate(`document.querySelectorAll('.sidebar-connected-app').length`)) === 0, 10000, 'an empty sidebar list');
    await waitFor(async () => (await textOf(app.page, '#main-content .panel-title')) === 'Connect Apps', 10000, 'the grid');
  });

  test('a restart restores the session without a refresh', async () => {
    const before = (await fakeGet(service, '/__fake/requests')).length;
    await restart();
    await waitFor(() => shown(app.page, 'app-screen'), 15000, 'the app screen');
    const since = (await fakeGet(service, '/__fake/requests')).slice(before);
    assert.equal(since.filter((r) => r.path === '/app/auth/desktop/refresh').length, 0);
    assert.ok(since.some((r) => r.path === '/desktop/agents' && r.authorization === 'Bearer pt-e2e-access-1'));
  });

  test('a restart with a refused token refreshes exactly once', async () => {
    await fakePost(service, '/__fake/revoke', { token: 'pt-e2e-access-1' });
    const before = (await fakeGet(service, '/__fake/requests')).length;
    await restart();
    await waitFor(() => shown(app.page, 'app-screen'), 15000, 'the app screen');
    await waitFor(async () => (await fakeGet(service, '/__fake/requests')).slice(before)
      .some((r) => r.path === '/desktop/agents' && r.authorization === 'Bearer pt-e2e-access-2'), 30000, 'a call with the new token');
    // a later call answered: a refused call from the start has had its answer by then
    await app.page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('list_team_agents', {})`);
    const since = (await fakeGet(service, '/__fake/requests')).slice(before);
    const refreshes = since.filter((r) => r.path === '/app/auth/desktop/refresh');
    assert.equal(refreshes.length, 1);
    assert.deepEqual(JSON.parse(refreshes[0].body), { refresh_token: 'pt-e2e-refresh-1' });
    assert.ok(since.some((r) => r.path === '/desktop/agents' && r.authorization === 'Bearer pt-e2e-access-2'));
  });

  test('no token is in the web profile\'s files or local storage', async () => {
    // a control value shows that what local storage holds does reach the files searched
    await app.page.evaluate(`localStorage.setItem('pt_e2e_probe', 'pt-e2e-probe-value')`);
    await quit();
    assert.notDeepEqual(filesContaining(env.root, 'pt-e2e-probe-value'), [], 'the control value is on disk');
    for (const token of ['pt-e2e-access-1', 'pt-e2e-refresh-1', 'pt-e2e-access-2', 'pt-e2e-refresh-2']) {
      assert.deepEqual(filesContaining(env.root, token), [], token);
    }
    await launch();
    await app.page.evaluate(`localStorage.removeItem('pt_e2e_probe')`);
    await waitFor(() => shown(app.page, 'app-screen'), 15000, 'the app screen');
    const stored = await app.page.evaluate(`JSON.stringify(Object.entries(localStorage))`);
    assert.ok(stored.includes('pt_desktop_auth_v2'));
    assert.ok(!stored.includes('pt-e2e-'), stored);
  });

  test('signs out with the service down', async () => {
    await service.stop();
    await click(app.page, '.app-header-right .header-btn:nth-child(2)');
    await waitFor(() => shown(app.page, 'auth-screen'), 20000, 'the sign-in screen');
    assert.equal(await app.page.evaluate(`localStorage.getItem('pt_desktop_auth_v2')`), null);
    const tokens = await app.page.evaluate(`Promise.all(['pt_desktop_access_token', 'pt_desktop_refresh_token']
      .map((key) => window.__PLUMTRAX_INTERNALS__.invoke('credentials:get', { key })))`);
    assert.deepEqual(tokens, [null, null]);
    const agents = await app.page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('list_team_agents', {}).then(() => 'ok', (e) => e)`);
    assert.equal(agents, 'not_authenticated');
  });
});
