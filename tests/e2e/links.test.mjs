// The plumtrax: link handler as the desktop sees it: scripts/register-link-handler.sh installs the
// desktop entry in the test's own XDG folders and makes it the default, then a sign-in callback
// link is opened the way a browser hands it on, and the running application's page receives it.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { appBinary, eventsOf, launchApp, listenTo, startEnvironment, startFakeService, stopAll, waitFor } from './harness.mjs';

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const register = (vars, app) => run(path.join(repo, 'scripts/register-link-handler.sh'), [app], { env: vars });

after(stopAll);

// A folder of links to every program on PATH but the named ones, to stand for a machine
// without them.
function pathWithout(root, names) {
  const dir = path.join(root, `bin-without-${names.join('-')}`);
  mkdirSync(dir, { recursive: true });
  for (const from of process.env.PATH.split(':')) {
    if (!from || !existsSync(from)) continue;
    for (const name of readdirSync(from)) {
      if (names.includes(name) || existsSync(path.join(dir, name))) continue;
      symlinkSync(path.join(from, name), path.join(dir, name));
    }
  }
  return dir;
}

// The desktop as the test's own folders only: none of the machine's desktop entries or default
// applications (XDG_DATA_HOME, XDG_CONFIG_HOME, DISPLAY and the bus come from the environment).
// No desktop environment is named, so xdg-open takes its generic path.
const desktopVars = (env) => ({
  ...env.vars,
  XDG_DATA_DIRS: path.join(env.root, 'no-system-data'),
  XDG_CONFIG_DIRS: path.join(env.root, 'no-system-config'),
});

describe('a plumtrax: link opened on the desktop reaches the running application', () => {
  const cases = [
    { name: 'registered with xdg-mime, opened with xdg-open', hide: [], via: 'xdg-mime', open: ['xdg-open'] },
    {
      name: 'registered with gio where xdg-utils is missing, opened with gio open',
      hide: ['xdg-mime', 'xdg-open'],
      via: 'gio mime',
      open: ['gio', 'open'],
    },
    {
      // The Exec key must quote this path; gio reads the quoting as desktop environments do.
      name: 'an executable whose path needs quoting, opened with gio open',
      hide: [],
      via: 'xdg-mime',
      open: ['gio', 'open'],
      linkAs: `odd "dir" $HOME \`x\` it's\\/plumtrax-desktop`,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const env = await startEnvironment();
      const service = await startFakeService();
      try {
        const vars = desktopVars(env);
        if (c.hide.length) vars.PATH = pathWithout(env.root, c.hide);
        let binary = appBinary();
        if (c.linkAs) {
          binary = path.join(env.root, c.linkAs);
          mkdirSync(path.dirname(binary), { recursive: true });
          symlinkSync(appBinary(), binary);
        }
        const r = await register(vars, binary);
        const entry = path.join(env.dirs.data, 'applications/plumtrax-desktop.desktop');
        assert.equal(r.stdout, `Registered the plumtrax: link handler for this user (${c.via}): ${entry}\n`);
        assert.match(readFileSync(entry, 'utf8'), /^MimeType=x-scheme-handler\/plumtrax;$/m);
        assert.match(readFileSync(path.join(env.dirs.config, 'mimeapps.list'), 'utf8'), /^x-scheme-handler\/plumtrax=plumtrax-desktop\.desktop;?$/m);

        const app = await launchApp(env, { service });
        await listenTo(app.page, ['pt-deep-link-forwarded']);
        const link = 'plumtrax://auth/callback?code=CODE-1&state=ST-1&challenge_id=CH-1';
        // As a browser does: the link alone, in the user's session, without the test's web
        // engine settings.
        await run(c.open[0], [...c.open.slice(1), link], { env: vars });
        const [event] = await waitFor(async () => {
          const e = (await eventsOf(app.page)).filter((x) => x.event === 'pt-deep-link-forwarded');
          return e.length && e;
        }, 10000, 'the forwarded link');
        assert.deepEqual(event.payload, [link]);
        await app.stop();
      } finally {
        await service.stop();
        await env.stop();
      }
    });
  }

  test('without xdg-mime and gio the registration says so and the entry is still installed', async () => {
    const env = await startEnvironment();
    try {
      const vars = { ...desktopVars(env), PATH: pathWithout(env.root, ['xdg-mime', 'xdg-open', 'gio']) };
      const r = await register(vars, appBinary());
      assert.equal(r.stdout, '');
      assert.match(r.stderr, /^Could not register the plumtrax: link handler: neither xdg-mime \(package xdg-utils\) nor gio/);
      assert.ok(existsSync(path.join(env.dirs.data, 'applications/plumtrax-desktop.desktop')));
      assert.ok(!existsSync(path.join(env.dirs.config, 'mimeapps.list')));
    } finally {
      await env.stop();
    }
  });
});
