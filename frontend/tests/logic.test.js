import { describe, it, expect, vi, afterEach } from 'vitest';
import { escapeHtml, formatRelativeTime, isWebUrl, drawInSlices, SLICE_MS } from '../src/ui.js';
import { nextBackoff, inboxEventKey, intentInfo, loadNotificationPrefs, defaultNotificationPrefs, quickTaskPayload } from '../src/inbox.js';
import { suggestBotUsername, quantityConfirmMessage, splitRoles } from '../src/agents.js';
import { randomHex, sha256Base64Url, base64UrlEncode, buildDeviceName, authPlatform, cutMessage } from '../src/auth.js';
import { classifyDeepLink } from '../src/shell.js';
import { splitUploadPaths } from '../src/hooks.js';
import { filterToolkits } from '../src/connect-apps.js';
import { readLoftbinPageSize } from '../src/state.js';

function memoryStorage(init = {}) {
  const data = new Map(Object.entries(init));
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    removeItem: (k) => data.delete(k),
    data,
  };
}

describe('escapeHtml', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    [0, '0'],
    ['a&b', 'a&amp;b'],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ["it's", 'it&#39;s'],
  ])('%j -> %j', (input, out) => {
    expect(escapeHtml(input)).toBe(out);
  });

  it('keeps a value with both quotes and a bracket inside one attribute', () => {
    const hostile = `"' onmouseover=x <b>`;
    const escaped = escapeHtml(hostile);
    expect(escaped).not.toMatch(/["'<>]/);
  });
});

describe('drawing in slices', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  // A list of `items` whose items cost `costMs` each to draw; the slices' sizes in order.
  function drawList(items, costMs, options = {}) {
    let clock = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => clock);
    const sizes = [];
    let left = items;
    const job = drawInSlices((n) => {
      sizes.push(n);
      const drawn = Math.min(n, left);
      left -= drawn;
      clock += drawn * costMs;
      return left > 0;
    }, { first: 10, ...options });
    return { sizes, job, left: () => left };
  }

  it.each([
    // cheap items: each slice at most twice the last, up to what fits in SLICE_MS
    [0.1, [10, 20, 40, 80, 160]],
    [SLICE_MS / 40, [10, 20, 40, 40, 40]],
    // dear items: fewer, but never under five, however slow
    [SLICE_MS / 8, [10, 8, 8, 8, 8]],
    [50, [10, 5, 5, 5, 5]],
  ])('items of %s ms are drawn in slices of %j', async (costMs, sizes) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const list = drawList(1000, costMs);
    expect(list.sizes).toEqual([]); // nothing before the first slice's own task
    for (let i = 0; i < sizes.length; i += 1) await vi.advanceTimersToNextTimerAsync();
    expect(list.sizes.slice(0, sizes.length)).toEqual(sizes);
    list.job.stop();
  });

  it('draws the first slice at once when asked, and ends when done or stopped', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const list = drawList(30, 0.1, { now: true });
    expect(list.sizes).toEqual([10]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(list.sizes).toEqual([10, 20]);
    expect(list.left()).toBe(0);

    const stopped = drawList(1000, 0.1, { now: true });
    stopped.job.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(stopped.sizes).toEqual([10]);
  });
});

describe('formatRelativeTime', () => {
  const now = Date.parse('2025-03-10T12:00:00.000Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  it.each([
    [0, 'just now'],
    [-5000, 'just now'],
    [59_999, 'just now'],
    [60_000, '1m ago'],
    [3_599_999, '59m ago'],
    [3_600_000, '1h ago'],
    [86_399_999, '23h ago'],
    [86_400_000, 'yesterday'],
    [172_799_999, 'yesterday'],
  ])('%i ms ago -> %s', (ms, out) => {
    expect(formatRelativeTime(ago(ms), now)).toBe(out);
  });

  it('shows a month and day, without a year, from two days on', () => {
    const text = formatRelativeTime(ago(172_800_000), now);
    expect(text).toMatch(/Mar/);
    expect(text).toMatch(/8/);
    expect(text).not.toMatch(/2025/);
  });

  it('gives an empty text for a missing or unreadable time', () => {
    expect(formatRelativeTime('', now)).toBe('');
    expect(formatRelativeTime(null, now)).toBe('');
    expect(formatRelativeTime('not a time', now)).toBe('');
  });
});

describe('poll back-off', () => {
  it('waits 15, 30, 60, 120, 180, 180 seconds after consecutive failures', () => {
    const seq = [];
    let b = 0;
    for (let i = 0; i < 7; i++) { b = nextBackoff(b); seq.push(b / 1000); }
    expect(seq).toEqual([15, 30, 60, 120, 180, 180, 180]);
  });
});

describe('bot username suggestion', () => {
  it.each([
    ['Sales Assistant', 'sales_assistant_bot'],
    ['  Héllo--World!!  ', 'h_llo_world_bot'],
    ['!!!', 'plumtrax_bot'],
    ['', 'plumtrax_bot'],
    [undefined, 'plumtrax_bot'],
    ['a'.repeat(40), `${'a'.repeat(28)}_bot`],
    // the cut comes after the edges are trimmed, so it may end in "_"
    [`${'a'.repeat(27)} b`, `${'a'.repeat(27)}__bot`],
  ])('%j -> %s', (name, out) => {
    expect(suggestBotUsername(name)).toBe(out);
  });
});

describe('proof key', () => {
  it('makes a 64-digit verifier and a 32-digit state in lower-case hex', () => {
    expect(randomHex(32)).toMatch(/^[0-9a-f]{64}$/);
    expect(randomHex()).toMatch(/^[0-9a-f]{32}$/);
    expect(randomHex(32)).not.toBe(randomHex(32));
  });

  it('derives the challenge as unpadded base64url SHA-256', async () => {
    // SHA-256("abc") = ba7816bf...f20015ad
    expect(await sha256Base64Url('abc')).toBe('ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0');
    const challenge = await sha256Base64Url(randomHex(32));
    expect(challenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
  });

  it('encodes bytes with the url alphabet and no padding', () => {
    expect(base64UrlEncode(new Uint8Array([0xfb, 0xff, 0xfe]))).toBe('-__-');
    expect(base64UrlEncode(new Uint8Array([0x61]))).toBe('YQ');
  });

  it('names the platform and device from the app info', () => {
    expect(authPlatform(null)).toBe('desktop');
    expect(buildDeviceName(null)).toBe('Desktop');
    expect(authPlatform({ platform: 'macos' })).toBe('macos');
    expect(buildDeviceName({ platform: 'macos' })).toBe('Desktop macos');
  });

  it('cuts a start error after 120 characters', () => {
    expect(cutMessage('x'.repeat(120))).toBe('x'.repeat(120));
    expect(cutMessage('x'.repeat(121))).toBe(`${'x'.repeat(120)}...`);
  });
});

describe('deep links', () => {
  it.each([
    ['a|b,c', ['a', 'b,c']],
    ['a,b', ['a', 'b']],
    ['|||', []],
    [',,', []],
    ['', []],
    [null, []],
  ])('upload paths %j -> %j', (value, out) => {
    expect(splitUploadPaths(value)).toEqual(out);
  });

  it('routes by prefix', () => {
    expect(classifyDeepLink('plumtrax://auth/callback?code=1&state=2&challenge_id=3').kind).toBe('auth');
    expect(classifyDeepLink('plumtrax://loftbin/upload?paths=%2Ftmp%2Fa%7C%2Ftmp%2Fb')).toMatchObject({ kind: 'upload', paths: ['/tmp/a', '/tmp/b'] });
    expect(classifyDeepLink('plumtrax://composio/connected?toolkit=gmail').kind).toBe('composio');
    expect(classifyDeepLink('plumtrax://other/thing')).toBeNull();
    expect(classifyDeepLink('https://example.com/plumtrax://auth/callback')).toBeNull();
  });
});

describe('inbox helpers', () => {
  it('keys an event by its id, else by type, item and time', () => {
    expect(inboxEventKey({ event_id: 'e1', type: 'inbox_new' })).toBe('e1');
    expect(inboxEventKey({ event_id: '', type: 'inbox_new', item_id: 'i1', occurred_at: 't' })).toBe('inbox_new:i1:t');
    expect(inboxEventKey({ event_id: '', type: '', item_id: '', occurred_at: '' })).toBe('unknown:none:');
  });

  it.each([
    ['desktop-quick-task', 'quick', '💬'],
    ['loftbin-upload', 'upload', '📁'],
    ['page-save', 'save', '🔖'],
    ['screenshot', 'screenshot', '📸'],
    ['web_clip', 'web clip', '📬'],
    ['', '', '📬'],
    [undefined, '', '📬'],
  ])('intent %j', (intent, label, icon) => {
    expect(intentInfo(intent)).toEqual({ label, icon });
  });

  it('lays stored preferences over the defaults', () => {
    expect(loadNotificationPrefs(memoryStorage())).toEqual(defaultNotificationPrefs());
    expect(loadNotificationPrefs(memoryStorage({ pt_desktop_notif_prefs_v1: '{"inAppToasts":false,"extra":1}' })))
      .toEqual({ ...defaultNotificationPrefs(), inAppToasts: false, extra: 1 });
    expect(loadNotificationPrefs(memoryStorage({ pt_desktop_notif_prefs_v1: 'not json' }))).toEqual(defaultNotificationPrefs());
    expect(loadNotificationPrefs(memoryStorage({ pt_desktop_notif_prefs_v1: '[1,2]' }))).toEqual(defaultNotificationPrefs());
    expect(loadNotificationPrefs({ getItem: () => { throw new Error('denied'); } })).toEqual(defaultNotificationPrefs());
  });

  it('builds the quick-task payload', () => {
    expect(quickTaskPayload('hi\nthere')).toEqual({
      source_url: null,
      page_title: null,
      selected_text: 'hi\nthere',
      intent: 'desktop-quick-task',
      payload: { text: 'hi\nthere', source: 'desktop-app' },
      tags: ['desktop', 'quick-task'],
      notes: null,
    });
  });
});

describe('agents helpers', () => {
  it('fills the subscription message, with ? for missing numbers', () => {
    expect(quantityConfirmMessage('QUANTITY_CONFIRM:3:4')).toBe('This will increase your subscription from 3 to 4 agents. Please confirm on the dashboard.');
    expect(quantityConfirmMessage('QUANTITY_CONFIRM:')).toBe('This will increase your subscription from ? to ? agents. Please confirm on the dashboard.');
  });

  it('splits the role list', () => {
    expect(splitRoles(' sales, ,design ,')).toEqual(['sales', 'design']);
    expect(splitRoles('')).toEqual([]);
  });
});

describe('connected apps filter', () => {
  const toolkits = [{ slug: 'gmail', name: 'Gmail' }, { slug: 'gh', name: '' }, { slug: 'slack-x', name: 'Chat' }];
  it('matches the shown name only, case-insensitively, trimmed', () => {
    expect(filterToolkits(toolkits, '  ').length).toBe(3);
    expect(filterToolkits(toolkits, 'GMA').map((t) => t.slug)).toEqual(['gmail']);
    expect(filterToolkits(toolkits, 'gh').map((t) => t.slug)).toEqual(['gh']);
    expect(filterToolkits(toolkits, 'slack')).toEqual([]);
  });
});

describe('small settings', () => {
  it.each([
    [null, 25], ['all', 'all'], ['10', 10], ['100', 100], ['7', 25], ['abc', 25],
  ])('page size %j -> %j', (stored, out) => {
    expect(readLoftbinPageSize(memoryStorage(stored === null ? {} : { loftbinPageSize: stored }))).toBe(out);
  });

  it('opens only web links', () => {
    expect(isWebUrl('https://x.test/a')).toBe(true);
    expect(isWebUrl('http://x.test')).toBe(true);
    expect(isWebUrl('javascript:alert(1)')).toBe(false);
    expect(isWebUrl('file:///etc/passwd')).toBe(false);
    expect(isWebUrl('not a url')).toBe(false);
  });
});
