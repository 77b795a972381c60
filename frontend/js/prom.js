// The cell's Prometheus through the entry point (/prom): instant and range queries, and its scrape
// targets. Every failure becomes a RequestError whose message the pages show as it is.
import { fetchJSON, RequestError } from './common.js';

const API = '/prom/api/v1';
const TIMEOUT_MS = 10000;

async function call(path, params) {
  let body;
  try {
    body = await fetchJSON(`${API}/${path}?${new URLSearchParams(params)}`, { timeoutMs: TIMEOUT_MS });
  } catch (e) {
    // The entry point answers an empty 502 when Prometheus is not running.
    if (e.status === 502 || e.status === 503 || e.status === 504) throw new RequestError(`Prometheus is not reachable (${e.status})`, e.status);
    throw e;
  }
  if (!body || body.status !== 'success' || !body.data) {
    throw new RequestError(`Prometheus did not answer the query: ${body?.error ?? 'no data in its answer'}`);
  }
  return body.data;
}

// The samples of an instant query: [{metric: {labels}, value: number, time: ms}].
export async function query(expr) {
  const data = await call('query', { query: expr });
  if (data.resultType !== 'vector') throw new RequestError(`Prometheus answered a ${data.resultType}, not a vector`);
  return data.result.map((s) => ({ metric: s.metric, time: s.value[0] * 1000, value: Number(s.value[1]) }));
}

// The series of a range query (times in seconds): [{metric, points: [[seconds, number], ...]}].
export async function queryRange(expr, start, end, step) {
  const data = await call('query_range', { query: expr, start, end, step });
  if (data.resultType !== 'matrix') throw new RequestError(`Prometheus answered a ${data.resultType}, not a matrix`);
  return data.result.map((s) => ({ metric: s.metric, points: s.values.map(([t, v]) => [t, Number(v)]) }));
}

// The active targets of one scrape job: [{instance, health, lastError, lastScrape (ms)}].
export async function targets(job) {
  const data = await call('targets', { state: 'active', scrapePool: job });
  return (data.activeTargets || [])
    .filter((t) => t.scrapePool === job)
    .map((t) => ({ instance: t.labels?.instance, health: t.health, lastError: t.lastError || '', lastScrape: Date.parse(t.lastScrape) }));
}

// The cell page's five instant answers (up, its timestamp, memory totals, memory per node, tiered
// processes) as a map from instance name to {up, time (ms of its last scrape), dram, cxl,
// nodes: [{node, value}], tiered}. Each query is evaluated at its own moment, and a scrape can
// pass out of Prometheus's look-back between two of them: a host keeps `up` only beside the time
// of that scrape, or it has no scrape to show.
export function hostFigures(up, time, totals, nodes, tiered) {
  const hosts = new Map();
  const host = (s) => {
    const i = s.metric.instance;
    if (!hosts.has(i)) hosts.set(i, { nodes: [] });
    return hosts.get(i);
  };
  for (const s of up) host(s).up = s.value === 1;
  for (const s of time) host(s).time = s.value * 1000;
  for (const s of totals) host(s)[s.metric.memory_type] = s.value;
  for (const s of nodes) host(s).nodes.push({ node: Number(s.metric.numa_node), value: s.value });
  for (const s of tiered) host(s).tiered = s.value;
  for (const h of hosts.values()) if (h.time === undefined) delete h.up;
  return hosts;
}

// A range of a few hundred points at most, in whole seconds, never finer than a scrape.
export function stepFor(rangeSeconds) {
  return Math.max(15, Math.ceil(rangeSeconds / 240));
}

// Every step time of a range and each series' value at it (null where it has none), as the
// chart library takes them.
export function aligned(series, start, end, step) {
  const xs = [];
  for (let t = start; t <= end; t += step) xs.push(t);
  const index = new Map(xs.map((t, i) => [t, i]));
  const ys = series.map((s) => {
    const y = new Array(xs.length).fill(null);
    for (const [t, v] of s.points) {
      const i = index.get(t);
      if (i !== undefined && Number.isFinite(v)) y[i] = v;
    }
    return y;
  });
  return [xs, ...ys];
}

// "12 s", "4 min", "2 h" ago.
export function age(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 120) return `${s} s`;
  if (s < 7200) return `${Math.round(s / 60)} min`;
  return `${Math.round(s / 3600)} h`;
}
