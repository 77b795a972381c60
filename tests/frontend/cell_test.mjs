// The front end in a real headless browser against a whole cell: add the agent through the
// form, read its memory, open its host page, tier and untier a process and see the engine's
// configuration change, delete the host; every dashboard query against the cell's Prometheus;
// live figures, trends and charts from Prometheus checked against known samples, a host going
// down, the agents asked instead while Prometheus is stopped; misbehaving agents, markup in
// addresses and agent texts, and a cell of 200 hosts.
// Runs as root inside `unshare -m -n -p -f --mount-proc` (see CMakeLists.txt).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Cell, CELL, PORTS, engineDoc, get, stop, waitFor } from './cell.mjs';
import { dashboardExprs, dashboardUids, metricsByJob, sourceDir } from './dashboards.mjs';

const CHROMIUM = '/usr/bin/chromium';
const binDir = process.argv[2];
const artifacts = process.argv[3];
if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (scripts/deps.sh installs it)`);
  process.exit(77);
}
const require = createRequire(join(sourceDir, 'tools', 'npm', 'package.json'));
const puppeteer = require('puppeteer-core');

const cell = new Cell(binDir);
let browser;
let profile;
const AGENT = `127.0.0.1:${PORTS.agent}`;
const AGENT_ROUTE = `127.0.0.1-${PORTS.agent}`;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  cell.prepare();
  cell.startEngine();
  await cell.startAgent();
  await cell.startHub(2);
  profile = mkdtempSync(join(tmpdir(), 'cord-chromium-'));
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`],
  });
});

after(async () => {
  await browser?.close();
  await cell.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const inCell = (url) =>
  /^(data|blob):/.test(url) || ['127.0.0.1', 'localhost', '[::1]'].includes(new URL(url).hostname);

// A page that records console errors, uncaught exceptions and failed requests; `allowed`
// tells the failures a case expects (answers of misbehaving agents) by URL.
async function openPage(allowed = () => false) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1366, height: 900 });
  const problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const url = m.location()?.url ?? '';
    if (!(m.text().startsWith('Failed to load resource') && allowed(url))) problems.push(`console: ${m.text()} ${url}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    if (!allowed(r.url())) problems.push(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`);
  });
  // Nothing may leave the cell: every request goes to this machine (the test's network
  // namespace has no other route anyway, so such a request would also fail).
  page.on('request', (r) => {
    if (!inCell(r.url())) problems.push(`request outside the cell: ${r.method()} ${r.url()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !allowed(r.url())) problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  page.problems = problems;
  return page;
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
// Polled on a timer: the browser stops animation frames in a page that is not in front, so a
// wait that polls on them may never look again once another page was opened after it.
const waitText = (page, sel, re, timeout = 30000) =>
  page.waitForFunction((s, src) => {
    const n = document.querySelector(s);
    return n && new RegExp(src).test(n.textContent);
  }, { timeout, polling: 100 }, sel, re.source);

async function tieredPids() {
  return engineDoc().memory_profiler.targets || [];
}

test('documentation pages of the manager and an agent load nothing from outside', async () => {
  for (const [url, title] of [[`${CELL}/docs`, 'Cordane Orbanel Server'], [`http://${AGENT}/docs`, 'Cordane Host Agent']]) {
    const page = await openPage();
    await page.goto(url, { waitUntil: 'networkidle0' });
    await page.waitForFunction((t) => document.getElementById('thedoc')?.shadowRoot?.textContent.includes(t), {}, title);
    assert.deepEqual(page.problems, [], url);
    await page.close();
  }
});

test('operator flow: add, inspect, tier, untier, delete', async () => {
  const page = await openPage();
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await waitText(page, '#hosts-status', /No hosts yet/);

  await page.type('#add-address', '127.0.0.1');
  await page.$eval('#add-port', (n, p) => { n.value = p; }, String(PORTS.agent));
  await page.click('#add-submit');
  await waitText(page, '#add-status', /Added 127\.0\.0\.1:8090 as host 1/);
  const row = `#hosts tr[data-route="${AGENT_ROUTE}"]`;
  await page.waitForSelector(`${row}[data-state="up"]`);
  await page.waitForFunction(() => document.body.dataset.live === 'done');
  const cells = await page.$$eval(`${row} td`, (tds) => tds.map((t) => t.textContent));
  assert.match(cells[3], /^\d+(\.\d+)? (B|KiB|MiB|GiB|TiB)$/, `DRAM cell: ${cells[3]}`);
  assert.match(cells[4], /^\d+(\.\d+)? (B|KiB|MiB|GiB|TiB)$/, `CXL cell: ${cells[4]}`);
  assert.match(cells[5], /node 0: \d/, `per-node cell: ${cells[5]}`);
  assert.equal(cells[6], '0', 'tiered processes');
  await page.screenshot({ path: join(artifacts, 'cell.png'), fullPage: true });

  // The host page through the agent's proxy route.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`${row} a`)]);
  assert.equal(new URL(page.url()).search, `?route=${AGENT_ROUTE}`);
  await waitText(page, '#topology', /Package \d/);
  await waitText(page, '#topology', /NUMA node 0/);
  await page.waitForSelector('#processes tbody tr');
  assert.match(await text(page, '#proc-summary'), /^\d+ of \d+ processes/);

  // Links to the agent's documentation through its route and to the provisioned dashboards.
  const links = await page.$$eval('#host-links a', (as) => as.map((a) => new URL(a.href).pathname));
  assert.ok(links.includes(`/${AGENT_ROUTE}/docs`), links.join(' '));
  const uids = dashboardUids();
  for (const uid of ['cord-host', 'cord-tiering', 'cord-wss']) assert.ok(links.includes(`/graf/d/${uid}`) && uids.includes(uid), uid);
  assert.equal((await get(`${CELL}/${AGENT_ROUTE}/docs`)).status, 200);

  // A process of our own to tier; the filter finds its row.
  const victim = cell.run('sleep', ['/bin/sleep', '100000']);
  const pid = victim.pid;
  await page.click('#proc-refresh');
  await page.type('#proc-filter', String(pid));
  await page.waitForSelector(`#processes tr[data-pid="${pid}"]`);
  const shown = await page.$$eval('#processes tbody tr', (rows) => rows.map((r) => r.textContent));
  assert.ok(shown.every((t) => t.includes(String(pid))), 'the filter leaves only matching rows');
  await page.click(`#processes tr[data-pid="${pid}"] button[data-action="tier"]`);
  await waitText(page, '#proc-status', new RegExp(`Tiered process ${pid}`));
  assert.deepEqual(await tieredPids(), [pid], 'engine targets after tiering');
  await page.waitForSelector(`#processes tr[data-pid="${pid}"] button[data-action="untier"]`);

  // Figures of the tiering panels appear once refreshed.
  await page.click('#tmetrics-refresh');
  await waitText(page, '#tmetrics', new RegExp(`^PID.*${pid}`));
  await page.screenshot({ path: join(artifacts, 'host.png'), fullPage: true });

  await checkDashboardQueries(pid);

  // WSS profiling of the same process, then stopping it from the list of profiled processes.
  await page.type('#wss-pid', String(pid));
  await page.click('#wss-form button[type="submit"]');
  await waitText(page, '#wss-status', new RegExp(`Profiling PIDs ${pid} for 60 s`));
  assert.deepEqual(engineDoc().memory_profiler.soft_dirty.wss.targets.map((t) => [t.pid, t.duration_ms]), [[pid, 60000]]);
  await waitText(page, '#wss-current', new RegExp(`^PID.*${pid}`));
  await page.click('#wss-current button');
  await waitText(page, '#wss-status', new RegExp(`Stopped WSS profiling of PIDs ${pid}`));
  await waitText(page, '#wss-current', /No process is being profiled/);
  await page.click('#wss-history-form button');
  await waitText(page, '#wss-history-status', /profiling session|No WSS profiling in this period/);

  await page.click(`#processes tr[data-pid="${pid}"] button[data-action="untier"]`);
  await waitText(page, '#proc-status', new RegExp(`Untiered process ${pid}`));
  assert.deepEqual(await tieredPids(), [], 'engine targets after untiering');
  await stop(victim);

  // A process tree: a shell and its child, tiered and untiered together.
  const tree = cell.run('tree', ['/bin/sh', '-c', '/bin/sleep 100000 & wait']);
  const root = tree.pid;
  const child = await waitFor('the child of the tree', async () => {
    const kids = readFileSync(`/proc/${root}/task/${root}/children`, 'utf8').trim();
    return kids && Number(kids.split(/\s+/)[0]);
  });
  await page.click('#proc-refresh');
  await page.$eval('#proc-filter', (n) => { n.value = ''; });
  await page.type('#proc-filter', String(root));
  await page.waitForSelector(`#processes tr[data-pid="${root}"]`);
  await page.click(`#processes tr[data-pid="${root}"] button[data-action="tier-tree"]`);
  await waitText(page, '#proc-status', new RegExp(`Tiered the process tree of ${root} \\(PIDs ${root}, ${child}\\)`));
  assert.deepEqual(await tieredPids(), [root, child].sort((a, b) => a - b));
  await page.click(`#processes tr[data-pid="${root}"] button[data-action="untier-tree"]`);
  await waitText(page, '#proc-status', new RegExp(`Untiered the process tree of ${root}`));
  assert.deepEqual(await tieredPids(), []);
  await stop(tree);

  // The NUMA balancing switch and the tiering configuration reach the host.
  await page.click('#numa-switch');
  await waitText(page, '#numa-status', /NUMA balancing enabled/);
  assert.equal(readFileSync(cell.numaBalancingFile, 'utf8').trim(), '1');
  await page.$eval('#cfg-threshold', (n) => { n.value = ''; });
  await page.type('#cfg-threshold', '2048');
  await page.click('#cfg-save');
  await waitText(page, '#cfg-status', /Tiering configuration saved/);
  assert.equal(engineDoc().memory_profiler.auto_targets.tiered_threshold_mb, 2048);
  await page.$eval('#cfg-ratio', (n) => { n.value = '1.5'; });
  await page.click('#cfg-save');
  await waitText(page, '#cfg-status', /ratio must lie between 0 and 1/);

  // Back on the cell page, delete after confirming in the page's dialog.
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await page.waitForSelector(row);
  await page.click(`${row} button.danger`);
  await page.waitForSelector('#delete-dialog[open]');
  assert.match(await text(page, '#delete-text'), /127\.0\.0\.1:8090/);
  await page.click('#delete-confirm');
  await waitText(page, '#hosts-status', /No hosts yet/);
  assert.equal((await get(`${CELL}/v1/hosts`)).body.trim(), 'null');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('Grafana is provisioned with the dashboards of the front end and reached under /graf', async () => {
  const prov = readFileSync('/var/lib/quanfeld/grafana/conf/provisioning/dashboards/dashboards.yml', 'utf8');
  const dir = /path:\s*"?([^"\n]+)"?/.exec(prov)?.[1];
  assert.ok(dir, prov);
  assert.deepEqual(readdirSync(dir).filter((f) => f.endsWith('.json')).sort(), ['cell.json', 'host.json', 'tiering.json', 'wss.json']);
  assert.equal((await get(`${CELL}/graf/api/health`)).status, 200);
});

// Every dashboard query runs in the cell's Prometheus; those over core and tiering metrics
// return series once the agent has been scraped, unless the agent itself exports no such
// metric on this machine (CPU frequencies on a VM, for example).
async function checkDashboardQueries(pid) {
  const jobs = metricsByJob();
  const exported = new Set();
  for (const job of ['core', 'tiering']) {
    const body = (await get(`http://${AGENT}/v1/${job}/metrics`)).body;
    for (const m of body.matchAll(/^([a-z_]+)[{ ]/gm)) exported.add(m[1]);
  }
  assert.ok(exported.has('process_dram_usage_bytes'), 'the tiered process is in the tiering metrics');
  const query = async (expr) => {
    const r = await get(`${CELL}/prom/api/v1/query?query=${encodeURIComponent(expr)}`);
    const json = JSON.parse(r.body);
    assert.equal(json.status, 'success', `${expr}: ${r.body}`);
    return json.data.result;
  };
  // Rates need two scrapes after the process was tiered.
  for (const series of [`process_utime_seconds{job="tiering",pid="${pid}"}`, 'cpu_time_avg_seconds{job="core",mode="idle"}']) {
    await waitFor(`two scrapes of ${series}`, async () => (await query(`count_over_time(${series}[1m])`))[0]?.value[1] >= 2, 60000, 500);
  }
  const excused = [];
  for (const { where, expr } of dashboardExprs()) {
    const concrete = expr.replaceAll('$instance', AGENT.replaceAll('.', '\\\\.'));
    const result = await query(concrete);
    const names = [...expr.matchAll(/([a-z_]+)\{([^}]*)\}/g)].map(([, n, m]) => ({ n, job: /job="([^"]+)"/.exec(m)[1] }));
    if (!names.some((x) => x.job === 'core' || x.job === 'tiering')) continue;
    if (names.some((x) => jobs[x.job].has(x.n) && !exported.has(x.n) && x.job !== 'wss')) {
      excused.push(where);
      continue;
    }
    assert.ok(result.length > 0, `${where}: no series for ${concrete}`);
  }
  if (excused.length) console.log(`Not exported by the agent on this machine, so not expected to return series: ${excused.join('; ')}`);
}

const GiB = 2 ** 30;

// A stand-in agent whose metrics are known figures: 3 GiB DRAM and 1 GiB CXL in use, two tiered
// processes moving 5 pages per second to node 0 and 6 to node 1, two profiled working sets.
function knownAgent() {
  const text = (lines) => `${lines.join('\n')}\n`;
  const metrics = {
    '/v1/core/metrics': text(['# TYPE memory_usage_total_bytes gauge', `memory_usage_total_bytes{memory_type="all"} ${4 * GiB}`,
      `memory_usage_total_bytes{memory_type="cxl"} ${GiB}`, `memory_usage_total_bytes{memory_type="dram"} ${3 * GiB}`,
      '# TYPE memory_usage_bytes gauge', `memory_usage_bytes{numa_node="0"} ${3 * GiB}`, `memory_usage_bytes{numa_node="1"} ${GiB}`]),
    '/v1/tiering/metrics': text(['process_dram_usage_bytes{pid="7"} 1048576', 'process_dram_usage_bytes{pid="8"} 2097152',
      'pages_moved_to_node_per_second{node="0",pid="7"} 5', 'pages_moved_to_node_per_second{node="1",pid="7"} 2',
      'pages_moved_to_node_per_second{node="1",pid="8"} 4']),
    '/v1/wss/metrics': text(['wss_total_bytes{pid="7"} 1048576', 'wss_total_bytes{pid="8"} 3145728']),
  };
  const odd = oddAgent(2);
  return (path) => (metrics[path] !== undefined ? { body: metrics[path] } : odd(path));
}

// What a chart of the host page drew: its series names and every value of each.
const chartData = (page, id) => page.$eval(`#chart-${id}`, (box) => ({
  names: box.chart.series.slice(1).map((s) => s.label),
  xs: box.chart.data[0],
  values: box.chart.data.slice(1).map((ys) => ys.filter((v) => v !== null)),
}));

test('live figures, trends and charts from the cell\'s Prometheus; a host that goes down', async () => {
  const known = await cell.fakeAgent(9010, knownAgent());
  await cell.fakeAgent(9011, (path) => (path.endsWith('/metrics') ? { status: 500, body: 'collector <b>broke</b>\n' } : oddAgent(2)(path)));
  for (const p of [9010, 9011]) await addHost('127.0.0.1', p);
  const ups = await cell.scraped(['127.0.0.1:9010', '127.0.0.1:9011']);
  assert.equal(ups.get('127.0.0.1:9011'), 0, 'Prometheus finds the failing agent down');

  const page = await openPage();
  const toAgents = [];
  page.on('request', (r) => {
    if (/^\/127\.0\.0\.1-/.test(new URL(r.url()).pathname)) toAgents.push(r.url());
  });
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.live === 'done');
  await waitText(page, '#live-status', /^Live figures of 2 of 2 hosts from the cell's Prometheus \(scraped \d+ s to \d+ s ago\)\.$/);
  const row = (p) => page.$eval(`#hosts tr[data-route="127.0.0.1-${p}"]`, (r) => ({ source: r.dataset.source, state: r.dataset.state, cells: [...r.cells].map((c) => c.textContent) }));
  const good = await row(9010);
  assert.equal(good.source, 'prometheus');
  assert.match(good.cells[2], /^up scraped \d+ s ago$/);
  assert.deepEqual(good.cells.slice(3, 7), ['3.00 GiB', '1.00 GiB', 'node 0: 3.00 GiBnode 1: 1.00 GiB', '2']);
  // The trend is drawn once Prometheus has the share; its last point is 1 GiB of 4 GiB.
  await waitText(page, '#hosts tr[data-route="127.0.0.1-9010"] td.trend', /%$/);
  assert.equal(await page.$eval('#hosts tr[data-route="127.0.0.1-9010"] span.trend', (n) => n.dataset.last), '0.25');
  // Down with the scrape error once the targets are read.
  await waitText(page, '#hosts tr[data-route="127.0.0.1-9011"] td.state', /scrape it \d+ s ago: server returned HTTP status 500/);
  assert.equal((await row(9011)).state, 'down');
  assert.match((await row(9011)).cells[7], /no data yet/);
  assert.deepEqual(toAgents, [], 'the page asks no agent while Prometheus answers');
  await page.screenshot({ path: join(artifacts, 'cell-prometheus.png'), fullPage: true });

  // The host page draws the known samples over the chosen range.
  const host = await openPage();
  await host.goto(`${CELL}/host.html?route=127.0.0.1-9010`, { waitUntil: 'load' });
  for (const id of ['memory', 'moves', 'wss']) await host.waitForSelector(`#chart-${id} .uplot`);
  const memory = await chartData(host, 'memory');
  assert.deepEqual(memory.names, ['DRAM', 'CXL']);
  const moves = await chartData(host, 'moves');
  assert.deepEqual(moves.names, ['to node 0', 'to node 1']);
  const wss = await chartData(host, 'wss');
  assert.deepEqual(wss.names, ['PID 7', 'PID 8']);
  for (const [chart, want] of [[memory, [3 * GiB, GiB]], [moves, [5, 6]], [wss, [1048576, 3145728]]]) {
    chart.values.forEach((vs, i) => {
      assert.ok(vs.length > 0, `${chart.names[i]} has points`);
      assert.ok(vs.every((v) => v === want[i]), `${chart.names[i]}: ${vs.join(' ')}`);
    });
  }
  assert.ok(memory.xs.at(-1) - memory.xs[0] >= 3500 && memory.xs.at(-1) - memory.xs[0] <= 3600, 'the last hour by default');
  await host.select('#history-range', '900');
  await host.waitForFunction(() => { const x = document.getElementById('chart-memory').chart?.data[0]; return x && x.at(-1) - x[0] <= 900; });
  await host.screenshot({ path: join(artifacts, 'host-charts.png'), fullPage: true });

  // A host Prometheus holds nothing of yet says so in each chart.
  const empty = await openPage((url) => /\/127\.0\.0\.1-9011\//.test(url));
  await empty.goto(`${CELL}/host.html?route=127.0.0.1-9011`, { waitUntil: 'load' });
  for (const id of ['memory', 'moves', 'wss']) await waitText(empty, `p[data-for="${id}"]`, /^No data yet: /);

  // The agent goes away: at its next scrape Prometheus reports it down and why.
  known.closeAllConnections();
  await new Promise((r) => known.close(r));
  cell.servers = cell.servers.filter((s) => s !== known);
  // A scrape that was under way when the agent closed fails with another error; the page shows
  // the error of the last scrape, so wait for one that found nobody listening.
  await waitFor('the scrape of a stopped agent to be refused', async () => {
    const r = await get(`${CELL}/prom/api/v1/targets?state=active&scrapePool=core`);
    const t = JSON.parse(r.body).data.activeTargets.find((x) => x.labels.instance === '127.0.0.1:9010');
    return t?.health === 'down' && t.lastError.includes('connection refused');
  }, 30000, 500);
  await page.reload({ waitUntil: 'load' });
  await waitText(page, '#hosts tr[data-route="127.0.0.1-9010"] td.state', /^down.*connection refused/);
  assert.deepEqual(toAgents, [], 'still nothing asked of the agents');
  for (const p of [page, host, empty]) {
    assert.deepEqual(p.problems, []);
    await p.close();
  }
  await deleteAll();
});

// Requests to the stopped Prometheus, which the entry point answers 502.
const promStopped = (url) => new URL(url).pathname.startsWith('/prom/');

// Prometheus stopped: the page says where its figures come from and asks the agents of the rows
// on screen only, a few at a time; the rest are asked when scrolled to.
test('without Prometheus the agents of the rows on screen are asked', async () => {
  await cell.stopHub();
  await cell.startHub(2, { prometheus: false });
  let asked = 0, most = 0, now = 0;
  const odd = oddAgent(2);
  await cell.fakeAgent(9200, (path) => {
    if (path.startsWith('/v1/core/metrics')) asked++;
    return { ...odd(path), delayMs: 50 };
  }, '0.0.0.0');
  for (let i = 1; i <= 60; i++) await addHost(`127.0.2.${i}`, 9200);
  const page = await openPage(promStopped);
  page.on('request', (r) => { if (/^\/127\.0\.2\./.test(new URL(r.url()).pathname)) most = Math.max(most, ++now); });
  page.on('requestfinished', (r) => { if (/^\/127\.0\.2\./.test(new URL(r.url()).pathname)) now--; });
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.live === 'done', { timeout: 60000 });
  await waitText(page, '#live-status', /^The cell's Prometheus cannot answer \(Prometheus is not reachable \(502\)\): the figures come from the agents directly, for the rows on screen\.$/);
  // Rows that came on screen as the page settled are asked too.
  await page.waitForNetworkIdle({ idleTime: 1000 });
  const filled = await page.$$eval('#hosts tbody tr[data-state="up"]', (r) => r.map((x) => x.dataset.source));
  assert.ok(filled.length > 0 && filled.length < 60, `${filled.length} rows filled`);
  assert.ok(filled.every((s) => s === 'agent'));
  assert.equal(asked, filled.length, 'one metrics request per row on screen');
  assert.ok(most <= 12, `at most 6 agents at once (two requests each), saw ${most} requests`);
  const last = '#hosts tr[data-route="127.0.2.60-9200"]';
  assert.equal(await page.$eval(last, (r) => r.dataset.state ?? ''), '');
  await page.$eval(last, (r) => r.scrollIntoView());
  await page.waitForSelector(`${last}[data-state="up"]`);
  assert.match(await page.$eval(`${last} td.trend`, (n) => n.textContent), /Prometheus cannot answer/);
  assert.deepEqual(page.problems, []);
  await page.close();
  await deleteAll();
});

const XSS = '<img src=x onerror="window.__xss=1">';

function oddTopology(nodes) {
  return {
    OSIndex: 0,
    hostName: XSS,
    CPUPackages: [{ OSIndex: 0, CPUModel: '<b>bold</b> CPU', CPUs: [0, 1], cores: [0] }],
    NUMANodes: Array.from({ length: nodes }, (_, i) => ({ OSIndex: i, CPUPackageID: 0, CPUs: i < 2 ? [i] : [], localMemory: 2 ** 30 })),
    CXLMems: null,
    DIMMs: [],
    Storages: [],
  };
}

function memoryText(nodes) {
  const lines = ['# HELP memory_usage_bytes Memory usage of each NUMA node in bytes.', '# TYPE memory_usage_bytes gauge'];
  for (let i = 0; i < nodes; i++) lines.push(`memory_usage_bytes{numa_node="${i}"} ${1048576 * (i + 1)}`);
  lines.push('# TYPE memory_usage_total_bytes gauge', 'memory_usage_total_bytes{memory_type="all"} 2.147483648e+09',
    'memory_usage_total_bytes{memory_type="cxl"} 0', 'memory_usage_total_bytes{memory_type="dram"} 2.147483648e+09');
  return `${lines.join('\n')}\n`;
}

// A well-behaved stand-in agent with `nodes` NUMA nodes and markup in every text it sends.
function oddAgent(nodes) {
  const answers = {
    '/v1/core/topology': { body: oddTopology(nodes), type: 'application/json' },
    '/v1/core/metrics': { body: memoryText(nodes) },
    '/v1/core/processes': { type: 'application/json', body: [
      { PID: 1, PPID: 0, CPUUsagePercentage: 0.5, name: '<script>window.__xss=2</script>', user: 'root', cmdline: XSS, startTime: '' },
      { PID: 42, PPID: 1, CPUUsagePercentage: 12, DRAMUsage: 4096, CXLUsage: 0, name: 'worker', user: 'op', cmdline: 'worker', startTime: '' }] },
    '/v1/tiering/processes': { body: [], type: 'application/json' },
    '/v1/tiering/config': { body: { enable: false }, type: 'application/json' },
    '/v1/tiering/numa-balancing': { body: 0, type: 'application/json' },
    '/v1/tiering/metrics': { body: '' },
    '/v1/wss/processes': { body: null, type: 'application/json' },
    '/v1/wss/history': { body: null, type: 'application/json' },
  };
  return (path) => answers[path];
}

async function addHost(address, port) {
  const r = await get(`${CELL}/v1/hosts`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ address, port }) });
  assert.equal(r.status, 201, `adding ${address}:${port}: ${r.body}`);
  return JSON.parse(r.body);
}

async function deleteAll() {
  for (const h of JSON.parse((await get(`${CELL}/v1/hosts`)).body) || []) {
    assert.equal((await get(`${CELL}/v1/hosts/${h.ID}`, { method: 'DELETE' })).status, 204);
  }
}

test('agents that fail, hang, vanish or send markup; a bad route; a host with many nodes and no CXL', async () => {
  await cell.fakeAgent(9001, () => ({ status: 500, body: 'Failed to collect: boom <b>not bold</b>\n' }));
  await cell.fakeAgent(9002, () => ({ delayMs: 12000, body: '' }));
  await cell.fakeAgent(9003, oddAgent(64));
  const gone = await cell.fakeAgent(9004, () => ({ body: '' }));
  for (const p of [9001, 9002, 9003, 9004]) await addHost('127.0.0.1', p);
  gone.closeAllConnections();
  await new Promise((r) => gone.close(r));

  const bad = (url) => /\/127\.0\.0\.1-900[124]\//.test(url);
  // The manager refuses the address with markup below.
  const page = await openPage((url) => bad(url) || url === `${CELL}/v1/hosts` || promStopped(url));
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.live === 'done', { timeout: 30000 });
  await waitText(page, '#live-status', /figures come from the agents directly/);
  const rowText = (p) => page.$eval(`#hosts tr[data-route="127.0.0.1-${p}"]`, (r) => [...r.cells].map((c) => c.textContent));
  const broken = await rowText(9001);
  assert.match(broken[2], /^up/);
  assert.match(broken[3], /Metrics failed: 500 Internal Server Error: Failed to collect: boom <b>not bold<\/b>/);
  assert.match(broken[6], /Failed: 500/);
  assert.match((await rowText(9002))[3], /Metrics failed: No answer within 8 s/);
  const down = await rowText(9004);
  assert.match(down[2], /^down.*502/);
  assert.match((await rowText(9003))[5], /^64 nodes.*node 63: 64\.0 MiB/);
  assert.equal(await page.$('#hosts b'), null, 'agent text stays text');
  await page.screenshot({ path: join(artifacts, 'cell-bad-agents.png'), fullPage: true });

  // Markup in an address: whatever the manager answers is shown as text.
  await page.type('#add-address', XSS);
  await page.click('#add-submit');
  await waitText(page, '#add-status', /Failed to add <img src=x onerror="window.__xss=1">:8090: \d{3} /);
  assert.equal(await page.$('#add-status img'), null);
  assert.match(await page.$eval('#add-status', (n) => n.getAttribute('role')), /alert/);
  assert.deepEqual(page.problems, []);

  // The host page of an agent that fails every request says so in every panel.
  const failing = await openPage((url) => bad(url) || promStopped(url));
  await failing.goto(`${CELL}/host.html?route=127.0.0.1-9001`, { waitUntil: 'load' });
  for (const [sel, re] of [['#topo-status', /Failed to read the topology: 500/], ['#proc-status', /Failed to list processes: 500/],
    ['#cfg-status', /Failed to read the tiering configuration: 500/], ['#numa-status', /Failed to read the NUMA balancing setting: 500/],
    ['#tmetrics-status', /Failed to read the tiering metrics: 500/], ['#telemetry-status', /Failed to read the host metrics: 500/],
    ['#wss-history-status', /Failed to read the WSS history: 500/], ['#wss-current', /Failed to list the profiled processes: 500/]]) {
    await waitText(failing, sel, re);
  }
  assert.deepEqual(failing.problems, []);

  // Many NUMA nodes, no CXL, markup in the host name and process texts.
  const odd = await openPage(promStopped);
  await odd.goto(`${CELL}/host.html?route=127.0.0.1-9003`, { waitUntil: 'load' });
  await odd.waitForSelector('#no-cxl');
  assert.equal(await odd.$$eval('#topology summary, #topology li', (n) => n.filter((x) => /^NUMA node \d+ /.test(x.textContent)).length), 64);
  await waitText(odd, '#host-title', /<img src=x/);
  await odd.waitForSelector('#processes tr[data-pid="1"]');
  assert.match(await text(odd, '#processes tr[data-pid="1"]'), /<script>window.__xss=2<\/script>/);
  await odd.click('#processes th[data-key="CPUUsagePercentage"] button');
  await odd.click('#processes th[data-key="CPUUsagePercentage"] button');
  assert.equal(await odd.$eval('#processes tbody tr', (r) => r.dataset.pid), '42', 'sorted by CPU, descending');
  await waitText(odd, '#tmetrics-status', /No process is tiered/);
  await waitText(odd, '#telemetry-status', /reports no memory telemetry/);
  await waitText(odd, '#wss-history-status', /No WSS profiling in this period/);
  assert.equal(await odd.evaluate(() => window.__xss), undefined);
  assert.equal(await odd.$('#topology img, #topology b, #processes script, #processes img'), null);
  assert.deepEqual(odd.problems, []);

  // A route that is not one is refused before any request.
  const wrong = await openPage(promStopped);
  await wrong.goto(`${CELL}/host.html?route=${encodeURIComponent('../v1/hosts#')}`, { waitUntil: 'load' });
  await waitText(wrong, '#page-status', /is not a host route/);
  assert.deepEqual(wrong.problems, []);

  for (const p of [page, failing, odd, wrong]) await p.close();
  await deleteAll();
});

test('an IPv6 agent through its route name; the WSS chart with and without its library', async () => {
  const session = { PID: 7, name: 'worker', status: 'done', start_time_ms: Date.now() - 60000, end_time_ms: Date.now() - 30000, duration_ms: 30000 };
  const odd = oddAgent(2);
  await cell.fakeAgent(9005, (path) => (path === '/v1/wss/history' ? { body: [session], type: 'application/json' } : odd(path)), '::1');
  await addHost('::1', 9005);
  const route = '--1-9005';

  const page = await openPage(promStopped);
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await page.waitForSelector(`#hosts tr[data-route="${route}"][data-state="up"]`);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`#hosts tr[data-route="${route}"] a`)]);
  await waitText(page, '#host-title', /^Host ::1:9005/);
  const links = (await page.$$eval('#host-links a', (as) => as.map((a) => a.href))).map((h) => new URL(h));
  assert.ok(links.some((u) => u.pathname === `/${route}/docs`), links.join(' '));
  assert.ok(links.some((u) => u.searchParams.get('var-instance') === '[::1]:9005'), links.join(' '));
  await waitText(page, '#wss-history-status', /1 profiling session/);
  await page.waitForSelector('#wss-chart .uplot');
  assert.deepEqual(page.problems, []);

  // Staged without the chart library: the chart's place says so, the rest of the page works.
  const bare = await openPage((url) => url.endsWith('/vendor/uPlot.esm.js') || promStopped(url));
  await bare.setRequestInterception(true);
  bare.on('request', (r) => (r.url().endsWith('/vendor/uPlot.esm.js') ? r.abort() : r.continue()));
  await bare.goto(`${CELL}/host.html?route=${route}`, { waitUntil: 'load' });
  await waitText(bare, '#wss-chart', /chart library did not load/);
  await waitText(bare, '#wss-history', /worker/);
  await waitText(bare, '#topology', /NUMA node 1/);
  assert.deepEqual(bare.problems, []);
  for (const p of [page, bare]) await p.close();
  await deleteAll();
});

test('a cell of 200 hosts', async () => {
  await cell.stopHub();
  await cell.startHub(15);
  await cell.fakeAgent(9100, oddAgent(2), '0.0.0.0');
  const t0 = Date.now();
  const instances = [];
  for (let i = 1; i <= 200; i++) {
    await addHost(`127.0.1.${i}`, 9100);
    instances.push(`127.0.1.${i}:9100`);
  }
  console.log(`Adding 200 hosts through the manager took ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  await cell.scraped(instances, ['core', 'tiering'], 120000);

  const page = await openPage();
  await page.goto(`${CELL}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.live === 'done', { timeout: 120000 });
  assert.equal(await page.$$eval('#hosts tbody tr[data-state="up"][data-source="prometheus"]', (r) => r.length), 200);
  const t = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const mark = (n) => performance.getEntriesByName(n)[0]?.startTime;
    return { dcl: nav.domContentLoadedEventEnd, load: nav.loadEventEnd, listed: mark('cord-hosts-listed'), live: mark('cord-hosts-live') };
  });
  console.log(`200-host cell page: DOMContentLoaded ${t.dcl.toFixed(0)} ms, load ${t.load.toFixed(0)} ms, ` +
    `host list drawn ${t.listed.toFixed(0)} ms, live data of all hosts ${t.live.toFixed(0)} ms after navigation start`);
  await page.type('#host-filter', '127.0.1.17');
  assert.equal(await page.$$eval('#hosts tbody tr:not([hidden])', (r) => r.length), 11, '127.0.1.17 and 170-179');
  assert.equal(await text(page, '#hosts-summary'), '11 of 200 hosts');
  await page.screenshot({ path: join(artifacts, 'cell-200.png') });
  assert.deepEqual(page.problems, []);
  await page.close();
});
