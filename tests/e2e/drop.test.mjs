// Files dragged from another X client onto the real window: the page gets their paths as
// "window://drag-drop" and the view stays on its page; a drag of anything else is not taken.
// The tests run in order on one window, so the last one also sees any event an earlier drag
// should not have sent: drops reach the page in order, and it awaits its own.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { eventsOf, launchApp, listenTo, startDragSource, startEnvironment, stopAll, waitFor, windowGeometry } from './harness.mjs';
import { resetPage } from './page.mjs';

after(stopAll);

describe('dropping on the window', { concurrency: false }, () => {
  let env;
  let app;
  let centre;
  let startUrl;

  before(async () => {
    env = await startEnvironment();
    app = await launchApp(env);
    await listenTo(app.page, ['window://drag-drop']);
    const g = await windowGeometry(env, app.child.pid);
    centre = { x: g.x + Math.round(g.width / 2), y: g.y + Math.round(g.height / 2) };
    startUrl = await app.page.evaluate('location.href');
  });
  beforeEach(() => resetPage(env, app));
  after(async () => {
    await app?.stop();
    await env?.stop();
  });

  const drops = async () => (await eventsOf(app.page)).filter((e) => e.event === 'window://drag-drop');

  test('a text drag is left to the page: no drop event, no navigation', async () => {
    const source = await startDragSource(env, ['--text', 'just some words']);
    try {
      await source.dragTo(centre.x, centre.y);
    } finally {
      await source.stop();
    }
    // one taken late shows in the last test, which awaits a drop of its own
    assert.deepEqual(await drops(), []);
    assert.equal(await app.page.evaluate('location.href'), startUrl);
  });

  test('a drag that holds a web address besides a file is not taken as a file drop', async () => {
    const file = path.join(env.root, 'mixed.txt');
    writeFileSync(file, 'x\n');
    const source = await startDragSource(env, ['--urls', pathToFileURL(file).href, 'https://example.com/page']);
    try {
      await source.dragTo(centre.x, centre.y);
    } finally {
      await source.stop();
    }
    assert.deepEqual(await drops(), []);
    assert.equal(await app.page.evaluate('location.href'), startUrl);
  });

  test('dropped files reach the page as paths and the view does not open them', async () => {
    const dir = path.join(env.root, 'to drop');
    mkdirSync(dir, { recursive: true });
    const files = [path.join(dir, 'report 1.txt'), path.join(dir, 'notes.md')];
    for (const f of files) writeFileSync(f, `contents of ${path.basename(f)}\n`);

    const source = await startDragSource(env, ['--urls', ...files.map((f) => pathToFileURL(f).href)]);
    let outcome;
    let got;
    try {
      outcome = await source.dragTo(centre.x, centre.y);
      got = await waitFor(async () => (await drops())[0], 10000, 'the drop event');
    } finally {
      await source.stop(); // only now: the window reads the dropped paths from the source
    }
    assert.deepEqual(got.payload, { paths: files });
    assert.equal(outcome, 'copy', 'the window accepted the drop as a copy');
    assert.equal((await drops()).length, 1);
    assert.equal(await app.page.evaluate('location.href'), startUrl);
    assert.equal(await app.page.evaluate('!!window.__PLUMTRAX_INTERNALS__'), true, 'the page is still the app');
  });
});
