// The application on a real network: through tinyproxy to nginx with TLS (a test CA that only
// the application under test trusts, by PLUMTRAX_TEST_CA_FILE), in front of the fake service.
// What the service received is read from the fake service itself.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { findProgram, launchApp, makeTestCerts, runSecondLaunch, sleep, startEnvironment, startFakeService, startNginxFront, startTinyproxy, stopAll, waitFor } from './harness.mjs';
import { click, fakeBrowser, fakePost, openPanel, quitBySignal, recordToasts, requestsTo, screenshot, shown, signInThroughBrowser, textOf, toastsOf, uploadsAt } from './page.mjs';

after(stopAll);

const missing = ['nginx', 'tinyproxy'].filter((p) => !findProgram(p));
const skip = missing.length ? `${missing.join(' and ')} not installed (scripts/install-deps.sh test)` : false;

// An environment with a fake service behind nginx, the test CA, and (unless `proxy` is false)
// tinyproxy; `vars` are the application's variables for that route.
async function startNetwork({ proxy = true, keyring = true } = {}) {
  const n = {};
  n.env = await startEnvironment({ keyring });
  n.service = await startFakeService();
  n.certs = await makeTestCerts(path.join(n.env.root, 'certs'));
  n.front = await startNginxFront(n.env, n.certs, n.service.port);
  if (proxy) n.proxy = await startTinyproxy(n.env);
  n.browser = fakeBrowser(n.env);
  n.vars = (base = n.front.url()) => ({
    ...n.browser.vars,
    DESKTOP_PT_BASE_URL: base,
    PLUMTRAX_TEST_CA_FILE: n.certs.ca,
    ...(proxy ? { https_proxy: n.proxy.url } : {}),
  });
  return n;
}

// Uploads a new file from a later launch's command line and waits for its outcome's toast.
async function uploadFromCommandLine(n, app, name, content, toast) {
  const file = path.join(n.env.dirs.home, name);
  writeFileSync(file, content);
  assert.equal((await runSecondLaunch(n.env, ['--loftbin-upload', file])).code, 0);
  return waitFor(async () => (await toastsOf(app.page)).find((t) => toast(t)), 60000, `the upload of ${name}`);
}

describe('through a proxy to a service with TLS', { concurrency: false, skip }, () => {
  let n;
  let app;

  before(async () => {
    n = await startNetwork();
    app = await launchApp(n.env, { vars: n.vars() });
    await recordToasts(app.page);
    await signInThroughBrowser(n.env, n.service, app, n.browser);
  });

  test('a file deleted in My Files is deleted at the service, and its 500 is a failure', async () => {
    await openPanel(app.page, 'files');
    await waitFor(() => app.page.evaluate(`document.querySelectorAll('[data-action="loftbin-delete"]').length === 2`), 15000, 'the file rows');
    const [first, second] = await app.page.evaluate(`Array.from(document.querySelectorAll('[data-action="loftbin-delete"]'), (b) => ({ id: b.dataset.fileId, name: b.dataset.filename }))`);

    await click(app.page, `[data-action="loftbin-delete"][data-file-id="${first.id}"]`);
    await click(app.page, '[data-action="file-delete-execute"]');
    await waitFor(async () => (await toastsOf(app.page)).some((t) => t.includes(`Deleted ${first.name}`)), 15000, 'the deletion');
    assert.equal((await requestsTo(n.service, 'DELETE', `/desktop/loftbin/files/${first.id}`)).length, 1);

    await fakePost(n.service, '/__fake/next', { method: 'DELETE', path: `/desktop/loftbin/files/${second.id}`, status: 500 });
    await waitFor(() => app.page.evaluate(`!!document.querySelector('[data-action="loftbin-delete"][data-file-id="${second.id}"]')`), 15000, 'the second row');
    await click(app.page, `[data-action="loftbin-delete"][data-file-id="${second.id}"]`);
    await click(app.page, '[data-action="file-delete-execute"]');
    await waitFor(async () => (await toastsOf(app.page)).includes('Failed to delete: API error: HTTP 500'), 15000, 'the failure');
    assert.ok(!(await toastsOf(app.page)).some((t) => t.includes(`Deleted ${second.name}`)));
    assert.equal((await requestsTo(n.service, 'DELETE', `/desktop/loftbin/files/${second.id}`)).length, 1);
  });

  test('a note reaches the service, its 500 is a failure, and a redirect to plain http is refused', async () => {
    await openPanel(app.page, 'agents');
    const agentId = await waitFor(() => app.page.evaluate(`document.querySelector('[data-action="agent-notes"]')?.dataset.agentId`), 15000, 'an agent');
    const notes = `/app/team/agents/${agentId}/notes`;
    await click(app.page, `[data-action="agent-notes"][data-agent-id="${agentId}"]`);
    await waitFor(() => shown(app.page, 'modal-agent-notes'), 10000, 'the notes dialog');
    const addNote = async (text) => {
      await app.page.evaluate(`document.getElementById('notes-new-input').value = ${JSON.stringify(text)}`);
      await click(app.page, '#notes-add-btn');
      await waitFor(() => app.page.evaluate(`document.getElementById('notes-add-btn').textContent === 'Add Note'`), 20000, 'the note to be answered');
      return (await textOf(app.page, '#notes-error')) ?? '';
    };

    assert.equal(await addNote('remember the proxy'), '');
    const saved = await requestsTo(n.service, 'POST', notes);
    assert.deepEqual(saved.map((r) => JSON.parse(r.body)), [{ content: 'remember the proxy' }]);

    await fakePost(n.service, '/__fake/next', { method: 'POST', path: notes, status: 500, body: '{}' });
    assert.equal(await addNote('lost unless told'), 'Failed to create note');
    assert.equal((await requestsTo(n.service, 'POST', notes)).length, 2);

    await fakePost(n.service, '/__fake/next', { method: 'POST', path: notes, status: 307, body: '', location: `${n.service.url}/moved-notes` });
    const refused = await addNote('never in the clear');
    assert.match(refused, /^Network error: the service redirected to plain http, which is refused: http:\/\/127\.0\.0\.1:\d+\/moved-notes \(HTTP 307\)/);
    assert.deepEqual(await requestsTo(n.service, 'POST', '/moved-notes'), []);
    console.log(`# notes after a refused redirect: ${await screenshot(app.page, 'network-note-redirect')}`);
    await click(app.page, '#modal-agent-notes [data-action="close-modal"], #modal-agent-notes .modal-close').catch(() => {});
  });

  test('an upload goes through the proxy, and a 302 on it is a failure, not "uploaded"', async () => {
    const before = (await uploadsAt(n.service)).length;
    await uploadFromCommandLine(n, app, 'through proxy.txt', 'sent through the proxy\n', (t) => t === 'Uploaded through proxy.txt');
    const sent = (await uploadsAt(n.service)).slice(before);
    assert.deepEqual(sent.map((r) => [r.part_filename, r.part_size]), [['through proxy.txt', 23]]);

    await fakePost(n.service, '/__fake/next', { method: 'POST', path: '/desktop/loftbin/upload', status: 302, body: '', location: '/elsewhere' });
    const failed = await uploadFromCommandLine(n, app, 'moved.txt', 'never sent elsewhere\n', (t) => t.startsWith('Failed: moved.txt'));
    assert.match(failed, /^Failed: moved\.txt - Network error: the service redirected the upload to https:\/\/localhost:\d+\/elsewhere \(HTTP 302\); the file was not sent/);
    assert.ok(!(await toastsOf(app.page)).includes('Uploaded moved.txt'));
    assert.deepEqual([...(await requestsTo(n.service, 'GET', '/elsewhere')), ...(await requestsTo(n.service, 'POST', '/elsewhere'))], []);
  });
});

describe('a service whose certificate is not trusted', { skip }, () => {
  test('the sign-in card says what is wrong with the certificate', async () => {
    const n = await startNetwork({ keyring: false });
    const app = await launchApp(n.env, { vars: n.vars(n.front.url('self-signed')) });
    await waitFor(() => shown(app.page, 'auth-screen'), 15000, 'the sign-in screen');
    await click(app.page, '#auth-submit');
    const error = await waitFor(() => app.page.evaluate(`(() => { const e = document.getElementById('auth-error'); return e.style.display === 'block' && e.textContent; })()`), 15000, 'the sign-in error');
    const full = `Network error: the certificate of localhost:${n.front.ports['self-signed']} is not trusted: it is self-signed (error sending request for url (${n.front.url('self-signed')}/app/auth/desktop/start))`;
    assert.equal(error, `Could not start browser login: ${full.slice(0, 120)}...`);
    assert.deepEqual(await requestsTo(n.service, 'POST', '/app/auth/desktop/start'), []);
    await waitFor(() => /WARN .*POST https:\/\/localhost:\d+\/app\/auth\/desktop\/start failed: .*self-signed \(libcurl: /.test(app.log()), 5000, 'the warn line');
    console.log(`# sign-in card, untrusted certificate: ${await screenshot(app.page, 'network-untrusted')}`);
  });
});

describe('a slow upload', { skip }, () => {
  test('takes longer than the old total limit and still arrives', async () => {
    // The divisor makes the limits a stall of 3 s and an answer 12 s late; the old total was the latter.
    const env = await startEnvironment({ keyring: true });
    const service = await startFakeService({ smallBuffers: true });
    const browser = fakeBrowser(env);
    const app = await launchApp(env, { service, vars: { ...browser.vars, PLUMTRAX_TEST_TRANSFER_DIVISOR: '10' } });
    await recordToasts(app.page);
    await signInThroughBrowser(env, service, app, browser);
    await fakePost(service, '/__fake/read-rate', { path: '/desktop/loftbin/upload', bytes_per_second: 256 * 1024 });
    const started = Date.now();
    await uploadFromCommandLine({ env }, app, 'slow.bin', Buffer.alloc(4 << 20, 'x'), (t) => t === 'Uploaded slow.bin' || t.startsWith('Failed: slow.bin'));
    const took = Date.now() - started;
    assert.ok((await toastsOf(app.page)).includes('Uploaded slow.bin'), JSON.stringify(await toastsOf(app.page)));
    assert.ok(took > 12000, `took ${took} ms`);
    const [sent] = await uploadsAt(service);
    assert.equal(sent.part_size, 4 << 20);
    console.log(`# slow upload: 4 MiB in ${(took / 1000).toFixed(1)} s`);
  });
});

describe('starting while the service cannot be reached', { skip }, () => {
  test('keeps the session, says so, and enters once the service answers', async () => {
    const n = await startNetwork();
    let app = await launchApp(n.env, { vars: n.vars() });
    await signInThroughBrowser(n.env, n.service, app, n.browser);
    await waitFor(() => app.page.evaluate(`window.__PLUMTRAX_INTERNALS__.invoke('credentials:get', { key: 'pt_desktop_refresh_token' })`), 10000, 'the session in the keyring');
    await quitBySignal(app);

    await n.front.stop();
    app = await launchApp(n.env, { vars: n.vars() });
    const status = await waitFor(async () => (await shown(app.page, 'auth-screen')) && (await textOf(app.page, '#auth-status')).includes('could not be reached') && textOf(app.page, '#auth-status'), 30000, 'the card to say so');
    // through the proxy, which says so in its answer to the tunnel
    assert.match(status, new RegExp(`^Plumtrax could not be reached \\(the proxy 127\\.0\\.0\\.1:${n.proxy.port} could not reach localhost:${n.front.ports.good} \\(HTTP 5\\d\\d\\)\\)\\. You are still signed in: your session is kept, and the app will try again in 15 s\\.$`));
    console.log(`# sign-in card, service out of reach: ${await screenshot(app.page, 'network-offline')}`);
    const refreshes = (await requestsTo(n.service, 'POST', '/app/auth/desktop/refresh')).length;

    await sleep(1000);
    n.front = await startNginxFront(n.env, n.certs, n.service.port, { ports: n.front.ports });
    await waitFor(() => shown(app.page, 'app-screen'), 40000, 'the signed-in screen');
    assert.equal((await requestsTo(n.service, 'POST', '/app/auth/desktop/refresh')).length, refreshes, 'no refresh: the session was never refused');
    assert.equal((await requestsTo(n.service, 'POST', '/app/auth/desktop/start')).length, 1, 'no new sign-in');
  });
});
