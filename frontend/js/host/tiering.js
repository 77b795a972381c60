// The tiering panel's state: the configuration form's fields both ways, and the tables of tiered
// processes and of memory telemetry made from the agent's metrics.
import { formatBytes, formatNumber } from '../common.js';
import { samples } from '../exposition.js';

// The form's fields for the agent's configuration.
export function configFields(c) {
  return { enable: !!c.enable, policy: c.policy ?? '', ratio: c.DRAMCXLRatio ?? '', threshold: c.threshold ?? '' };
}

// The configuration to save from the form's fields (texts, as the form holds them; an empty one
// is left out), or {error}.
export function configBody({ enable, policy, ratio, threshold }) {
  const body = { enable };
  if (policy) body.policy = policy;
  if (ratio !== '') body.DRAMCXLRatio = Number(ratio);
  if (threshold !== '') body.threshold = Number(threshold);
  if (body.DRAMCXLRatio !== undefined && !(body.DRAMCXLRatio >= 0 && body.DRAMCXLRatio <= 1)) {
    return { error: 'The DRAM/CXL ratio must lie between 0 and 1.' };
  }
  if (body.threshold !== undefined && !(Number.isInteger(body.threshold) && body.threshold >= 0)) {
    return { error: 'The threshold must be a whole number of at least 0.' };
  }
  return { body };
}

// Groups the samples of `names` by the label `by` into rows {id, [name]: value}, in numeric
// order of id; a sample with a `node` label goes to [name][node].
export function groupBy(families, names, by) {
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

// Tables are {cols: [[label, row => text]], rows}.

// Tiered processes and their page moves, one column per target node; null when there is none.
export function tieringTable(families) {
  const rows = groupBy(families, ['process_dram_usage_bytes', 'process_cxl_usage_bytes', 'process_utime_seconds', 'process_stime_seconds',
    'total_moved_pages_per_second', 'pages_moved_to_node_per_second'], 'pid');
  if (!rows.length) return null;
  const moved = (r) => r.pages_moved_to_node_per_second || [];
  const nodeCount = Math.max(0, ...rows.map((r) => moved(r).length));
  return {
    cols: [
      ['PID', (r) => r.id],
      ['DRAM', (r) => formatBytes(r.process_dram_usage_bytes)],
      ['CXL', (r) => formatBytes(r.process_cxl_usage_bytes)],
      ['User CPU s', (r) => formatNumber(r.process_utime_seconds)],
      ['System CPU s', (r) => formatNumber(r.process_stime_seconds)],
      ['Pages moved/s', (r) => formatNumber(r.total_moved_pages_per_second)],
      ...Array.from({ length: nodeCount }, (_, i) => [`to node ${i}/s`, (r) => formatNumber(moved(r)[i])]),
    ],
    rows,
  };
}

const TELEMETRY = [
  ['DRAM read/s', 'dram_read_bytes_per_second'],
  ['DRAM write/s', 'dram_write_bytes_per_second'],
  ['CXL read/s', 'cxl_read_bytes_per_second'],
  ['DRAM throughput/s', 'dram_throughput_bytes_per_second'],
  ['CXL throughput/s', 'cxl_throughput_bytes_per_second'],
  ['Cache throughput/s', 'cache_throughput_bytes_per_second'],
];

// Memory telemetry by NUMA node, and the system-wide CXL writes as a line of text (or '');
// null when the engine reports none.
export function telemetryTable(families) {
  const rows = groupBy(families, TELEMETRY.map(([, n]) => n), 'numa_node');
  if (!rows.length) return null;
  const cxlWrite = samples(families, 'cxl_write_system_bytes_per_second')[0];
  return {
    cols: [['NUMA node', (r) => r.id], ...TELEMETRY.map(([label, n]) => [label, (r) => formatBytes(r[n])])],
    rows,
    note: cxlWrite ? `CXL writes, system wide: ${formatBytes(cxlWrite.value)}/s` : '',
  };
}
