// The plumtrax: link handler as the desktop sees it: scripts/register-link-handler.sh installs the
// desktop entry in the test's own XDG folders and makes it the default, then a sign-in callback
// link is opened the way a browser hands it on, and the running application's page receives it.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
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

const validate = (file) => run('desktop-file-validate', [file]);

describe('a plumtrax: link opened on the desktop reaches the running application', () => {
  const cases = [
    { name: 'registered with xdg-mime, opened with xdg-open', hide: [], via: 'xdg-mime', open: ['xdg-open'] },
    {
      name: 'registered with gio where xdg-utils is missing, opened with gio open',
      hide: ['xdg-mime', 'xdg-open'],
      via: 'gio mime',
      open: ['gio', 'open'],
    },
    // Debian's xdg-open without a desktop environment takes the Exec key's first word as it is,
    // so such a path is reached through a launcher at a plain path.
    ...[
      ['a space', 'Plumtrax Desktop/bin'],
      ['an apostrophe', "jane's apps"],
      ['a non-ASCII letter', 'jürgen/apps'],
      ['a percent sign', '100%/apps'],
      ['quotes, a dollar sign, a backquote and a backslash', `odd "dir" $HOME \`x\` it's\\`],
    ].flatMap(([what, dir]) => [
      { name: `from a path with ${what}, opened with Debian's xdg-open`, hide: [], via: 'xdg-mime', open: ['xdg-open'], linkAs: `${dir}/plumtrax-desktop` },
    ]),
    { name: 'from a path with a space, opened with gio open', hide: [], via: 'xdg-mime', open: ['gio', 'open'], linkAs: 'my apps/plumtrax-desktop' },
    { name: 'from a path with a space, opened with exo-open', hide: [], via: 'xdg-mime', open: ['exo-open'], linkAs: 'my apps/plumtrax-desktop' },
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
        const launcher = path.join(env.dirs.data, 'plumtrax-desktop/bin/plumtrax-desktop');
        const plain = !/[\s"'\\$`%]/.test(binary);
        assert.equal(r.stdout, `Registered the plumtrax: link handler for this user (${c.via}): ${entry}\n` +
          (plain ? '' : `Its path needs quoting, so links start it through ${launcher}\n`));
        const text = readFileSync(entry, 'utf8');
        assert.match(text, /^MimeType=x-scheme-handler\/plumtrax;$/m);
        assert.equal(/^Exec=(.*)$/m.exec(text)[1], `${plain ? binary : launcher} %u`);
        await validate(entry);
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

  test('the desktop entry as shipped is valid', async () => {
    await validate(path.join(repo, 'packaging/linux/plumtrax-desktop.desktop'));
  });

  test('when the desktop names another handler after all, the registration says so and fails', async () => {
    const env = await startEnvironment();
    try {
      // a desktop whose own list wins over the user's mimeapps.list
      const bin = path.join(env.root, 'bin-other-default');
      mkdirSync(bin, { recursive: true });
      writeFileSync(path.join(bin, 'xdg-mime'), '#!/bin/sh\n[ "$1" = query ] && { echo other-handler.desktop; exit 0; }\nexec /usr/bin/xdg-mime "$@"\n');
      chmodSync(path.join(bin, 'xdg-mime'), 0o755);
      const vars = { ...desktopVars(env), PATH: `${bin}:${process.env.PATH}` };
      const r = await register(vars, appBinary()).then(() => ({ code: 0 }), (e) => e);
      assert.equal(r.code, 1);
      assert.match(r.stderr, /the desktop opens plumtrax: links with 'other-handler\.desktop' instead/);
      assert.doesNotMatch(r.stdout, /^Registered/m);
    } finally {
      await env.stop();
    }
  });

  test('without xdg-mime and gio the registration says so and the entry is still installed', async () => {
    const env = await startEnvironment();
    try {
      const vars = { ...desktopVars(env), PATH: pathWithout(env.root, ['xdg-mime', 'xdg-open', 'gio']) };
      const r = await register(vars, appBinary()).then(() => ({ code: 0 }), (e) => e);
      assert.equal(r.code, 1);
      assert.equal(r.stdout, '');
      assert.match(r.stderr, /^Could not register the plumtrax: link handler: neither xdg-mime \(package xdg-utils\) nor gio/);
      assert.ok(existsSync(path.join(env.dirs.data, 'applications/plumtrax-desktop.desktop')));
      assert.ok(!existsSync(path.join(env.dirs.config, 'mimeapps.list')));
    } finally {
      await env.stop();
    }
  });
});
