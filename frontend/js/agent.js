// Every request of the front end to one agent, made in this one place: `base` is the agent's proxy
// route on the cell ("/10.0.0.5-8090") or "" for the agent serving the page. A list the agent
// answers with an empty body comes back as [].
import { fetchJSON, fetchText, RequestError } from './common.js';
import { parseExposition } from './exposition.js';

// Topology, process lists, metrics and process-tree changes take the agent a while on a big host.
const SLOW_MS = 30000;

// A process ID as a path segment. The IDs come from the agent's own answers or from a form:
// anything but a whole number could lead the request to another path of the cell.
function pidSegment(pid) {
  if (!Number.isSafeInteger(pid) || pid < 0) throw new RequestError(`${JSON.stringify(pid) ?? String(pid)} is not a process ID`);
  return String(pid);
}

// `timeoutMs`, when given, bounds every request (the cell page asks many agents and gives up
// sooner); otherwise slow requests get SLOW_MS and the rest the common bound.
export function agentApi(base, { timeoutMs } = {}) {
  const v1 = `${base}/v1`;
  const bound = (ms) => (init = {}) => ({ ...init, timeoutMs: timeoutMs ?? ms });
  const quick = bound(undefined);
  const slow = bound(SLOW_MS);
  const list = async (answer) => (await answer) || [];
  const metrics = async (path) => parseExposition(await fetchText(`${v1}/${path}`, slow()));
  // The tiering of one process ("process") or of its whole tree ("processes").
  const tiering = (method) => async (pid, { tree = false } = {}) =>
    fetchJSON(`${v1}/tiering/${tree ? 'processes' : 'process'}/${pidSegment(pid)}`, slow({ method }));
  return {
    docs: `${base}/docs`,
    ping: () => fetchText(`${v1}/ping`, quick()),
    topology: () => fetchJSON(`${v1}/core/topology`, slow()),
    processes: () => list(fetchJSON(`${v1}/core/processes`, slow())),
    coreMetrics: () => metrics('core/metrics'),
    tieringMetrics: () => metrics('tiering/metrics'),
    tieredProcesses: () => list(fetchJSON(`${v1}/tiering/processes`, quick())),
    // The agent answers null for one process, the PIDs tiered or untiered for a tree.
    tier: tiering('POST'),
    untier: tiering('DELETE'),
    numaBalancing: () => fetchJSON(`${v1}/tiering/numa-balancing`, quick()),
    setNumaBalancing: (on) => fetchText(`${v1}/tiering/numa-balancing`, quick({ method: 'POST', body: { 'numa-enabled': on ? 1 : 0 } })),
    tieringConfig: async () => (await fetchJSON(`${v1}/tiering/config`, quick())) || {},
    saveTieringConfig: (config) => fetchText(`${v1}/tiering/config`, quick({ method: 'POST', body: config })),
    wssProcesses: () => list(fetchJSON(`${v1}/wss/processes`, quick())),
    // The PIDs of the tree now profiled; [] when there is no such process.
    startWss: async (pid, durationMs) =>
      list(fetchJSON(`${v1}/wss/processes/${pidSegment(pid)}?${new URLSearchParams({ duration: durationMs })}`, slow({ method: 'POST' }))),
    stopWss: async (pid) => list(fetchJSON(`${v1}/wss/processes/${pidSegment(pid)}`, quick({ method: 'DELETE' }))),
    wssHistory: (startMs, endMs) =>
      list(fetchJSON(`${v1}/wss/history?${new URLSearchParams({ startTimestamp: startMs, endTimestamp: endMs })}`, quick())),
  };
}
