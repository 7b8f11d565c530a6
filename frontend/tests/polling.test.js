// @vitest-environment happy-dom
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { freshPage, mockBridge, toasts } from './page-harness.js';

let m;
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2025-01-31T09:15:02.123Z'));
  m = await freshPage();
  m.state.pageState.token = 'AT';
});
afterEach(() => {
  m.inbox.stopInboxPolling();
  m.inbox.stopNotificationPolling();
  vi.useRealTimers();
});

const pollTimes = (bridge, cmd) => bridge.calls.filter((c) => c.cmd === cmd).length;

describe('inbox event loop', () => {
  it('first polls 5 s after start from the current time, then every 30 s; shows an event once', async () => {
    const event = { event_id: 'e1', type: 'inbox_new', message: 'Do the thing', occurred_at: 't', title: '' };
    const bridge = mockBridge({
      poll_inbox_events: { ok: true, events: [event], next_cursor: 'cur-1' },
      list_inbox_items: [{ id: 'i1', status: 'pending', created_at: '', payload: {} }],
      set_agent_unread: null,
    });
    m.inbox.startInboxPolling();
    await vi.advanceTimersByTimeAsync(4999);
    expect(pollTimes(bridge, 'poll_inbox_events')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.named('poll_inbox_events')[0].args).toEqual({ cursor: '2025-01-31T09:15:02.123Z', limit: 100 });
    expect(toasts()).toEqual([{ kind: 'info', text: 'New inbox item: Do the thing' }]);
    expect(bridge.named('set_agent_unread')[0].args).toEqual({ count: 1 });

    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.named('poll_inbox_events')[1].args.cursor).toBe('cur-1');
    // the same event again is not shown again (the first toast is gone by now), and does not reload the inbox
    expect(toasts()).toEqual([]);
    expect(pollTimes(bridge, 'list_inbox_items')).toBe(1);
  });

  it('ten new items in one poll: four toasts of their own and one for the other six', async () => {
    const events = Array.from({ length: 10 }, (_, i) => ({ event_id: `e${i}`, type: 'inbox_new', message: `Item ${i + 1}` }));
    mockBridge({ poll_inbox_events: { ok: true, events, next_cursor: '' }, list_inbox_items: [], set_agent_unread: null });
    m.inbox.startInboxPolling();
    await vi.advanceTimersByTimeAsync(5000);
    expect(toasts()).toEqual([
      ...[1, 2, 3, 4].map((i) => ({ kind: 'info', text: `New inbox item: Item ${i}` })),
      { kind: 'info', text: '6 more new items in the inbox' },
    ]);
  });

  it('keys events without an id by type, item and time; honours the preferences; ignores other types', async () => {
    localStorage.setItem('pt_desktop_notif_prefs_v1', JSON.stringify({ inboxCompleted: false }));
    const bridge = mockBridge({
      poll_inbox_events: { ok: true, next_cursor: '', events: [
        { event_id: '', type: 'inbox_new', item_id: 'i1', occurred_at: 't1', message: '' },
        { event_id: '', type: 'inbox_new', item_id: 'i1', occurred_at: 't1', message: 'dup' },
        { event_id: 'e2', type: 'inbox_completed', message: 'done' },
        { event_id: 'e3', type: 'other', message: 'x' },
      ] },
      list_inbox_items: [],
      set_agent_unread: null,
    });
    m.inbox.startInboxPolling();
    await vi.advanceTimersByTimeAsync(5000);
    expect(toasts()).toEqual([{ kind: 'info', text: 'New inbox item: Inbox item' }]);
    expect(pollTimes(bridge, 'list_inbox_items')).toBe(1);
    // an empty next_cursor keeps the cursor
    expect(m.inbox.inboxPoller.loop.cursor).toBe('2025-01-31T09:15:02.123Z');
  });

  it('backs off 15, 30, 60, 120, 180, 180 s on failures and returns to 30 s after a success', async () => {
    let fail = true;
    const bridge = mockBridge({
      poll_inbox_events: () => { if (fail) throw 'Network error: down'; return { ok: true, events: [], next_cursor: '' }; },
    });
    m.inbox.startInboxPolling();
    await vi.advanceTimersByTimeAsync(5000);
    const gaps = [];
    for (const wait of [15, 30, 60, 120, 180, 180]) {
      await vi.advanceTimersByTimeAsync(wait * 1000 - 1);
      const before = pollTimes(bridge, 'poll_inbox_events');
      await vi.advanceTimersByTimeAsync(1);
      gaps.push(pollTimes(bridge, 'poll_inbox_events') - before);
    }
    expect(gaps).toEqual([1, 1, 1, 1, 1, 1]);
    fail = false;
    await vi.advanceTimersByTimeAsync(180_000);
    const n = pollTimes(bridge, 'poll_inbox_events');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(pollTimes(bridge, 'poll_inbox_events')).toBe(n + 1);
  });

  it('ends the loop when signed out during a poll', async () => {
    let answer;
    const bridge = mockBridge({ poll_inbox_events: () => new Promise((r) => { answer = r; }) });
    m.inbox.startInboxPolling();
    await vi.advanceTimersByTimeAsync(5000);
    m.inbox.stopInboxPolling();
    m.state.pageState.token = null;
    answer({ ok: true, events: [], next_cursor: '' });
    await vi.advanceTimersByTimeAsync(300_000);
    expect(pollTimes(bridge, 'poll_inbox_events')).toBe(1);
    expect(m.inbox.inboxPoller.loop.timer).toBeNull();
  });
});

describe('desktop notification loop', () => {
  it('shows each notification once, toasts only non-empty messages, and acknowledges those the user could see', async () => {
    const list = [
      { id: 'n1', title: '', message: 'Hello', type: 't', source: 's', created_at: 'c' },
      { id: 'n2', title: 'T', message: '', type: 't', source: 's', created_at: 'c' },
    ];
    const bridge = mockBridge({
      poll_desktop_notifications: { ok: true, notifications: list, next_cursor: 'nc' },
      ack_desktop_notifications: null,
    });
    m.inbox.startNotificationPolling();
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.named('poll_desktop_notifications')[0].args).toEqual({ cursor: '2025-01-31T09:15:02.123Z' });
    // n2 has no message and desktop notifications are off: nothing showed it
    expect(bridge.named('ack_desktop_notifications').map((c) => c.args)).toEqual([{ ids: ['n1'] }]);
    expect(toasts()).toEqual([{ kind: 'info', text: 'Hello' }]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.named('poll_desktop_notifications')[1].args).toEqual({ cursor: 'nc' });
    expect(bridge.named('ack_desktop_notifications').length).toBe(1);
    expect(toasts()).toEqual([]);
  });

  it('shows a desktop notification when enabled and allowed, titled Plumtrax when the title is empty', async () => {
    const shown = [];
    globalThis.Notification = class { constructor(title, opts) { shown.push([title, opts.body]); } };
    globalThis.Notification.permission = 'granted';
    localStorage.setItem('pt_desktop_notif_prefs_v1', JSON.stringify({ desktopEnabled: true, inAppToasts: false }));
    mockBridge({
      poll_desktop_notifications: { ok: true, notifications: [{ id: 'n1', title: '', message: 'Hi' }], next_cursor: '' },
      ack_desktop_notifications: null,
    });
    m.inbox.startNotificationPolling();
    await vi.advanceTimersByTimeAsync(5000);
    expect(shown).toEqual([['Plumtrax', 'Hi']]);
    expect(toasts()).toEqual([]);
    delete globalThis.Notification;
  });
});

describe('the two loops together', () => {
  it('keep their own cursor, back-off and stop: one failing slows only itself', async () => {
    const bridge = mockBridge({
      poll_inbox_events: () => { throw 'Network error: down'; },
      poll_desktop_notifications: { ok: true, notifications: [], next_cursor: 'nc-1' },
    });
    m.inbox.startInboxPolling();
    m.inbox.startNotificationPolling();
    await vi.advanceTimersByTimeAsync(5000);
    // the inbox loop waits 15 s after its failure, the other one its usual 30 s
    await vi.advanceTimersByTimeAsync(15_000);
    expect(pollTimes(bridge, 'poll_inbox_events')).toBe(2);
    expect(pollTimes(bridge, 'poll_desktop_notifications')).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(pollTimes(bridge, 'poll_desktop_notifications')).toBe(2);
    expect(bridge.named('poll_desktop_notifications')[1].args).toEqual({ cursor: 'nc-1' });
    expect(m.inbox.inboxPoller.loop.cursor).toBe('2025-01-31T09:15:02.123Z');

    m.inbox.stopNotificationPolling();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(pollTimes(bridge, 'poll_desktop_notifications')).toBe(2);
    expect(pollTimes(bridge, 'poll_inbox_events')).toBeGreaterThan(2);
  });
});

describe('desktop notification permission in the web view', () => {
  it('asks the web view when the facility has granted but the web state is undecided', async () => {
    const shown = [];
    let asked = 0;
    globalThis.Notification = class { constructor(title, opts) { shown.push([title, opts.body]); } };
    globalThis.Notification.permission = 'default';
    globalThis.Notification.requestPermission = async () => { asked += 1; globalThis.Notification.permission = 'granted'; return 'granted'; };
    localStorage.setItem('pt_desktop_notif_prefs_v1', JSON.stringify({ desktopEnabled: true }));
    mockBridge({ 'notification:is-permission-granted': true });
    await m.inbox.showDesktopNotification('T', 'B');
    await m.inbox.showDesktopNotification('T2', 'B2');
    expect(asked).toBe(1);
    expect(shown).toEqual([['T', 'B'], ['T2', 'B2']]);
    globalThis.Notification.requestPermission = async () => 'denied';
    globalThis.Notification.permission = 'default';
    await m.inbox.showDesktopNotification('T3', 'B3');
    expect(shown.length).toBe(2);
    delete globalThis.Notification;
  });
});

describe('quick task', () => {
  it('sends the task from the panel row with the quick-task payload', async () => {
    const bridge = mockBridge({ submit_to_inbox: { ok: true, id: 'x' }, list_inbox_items: [], set_agent_unread: null, track_analytics: null });
    document.getElementById('main-content').innerHTML = m.inbox.renderInboxPanel();
    const input = document.getElementById('quick-task-input');
    input.value = '  Book a table  ';
    await m.inbox.submitQuickTaskFromInput();
    expect(input.value).toBe('');
    expect(bridge.named('submit_to_inbox')[0].args.payload).toEqual({
      source_url: null, page_title: null, selected_text: 'Book a table', intent: 'desktop-quick-task',
      payload: { text: 'Book a table', source: 'desktop-app' }, tags: ['desktop', 'quick-task'], notes: null,
    });
    expect(bridge.named('track_analytics')[0].args).toEqual({ eventName: 'desktop_quick_task_sent', properties: { has_source_url: false } });
    expect(toasts()).toEqual([{ kind: 'success', text: 'Task sent to agent' }]);
  });

  it('reports a failure from the panel; the overlay ignores a blank task', async () => {
    mockBridge({ submit_to_inbox: () => { throw 'Not authenticated — call save_api_key first'; } });
    document.getElementById('main-content').innerHTML = m.inbox.renderInboxPanel();
    document.getElementById('quick-task-input').value = 'x';
    await m.inbox.submitQuickTaskFromInput();
    expect(toasts()).toEqual([{ kind: 'error', text: 'Failed to send: Not authenticated — call save_api_key first' }]);

    m.inbox.showQuickInvoke();
    await vi.advanceTimersByTimeAsync(60);
    const area = document.getElementById('quick-invoke-input');
    area.value = '   ';
    await m.inbox.submitQuickInvoke();
    expect(document.getElementById('quick-invoke-overlay').style.display).toBe('flex');
    expect(toasts().length).toBe(1);
  });
});

describe('notification permission', () => {
  it('without a notification service: unavailable, whatever the web view allows, and nothing is shown', async () => {
    const shown = [];
    globalThis.Notification = class { constructor(title) { shown.push(title); } };
    globalThis.Notification.permission = 'granted';
    globalThis.Notification.requestPermission = async () => 'granted';
    localStorage.setItem('pt_desktop_notif_prefs_v1', JSON.stringify({ desktopEnabled: true }));
    mockBridge({ 'desktop:notification-server': false, 'notification:is-permission-granted': true });
    expect(await m.inbox.refreshNotificationPermission()).toBe('unavailable');
    expect(m.inbox.notificationPermissionLabel()).toBe('Unavailable (no notification service is running)');
    expect(await m.inbox.showDesktopNotification('T', 'B')).toBe(false);
    expect(shown).toEqual([]);
    // switching them on keeps the choice for later and says why nothing will show yet
    await m.inbox.toggleDesktopNotifications(true);
    expect(toasts()).toEqual([{ kind: 'warn', text: 'Desktop notifications are unavailable: no notification service is running' }]);
    // once a service runs, they show
    mockBridge({ 'desktop:notification-server': true, 'notification:is-permission-granted': true });
    expect(await m.inbox.showDesktopNotification('T', 'B')).toBe(true);
    expect(shown).toEqual(['T']);
    delete globalThis.Notification;
  });

  it('leaves desktop notifications off when the permission is refused', async () => {
    globalThis.Notification = class {};
    globalThis.Notification.permission = 'default';
    globalThis.Notification.requestPermission = async () => 'denied';
    mockBridge({ 'notification:is-permission-granted': false });
    await m.inbox.toggleDesktopNotifications(true);
    expect(m.inbox.loadNotificationPrefs().desktopEnabled).toBe(false);
    expect(toasts()).toEqual([{ kind: 'warn', text: 'Desktop notifications were not enabled' }]);
    // the next query reads "default" again: "Not requested"
    expect(await m.inbox.refreshNotificationPermission()).toBe('default');
    expect(m.inbox.notificationPermissionLabel()).toBe('Not requested');
    delete globalThis.Notification;
  });
});
