// The start-up's own edges: a termination signal early in the start ends the process in order
// (status 0, the rendezvous released, nothing sent), and a log filter that cannot be read is
// said once while the default level is used.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { endedWithin, launchApp, sleep, startEnvironment, startFakeService, stopAll } from './harness.mjs';
import { fakeGet } from './page.mjs';

const run = promisify(execFile);

after(stopAll);

describe('a termination signal during the start-up', () => {
  // Measured from the spawn, once the process holds its rendezvous: before the program's first
  // line (the dynamic loader's part of the start, longer on a busy machine) nothing is held.
  const moments = [['as soon as the instance holds its rendezvous', 0], ['200 ms after the start', 200]];
  for (const signal of ['SIGTERM', 'SIGINT']) {
    for (const [when, ms] of moments) {
      test(`${signal} ${when} ends with status 0, the rendezvous released and nothing sent`, async () => {
        const env = await startEnvironment();
        const service = await startFakeService();
        try {
          const socket = path.join(env.dirs.runtime, 'plumtrax-desktop.sock');
          const file = path.join(env.dirs.home, 'a.txt');
          writeFileSync(file, 'a\n');
          let spawned;
          const app = await launchApp(env, {
            service,
            args: ['--loftbin-upload', file],
            waitForPage: false,
            started: () => { spawned = Date.now(); },
          });
          while (!existsSync(socket) && Date.now() - spawned < 20000) await sleep(2);
          assert.ok(existsSync(socket), 'the instance never took its rendezvous');
          await sleep(Math.max(0, spawned + ms - Date.now()));
          app.child.kill(signal);
          assert.deepEqual(await endedWithin(app.exited, 15000), { code: 0, signal: null }, app.log());
          assert.match(app.log(), /Termination signal received/);
          assert.ok(!existsSync(socket), 'the socket file is left behind');
          // nobody holds the lock: it is taken at once
          await run('flock', ['--nonblock', path.join(env.dirs.runtime, 'plumtrax-desktop.lock'), 'true']);
          // the process has ended: nothing of its own can reach the service after this
          assert.deepEqual(await fakeGet(service, '/__fake/requests'), []);
        } finally {
          await service.stop();
          await env.stop();
        }
      });
    }
  }
});

describe('a log filter that cannot be read', () => {
  for (const filter of ['bogus', 'plumtrax_desktop=bogus']) {
    test(`PLUMTRAX_LOG=${filter} is said in one line and logging goes on at info`, async () => {
      const env = await startEnvironment();
      try {
        const app = await launchApp(env, { vars: { PLUMTRAX_LOG: filter }, waitForPage: false });
        await app.waitForLog(/INFO  plumtrax_desktop\] Plumtrax Desktop ready/, 20000);
        const ours = app.log().split('\n').filter((l) => l.includes(' plumtrax_desktop] '));
        assert.match(ours[0], new RegExp(`^\\[\\S+ WARN  plumtrax_desktop\\] PLUMTRAX_LOG "${filter}" is not a log filter `));
        assert.equal(ours.filter((l) => l.includes('PLUMTRAX_LOG')).length, 1);
        assert.ok(ours.some((l) => l.includes('INFO  plumtrax_desktop] Plumtrax Desktop starting...')));
        assert.ok(!ours.some((l) => l.includes('DEBUG')), 'debug lines at the default level');
        await app.stop();
      } finally {
        await env.stop();
      }
    });
  }
});
