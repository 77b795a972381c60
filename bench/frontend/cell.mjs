// The cell page in headless chromium with N registered hosts (default 1,000), all on this
// machine's loopback (127.0.x.y) and all answered by one real agent. Once the cell's Prometheus
// holds a scrape of every host: when the host list is drawn (its first screenful), when its first
// row is painted and when all its rows are in, when every host's live figures are in, how many
// requests the page had in flight at most, and how many went to the manager's API, to
// Prometheus and through an agent's route; then the same page with Prometheus out of reach
// (its requests refused in the browser), which asks the agents of the rows on screen.
// After those two views, FRESH_VIEWS (default 5) first views, each in a browser started for it,
// give the median and the range of when the list was drawn: asked for at once, and again after
// the browser has settled for SETTLE_MS (default 2000).
// Runs as root inside `unshare -m -n -p -f --mount-proc` (bench/frontend/run.sh).
// Usage: cell.mjs BIN_DIR [hosts] [scrape interval in seconds, default 300]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Cell, CELL, get, sleep } from '../../tests/frontend/cell.mjs';

const binDir = process.argv[2];
const hosts = Number(process.argv[3] || 1000);
const scrapeSeconds = Number(process.argv[4] || 300);
const here = new URL('../..', import.meta.url).pathname;
const require = createRequire(join(here, 'tools', 'npm', 'package.json'));
const puppeteer = require('puppeteer-core');

const freshViews = Number(process.env.FRESH_VIEWS ?? 5);
const settleMs = Number(process.env.SETTLE_MS ?? 2000);

// A headless chromium with a profile of its own, given `settle` ms to finish starting its own
// services before it is asked for anything; the caller removes the folder.
async function launch(settle) {
  const dir = mkdtempSync(join(tmpdir(), 'cord-chromium-'));
  const b = await puppeteer.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', `--user-data-dir=${dir}`],
  });
  await sleep(settle);
  return [b, dir];
}

// From the page's start, notes when the text of the list's first row was painted (element timing)
// as `window.cordFirstRowPainted`, ms after navigation start.
function watchFirstRow(page) {
  return page.evaluateOnNewDocument(() => {
    new MutationObserver((_, o) => {
      const td = document.querySelector('#hosts tbody tr td');
      if (!td) return;
      o.disconnect();
      td.setAttribute('elementtiming', 'first-row');
    }).observe(document, { childList: true, subtree: true });
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) if (e.identifier === 'first-row') window.cordFirstRowPainted ??= e.renderTime || e.loadTime;
    }).observe({ type: 'element', buffered: true });
  });
}

// Opens the cell page and waits until its live figures are in; gives the page's timings, in ms
// after navigation start.
async function view(page) {
  await watchFirstRow(page);
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.live === 'done', { timeout: 600000, polling: 200 });
  return page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const mark = (n) => performance.getEntriesByName(n)[0]?.startTime;
    // When each request of the page started and ended.
    const w = performance.getEntriesByType('resource').map((r) =>
      `${new URL(r.name).pathname.replace(/^\/prom\/api\/v1\//, 'prom:')}@${r.startTime.toFixed(0)}-${r.responseEnd.toFixed(0)}`);
    return {
      dcl: nav.domContentLoadedEventEnd, html: nav.responseEnd, arrived: mark('cord-hosts-arrived'), listed: mark('cord-hosts-listed'),
      all: mark('cord-hosts-all-listed'), painted: window.cordFirstRowPainted,
      prom: mark('cord-prom-answered'), live: mark('cord-hosts-live'), waterfall: w.slice(0, 16).join(' '),
    };
  });
}

const cell = new Cell(binDir);
let browser, profile;
try {
  cell.prepare();
  cell.startEngine();
  await cell.startAgent();
  execFileSync(join(binDir, '..', 'bench', 'cordhub_seed'), ['/var/lib/quanfeld/cell.db', String(hosts), '127']);
  // Prometheus scrapes every host of the registry, all of them this one agent: a slow interval
  // (below Prometheus's five-minute look-back) keeps it from crowding the machine.
  await cell.startHub(scrapeSeconds);
  const t0 = Date.now();
  const registered = JSON.parse((await get(`${CELL}/v1/hosts`)).body);
  const instances = registered.map((h) => `${h.address}:${h.port ?? 8090}`);
  const ups = await cell.scraped(instances, ['core', 'tiering'], (2 * scrapeSeconds + 60) * 1000).catch(() => null);
  console.log(ups ? `Prometheus held a scrape of every host ${((Date.now() - t0) / 1000).toFixed(0)} s after the manager started`
    : 'Prometheus did not scrape every host in time; the figures below include hosts asked from their agents');
  // Views in this browser come once it has settled, as a person's would (see the first views below).
  [browser, profile] = await launch(settleMs);
  for (const promOut of [false, true]) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1366, height: 900 });
    if (promOut) {
      await page.setRequestInterception(true);
      page.on('request', (r) => (new URL(r.url()).pathname.startsWith('/prom/') ? r.abort('connectionrefused') : r.continue()));
    }
    let inFlight = 0, most = 0, toManager = 0, toProm = 0, toAgents = 0, failed = 0, notOk = 0;
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith('/v1/')) toManager++;
      else if (path.startsWith('/prom/')) toProm++;
      else if (/^\/127\./.test(path)) toAgents++;
      most = Math.max(most, ++inFlight);
    });
    page.on('requestfinished', (r) => {
      inFlight--;
      if (r.response() && !r.response().ok() && r.response().status() !== 304) notOk++;
    });
    page.on('requestfailed', (r) => {
      inFlight--;
      if (!(promOut && new URL(r.url()).pathname.startsWith('/prom/'))) failed++;
    });
    const t = await view(page);
    const up = await page.$$eval('#hosts tbody tr[data-state="up"]', (r) => r.length);
    const fromProm = await page.$$eval('#hosts tbody tr[data-source="prometheus"]', (r) => r.length);
    const notUp = await page.$$eval('#hosts tbody tr[data-state="down"]', (r) => r.slice(0, 3).map((x) => x.cells[2].textContent));
    const status = await page.$eval('#live-status', (n) => n.textContent);
    console.log(promOut ? `${hosts} hosts, Prometheus out of reach:` : `${hosts} hosts, one agent behind all of them, Prometheus answering:`);
    console.log(`  ${up} shown up (${fromProm} from Prometheus); the page says: ${status}`);
    if (notUp.length) console.log(`  down, for example: ${notUp.join(' | ')}`);
    console.log(`  DOMContentLoaded ${t.dcl.toFixed(0)} ms; host list drawn ${t.listed.toFixed(0)} ms (aim < 500), ` +
      `its first row painted ${t.painted.toFixed(0)} ms, all its rows in ${t.all.toFixed(0)} ms; ` +
      `live figures ${(t.live / 1000).toFixed(2)} s after navigation start (aim < 2 s)`);
    console.log(`  page received ${t.html.toFixed(0)} ms; host list in the page's hands ${t.arrived.toFixed(0)} ms; Prometheus's figures in ${t.prom === undefined ? '-' : t.prom.toFixed(0)} ms; requests: ${t.waterfall}`);
    console.log(`  requests: ${toManager} to the manager's API, ${toProm} to Prometheus, ${toAgents} through agent routes ` +
      `(before: 3 per host, ${3 * hosts}); ${failed} failed, ${notOk} answered with an error; at most ${most} in flight at once`);
    await page.close();
  }
  // A first view varies with the browser's own start far more than with the page: it is taken
  // again in several freshly started browsers, each with an empty profile and cache (after the
  // views above, so that those see Prometheus's scrapes as fresh as before), and the median and
  // the range are given. Once with the page asked for as soon as the browser is up, while it is
  // still starting its own services, and once after it has settled for SETTLE_MS, as when a person
  // starts a browser and then types the cell's address.
  for (const settle of [0, settleMs]) {
    const firsts = [];
    for (let i = 0; i < freshViews; i++) {
      const [b, dir] = await launch(settle);
      try {
        const page = await b.newPage();
        await page.setViewport({ width: 1366, height: 900 });
        firsts.push(await view(page));
      } finally {
        await b.close();
        rmSync(dir, { recursive: true, force: true });
      }
    }
    if (!firsts.length) continue;
    const spread = (k) => {
      const v = firsts.map((f) => f[k]).sort((a, b) => a - b);
      return `median ${v[Math.floor(v.length / 2)].toFixed(0)} ms (${v[0].toFixed(0)} to ${v[v.length - 1].toFixed(0)})`;
    };
    console.log(`first view in a freshly started browser, ${firsts.length} times, ` +
      `${settle ? `asked for ${(settle / 1000).toFixed(1)} s after the browser started` : 'asked for as soon as the browser was up'}: ` +
      `host list drawn ${spread('listed')} (aim < 500); its first row painted ${spread('painted')}; ` +
      `all its rows in ${spread('all')}; DOMContentLoaded ${spread('dcl')}; page received ${spread('html')}`);
  }
} finally {
  await browser?.close();
  await cell.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
}
