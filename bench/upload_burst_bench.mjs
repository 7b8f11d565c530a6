// A burst of new files in a watched folder, through the real application: FILES files of BYTES
// bytes written into one watched folder of a signed-in window, each reported by the watcher and
// uploaded by the page to the fake service. Prints, from the first file written until the last
// reached the service: the application's resident memory (main process; the web engine's beside
// it) at the start, at its peak and once the burst has been over for a while; its open
// descriptors and its connections to the service at their peak; the longest wait of a
// get_app_info that the page sends every 20 ms meanwhile; how many files reached the service,
// how many never did and how many came twice; and the whole burst's time beside the curl tool
// sending the same files, each on a connection of its own, CONCURRENCY at a time.
//   node bench/upload_burst_bench.mjs [FILES=10000] [BYTES=200] [CONCURRENCY=6]
import { mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';

import { processTree } from './lib/proc.mjs';
import { startSignedIn, fakeGet, invokeResult } from '../tests/e2e/page.mjs';
import { sleep, stopAll, waitFor } from '../tests/e2e/harness.mjs';

const FILES = Number(process.argv[2] || 10000);
const BYTES = Number(process.argv[3] || 200);
const CONCURRENCY = Number(process.argv[4] || 6);

const rssKib = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
};
const mib = (kib) => `${(kib / 1024).toFixed(0)} MiB`;

// The inodes of the process's sockets, and those of them connected to the service's port.
function descriptors(pid, port) {
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return { open: 0, connections: 0 };
  }
  const sockets = new Set();
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) sockets.add(m[1]);
    } catch {
      // the descriptor was closed while the list was read
    }
  }
  let connections = 0;
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let lines = [];
    try {
      lines = readFileSync(table, 'utf8').split('\n').slice(1);
    } catch {
      // no such table (a kernel without IPv6)
    }
    for (const line of lines) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[2].endsWith(`:${hexPort}`) && sockets.has(f[9])) connections += 1;
    }
  }
  return { open: fds.length, connections };
}

// In the page: get_app_info one after another, 20 ms apart, keeping the longest wait.
const PROBE = `(() => {
  const b = window.__burst = { longest: 0, calls: 0, on: true };
  (async () => {
    while (b.on) {
      const t = performance.now();
      await window.__PLUMTRAX_INTERNALS__.invoke('get_app_info', {});
      b.longest = Math.max(b.longest, performance.now() - t);
      b.calls += 1;
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  return true;
})()`;

function curlSend(service, files, dir) {
  const config = path.join(dir, 'curl.conf');
  const entries = files.map((f) => [
    `url = "${service.url}/desktop/loftbin/upload"`,
    `form = "files=@${f}"`,
    'header = "authorization: Bearer bench"',
    'header = "Expect:"',
    // a connection of its own for each file, as the application opens
    'header = "Connection: close"',
    'output = "/dev/null"',
  ].join('\n'));
  writeFileSync(config, `${entries.join('\nnext\n')}\n`);
  const t = process.hrtime.bigint();
  const r = spawnSync('curl', ['-sS', '--no-progress-meter', '--parallel', '--parallel-max', String(CONCURRENCY), '-K', config], { stdio: ['ignore', 'ignore', 'inherit'] });
  if (r.status !== 0) console.error(`curl ended with ${r.status}`);
  return Number(process.hrtime.bigint() - t) / 1e9;
}

async function main() {
  const s = await startSignedIn();
  try {
    const { page, child } = s.app;
    const pid = child.pid;
    const renderer = () => processTree(pid).slice(1).reduce((sum, p) => sum + rssKib(p), 0);
    const folder = path.join(s.env.dirs.home, 'Burst');
    mkdirSync(folder);
    const watched = await page.evaluate(invokeResult('watch_folder', { req: { path: folder, recursive: true } }));
    if (!watched.ok) throw new Error(`watch_folder: ${watched.error}`);
    await sleep(3000); // the window at rest
    const start = { main: rssKib(pid), renderer: renderer() };
    // the same probe at rest first, for the machine's own share of the wait
    await page.evaluate(PROBE);
    await sleep(3000);
    const rest = await page.evaluate(`(() => { window.__burst.on = false; return window.__burst.longest; })()`);
    await sleep(100);
    await page.evaluate(PROBE);

    const peak = { main: 0, renderer: 0, open: 0, connections: 0 };
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak.main = Math.max(peak.main, rssKib(pid));
        peak.renderer = Math.max(peak.renderer, renderer());
        const d = descriptors(pid, s.service.port);
        peak.open = Math.max(peak.open, d.open);
        peak.connections = Math.max(peak.connections, d.connections);
        await sleep(100);
      }
    })();

    const content = Buffer.alloc(BYTES, 'x');
    const names = Array.from({ length: FILES }, (_, i) => path.join(folder, `burst-${String(i).padStart(5, '0')}.txt`));
    const t0 = process.hrtime.bigint();
    for (const f of names) writeFileSync(f, content);
    const written = Number(process.hrtime.bigint() - t0) / 1e9;
    let last = { count: 0, distinct: 0 };
    let lastChange = Date.now();
    let doneAt = null;
    // Done when every file is there, or when nothing more has come for 20 s.
    await waitFor(async () => {
      const u = await fakeGet(s.service, '/__fake/uploads');
      if (u.count !== last.count) {
        last = u;
        lastChange = Date.now();
      }
      if (u.distinct >= FILES && doneAt === null) doneAt = process.hrtime.bigint();
      return doneAt !== null || Date.now() - lastChange > 20000;
    }, 3_600_000, 'the burst at the service');
    const seconds = Number((doneAt ?? process.hrtime.bigint()) - t0) / 1e9;
    // stragglers that would come twice
    await sleep(5000);
    sampling = false;
    await sampler;
    const burst = await page.evaluate(`(() => { window.__burst.on = false; return window.__burst; })()`);
    const uploads = await fakeGet(s.service, '/__fake/uploads');
    // what the process gives back once the burst is over
    await sleep(10000);
    const after = { main: rssKib(pid), renderer: renderer() };

    const log = s.app.log();
    if (uploads.distinct < FILES) {
      // what became of the files that never arrived, as the log tells
      const sent = new Set((await fakeGet(s.service, '/__fake/requests')).map((r) => r.part_filename));
      for (const f of names.map((n) => path.basename(n)).filter((n) => !sent.has(n)).slice(0, 5)) {
        console.log(`  never arrived: ${f}`);
        for (const line of log.split('\n').filter((l) => l.includes(f))) console.log(`    ${line}`);
      }
    }
    const curl = curlSend(s.service, names, s.env.root);
    let failedFiles = 0;
    for (const m of log.matchAll(/LoftBin upload complete: \d+ uploaded, (\d+) failed/g)) failedFiles += Number(m[1]);
    const overflows = (log.match(/the event queue overflowed/g) || []).length;

    console.log(`upload burst: ${FILES} files of ${BYTES} bytes into one watched folder, the real window against the fake service`);
    console.log(`  files at the service        ${uploads.distinct} of ${FILES} (${FILES - uploads.distinct} lost, ${uploads.count - uploads.distinct} sent twice)`);
    console.log(`  files failed at the app     ${failedFiles}; inotify queue overflows: ${overflows}`);
    console.log(`  resident memory, main       ${mib(start.main)} at rest, ${mib(peak.main)} at the peak (+${mib(peak.main - start.main)}), ${mib(after.main)} 10 s after (+${mib(after.main - start.main)})`);
    console.log(`  resident memory, engine     ${mib(start.renderer)} at rest, ${mib(peak.renderer)} at the peak, ${mib(after.renderer)} 10 s after`);
    console.log(`  open descriptors (peak)     ${peak.open}`);
    console.log(`  connections to the service  ${peak.connections} at the peak`);
    console.log(`  page's longest get_app_info ${burst.longest.toFixed(1)} ms (${burst.calls} calls); ${rest.toFixed(1)} ms in 3 s at rest`);
    console.log(`  written in                  ${written.toFixed(2)} s`);
    console.log(`  whole burst                 ${seconds.toFixed(2)} s${doneAt === null ? ' (not every file arrived)' : ''}`);
    console.log(`  curl, ${CONCURRENCY} at a time          ${curl.toFixed(2)} s (ratio ${(seconds / curl).toFixed(2)})`);
  } finally {
    await s.stop();
  }
}

try {
  await main();
} finally {
  await stopAll();
}
