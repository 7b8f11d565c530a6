// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, vi } from 'vitest';
import { freshPage, mockBridge, flush, toasts } from './page-harness.js';

const HOSTILE = `<img src=x onerror="window.__pwned=1">"'`;

function assertNoInjectedMarkup(root = document.body) {
  expect(root.querySelector('img[src="x"]')).toBeNull();
  for (const el of root.querySelectorAll('*')) {
    for (const attr of el.getAttributeNames()) {
      if (attr === 'onerror' || attr === 'onmouseover') throw new Error(`injected ${attr} on ${el.tagName}`);
    }
  }
}

let m;
beforeEach(async () => {
  vi.useRealTimers();
  m = await freshPage();
  m.ui.installActionDelegation(document.body);
});

describe('hostile names from the service are shown as text', () => {
  it('in the agents panel, its menu and confirmations', async () => {
    const bridge = mockBridge({ destroy_agent: null });
    m.state.pageState.agents = [
      { id: `a"1'><b>`, display_name: HOSTILE, status: 'Active', setup_step: 'ACTIVE', agent_id: 'x', bot_username: `bot"><i>` },
    ];
    const main = document.getElementById('main-content');
    main.innerHTML = m.agents.renderAgentsPanel();
    assertNoInjectedMarkup(main);
    expect(main.querySelector('.agent-name').textContent).toBe(HOSTILE);
    expect(main.querySelector('[data-pt-tg-username]').getAttribute('data-pt-tg-username')).toBe(`bot"><i>`);

    // the id travels as data: the menu opens and the action gets it unchanged
    main.querySelector('.agent-menu-btn').click();
    expect(main.querySelector('.agent-menu-dropdown').classList.contains('open')).toBe(true);
    main.querySelector('[data-action="agent-destroy"]').click();
    expect(document.getElementById('modal-confirm-title').textContent).toBe(`Destroy "${HOSTILE}"?`);
    assertNoInjectedMarkup();
    m.ui.executeConfirmAction();
    await flush();
    await flush();
    expect(bridge.named('destroy_agent')[0].args).toEqual({ agentId: `a"1'><b>`, destroyImmediately: true });
    expect(toasts()).toContainEqual({ kind: 'success', text: 'Agent destroyed' });
  });

  it('in the inbox panel', () => {
    mockBridge({});
    m.state.pageState.inboxItems = [
      { id: `i"1`, status: 'pending', created_at: new Date().toISOString(), page_title: HOSTILE, source_url: `https://x.test/"><img src=x>`, intent: HOSTILE, payload: {} },
      { id: 'i2', status: 'done', created_at: '', selected_text: HOSTILE, payload: {} },
    ];
    const main = document.getElementById('main-content');
    main.innerHTML = m.inbox.renderInboxPanel();
    assertNoInjectedMarkup(main);
    const texts = Array.from(main.querySelectorAll('.inbox-item-text'), (e) => e.textContent);
    expect(texts).toEqual([HOSTILE, HOSTILE]);
    expect(main.querySelector('.btn-done').dataset.itemId).toBe(`i"1`);
    expect(main.querySelectorAll('.btn-done').length).toBe(1);
  });

  it('in the connected apps sidebar, grid and detail view', () => {
    mockBridge({});
    m.state.pageState.composioToolkits = [
      { slug: `s"'<x>`, name: HOSTILE, logo: `javascript:alert(1)`, is_connected: true, connected_accounts: [{ id: `acc"'`, display_label: HOSTILE, status: HOSTILE }] },
    ];
    m.state.pageState.connectedApps = m.state.pageState.composioToolkits;
    m.apps.renderSidebarConnectedApps();
    const sidebar = document.getElementById('sidebar-connected-apps');
    assertNoInjectedMarkup(sidebar);
    expect(sidebar.querySelector('.sidebar-app-name').textContent).toBe(HOSTILE);
    expect(sidebar.querySelector('img')).toBeNull(); // a non-web logo is not used

    const main = document.getElementById('main-content');
    main.innerHTML = m.apps.renderConnectAppsPanel();
    assertNoInjectedMarkup(main);
    expect(main.querySelector('.toolkit-card-name').textContent).toBe(HOSTILE);

    main.innerHTML = m.apps.renderConnectAppDetail(`s"'<x>`);
    assertNoInjectedMarkup(main);
    expect(main.querySelector('.inbox-tag').textContent).toBe(HOSTILE);
    expect(main.querySelector('[data-action="app-disconnect"]').dataset.accountId).toBe(`acc"'`);
  });

  it('in notes and toasts', async () => {
    mockBridge({ list_agent_notes: [{ id: `n"1`, content: HOSTILE, created_by_email: HOSTILE, created_at: null }] });
    await m.agents.openNotesModal('a1');
    const list = document.getElementById('notes-list');
    assertNoInjectedMarkup(list);
    expect(list.querySelector('.note-content').textContent).toBe(HOSTILE);
    expect(list.querySelector('.note-item').id).toBe('note-n"1');
    m.ui.showToast(HOSTILE, 'error');
    assertNoInjectedMarkup();
    expect(toasts().at(-1)).toEqual({ kind: 'error', text: HOSTILE });
  });
});

describe('agents panel', () => {
  it('shows ready, setting-up and pending agents with the right menus', () => {
    mockBridge({});
    m.state.pageState.agents = [
      { id: 'r', display_name: 'Ready', status: 'Active', setup_step: 'ACTIVE', agent_id: 'x', bot_username: 'r_bot' },
      { id: 's', agent_nickname: 'Setup', status: 'active', setup_step: 'pending', agent_id: 'y' },
      { id: 'p' },
    ];
    const main = document.getElementById('main-content');
    main.innerHTML = m.agents.renderAgentsPanel();
    const cards = main.querySelectorAll('.agent-card');
    const menu = (card) => Array.from(card.querySelectorAll('.agent-menu-item'), (b) => b.textContent.trim());
    expect(cards[0].querySelector('.inbox-tag').textContent).toBe('active');
    expect(cards[0].querySelector('.inbox-tag').classList.contains('done-tag')).toBe(true);
    expect(menu(cards[0])).toEqual(['Rename / Repurpose', 'Notes', 'Reboot', 'Repair', 'Reset', 'Destroy']);
    expect(cards[1].querySelector('.agent-status-text').textContent).toBe('setting up…');
    expect(menu(cards[1])).toEqual(['Rename / Repurpose', 'Notes', 'Destroy']);
    expect(cards[2].querySelector('.agent-name').textContent).toBe('Agent');
    expect(cards[2].querySelector('.inbox-tag').textContent).toBe('pending');
    expect(cards[2].querySelector('.agent-status-text').textContent).toBe('pending');
  });

  it('opens one menu at a time and closes it on a second click', () => {
    mockBridge({});
    m.state.pageState.agents = [{ id: 'a' }, { id: 'b' }];
    const main = document.getElementById('main-content');
    main.innerHTML = m.agents.renderAgentsPanel();
    const [btnA, btnB] = main.querySelectorAll('.agent-menu-btn');
    const open = () => Array.from(main.querySelectorAll('.agent-menu-dropdown.open'), (d) => d.id);
    btnA.click();
    expect(open()).toEqual(['agent-menu-a']);
    btnB.click();
    expect(open()).toEqual(['agent-menu-b']);
    btnB.click();
    expect(open()).toEqual([]);
  });

  it('counts a 404 agent list as empty and success, a 500 as failure that keeps the list', async () => {
    const bridge = mockBridge({ list_team_agents: () => { throw 'API error: HTTP 404'; } });
    expect(await m.agents.loadAgents()).toBe(true);
    bridge.handlers.list_team_agents = () => { throw 'API error: HTTP 500'; };
    m.state.pageState.agents = [{ id: 'old' }];
    expect(await m.agents.loadAgents()).toBe(false);
    expect(m.state.pageState.agents).toEqual([{ id: 'old' }]);
    await expect(m.agents.loadAgents({ throwOnError: true })).rejects.toBe('API error: HTTP 500');
  });

  it.each([
    ['the list is not there (bare status)', 'API error: HTTP 404', true],
    ['the list is not there (status with the reply)', 'API error: HTTP 404 (Not Found)', true],
    ['another status whose reply names 404', 'API error: HTTP 500 (upstream said 404)', false],
    ['a status that only starts with 404', 'API error: HTTP 4040', false],
    ['a network failure to a port with 404 in it', 'Network error: Failed to connect to 10.0.0.1 port 4040', false],
    ['a service message holding 404', 'Agent 404 is being set up', false],
  ])('an agent list failing with %s counts as empty: %s', async (_what, message, empty) => {
    mockBridge({ list_team_agents: () => { throw message; } });
    m.state.pageState.agents = [{ id: 'old' }];
    expect(await m.agents.loadAgents()).toBe(empty);
    expect(m.state.pageState.agents).toEqual(empty ? [] : [{ id: 'old' }]);
  });

  it('repurposes with only the given fields', async () => {
    const bridge = mockBridge({ repurpose_agent: null, list_team_agents: [] });
    m.state.pageState.agents = [{ id: 'a1', display_name: 'Old', role_slugs: ['sales', 'unknown-role'] }];
    m.agents.openRepurposeModal('a1');
    expect(document.getElementById('repurpose-roles').value).toBe('sales');
    document.querySelector('#repurpose-roles-chips .role-chip.active').click(); // deselect
    expect(document.getElementById('repurpose-roles').value).toBe('');
    document.getElementById('repurpose-name').value = '  New name ';
    await m.agents.submitRepurpose();
    expect(bridge.named('repurpose_agent')[0].args).toEqual({ agentId: 'a1', name: 'New name' });
    expect(document.getElementById('modal-repurpose-agent').classList.contains('hidden')).toBe(true);
  });

  it('requests a new agent and explains the service refusals', async () => {
    const bridge = mockBridge({ request_managed_bot_agent: () => { throw 'TELEGRAM_REQUIRED'; } });
    m.agents.openCreateAgentModal();
    const name = document.getElementById('create-agent-name');
    const user = document.getElementById('create-agent-username');
    name.value = 'Sales Assistant';
    m.agents.installAgentModalInputs();
    name.dispatchEvent(new Event('input'));
    expect(user.value).toBe('sales_assistant_bot');
    user.value = '@';
    user.dispatchEvent(new Event('input'));
    await m.agents.submitCreateAgent();
    expect(document.getElementById('create-agent-error').textContent).toBe('Bot username is required.');
    name.value = 'Sales Assistant 2';
    name.dispatchEvent(new Event('input'));
    expect(user.value).toBe('@'); // hand-typed username is left alone
    user.value = '@my_agent_bot';
    await m.agents.submitCreateAgent();
    expect(bridge.named('request_managed_bot_agent')[0].args).toEqual({
      name: 'Sales Assistant 2', suggestedUsername: 'my_agent_bot', roleSlugs: [], confirmQuantityIncrease: false,
    });
    expect(document.getElementById('create-agent-error').textContent).toBe('You need to link your Telegram account first. Link Telegram');
    bridge.handlers.request_managed_bot_agent = () => { throw 'QUANTITY_CONFIRM:3:4'; };
    await m.agents.submitCreateAgent();
    expect(document.getElementById('create-agent-error').textContent)
      .toBe('This will increase your subscription from 3 to 4 agents. Please confirm on the dashboard.');
    expect(document.getElementById('create-agent-submit-btn').disabled).toBe(false);
  });
});

describe('page helpers', () => {
  it('shows the inbox count on the badge', () => {
    const badge = document.getElementById('inbox-badge');
    m.ui.updateInboxBadge(99);
    expect([badge.textContent, badge.style.display]).toEqual(['99', 'inline']);
    m.ui.updateInboxBadge(100);
    expect(badge.textContent).toBe('99+');
    m.ui.updateInboxBadge(0);
    expect(badge.style.display).toBe('none');
  });

  it('runs only the action of the confirmation that was confirmed', async () => {
    const first = vi.fn();
    const second = vi.fn();
    m.ui.openGenericConfirm('One', 'first', first);
    m.ui.closeModal('modal-confirm');
    m.ui.openGenericConfirm('Two', 'second', second);
    expect(document.getElementById('modal-confirm').classList.contains('hidden')).toBe(false);
    m.ui.executeConfirmAction();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    expect(document.getElementById('modal-confirm').classList.contains('hidden')).toBe(true);
  });

  it('gives a toast of an unknown kind the plain symbol', () => {
    m.ui.showToast('hello', 'strange');
    expect(document.querySelector('.notif .notif-icon').textContent).toBe('›');
  });
});

describe('connected apps', () => {
  it('warns without a session and calls nothing', async () => {
    const bridge = mockBridge({});
    await m.apps.connectApp('gmail');
    expect(toasts()).toEqual([{ kind: 'warn', text: 'Please sign in first' }]);
    expect(bridge.calls).toEqual([]);
  });

  it('says an app is connected only when this page started its connection, by the name the service gave it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const toolkits = [{ slug: 'gmail', name: 'Gmail' }, { slug: 'slack', name: 'Slack' }];
    const bridge = mockBridge({
      connect_composio_app: 'https://connect.example/flow',
      'shell:open': null,
      track_analytics: null,
      list_composio_toolkits: toolkits,
    });
    m.state.pageState.token = 'tok';
    m.state.pageState.composioToolkits = toolkits;
    const link = (toolkit) => `plumtrax://composio/connected${toolkit === undefined ? '' : `?toolkit=${encodeURIComponent(toolkit)}`}`;
    const successes = () => toasts().filter((t) => t.kind === 'success').map((t) => t.text);
    const ignoredLinks = [
      link('Your session has expired. Sign in again at https://evil.example'),
      link(HOSTILE),
      link('gmail'), // no connection started
      link(), // names no app
      'plumtrax://composio/connected?toolkit=%E0%A4', // not even text
    ];
    for (const l of ignoredLinks) await m.apps.handleComposioConnected(l);
    expect(successes()).toEqual([]);
    expect(warn).toHaveBeenCalledTimes(ignoredLinks.length);
    expect(warn.mock.calls[0][0]).toMatch(/Ignored a connected-app link/);
    expect(bridge.named('list_composio_toolkits')).toEqual([]);

    await m.apps.connectApp('gmail');
    expect(bridge.named('shell:open').map((c) => c.args.path)).toEqual(['https://connect.example/flow']);
    await m.apps.handleComposioConnected(link('slack')); // another app's
    await m.apps.handleComposioConnected(link('GMAIL'));
    expect(successes()).toEqual([]);
    await m.apps.handleComposioConnected(link('gmail'));
    expect(successes()).toEqual(['Gmail connected successfully!']);
    expect(bridge.named('list_composio_toolkits')).toHaveLength(1);
    // That connection is over: the same link again says nothing.
    await m.apps.handleComposioConnected(link('gmail'));
    expect(successes()).toEqual(['Gmail connected successfully!']);

    // A connection whose browser never opened, or one left behind by a sign-out, is not awaited.
    bridge.handlers['shell:open'] = () => { throw 'no browser'; };
    await m.apps.connectApp('slack');
    bridge.handlers['shell:open'] = null;
    await m.apps.connectApp('gmail');
    const { signOutHooks } = await import('../src/hooks.js');
    for (const hook of signOutHooks) hook();
    for (const slug of ['slack', 'gmail']) await m.apps.handleComposioConnected(link(slug));
    expect(successes()).toEqual(['Gmail connected successfully!']);
    warn.mockRestore();
  });

  it('filters the grid without redrawing the search box', () => {
    mockBridge({});
    m.state.pageState.composioToolkits = [{ slug: 'gmail', name: 'Gmail' }, { slug: 'slack', name: 'Slack' }];
    const main = document.getElementById('main-content');
    main.innerHTML = m.apps.renderConnectAppsPanel();
    const input = document.getElementById('composio-search-input');
    input.value = 'sl';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    expect(document.getElementById('composio-search-input')).toBe(input);
    expect(Array.from(main.querySelectorAll('.toolkit-card-name'), (e) => e.textContent)).toEqual(['Slack']);
    input.value = 'zzz';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    expect(main.querySelector('.empty-state').textContent).toContain('No apps match your search');
  });
});
