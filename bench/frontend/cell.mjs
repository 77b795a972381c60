// The cell page in headless chromium with N registered hosts (default 1,000), all on this
// machine's loopback (127.0.x.y) and all answered by one real agent: when the host list is
// drawn, when every host's live figures are in, how many requests the page had in flight at
// most, and how many of them went to the manager itself rather than through an agent's route.
// Runs as root inside `unshare -m -n -p -f --mount-proc` (bench/frontend/run.sh).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Cell, CELL } from '../../tests/frontend/cell.mjs';

const binDir = process.argv[2];
const hosts = Number(process.argv[3] || 1000);
const here = new URL('../..', import.meta.url).pathname;
const require = createRequire(join(here, 'tools', 'npm', 'package.json'));
const puppeteer = require('puppeteer-core');

const cell = new Cell(binDir);
let browser, profile;
try {
  cell.prepare();
  cell.startEngine();
  await cell.startAgent();
  execFileSync(join(binDir, '..', 'bench', 'cordhub_seed'), ['/var/lib/quanfeld/cell.db', String(hosts), '127']);
  // Prometheus scrapes every host of the registry, all of them this one agent: a slow interval
  // keeps it from crowding the machine while the page is measured.
  await cell.startHub(600);
  profile = mkdtempSync(join(tmpdir(), 'cord-chromium-'));
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', `--user-data-dir=${profile}`],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1366, height: 900 });
  let inFlight = 0, most = 0, toManager = 0, toAgents = 0, failed = 0;
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/v1/')) toManager++;
    else if (/^\/127\./.test(path)) toAgents++;
    most = Math.max(most, ++inFlight);
  });
  page.on('requestfinished', () => inFlight--);
  page.on('requestfailed', () => { inFlight--; failed++; });
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.live === 'done', { timeout: 600000, polling: 200 });
  const up = await page.$$eval('#hosts tbody tr[data-state="up"]', (r) => r.length);
  const notUp = await page.$$eval('#hosts tbody tr:not([data-state="up"])', (r) => r.slice(0, 3).map((x) => x.cells[2].textContent));
  const t = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const mark = (n) => performance.getEntriesByName(n)[0]?.startTime;
    return { dcl: nav.domContentLoadedEventEnd, listed: mark('cord-hosts-listed'), live: mark('cord-hosts-live') };
  });
  console.log(`${hosts} hosts (${up} shown up), one agent behind all of them:`);
  if (notUp.length) console.log(`  not up, for example: ${notUp.join(' | ')}`);
  console.log(`  DOMContentLoaded ${t.dcl.toFixed(0)} ms; host list drawn ${t.listed.toFixed(0)} ms (aim < 1000); ` +
    `live figures of every host ${(t.live / 1000).toFixed(1)} s after navigation start`);
  console.log(`  requests: ${toManager} to the manager's API, ${toAgents} through agent routes, ${failed} failed; ` +
    `at most ${most} in flight at once`);
} finally {
  await browser?.close();
  await cell.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
}
