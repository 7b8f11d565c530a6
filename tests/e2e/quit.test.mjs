// A quit while the service holds a call: the process ends at once with status 0, and the files
// of a multi-file upload that had not left yet are never sent.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { endedWithin, launchApp, selectTrayMenu, startEnvironment, startFakeService, stopAll, waitFor } from './harness.mjs';
import { fakePost, uploadsAt } from './page.mjs';

after(stopAll);

const ways = {
  'the tray\'s Quit': (env) => selectTrayMenu(env, 'Quit'),
  SIGTERM: (env, app) => app.child.kill('SIGTERM'),
};

for (const [way, quit] of Object.entries(ways)) {
  test(`${way} during a three-file upload ends at once and sends no further file`, async () => {
    const env = await startEnvironment({ trayHost: true });
    const service = await startFakeService();
    try {
      const app = await launchApp(env, { service });
      const files = ['one.txt', 'two.txt', 'three.txt'].map((name) => {
        const file = path.join(env.dirs.home, name);
        writeFileSync(file, `${name}\n`);
        return file;
      });
      await fakePost(service, '/__fake/hold', { prefix: '/desktop/loftbin/upload' });
      await app.page.evaluate(`window.__PLUMTRAX__.invoke('save_session', { token: 'tok-quit', user: 'q@example.com' })`);
      await app.page.evaluate(`window.__PLUMTRAX__.invoke('upload_to_loftbin', { paths: ${JSON.stringify(files)} }), true`);
      await waitFor(async () => (await uploadsAt(service)).length === 1, 10000,
        'the first file at the service');

      const started = Date.now();
      await quit(env, app);
      const { code, signal } = await endedWithin(app.exited, 10000);
      const took = Date.now() - started;
      console.log(`# ${way}: the process ended ${took} ms after the quit`);
      assert.equal(signal ?? null, null);
      assert.equal(code, 0);
      // A generous bound for a loaded machine: before, the quit waited for the held reply.
      assert.ok(took < 5000, `the quit took ${took} ms`);

      // the process has ended: no request of its own can come after this one
      await fakePost(service, '/__fake/release', {});
      assert.equal((await uploadsAt(service)).length, 1, 'no file left after the quit');
    } finally {
      await service.stop();
      await env.stop();
    }
  });
}
