// The host page's logic, without a browser: which agent it shows, the topology tree, the
// history charts' queries and series, the process table, the tiering forms and tables, and the
// working set panel's checks and texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseExposition } from '../../frontend/js/exposition.js';
import { dashboardLinks, hostTarget } from '../../frontend/js/host/target.js';
import { topologyTree } from '../../frontend/js/host/topology.js';
import { CHARTS, COLORS, chartOptions, drawnSeries, quote, timeWindow } from '../../frontend/js/host/history.js';
import { COLUMNS, MAX_ROWS, actionTexts, cellText, nextSort, processView, rowActions } from '../../frontend/js/host/processes.js';
import { configBody, configFields, telemetryTable, tieringTable } from '../../frontend/js/host/tiering.js';
import {
  CURRENT_COLUMNS, HISTORY_COLUMNS, historyStatus, sessionPoints, startedStatus, stoppedText, wssRequest,
} from '../../frontend/js/host/wss.js';
import { dashboardUids } from './dashboards.mjs';

test('the agent of the page: its request base, address text and Prometheus name', () => {
  for (const [route, base, label, instance] of [
    [null, '', 'cell.example:8080', 'cell.example:8080'],
    ['10.0.0.5-8090', '/10.0.0.5-8090', '10.0.0.5:8090', '10.0.0.5:8090'],
    ['--1-9005', '/--1-9005', '::1:9005', '[::1]:9005'],
    ['node-7.cell-9000', '/node-7.cell-9000', 'node-7.cell:9000', 'node-7.cell:9000'],
  ]) {
    assert.deepEqual(hostTarget(route, 'cell.example:8080'), { base, label, instance }, String(route));
  }
  for (const route of ['', '../v1/hosts#', '10.0.0.5', '.hidden-80', 'a/b-80', '<b>x</b>-80']) {
    const t = hostTarget(route, 'cell.example:8080');
    assert.deepEqual(Object.keys(t), ['error'], route);
    assert.ok(t.error.startsWith(`"${route}" is not a host route`), t.error);
  }
});

test('the dashboard links name shipped dashboards and carry the instance whole', () => {
  const uids = dashboardUids();
  for (const instance of ['10.0.0.5:8090', '[::1]:9005', 'a&b=c:1']) {
    const links = dashboardLinks(instance).map(([text, href]) => [text, new URL(href, 'http://cell')]);
    assert.deepEqual(links.map(([text]) => text), ['Host dashboard', 'Tiering dashboard', 'WSS dashboard']);
    for (const [, url] of links) {
      assert.ok(uids.includes(url.pathname.replace('/graf/d/', '')), url.pathname);
      assert.deepEqual([...url.searchParams], [['var-instance', instance]]);
    }
  }
});

// The tree as indented lines: ▾ open and ▸ closed branches, items with their facts and health.
function outline(n, depth = 0) {
  const pad = '  '.repeat(depth);
  const text = (x) => (typeof x === 'string' ? x : `${x.text}${x.facts ?? ''}${x.health ? ` ${x.health}` : ''}`);
  if (n.note !== undefined) return [`${pad}#${n.id} ${n.note}`];
  if (!n.children) return [`${pad}${text(n)}`];
  const head = `${pad}${n.open ? '▾' : '▸'} ${text(n.label)}`;
  return n.children.length ? [head, ...n.children.flatMap((c) => outline(c, depth + 1))] : [head, `${pad}  none`];
}

test('topology: nodes and DIMMs under their package, the rest apart, CXL nodes marked', () => {
  const tree = topologyTree({
    hostName: 'h1', architecture: 'x86_64', OSName: '', kernelRelease: '6.8', uptime: 90061,
    CPUPackages: [{ OSIndex: 0, CPUModel: 'Xeon', cores: [0, 1], CPUs: [0, 1, 2, 3] }, { OSIndex: 1, CPUs: [] }],
    NUMANodes: [
      { OSIndex: 0, CPUPackageID: 0, localMemory: 2 ** 34, CPUs: [0, 1] },
      { OSIndex: 1, CPUPackageID: 1, CPUs: [] },
      { OSIndex: 2, localMemory: 2 ** 30 },
      { OSIndex: 3, CPUPackageID: 9 },
    ],
    CXLMems: [
      { name: 'mem0', NUMANodeID: 2, size: 2 ** 30, online: true, health: '{"temperature":30,"errors":{"ce":0}}' },
      { OSIndex: 1, online: false, health: 'not JSON' },
    ],
    DIMMs: [{ CPUPackageID: 0, bankLocation: 'BANK 0', size: 2 ** 34, speed: 4800 }, { deviceLocation: 'DIMM_B1', OSIndex: 5 }],
    Storages: [{ name: 'nvme0n1', model: '', size: 2 ** 40, avaliable: 2 ** 39 }, { OSIndex: 3 }],
  });
  assert.deepEqual(outline(tree), [
    '▾ Machine h1 arch x86_64 · kernel 6.8 · up 1 d 1 h',
    '  ▾ Package 0  Xeon · cores 2 · CPUs 4',
    '    ▾ NUMA nodes (1)',
    '      NUMA node 0 memory 16.0 GiB · CPUs 2',
    '    ▸ DIMMs (1)',
    '      DIMM BANK 0  16.0 GiB ·  4800 MT/s',
    '  ▾ Package 1 CPUs 0',
    '    ▾ NUMA nodes (1)',
    '      NUMA node 1 CPUs none',
    '  ▾ NUMA nodes without a CPU package (2)',
    '    NUMA node 2 (CXL) memory 1.00 GiB',
    '    NUMA node 3 ',
    '  ▾ CXL memory (2)',
    '    mem0  1.00 GiB · NUMA node 2 ·  online health: temperature 30, errors {"ce":0}',
    '    CXL 1  offline health: not JSON',
    '  ▸ DIMMs (1)',
    '    DIMM DIMM_B1 ',
    '  ▾ Storage (2)',
    '    nvme0n1  1.00 TiB · free 512.0 GiB',
    '    3 ',
  ]);
});

test('topology: missing or null lists, no CXL, a package without nodes', () => {
  assert.deepEqual(outline(topologyTree({ CPUPackages: [{ OSIndex: 0 }], CXLMems: null, NUMANodes: 'x' })), [
    '▾ Machine  ',
    '  ▾ Package 0 ',
    '    ▾ NUMA nodes (0)',
    '      none',
    '  #no-cxl No CXL memory on this host.',
    '  ▾ Storage (0)',
    '    none',
  ]);
});

test('history: whole steps ending now over the chosen range', () => {
  const now = 1700000012345;
  for (const range of [900, 1000, 3600, 21600, 86400, 100000, 604800]) {
    const { start, end, step } = timeWindow(range, now);
    assert.equal(end, 1700000012, `${range}: ends now`);
    assert.equal((end - start) % step, 0, `${range}: whole steps`);
    assert.ok(end - start <= range && end - start > range - step, `${range}: spans ${end - start}`);
    assert.ok(step >= 15 && range / step <= 240, `${range}: step ${step}`);
  }
});

test('history: each chart asks for this host only, whatever its name holds', () => {
  assert.equal(quote('a"b\\c'), '"a\\"b\\\\c"');
  for (const instance of ['10.0.0.5:8090', '[::1]:9005', 'x"}) or up{job="core']) {
    for (const c of CHARTS) {
      const expr = c.expr(instance);
      const matchers = [...expr.matchAll(/instance=("(?:[^"\\]|\\.)*")/g)].map((m) => JSON.parse(m[1]));
      assert.deepEqual(matchers, [instance], `${c.id}: ${expr}`);
    }
  }
});

test('history: empty series dropped, the rest in each chart\'s order, named and coloured', () => {
  const s = (metric, ...values) => ({ metric, points: values.map((v, i) => [i * 15, v]) });
  const [memory, moves, wss] = CHARTS;
  const order = (c, series) => drawnSeries(c, series).map((x) => c.name(x.metric));
  assert.deepEqual(order(memory, [s({ memory_type: 'cxl' }, 1), s({ memory_type: 'dram' }, NaN, 2)]), ['DRAM', 'CXL']);
  assert.deepEqual(order(moves, [s({ node: '10' }, 1), s({ node: '2' }, 1), s({ node: '3' }, NaN, NaN)]), ['to node 2', 'to node 10']);
  assert.deepEqual(order(wss, [s({ pid: '80' }, 1), s({ pid: '9' }, Infinity, 3)]), ['PID 9', 'PID 80']);
  assert.deepEqual(drawnSeries(wss, [s({ pid: '1' }, NaN)]), []);

  const many = Array.from({ length: 10 }, (_, i) => s({ node: String(i) }, i));
  const opts = chartOptions(moves, many, 0);
  assert.deepEqual(opts.series.slice(1).map((x) => x.label), many.map((_, i) => `to node ${i}`));
  assert.deepEqual(opts.series.slice(1).map((x) => x.stroke), [...COLORS, COLORS[0], COLORS[1]]);
  for (const [box, width] of [[0, 480], [100, 320], [600, 600], [2000, 720]]) assert.equal(chartOptions(memory, [], box).width, width);
  // From zero up, with room above the highest value; a flat zero still has a scale.
  assert.deepEqual(opts.scales.y.range(null, 5, 100), [0, 110.00000000000001]);
  assert.deepEqual(opts.scales.y.range(null, 0, 0), [0, 1]);
  const bytes = chartOptions(memory, [s({ memory_type: 'dram' }, 1)], 0);
  assert.equal(bytes.series[1].value(null, 3 * 2 ** 30), '3.00 GiB');
  assert.equal(bytes.series[1].value(null, null), '–');
  assert.deepEqual(bytes.axes[1].values(null, [0, 1024]), ['0 B', '1.00 KiB']);
  assert.equal(opts.series[1].value(null, 2.5), '2.50');
});

const procs = [
  { PID: 10, PPID: 1, name: 'postgres', user: 'pg', cmdline: '/usr/bin/postgres -D /data', CPUUsagePercentage: 3.25, DRAMUsage: 4096 },
  { PID: 9, PPID: 1, name: 'Nginx', user: 'www', cmdline: 'nginx: master', CPUUsagePercentage: 12 },
  { PID: 100, PPID: 10, name: 'postgres', user: 'pg', cmdline: 'postgres: writer' },
  { PID: 2, PPID: 0, name: 'kthreadd', user: 'root', cmdline: '', CPUUsagePercentage: 0 },
];
const pids = (view) => view.rows.map((p) => p.PID);

test('processes: filtered on PID, name, user or command in any case, and on tiering', () => {
  const tiered = new Set([9, 100]);
  for (const [query, tieredOnly, want, summary] of [
    ['', false, [2, 9, 10, 100], '4 of 4 processes'],
    ['  POSTGRES ', false, [10, 100], '2 of 4 processes'],
    ['10', false, [10, 100], '2 of 4 processes'],
    ['www', false, [9], '1 of 4 processes'],
    ['master', false, [9], '1 of 4 processes'],
    ['', true, [9, 100], '2 of 4 processes'],
    ['pg', true, [100], '1 of 4 processes'],
    ['nothing', false, [], '0 of 4 processes'],
  ]) {
    const view = processView(procs, tiered, { query, tieredOnly });
    assert.deepEqual(pids(view), want, `${query} ${tieredOnly}`);
    assert.equal(view.summary, summary);
  }
  assert.deepEqual(processView(procs, tiered).rows.map((p) => p.tiered), [false, true, false, true]);
});

test('processes: sorted by figures as numbers, texts as texts, missing figures first, ties by PID', () => {
  const tiered = new Set([10]);
  for (const [key, dir, want] of [
    ['PID', 1, [2, 9, 10, 100]],
    ['PID', -1, [100, 10, 9, 2]],
    ['CPUUsagePercentage', 1, [100, 2, 10, 9]],
    ['CPUUsagePercentage', -1, [9, 10, 2, 100]],
    ['name', 1, [2, 9, 10, 100]],
    ['name', -1, [10, 100, 9, 2]],
    ['PPID', 1, [2, 9, 10, 100]],
    ['tiered', -1, [10, 2, 9, 100]],
    ['cmdline', 1, [2, 10, 9, 100]],
  ]) {
    assert.deepEqual(pids(processView(procs, tiered, { sort: { key, dir } })), want, `${key} ${dir}`);
  }
  let sort = { key: 'PID', dir: 1 };
  const clicks = [];
  for (const key of ['PID', 'PID', 'name', 'name', 'PID']) clicks.push((sort = nextSort(sort, key)).dir);
  assert.deepEqual(clicks, [-1, 1, 1, -1, 1]);
});

test('processes: at most a thousand rows, and the summary says so', () => {
  const many = Array.from({ length: MAX_ROWS + 5 }, (_, i) => ({ PID: MAX_ROWS + 5 - i, name: `p${i}` }));
  const view = processView(many, new Set());
  assert.equal(view.rows.length, MAX_ROWS);
  assert.equal(view.rows[0].PID, 1);
  assert.equal(view.summary, `${MAX_ROWS + 5} of ${MAX_ROWS + 5} processes, first ${MAX_ROWS} shown`);
  assert.equal(processView(many, new Set(), { query: 'p1' }).summary.includes('shown'), false);
});

test('processes: cell texts, the row buttons and the words of each action', () => {
  const texts = (p) => COLUMNS.map((c) => cellText(c, p));
  assert.deepEqual(texts({ ...procs[0], tiered: true }),
    [10, 1, 'postgres', 'pg', '3.3', '4.00 KiB', '–', 'yes', '/usr/bin/postgres -D /data']);
  assert.deepEqual(texts({ PID: 5, tiered: false }), [5, '', '', '', '–', '–', '–', 'no', '']);
  assert.deepEqual(rowActions({ PID: 5, tiered: false }).map((a) => [a.action, a.label, a.tier, a.tree]),
    [['tier', 'Tier', true, false], ['tier-tree', 'Tier tree', true, true]]);
  assert.deepEqual(rowActions({ PID: 5, tiered: true }).map((a) => [a.action, a.label, a.tier, a.tree]),
    [['untier', 'Untier', false, false], ['untier-tree', 'Untier tree', false, true]]);
  for (const [tier, tree, answer, running, done] of [
    [true, false, null, 'Tiering process 5…', 'Tiered process 5.'],
    [false, false, null, 'Untiering process 5…', 'Untiered process 5.'],
    [true, true, [5, 6], 'Tiering the process tree of 5…', 'Tiered the process tree of 5 (PIDs 5, 6).'],
    [false, true, [], 'Untiering the process tree of 5…', 'Untiered the process tree of 5 (PIDs none).'],
  ]) {
    const t = actionTexts(tier, tree, 5);
    assert.equal(t.running, running);
    assert.equal(t.done(answer), done);
  }
  assert.equal(actionTexts(false, true, 5).failed('500 boom'), 'Failed to untier the process tree of 5: 500 boom');
});

test('tiering configuration: the form both ways, and what it refuses to save', () => {
  assert.deepEqual(configFields({}), { enable: false, policy: '', ratio: '', threshold: '' });
  assert.deepEqual(configFields({ enable: true, policy: 'latency', DRAMCXLRatio: 0, threshold: 2048 }),
    { enable: true, policy: 'latency', ratio: 0, threshold: 2048 });
  const RATIO = 'The DRAM/CXL ratio must lie between 0 and 1.';
  const THRESHOLD = 'The threshold must be a whole number of at least 0.';
  for (const [fields, want] of [
    [{ enable: false, policy: '', ratio: '', threshold: '' }, { body: { enable: false } }],
    [{ enable: true, policy: 'bandwidth', ratio: '0', threshold: '0' }, { body: { enable: true, policy: 'bandwidth', DRAMCXLRatio: 0, threshold: 0 } }],
    [{ enable: true, policy: '', ratio: '1', threshold: '2048' }, { body: { enable: true, DRAMCXLRatio: 1, threshold: 2048 } }],
    [{ enable: true, policy: '', ratio: '0.25', threshold: '' }, { body: { enable: true, DRAMCXLRatio: 0.25 } }],
    [{ enable: true, policy: '', ratio: '1.5', threshold: '' }, { error: RATIO }],
    [{ enable: true, policy: '', ratio: '-0.1', threshold: '' }, { error: RATIO }],
    [{ enable: true, policy: '', ratio: 'x', threshold: '' }, { error: RATIO }],
    [{ enable: true, policy: '', ratio: '', threshold: '2.5' }, { error: THRESHOLD }],
    [{ enable: true, policy: '', ratio: '', threshold: '-1' }, { error: THRESHOLD }],
  ]) {
    assert.deepEqual(configBody(fields), want, JSON.stringify(fields));
  }
});

// A table as its header and rows of texts.
const grid = (t) => [t.cols.map(([label]) => label), ...t.rows.map((r) => t.cols.map(([, fn]) => fn(r)))];

test('tiering metrics: a row per process in PID order, a column per target node', () => {
  const t = tieringTable(parseExposition([
    'process_dram_usage_bytes{pid="10"} 2097152', 'process_dram_usage_bytes{pid="9"} 1048576',
    'process_cxl_usage_bytes{pid="9"} 0', 'process_utime_seconds{pid="9"} 1.5',
    'total_moved_pages_per_second{pid="10"} 7',
    'pages_moved_to_node_per_second{node="0",pid="9"} 5', 'pages_moved_to_node_per_second{node="2",pid="10"} 4',
  ].join('\n')));
  assert.deepEqual(grid(t), [
    ['PID', 'DRAM', 'CXL', 'User CPU s', 'System CPU s', 'Pages moved/s', 'to node 0/s', 'to node 1/s', 'to node 2/s'],
    ['9', '1.00 MiB', '0 B', '1.50', '–', '–', '5', '–', '–'],
    ['10', '2.00 MiB', '–', '–', '–', '7', '–', '–', '4'],
  ]);
  assert.equal(tieringTable(parseExposition('memory_usage_bytes{numa_node="0"} 1\n')), null);
});

test('memory telemetry: a row per NUMA node and the system-wide CXL writes', () => {
  const t = telemetryTable(parseExposition([
    'dram_read_bytes_per_second{numa_node="1"} 2048', 'dram_read_bytes_per_second{numa_node="0"} 1024',
    'cxl_read_bytes_per_second{numa_node="1"} 4096', 'cxl_write_system_bytes_per_second 3145728',
  ].join('\n')));
  assert.deepEqual(grid(t), [
    ['NUMA node', 'DRAM read/s', 'DRAM write/s', 'CXL read/s', 'DRAM throughput/s', 'CXL throughput/s', 'Cache throughput/s'],
    ['0', '1.00 KiB', '–', '–', '–', '–', '–'],
    ['1', '2.00 KiB', '–', '4.00 KiB', '–', '–', '–'],
  ]);
  assert.equal(t.note, 'CXL writes, system wide: 3.00 MiB/s');
  assert.equal(telemetryTable(parseExposition('dram_read_bytes_per_second{numa_node="0"} 1\n')).note, '');
  assert.equal(telemetryTable(parseExposition('cxl_write_system_bytes_per_second 1\n')), null);
});

test('working set profiling: the form\'s PID and duration, empty fields refused', () => {
  const PID = { error: 'The PID must be a whole number.' };
  const DURATION = { error: 'The duration must be a whole number of seconds.' };
  for (const [pid, duration, want] of [
    ['7', '60', { pid: 7, seconds: 60 }],
    ['0', '0', { pid: 0, seconds: 0 }],
    [' 42 ', '3600', { pid: 42, seconds: 3600 }],
    ['', '60', PID],
    ['  ', '60', PID],
    ['-1', '60', PID],
    ['1.5', '60', PID],
    ['7', '', DURATION],
    ['7', '-5', DURATION],
    ['7', '2.5', DURATION],
  ]) {
    assert.deepEqual(wssRequest(pid, duration), want, `"${pid}" "${duration}"`);
  }
});

test('working set profiling: outcomes, session tables and the sessions chart', () => {
  assert.deepEqual(startedStatus(7, 60, [7, 8]), ['Profiling PIDs 7, 8 for 60 s.', 'ok']);
  assert.deepEqual(startedStatus(7, 0, [7]), ['Profiling PIDs 7 without end.', 'ok']);
  assert.deepEqual(startedStatus(7, 60, []), ['No process 7 on this host: nothing to profile.', 'error']);
  assert.equal(stoppedText(7, [7, 9]), 'Stopped WSS profiling of PIDs 7, 9.');
  assert.equal(stoppedText(7, []), 'Stopped WSS profiling of PIDs 7.');
  assert.deepEqual([0, 1, 2].map(historyStatus), ['No WSS profiling in this period.', '1 profiling session.', '2 profiling sessions.']);

  const sessions = [
    { PID: 8, name: 'b', status: 'running', start_time_ms: 2000, duration_ms: 0 },
    { PID: 7, name: 'a', status: 'done', start_time_ms: 1000, end_time_ms: 31000, duration_ms: 30000 },
  ];
  assert.deepEqual(sessionPoints(sessions), [[1, 2], [30, 0]]);
  assert.equal(sessions[0].PID, 8, 'the list itself keeps its order');
  const labels = (cols) => cols.map(([label]) => label);
  assert.deepEqual(labels(CURRENT_COLUMNS), ['PID', 'Name', 'Status', 'Started', 'Duration']);
  assert.deepEqual(labels(HISTORY_COLUMNS), ['PID', 'Name', 'Status', 'Started', 'Ended', 'Duration']);
  const duration = HISTORY_COLUMNS.at(-1)[1];
  assert.deepEqual(sessions.map(duration), ['no end', '30 s']);
  assert.equal(HISTORY_COLUMNS[4][1](sessions[0]), '–', 'a running session has not ended');
});
