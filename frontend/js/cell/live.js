// Where the cell page's live figures come from: the cell's Prometheus for the whole cell in a
// handful of queries, or one host's agent through its proxy route.
import { validRoute } from '../common.js';
import { agentApi } from '../agent.js';
import { hostFigures, query, queryRange, targets } from '../prom.js';
import { memoryFigures, pointsByInstance } from './hosts.js';

const AGENT_TIMEOUT_MS = 8000;

// Every host's figures in five queries for the whole cell (see hostFigures).
export async function promFigures() {
  return hostFigures(...await Promise.all([
    query('up{job="core"}'),
    query('timestamp(up{job="core"})'),
    query('memory_usage_total_bytes{job="core"}'),
    query('memory_usage_bytes{job="core"}'),
    // Hosts whose tiering scrape is up but lists no process have none tiered.
    query('count by (instance) (process_dram_usage_bytes{job="tiering"}) or max by (instance) (0 * (up{job="tiering"} == 1))'),
  ]));
}

// The CXL share of each host's memory in use over [start, end] (seconds), by instance.
export async function cxlShares(start, end, step) {
  return pointsByInstance(await queryRange('memory_usage_total_bytes{job="core",memory_type="cxl"} / ignoring (memory_type) ' +
    'memory_usage_total_bytes{job="core",memory_type="all"}', start, end, step));
}

// The core job's scrape targets by instance.
export async function scrapeTargets() {
  return new Map((await targets('core')).map((t) => [t.instance, t]));
}

// A host's figures from its agent: {down: why} when it cannot be reached, else {metrics, tiered}:
// the memory figures and {count} of tiered processes, each {error: message} on failure. `onUp` is told as soon as the agent answers at all.
export async function agentFigures(route, onUp) {
  // The route becomes part of request paths: nothing but an address and a port may go there.
  if (!validRoute(route)) return { down: 'This address cannot be reached through a proxy route.' };
  const api = agentApi(`/${route}`, { timeoutMs: AGENT_TIMEOUT_MS });
  try {
    await api.ping();
  } catch (e) {
    return { down: e.message };
  }
  onUp();
  const [metrics, tiered] = await Promise.allSettled([api.coreMetrics(), api.tieredProcesses()]);
  return {
    metrics: metrics.status === 'fulfilled' ? memoryFigures(metrics.value) : { error: metrics.reason.message },
    tiered: tiered.status === 'fulfilled' ? { count: tiered.value.length } : { error: tiered.reason.message },
  };
}
