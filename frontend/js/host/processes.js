// The process table's state: columns, sorting, filtering, the rows shown, and the words of the
// tier and untier actions.
import { formatBytes, formatNumber } from '../common.js';

export const MAX_ROWS = 1000;

export const COLUMNS = [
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

export const INITIAL_SORT = { key: 'PID', dir: 1 };

// A click on a column's header: that column ascending, or the other way round if it was sorted on.
export function nextSort(sort, key) {
  return { key, dir: sort.key === key ? -sort.dir : 1 };
}

export function cellText(column, p) {
  return column.fmt ? column.fmt(p[column.key]) : p[column.key] ?? '';
}

// The rows to show of `procs` (the agent's list) with `tiered` (a Set of PIDs): those matching
// `query` (PID, name, user or command, any case) and, with `tieredOnly`, tiered; sorted, the
// first MAX_ROWS of them; and the summary line.
export function processView(procs, tiered, { query = '', tieredOnly = false, sort = INITIAL_SORT } = {}) {
  const q = query.trim().toLowerCase();
  const rows = procs
    .map((p) => ({ ...p, tiered: tiered.has(p.PID) }))
    .filter((p) => (!tieredOnly || p.tiered) && (!q || [p.PID, p.name, p.user, p.cmdline].some((v) => String(v ?? '').toLowerCase().includes(q))));
  const col = COLUMNS.find((c) => c.key === sort.key);
  rows.sort((a, b) => {
    const x = a[sort.key], y = b[sort.key];
    // Missing figures sort before every figure.
    const cmp = col.num || typeof x === 'boolean' ? (x ?? -1) - (y ?? -1) : String(x ?? '').localeCompare(String(y ?? ''));
    return cmp * sort.dir || a.PID - b.PID;
  });
  const shown = rows.slice(0, MAX_ROWS);
  return {
    rows: shown,
    summary: `${rows.length} of ${procs.length} processes${rows.length > shown.length ? `, first ${MAX_ROWS} shown` : ''}`,
  };
}

// The two buttons of a row: tier or untier the process alone, or its whole tree.
export function rowActions(p) {
  return [false, true].map((tree) => ({
    tree,
    tier: !p.tiered,
    action: `${p.tiered ? 'untier' : 'tier'}${tree ? '-tree' : ''}`,
    label: `${p.tiered ? 'Untier' : 'Tier'}${tree ? ' tree' : ''}`,
  }));
}

// The status lines of an action: while it runs, once done (with the agent's answer), on failure.
export function actionTexts(tier, tree, pid) {
  const verb = tier ? 'Tier' : 'Untier';
  const what = tree ? `the process tree of ${pid}` : `process ${pid}`;
  return {
    running: `${verb}ing ${what}…`,
    done: (answer) => `${verb}ed ${what}${Array.isArray(answer) ? ` (PIDs ${answer.length ? answer.join(', ') : 'none'})` : ''}.`,
    failed: (message) => `Failed to ${verb.toLowerCase()} ${what}: ${message}`,
  };
}
