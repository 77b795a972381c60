// The host page: one agent seen through its proxy route (host.html?route=10.0.0.5-8090), or the
// agent serving this page when no route is given. Every panel loads on its own and says in
// words why it is empty.
import {
  el, fill, say, fetchJSON, fetchText, formatBytes, formatNumber, formatTime, instanceName, routeAgent, validRoute,
} from './common.js';
import { parseExposition, samples } from './exposition.js';
import { aligned, queryRange, stepFor } from './prom.js';

const params = new URLSearchParams(location.search);
const route = params.get('route');
const pageStatus = document.getElementById('page-status');
const MAX_ROWS = 1000;

function start() {
  if (route !== null && !validRoute(route)) {
    say(pageStatus, `"${route}" is not a host route (expected an address and a port joined by "-", as in 10.0.0.5-8090).`, 'error');
    document.getElementById('host-main').hidden = true;
    return;
  }
  const base = route ? `/${route}` : '';
  const api = `${base}/v1`;
  // The agent's address text as the cell page shows it, and its name in Prometheus's labels.
  const agent = route ? routeAgent(route) : null;
  const label = agent ? `${agent.address}:${agent.port}` : location.host;
  const instance = agent ? instanceName(agent.address, agent.port) : location.host;
  document.title = `Cordane host ${label}`;
  document.getElementById('host-title').textContent = `Host ${label}`;
  const q = `?var-instance=${encodeURIComponent(instance)}`;
  document.getElementById('host-links').append(
    el('a', { href: `${base}/docs` }, 'Agent API documentation'),
    el('a', { href: `/graf/d/cord-host${q}` }, 'Host dashboard'),
    el('a', { href: `/graf/d/cord-tiering${q}` }, 'Tiering dashboard'),
    el('a', { href: `/graf/d/cord-wss${q}` }, 'WSS dashboard'),
  );
  loadTopology(api);
  historyPanel(instance);
  processPanel(api);
  tieringPanel(api);
  wssPanel(api);
}

// ---- Topology ----

async function loadTopology(api) {
  const status = document.getElementById('topo-status');
  const tree = document.getElementById('topology');
  say(status, 'Loading the topology…');
  let m;
  try {
    m = await fetchJSON(`${api}/core/topology`, { timeoutMs: 30000 });
  } catch (e) {
    return say(status, `Failed to read the topology: ${e.message}`, 'error');
  }
  if (!m || typeof m !== 'object') return say(status, 'The agent answered an empty topology.', 'error');
  say(status, '');
  fill(tree, renderMachine(m));
  const h = m.hostName;
  if (h) document.getElementById('host-title').append(` — ${h}`);
}

function branch(label, children, open = true) {
  const items = children.filter(Boolean);
  return el('details', { open }, el('summary', {}, label), items.length ? el('ul', {}, items.map((c) => el('li', {}, c))) : el('p', { class: 'muted' }, 'none'));
}

function facts(obj, keys) {
  const parts = keys.filter(([k]) => obj[k] !== undefined && obj[k] !== '').map(([k, name, fmt]) => `${name} ${fmt ? fmt(obj[k]) : obj[k]}`);
  return parts.length ? el('span', { class: 'facts' }, parts.join(' · ')) : null;
}

function renderMachine(m) {
  const list = (x) => (Array.isArray(x) ? x : []);
  const pkgs = list(m.CPUPackages);
  const nodes = list(m.NUMANodes);
  const cxl = list(m.CXLMems);
  const dimms = list(m.DIMMs);
  const storages = list(m.Storages);
  const cxlNodes = new Set(cxl.map((c) => c.NUMANodeID).filter((n) => n !== undefined));
  const inPkg = (arr, p) => arr.filter((x) => x.CPUPackageID === p.OSIndex);
  const unplaced = (arr) => arr.filter((x) => x.CPUPackageID === undefined || !pkgs.some((p) => p.OSIndex === x.CPUPackageID));

  const nodeItem = (n) =>
    el('span', {}, `NUMA node ${n.OSIndex}${cxlNodes.has(n.OSIndex) ? ' (CXL)' : ''} `,
      facts(n, [['localMemory', 'memory', formatBytes], ['CPUs', 'CPUs', (c) => (c && c.length ? c.length : 'none')]]));
  const dimmItem = (d) =>
    el('span', {}, `DIMM ${d.bankLocation || d.deviceLocation || d.OSIndex} `,
      facts(d, [['size', '', formatBytes], ['type', ''], ['speed', '', (s) => `${s} MT/s`], ['vendor', ''], ['formFactor', '']]));
  const machineFacts = facts(m, [
    ['productName', 'product'], ['architecture', 'arch'], ['OSName', 'OS'], ['OSVersion', ''],
    ['kernelRelease', 'kernel'], ['uptime', 'up', (s) => `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`],
  ]);
  const looseNodes = unplaced(nodes);
  const looseDimms = unplaced(dimms);
  return el('div', {},
    branch(el('span', {}, `Machine ${m.hostName || ''} `, machineFacts), [
      ...pkgs.map((p) =>
        branch(
          el('span', {}, `Package ${p.OSIndex} `, facts(p, [['CPUModel', ''], ['cores', 'cores', (c) => (c ? c.length : 0)], ['CPUs', 'CPUs', (c) => (c ? c.length : 0)]])),
          [
            branch(`NUMA nodes (${inPkg(nodes, p).length})`, inPkg(nodes, p).map(nodeItem)),
            inPkg(dimms, p).length ? branch(`DIMMs (${inPkg(dimms, p).length})`, inPkg(dimms, p).map(dimmItem), false) : null,
          ],
        ),
      ),
      looseNodes.length ? branch(`NUMA nodes without a CPU package (${looseNodes.length})`, looseNodes.map(nodeItem)) : null,
      cxl.length
        ? branch(`CXL memory (${cxl.length})`, cxl.map(cxlItem))
        : el('p', { class: 'muted', id: 'no-cxl' }, 'No CXL memory on this host.'),
      looseDimms.length ? branch(`DIMMs (${looseDimms.length})`, looseDimms.map(dimmItem), false) : null,
      branch(`Storage (${storages.length})`, storages.map((s) =>
        el('span', {}, `${s.name || s.OSIndex} `, facts(s, [['model', ''], ['size', '', formatBytes], ['avaliable', 'free', formatBytes], ['type', '']])))),
    ]));
}

function cxlItem(c) {
  let health = null;
  if (c.health) {
    try {
      const h = JSON.parse(c.health);
      health = el('span', { class: 'health' }, 'health: ', Object.entries(h).map(([k, v]) => `${k} ${typeof v === 'object' ? JSON.stringify(v) : v}`).join(', '));
    } catch {
      health = el('span', { class: 'health' }, `health: ${c.health}`);
    }
  }
  return el('span', {}, `${c.name || `CXL ${c.OSIndex}`} `,
    facts(c, [['size', '', formatBytes], ['NUMANodeID', 'NUMA node'], ['mode', 'mode'], ['online', '', (o) => (o ? 'online' : 'offline')], ['PCIBusID', 'PCI']]),
    health ? ' ' : null, health);
}

// ---- History, from the cell's Prometheus ----

const COLORS = ['#1d4ed8', '#c2410c', '#15803d', '#7e22ce', '#b91c1c', '#0e7490', '#a16207', '#4d7c0f'];

// What each chart draws: a range query for this host, the name of each series, the unit.
const CHARTS = [
  {
    id: 'memory', what: 'DRAM and CXL use', bytes: true,
    expr: (i) => `memory_usage_total_bytes{job="core",memory_type=~"dram|cxl",instance=${quote(i)}}`,
    name: (m) => (m.memory_type === 'cxl' ? 'CXL' : 'DRAM'),
    order: (m) => (m.memory_type === 'dram' ? 0 : 1),
  },
  {
    id: 'moves', what: 'page moves', bytes: false,
    expr: (i) => `sum by (node) (pages_moved_to_node_per_second{job="tiering",instance=${quote(i)}})`,
    name: (m) => `to node ${m.node}`,
    order: (m) => Number(m.node),
  },
  {
    id: 'wss', what: 'working sets', bytes: true,
    expr: (i) => `wss_total_bytes{job="wss",instance=${quote(i)}}`,
    name: (m) => `PID ${m.pid}`,
    order: (m) => Number(m.pid),
  },
];

// A PromQL string literal.
function quote(s) {
  return JSON.stringify(String(s));
}

function historyPanel(instance) {
  const form = document.getElementById('history-form');
  const draw = () => {
    const range = Number(document.getElementById('history-range').value);
    for (const c of CHARTS) drawChart(c, instance, range);
  };
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    draw();
  });
  document.getElementById('history-range').addEventListener('change', draw);
  draw();
}

const drawn = new Map();

async function drawChart(c, instance, range) {
  const box = document.getElementById(`chart-${c.id}`);
  const status = document.querySelector(`p[data-for="${c.id}"]`);
  const step = stepFor(range);
  const end = Math.floor(Date.now() / 1000);
  const start = end - Math.floor(range / step) * step;
  const token = {};
  drawn.set(c.id, token);
  say(status, `Loading the ${c.what}…`);
  let series;
  try {
    series = await queryRange(c.expr(instance), start, end, step);
  } catch (e) {
    if (drawn.get(c.id) !== token) return;
    clearChart(box);
    return say(status, `No chart: the cell's Prometheus cannot answer (${e.message}).`, 'error');
  }
  if (drawn.get(c.id) !== token) return;
  series = series.filter((s) => s.points.some(([, v]) => Number.isFinite(v)));
  if (!series.length) {
    clearChart(box);
    return say(status, `No data yet: Prometheus holds no ${c.what} of this host in this period.`);
  }
  let uPlot;
  try {
    uPlot = await loadChartLibrary();
  } catch {
    clearChart(box);
    return say(status, 'The chart cannot be drawn: the chart library did not load.', 'error');
  }
  if (drawn.get(c.id) !== token) return;
  series.sort((a, b) => c.order(a.metric) - c.order(b.metric));
  const data = aligned(series, start, end, step);
  clearChart(box);
  say(status, '');
  const fmt = c.bytes ? formatBytes : (v) => formatNumber(v);
  box.chart = new uPlot({
    width: Math.max(320, Math.min(box.clientWidth || 480, 720)),
    height: 200,
    // From zero, so that a flat line reads as the amount it is; points, so that the first
    // scrapes of a new host show before they make a line.
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1] } },
    series: [{}, ...series.map((s, i) => ({
      label: c.name(s.metric), stroke: COLORS[i % COLORS.length], width: 2, spanGaps: false,
      points: { show: true, size: 4, fill: COLORS[i % COLORS.length] },
      value: (u, v) => (v === null || v === undefined ? '–' : fmt(v)),
    }))],
    axes: [{}, { values: (u, vals) => vals.map((v) => fmt(v)), size: 84 }],
  }, data, box);
  box.dataset.series = series.map((s) => c.name(s.metric)).join('|');
}

function clearChart(box) {
  box.chart?.destroy();
  box.chart = null;
  delete box.dataset.series;
  fill(box);
}

// ---- Processes ----

const COLUMNS = [
  { key: 'PID', label: 'PID', num: true },
  { key: 'PPID', label: 'PPID', num: true },
  { key: 'name', label: 'Name' },
  { key: 'user', label: 'User' },
  { key: 'CPUUsagePercentage', label: 'CPU %', num: true, fmt: (v) => formatNumber(v, 1) },
  { key: 'DRAMUsage', label: 'DRAM', num: true, fmt: formatBytes },
  { key: 'CXLUsage', label: 'CXL', num: true, fmt: formatBytes },
  { key: 'tiered', label: 'Tiered', fmt: (v) => (v ? 'yes' : 'no') },
  { key: 'cmdline', label: 'Command' },
];

function processPanel(api) {
  const status = document.getElementById('proc-status');
  const table = document.getElementById('processes');
  const tbody = table.tBodies[0];
  const filterInput = document.getElementById('proc-filter');
  const tieredOnly = document.getElementById('proc-tiered-only');
  const summaryNode = document.getElementById('proc-summary');
  let procs = [];
  let tiered = new Set();
  let sort = { key: 'PID', dir: 1 };

  const headRow = table.tHead.rows[0];
  for (const c of COLUMNS) {
    const th = el('th', { scope: 'col', dataset: { key: c.key } },
      el('button', { type: 'button', class: 'sort', onclick: () => { sort = { key: c.key, dir: sort.key === c.key ? -sort.dir : 1 }; render(); } }, c.label));
    headRow.append(th);
  }
  headRow.append(el('th', { scope: 'col' }, 'Tiering'));

  function render() {
    for (const th of headRow.cells) {
      if (!th.dataset.key) continue;
      if (th.dataset.key === sort.key) th.setAttribute('aria-sort', sort.dir > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    }
    const q = filterInput.value.trim().toLowerCase();
    const rows = procs
      .map((p) => ({ ...p, tiered: tiered.has(p.PID) }))
      .filter((p) => (!tieredOnly.checked || p.tiered) && (!q || [p.PID, p.name, p.user, p.cmdline].some((v) => String(v ?? '').toLowerCase().includes(q))));
    const col = COLUMNS.find((c) => c.key === sort.key);
    rows.sort((a, b) => {
      const x = a[sort.key], y = b[sort.key];
      const cmp = col.num || typeof x === 'boolean' ? (x ?? -1) - (y ?? -1) : String(x ?? '').localeCompare(String(y ?? ''));
      return cmp * sort.dir || a.PID - b.PID;
    });
    const shown = rows.slice(0, MAX_ROWS);
    fill(tbody, shown.map(processRow));
    summaryNode.textContent = `${rows.length} of ${procs.length} processes${rows.length > shown.length ? `, first ${MAX_ROWS} shown` : ''}`;
  }

  function processRow(p) {
    return el('tr', { dataset: { pid: String(p.PID) } },
      COLUMNS.map((c) => el('td', { class: c.num ? 'num' : c.key === 'cmdline' ? 'cmd' : '', title: c.key === 'cmdline' ? p.cmdline : undefined },
        c.fmt ? c.fmt(p[c.key]) : p[c.key] ?? '')),
      el('td', { class: 'actions' },
        el('button', { type: 'button', class: 'small', dataset: { action: p.tiered ? 'untier' : 'tier' }, onclick: () => act(p.tiered ? 'DELETE' : 'POST', 'process', p.PID) },
          p.tiered ? 'Untier' : 'Tier'),
        el('button', { type: 'button', class: 'small', dataset: { action: p.tiered ? 'untier-tree' : 'tier-tree' }, onclick: () => act(p.tiered ? 'DELETE' : 'POST', 'processes', p.PID) },
          p.tiered ? 'Untier tree' : 'Tier tree')));
  }

  async function act(method, kind, pid) {
    const verb = method === 'POST' ? 'Tier' : 'Untier';
    const what = kind === 'process' ? `process ${pid}` : `the process tree of ${pid}`;
    say(status, `${verb}ing ${what}…`);
    try {
      const answer = await fetchJSON(`${api}/tiering/${kind}/${pid}`, { method, timeoutMs: 30000 });
      const pids = Array.isArray(answer) ? ` (PIDs ${answer.length ? answer.join(', ') : 'none'})` : '';
      await loadTiered();
      render();
      say(status, `${verb}ed ${what}${pids}.`, 'ok');
    } catch (e) {
      say(status, `Failed to ${verb.toLowerCase()} ${what}: ${e.message}`, 'error');
    }
  }

  async function loadTiered() {
    tiered = new Set((await fetchJSON(`${api}/tiering/processes`)) || []);
  }

  async function load() {
    say(status, 'Loading processes…');
    const [list, t] = await Promise.allSettled([fetchJSON(`${api}/core/processes`, { timeoutMs: 30000 }), loadTiered()]);
    if (list.status === 'rejected') {
      procs = [];
      fill(tbody);
      summaryNode.textContent = '';
      return say(status, `Failed to list processes: ${list.reason.message}`, 'error');
    }
    procs = list.value || [];
    render();
    if (t.status === 'rejected') say(status, `Failed to read which processes are tiered: ${t.reason.message}`, 'error');
    else say(status, '');
  }

  filterInput.addEventListener('input', render);
  tieredOnly.addEventListener('change', render);
  document.getElementById('proc-refresh').addEventListener('click', load);
  load();
}

// ---- Tiering ----

function tieringPanel(api) {
  numaSwitch(api);
  configForm(api);
  const refresh = () => {
    tieringMetrics(api);
    telemetry(api);
  };
  document.getElementById('tmetrics-refresh').addEventListener('click', refresh);
  refresh();
}

async function numaSwitch(api) {
  const box = document.getElementById('numa-switch');
  const status = document.getElementById('numa-status');
  try {
    box.checked = (await fetchJSON(`${api}/tiering/numa-balancing`)) !== 0;
    box.disabled = false;
  } catch (e) {
    return say(status, `Failed to read the NUMA balancing setting: ${e.message}`, 'error');
  }
  box.addEventListener('change', async () => {
    const want = box.checked ? 1 : 0;
    box.disabled = true;
    try {
      await fetchText(`${api}/tiering/numa-balancing`, { method: 'POST', body: { 'numa-enabled': want } });
      say(status, `NUMA balancing ${want ? 'enabled' : 'disabled'}.`, 'ok');
    } catch (e) {
      box.checked = !box.checked;
      say(status, `Failed to switch NUMA balancing: ${e.message}`, 'error');
    } finally {
      box.disabled = false;
    }
  });
}

function configForm(api) {
  const form = document.getElementById('config-form');
  const status = document.getElementById('cfg-status');
  const save = document.getElementById('cfg-save');
  async function load() {
    save.disabled = true;
    try {
      const c = (await fetchJSON(`${api}/tiering/config`)) || {};
      form.enable.checked = !!c.enable;
      form.policy.value = c.policy ?? '';
      form.ratio.value = c.DRAMCXLRatio ?? '';
      form.threshold.value = c.threshold ?? '';
      save.disabled = false;
      say(status, '');
    } catch (e) {
      say(status, `Failed to read the tiering configuration: ${e.message}`, 'error');
    }
  }
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = { enable: form.enable.checked };
    if (form.policy.value) body.policy = form.policy.value;
    if (form.ratio.value !== '') body.DRAMCXLRatio = Number(form.ratio.value);
    if (form.threshold.value !== '') body.threshold = Number(form.threshold.value);
    if (body.DRAMCXLRatio !== undefined && !(body.DRAMCXLRatio >= 0 && body.DRAMCXLRatio <= 1)) {
      return say(status, 'The DRAM/CXL ratio must lie between 0 and 1.', 'error');
    }
    if (body.threshold !== undefined && !(Number.isInteger(body.threshold) && body.threshold >= 0)) {
      return say(status, 'The threshold must be a whole number of at least 0.', 'error');
    }
    save.disabled = true;
    try {
      await fetchText(`${api}/tiering/config`, { method: 'POST', body });
      say(status, 'Tiering configuration saved.', 'ok');
    } catch (e) {
      say(status, `Failed to save the tiering configuration: ${e.message}`, 'error');
    } finally {
      save.disabled = false;
    }
  });
  document.getElementById('cfg-reload').addEventListener('click', load);
  load();
}

// A table of rows keyed by `key` with one column per metric; `cols` are [label, fn(row) -> text].
function table(cols, rows) {
  return el('table', { class: 'grid' },
    el('thead', {}, el('tr', {}, cols.map(([label]) => el('th', { scope: 'col' }, label)))),
    el('tbody', {}, rows.map((r) => el('tr', {}, cols.map(([, fn], i) => el('td', { class: i ? 'num' : '' }, fn(r)))))));
}

// Groups the samples of `names` by the label `by`, then by metric name and optional sub-label.
function groupBy(families, names, by) {
  const rows = new Map();
  for (const n of names) {
    for (const s of samples(families, n)) {
      const id = s.labels[by] ?? '';
      if (!rows.has(id)) rows.set(id, { id });
      const r = rows.get(id);
      if (s.labels.node !== undefined) (r[n] ??= [])[Number(s.labels.node)] = s.value;
      else r[n] = s.value;
    }
  }
  return [...rows.values()].sort((a, b) => Number(a.id) - Number(b.id));
}

// Reads a metrics endpoint for a panel; on failure empties the panel, says why, gives null.
async function panelMetrics(url, what, status, box) {
  say(status, `Loading the ${what}…`);
  try {
    return parseExposition(await fetchText(url, { timeoutMs: 30000 }));
  } catch (e) {
    fill(box);
    say(status, `Failed to read the ${what}: ${e.message}`, 'error');
    return null;
  }
}

async function tieringMetrics(api) {
  const status = document.getElementById('tmetrics-status');
  const box = document.getElementById('tmetrics');
  const m = await panelMetrics(`${api}/tiering/metrics`, 'tiering metrics', status, box);
  if (!m) return;
  const rows = groupBy(m, ['process_dram_usage_bytes', 'process_cxl_usage_bytes', 'process_utime_seconds', 'process_stime_seconds',
    'total_moved_pages_per_second', 'pages_moved_to_node_per_second'], 'pid');
  if (!rows.length) {
    fill(box);
    return say(status, 'No process is tiered and the engine reports no page movement.');
  }
  const nodeCount = Math.max(0, ...rows.map((r) => (r.pages_moved_to_node_per_second || []).length));
  const cols = [
    ['PID', (r) => r.id],
    ['DRAM', (r) => formatBytes(r.process_dram_usage_bytes)],
    ['CXL', (r) => formatBytes(r.process_cxl_usage_bytes)],
    ['User CPU s', (r) => formatNumber(r.process_utime_seconds)],
    ['System CPU s', (r) => formatNumber(r.process_stime_seconds)],
    ['Pages moved/s', (r) => formatNumber(r.total_moved_pages_per_second)],
    ...Array.from({ length: nodeCount }, (_, i) => [`to node ${i}/s`, (r) => formatNumber((r.pages_moved_to_node_per_second || [])[i])]),
  ];
  say(status, '');
  fill(box, table(cols, rows));
}

const TELEMETRY = [
  ['DRAM read/s', 'dram_read_bytes_per_second'],
  ['DRAM write/s', 'dram_write_bytes_per_second'],
  ['CXL read/s', 'cxl_read_bytes_per_second'],
  ['DRAM throughput/s', 'dram_throughput_bytes_per_second'],
  ['CXL throughput/s', 'cxl_throughput_bytes_per_second'],
  ['Cache throughput/s', 'cache_throughput_bytes_per_second'],
];

async function telemetry(api) {
  const status = document.getElementById('telemetry-status');
  const box = document.getElementById('telemetry');
  const m = await panelMetrics(`${api}/core/metrics`, 'host metrics', status, box);
  if (!m) return;
  const rows = groupBy(m, TELEMETRY.map(([, n]) => n), 'numa_node');
  const cxlWrite = samples(m, 'cxl_write_system_bytes_per_second')[0];
  if (!rows.length) {
    fill(box);
    return say(status, 'The tiering engine reports no memory telemetry.');
  }
  say(status, cxlWrite ? `CXL writes, system wide: ${formatBytes(cxlWrite.value)}/s` : '');
  fill(box, table([['NUMA node', (r) => r.id], ...TELEMETRY.map(([label, n]) => [label, (r) => formatBytes(r[n])])], rows));
}

// ---- WSS ----

function wssPanel(api) {
  const status = document.getElementById('wss-status');
  const form = document.getElementById('wss-form');
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const pid = Number(form.pid.value);
    const seconds = Number(form.duration.value);
    if (!Number.isInteger(pid) || pid < 0) return say(status, 'The PID must be a whole number.', 'error');
    if (!Number.isInteger(seconds) || seconds < 0) return say(status, 'The duration must be a whole number of seconds.', 'error');
    say(status, `Starting WSS profiling of the process tree of ${pid}…`);
    try {
      const pids = await fetchJSON(`${api}/wss/processes/${pid}?duration=${seconds * 1000}`, { method: 'POST', timeoutMs: 30000 });
      if (!pids || !pids.length) say(status, `No process ${pid} on this host: nothing to profile.`, 'error');
      else say(status, `Profiling PIDs ${pids.join(', ')} ${seconds ? `for ${seconds} s` : 'without end'}.`, 'ok');
      current(api);
    } catch (e) {
      say(status, `Failed to start WSS profiling of ${pid}: ${e.message}`, 'error');
    }
  });
  document.getElementById('wss-history-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    history(api);
  });
  current(api);
  history(api);
}

async function current(api) {
  const box = document.getElementById('wss-current');
  try {
    const list = (await fetchJSON(`${api}/wss/processes`)) || [];
    if (!list.length) return fill(box, el('p', { class: 'muted' }, 'No process is being profiled.'));
    fill(box, table([
      ['PID', (e) => e.PID], ['Name', (e) => e.name], ['Status', (e) => e.status],
      ['Started', (e) => formatTime(e.start_time_ms)], ['Duration', (e) => (e.duration_ms ? `${e.duration_ms / 1000} s` : 'no end')],
      ['', (e) => el('button', { type: 'button', class: 'small', onclick: () => stop(api, e.PID) }, 'Stop')],
    ], list));
  } catch (e) {
    fill(box, el('p', { class: 'status error', role: 'alert' }, `Failed to list the profiled processes: ${e.message}`));
  }
}

async function stop(api, pid) {
  const status = document.getElementById('wss-status');
  try {
    const pids = (await fetchJSON(`${api}/wss/processes/${pid}`, { method: 'DELETE' })) || [];
    say(status, `Stopped WSS profiling of PIDs ${pids.join(', ') || pid}.`, 'ok');
  } catch (e) {
    say(status, `Failed to stop WSS profiling of ${pid}: ${e.message}`, 'error');
  }
  current(api);
}

let chart = null;

// The chart library is fetched only when a chart is drawn, so that a page staged without it
// still shows everything else; a failed load is tried again at the next chart.
let chartLibrary = null;
function loadChartLibrary() {
  chartLibrary ??= import('../vendor/uPlot.esm.js').then(
    (m) => m.default,
    (e) => {
      chartLibrary = null;
      throw e;
    },
  );
  return chartLibrary;
}

async function history(api) {
  const status = document.getElementById('wss-history-status');
  const box = document.getElementById('wss-history');
  const chartBox = document.getElementById('wss-chart');
  const end = Date.now();
  const startTs = end - Number(document.getElementById('wss-range').value);
  say(status, 'Loading WSS history…');
  let list;
  try {
    list = (await fetchJSON(`${api}/wss/history?startTimestamp=${startTs}&endTimestamp=${end}`)) || [];
  } catch (e) {
    fill(box);
    chart?.destroy();
    chart = null;
    fill(chartBox);
    return say(status, `Failed to read the WSS history: ${e.message}`, 'error');
  }
  chart?.destroy();
  chart = null;
  fill(chartBox);
  if (!list.length) {
    fill(box);
    return say(status, 'No WSS profiling in this period.');
  }
  say(status, `${list.length} profiling session${list.length === 1 ? '' : 's'}.`);
  fill(box, table([
    ['PID', (e) => e.PID], ['Name', (e) => e.name], ['Status', (e) => e.status],
    ['Started', (e) => formatTime(e.start_time_ms)], ['Ended', (e) => formatTime(e.end_time_ms)],
    ['Duration', (e) => (e.duration_ms ? `${e.duration_ms / 1000} s` : 'no end')],
  ], list));
  let uPlot;
  try {
    uPlot = await loadChartLibrary();
  } catch {
    return fill(chartBox, el('p', { class: 'status error', role: 'alert' },
      'The chart cannot be drawn: the chart library did not load. The table below lists the same sessions.'));
  }
  // Another load of the history may have drawn meanwhile.
  chart?.destroy();
  fill(chartBox);
  const points = [...list].sort((a, b) => a.start_time_ms - b.start_time_ms);
  const data = [points.map((e) => e.start_time_ms / 1000), points.map((e) => e.duration_ms / 1000)];
  chart = new uPlot({
    width: Math.max(320, Math.min(chartBox.clientWidth || 800, 1100)),
    height: 220,
    scales: { x: { time: true } },
    series: [{}, { label: 'Duration (s)', stroke: '#2563eb', width: 0, points: { show: true, size: 8, fill: '#2563eb' } }],
    axes: [{}, { label: 'seconds' }],
  }, data, chartBox);
}

start();
