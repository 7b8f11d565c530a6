// What the page lets run, and what reaches the desktop's notifications, through the real
// window: the page carries a strict content security policy under which its own panels, the
// board's drag library and its fonts work with no violation, while an injected inline handler,
// inline script, script from elsewhere, frame or eval does not run; a connected-app return
// link, which any web page can open, puts no words of its own on screen; and a notification
// server that reads markup in the body gets the service's text escaped.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchApp, runSecondLaunch, startEnvironment, stopAll, waitFor } from './harness.mjs';
import { click, count, openPanel, recordToasts, requestsTo, resetPage, settled, shown, startSignedIn, toastsOf } from './page.mjs';

after(stopAll);

// Every report of a violation the page has had: the console's, which the engine keeps from the
// page's start and hands over when asked, and those reported to the page from now on.
async function watchViolations(page) {
  const logged = [];
  page.on('Log.entryAdded', ({ entry }) => {
    if (entry.source === 'security' || /Content Security Policy/.test(entry.text)) logged.push(entry.text);
  });
  await page.send('Log.enable');
  await page.evaluate(`(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample }));
    return true;
  })()`);
  return { logged, reported: () => page.evaluate('window.__violations') };
}

describe('the page runs only its own code', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;
  let violations;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn());
    violations = await watchViolations(app.page);
  });
  beforeEach(() => resetPage(env, app));
  after(() => stop?.());

  test('it carries a strict policy, and nothing of its own breaks under it', async () => {
    const policy = await app.page.evaluate(`document.head.firstElementChild.nextElementSibling.getAttribute('http-equiv') === 'Content-Security-Policy'
      ? document.head.firstElementChild.nextElementSibling.content : null`);
    assert.ok(policy, 'a policy right after the character set, before any script');
    const directives = Object.fromEntries(policy.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
    assert.deepEqual(directives['default-src'], ["'none'"]);
    assert.deepEqual(directives['script-src'].filter((s) => !s.startsWith("'sha256-")), ["'self'"]);
    assert.ok(!policy.includes("'unsafe-eval'") && !/script-src[^;]*'unsafe-inline'/.test(policy));
    assert.deepEqual(directives['img-src'], ["'self'", 'data:', 'https:']);
    for (const d of ['frame-src', 'object-src', 'base-uri']) assert.deepEqual(directives[d], ["'none'"], d);

    // every panel, the board with its drag library and style element, the quick chat with
    // its own, the overlays
    for (const panel of ['agents', 'quickChat', 'inbox', 'tasks', 'files', 'upload', 'watched', 'connectApps', 'settings', 'shortcuts']) {
      await openPanel(app.page, panel);
      await waitFor(() => app.page.evaluate(`document.getElementById('main-content').dataset.panel === ${JSON.stringify(panel)}`), 10000, `the ${panel} panel`);
      await settled(app.page);
    }
    await openPanel(app.page, 'tasks');
    await waitFor(async () => (await count(app.page, '.task-card')) > 0, 10000, 'the board');
    // the drag library marks each list it makes with a key of its own
    await waitFor(() => app.page.evaluate(`Array.from(document.querySelectorAll('.task-col-body'))
      .some((el) => Object.keys(el).some((k) => k.startsWith('Sortable')))`), 10000, 'the drag library on the board');
    const styles = await app.page.evaluate(`Array.from(document.querySelectorAll('head style'), (s) => s.id || 'page')`);
    assert.ok(styles.includes('quick-chat-style-block') && styles.length >= 3, JSON.stringify(styles));
    // the style elements count: the board is drawn with its own rules
    assert.equal(await app.page.evaluate(`getComputedStyle(document.querySelector('.task-card')).display !== 'inline'`), true);
    await app.page.evaluate(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'C', ctrlKey: true, shiftKey: true, bubbles: true }))`);
    await waitFor(() => shown(app.page, 'quick-invoke-overlay'), 5000, 'the quick-task overlay');
    await click(app.page, '[data-action="quick-invoke-hide"]');
    await settled(app.page);

    assert.deepEqual(violations.logged, []);
    assert.deepEqual(await violations.reported(), []);
  });

  test('an injected inline handler, inline script, outside script, frame or eval does not run', async () => {
    await app.page.evaluate(`(() => {
      window.__ran = [];
      const box = document.createElement('div');
      box.id = 'pt-injected';
      box.innerHTML = '<img id="pt-inj-img" src="data:," onerror="window.__ran.push(\\'onerror\\')">'
        + '<button id="pt-inj-btn" onclick="window.__ran.push(\\'onclick\\')">x</button>'
        + '<a id="pt-inj-a" href="javascript:window.__ran.push(\\'javascript-url\\')">y</a>';
      document.body.appendChild(box);
      document.getElementById('pt-inj-btn').click();
      document.getElementById('pt-inj-a').click();
      const inline = document.createElement('script');
      inline.textContent = "window.__ran.push('inline script'); window.__PLUMTRAX_INTERNALS__.invoke('upload_to_loftbin', { paths: ['/etc/passwd'] })";
      document.body.appendChild(inline);
      for (const src of ['https://scripts.example.invalid/x.js', "data:text/javascript,window.__ran.push('data script')"]) {
        const s = document.createElement('script');
        s.src = src;
        document.body.appendChild(s);
      }
      const frame = document.createElement('iframe');
      frame.src = 'https://frames.example.invalid/';
      document.body.appendChild(frame);
      setTimeout("window.__ran.push('string timer')", 0);
      return true;
    })()`);
    const injected = ['script-src-attr', 'script-src-elem', 'frame-src'];
    await waitFor(async () => {
      if ((await app.page.evaluate('window.__ran.length')) > 0) return true;
      const seen = new Set((await violations.reported()).map((v) => v.directive));
      return (await violations.reported()).length >= 5 && injected.every((d) => seen.has(d));
    }, 5000, `the reports of ${injected.join(', ')}`);
    // a timer set now runs after the string one, had that run at all
    await app.page.evaluate('new Promise((r) => setTimeout(() => r(true), 0))');
    assert.deepEqual(await app.page.evaluate('window.__ran'), []);
    // eval and the Function constructor from the page's own code, as an injected script would
    const evals = await app.page.send('Runtime.evaluate', {
      expression: `[() => eval("window.__ran.push('eval')"), () => new Function("window.__ran.push('function')")()]
        .map((f) => { try { f(); return 'ran'; } catch (e) { return e.name; } })`,
      returnByValue: true,
      allowUnsafeEvalBlockedByCSP: false,
    });
    assert.deepEqual(evals.result.value, ['EvalError', 'EvalError']);
    const directives = new Set((await violations.reported()).map((v) => v.directive));
    for (const d of [...injected, 'script-src']) assert.ok(directives.has(d), `${d} in ${[...directives]}`);
    await app.page.evaluate(`(document.getElementById('pt-injected').remove(), true)`);
  });

  test('a connected-app link from elsewhere shows no words of its own; one for a connection begun here names the app', async () => {
    await recordToasts(app.page);
    const ignored = () => app.page.consoleLines().filter((l) => l.includes('Ignored a connected-app link')).length;
    const connected = (toolkit) => `plumtrax://composio/connected?toolkit=${encodeURIComponent(toolkit)}`;
    const forged = connected('Your Plumtrax session has expired. To keep your files, sign in again at https://plumtrax-login.example.com —');
    for (const link of [forged, connected('slack')]) assert.equal((await runSecondLaunch(env, [link])).code, 0);
    await waitFor(() => ignored() >= 2, 10000, 'the page to ignore both links');

    // Connect Slack (the fake service lists it as not connected), then its return link comes.
    await openPanel(app.page, 'connectApps');
    await waitFor(() => count(app.page, '.toolkit-card-btn[data-slug="slack"]'), 10000, 'the Slack card');
    await click(app.page, '.toolkit-card-btn[data-slug="slack"]');
    await waitFor(async () => (await requestsTo(service, 'POST', '/app/composio/connect')).length, 10000, 'the connection to begin');
    await waitFor(async () => (await toastsOf(app.page)).includes('Opening browser to connect…'), 10000, 'the browser to open');
    assert.equal((await runSecondLaunch(env, [connected('slack')])).code, 0);
    await waitFor(async () => (await toastsOf(app.page)).includes('Slack connected successfully!'), 10000, 'the success');
    // That connection is over.
    assert.equal((await runSecondLaunch(env, [connected('slack')])).code, 0);
    await waitFor(() => ignored() >= 3, 10000, 'the page to ignore the repeated link');
    assert.deepEqual((await toastsOf(app.page)).filter((t) => /connected successfully/.test(t)), ['Slack connected successfully!']);
  });
});

describe('desktop notifications', () => {
  // The page's notification (the feeds and uploads show theirs this way) and the facility's
  // own command, with text a teammate could have written.
  const title = 'Q3 <draft> & "notes"';
  const body = 'See <a href="https://evil.example.invalid/">this</a> & <img src="https://evil.example.invalid/p.png"> if 3 < 4';
  const cases = [
    ['a server that reads markup in the body gets it escaped', 'body-markup',
      'See &lt;a href="https://evil.example.invalid/"&gt;this&lt;/a&gt; &amp; &lt;img src="https://evil.example.invalid/p.png"&gt; if 3 &lt; 4'],
    ['a server that reads plain text gets it as it is', true, body],
  ];
  for (const [name, server, want] of cases) {
    test(name, async () => {
      const env = await startEnvironment({ notifications: server });
      try {
        const app = await launchApp(env);
        assert.equal(await app.page.evaluate('Notification.requestPermission()'), 'granted');
        await app.page.evaluate(`new Notification(${JSON.stringify(title)}, { body: ${JSON.stringify(body)} }); true`);
        await app.page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('notification:notify', { options: { title: ${JSON.stringify(title)}, body: ${JSON.stringify(body)} } })`);
        await waitFor(() => env.notifications.length === 2, 5000, 'the notifications');
        for (const n of env.notifications) assert.deepEqual(n, { app: 'Plumtrax Desktop', summary: title, body: want });
        await app.stop();
      } finally {
        await env.stop();
      }
    });
  }
});
