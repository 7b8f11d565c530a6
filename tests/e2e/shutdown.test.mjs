// A termination signal ends the application in order: exit status 0, and what the page wrote
// to its local storage just before is there at the next start.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchApp, startEnvironment, stopAll } from './harness.mjs';

after(stopAll);

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} quits in order and keeps the page's latest storage`, async () => {
    const env = await startEnvironment({});
    try {
      let app = await launchApp(env);
      const value = `written-just-before-${signal}-${Date.now()}`;
      await app.page.evaluate(`localStorage.setItem('pt_shutdown_probe', ${JSON.stringify(value)}), true`);
      app.child.kill(signal);
      const { code, signal: killedBy } = await app.exited;
      assert.equal(killedBy, null);
      assert.equal(code, 0);
      assert.match(app.log(), /Termination signal received, quitting/);
      app = await launchApp(env);
      assert.equal(await app.page.evaluate(`localStorage.getItem('pt_shutdown_probe')`), value);
      await app.stop();
    } finally {
      await env.stop();
    }
  });
}
