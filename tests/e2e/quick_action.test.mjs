// The quick action on Linux through the real window: installed from the settings panel, each
// file manager's entry, run as that file manager runs it, hands the selected files to the
// running application, whose page uploads them; uninstalling takes the entries away again.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { stopAll, waitFor } from './harness.mjs';
import { click, openPanel, resetPage, uploadsAt, screenshot, startSignedIn, textsOf, toastsOf } from './page.mjs';

after(stopAll);

const quoted = (s) => `'${s.replaceAll("'", "'\\''")}'`;

// Starts a program as a file manager does (with the session's variables) and waits for it.
function run(env, argv, { cwd, vars = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), {
      cwd,
      env: { ...env.vars, QTWEBENGINE_DISABLE_SANDBOX: '1', ...vars },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.once('error', reject);
    child.once('exit', (code) => resolve({ code, stderr }));
  });
}

// The value of a key in a group of a key file, as written.
function keyOf(file, group, key) {
  let current = '';
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('[')) current = line;
    else if (current === `[${group}]` && line.startsWith(`${key}=`)) return line.slice(key.length + 1);
  }
  return '';
}

const unescapeValue = (v) => v.replace(/\\(.)/g, (_, c) => ({ n: '\n', t: '\t', r: '\r', s: ' ' })[c] ?? c);
const escapeValue = (v) => v.replaceAll('\\', '\\\\').replaceAll('\n', '\\n');

describe('the quick action in the Linux file managers', { concurrency: false }, () => {
  let env;
  let service;
  let app;
  let stop;
  let entries;

  before(async () => {
    ({ env, service, app, stop } = await startSignedIn({ toasts: true }));
    const data = env.vars.XDG_DATA_HOME;
    entries = {
      nautilus: path.join(data, 'nautilus/scripts/Send to LoftBin'),
      dolphin: path.join(data, 'kio/servicemenus/plumtrax-send-to-loftbin.desktop'),
      nemo: path.join(data, 'nemo/actions/plumtrax-send-to-loftbin.nemo_action'),
    };
  });
  beforeEach(() => resetPage(env, app));
  after(() => stop?.());

  const status = async () => (await textsOf(app.page, '#finder-action-status'))[0];

  // Runs an Exec line through GLib's desktop-entry launcher, %F filled with `files`.
  const launchExec = async (exec, files) => {
    const entry = path.join(env.root, 'launch.desktop');
    writeFileSync(entry, `[Desktop Entry]\nType=Application\nName=launch\nExec=${exec}\n`);
    const r = await run(env, ['gio', 'launch', entry, ...files], { cwd: env.dirs.home });
    assert.equal(r.code, 0, r.stderr);
  };

  // Each file manager with its own selection; the names need quoting every way there is.
  const select = (manager) => {
    const folder = path.join(env.dirs.home, `Picked in ${manager}`);
    mkdirSync(folder, { recursive: true });
    const names = [`${manager} report (final).txt`, `${manager}'s "notes" $HOME.txt`, `-${manager} dash first.txt`];
    for (const n of names) writeFileSync(path.join(folder, n), `${n}\n`);
    return { folder, names, paths: names.map((n) => path.join(folder, n)) };
  };

  const uploads = async () => (await uploadsAt(service)).length;

  // The page got the three paths in one hand-over: one upload call of three files, one summary.
  let summaries = 0;
  const expectHandedOver = async ({ names }, uploadsBefore) => {
    summaries += 1;
    await waitFor(async () => (await toastsOf(app.page)).filter((t) => t === '3 files uploaded to LoftBin').length === summaries,
      20000, `the upload of ${names.join(', ')}`);
    const toasts = await toastsOf(app.page);
    for (const n of names) assert.ok(toasts.includes(`Uploaded ${n}`), `${n} in ${JSON.stringify(toasts)}`);
    assert.equal(await uploads(), uploadsBefore + 3);
  };

  test('installed from the settings panel, it is there for each file manager', async () => {
    await openPanel(app.page, 'settings');
    await waitFor(async () => (await status()) === 'Not installed', 10000, 'the status');
    assert.deepEqual(await textsOf(app.page, '.settings-heading'), ['Notifications', 'File Manager Integration']);
    await click(app.page, '#finder-action-btn');
    await waitFor(async () => (await status()) === 'Installed', 10000, 'the install');
    assert.ok((await toastsOf(app.page)).includes('Quick Action installed — right-click any file in your file manager!'));
    assert.deepEqual(await textsOf(app.page, '#finder-action-btn'), ['Uninstall Quick Action']);
    for (const file of Object.values(entries)) assert.ok(existsSync(file), file);
    await app.page.evaluate(`document.getElementById('finder-action-btn').scrollIntoView({ block: 'end' }), true`);
    console.log(`# settings panel with the quick action installed: ${await screenshot(app.page, 'quick-action-installed')}`);
  });

  test('the Nautilus script: started in the folder shown, with the selected names and their paths', async () => {
    const picked = select('Files');
    const before = await uploads();
    const r = await run(env, [entries.nautilus, ...picked.names], {
      cwd: picked.folder,
      vars: { NAUTILUS_SCRIPT_SELECTED_FILE_PATHS: picked.paths.map((p) => `${p}\n`).join('') },
    });
    assert.equal(r.code, 0, r.stderr);
    await expectHandedOver(picked, before);
  });

  test('the Dolphin service menu: its action\'s Exec line with %F', async () => {
    const picked = select('Dolphin');
    const before = await uploads();
    await launchExec(keyOf(entries.dolphin, 'Desktop Action sendToLoftBin', 'Exec'), picked.paths);
    await expectHandedOver(picked, before);
  });

  test('the Nemo action: %F replaced by the quoted paths, then split into arguments', async () => {
    const picked = select('Nemo');
    const before = await uploads();
    const exec = unescapeValue(keyOf(entries.nemo, 'Nemo Action', 'Exec'));
    const expanded = exec.replace(/%(.)/g, (token, c) => (c === 'F' ? picked.paths.map(quoted).join(' ') : c === '%' ? '%' : token));
    await launchExec(escapeValue(expanded.replaceAll('%', '%%')), []);
    await expectHandedOver(picked, before);
  });

  test('uninstalled from the settings panel, the entries are gone', async () => {
    await openPanel(app.page, 'settings');
    await waitFor(async () => (await status()) === 'Installed', 10000, 'the status');
    await click(app.page, '#finder-action-btn');
    await waitFor(async () => (await status()) === 'Not installed', 10000, 'the uninstall');
    assert.ok((await toastsOf(app.page)).includes('Quick Action uninstalled'));
    for (const file of Object.values(entries)) assert.ok(!existsSync(file), file);
  });
});
