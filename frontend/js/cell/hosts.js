// The cell page's state: the registry's hosts as rows, the filter, where each row's live figures
// come from, and every text the page shows about them.
import { instanceName, routeName } from '../common.js';
import { age } from '../prom.js';
import { value, samples } from '../exposition.js';

// The registry leaves the port out for the agent's usual one.
const DEFAULT_PORT = 8090;

// A host of the registry as its row shows it: its proxy route, its address text, the link to its
// page and its name in Prometheus's labels.
export function hostEntry(host) {
  const port = host.port ?? DEFAULT_PORT;
  const route = routeName(host.address, port);
  return {
    host,
    route,
    label: `${host.address}:${port}`,
    href: `host.html?route=${encodeURIComponent(route)}`,
    instance: instanceName(host.address, port),
  };
}

// The rows drawn before the rest are built: a screenful (rows are at least 20 px high).
export function firstScreenful(viewportHeight) {
  return Math.max(20, Math.ceil(viewportHeight / 20));
}

// The filter's text as rows are matched against it.
export function filterQuery(text) {
  return text.trim().toLowerCase();
}

// Whether a row's route matches the filter; an address typed with ':' matches its route's '-'.
export function routeMatches(route, query) {
  return query === '' || route.toLowerCase().includes(query.replaceAll(':', '-'));
}

// "3 hosts", or "1 of 3 hosts" while filtered; until every row is built the count of matching
// rows would be short, so it is left out.
export function hostsSummary({ query, shown, built, unbuilt }) {
  const n = built + unbuilt;
  return `${query && !unbuilt ? `${shown} of ` : ''}${n} host${n === 1 ? '' : 's'}`;
}

// Rows by what Prometheus knows of their host (see hostFigures): scraped and up (with its
// figures, nodes in order), scraped and down, or no scrape at all (those are asked from their
// agents).
export function splitByFigures(rows, figures) {
  const up = [], down = [], ask = [];
  for (const r of rows) {
    const f = figures.get(r.instance);
    if (!f || f.up === undefined) ask.push(r);
    else if (!f.up) down.push(r);
    else up.push({ row: r, figures: { ...f, nodes: byNode(f.nodes) } });
  }
  return { up, down, ask };
}

// The line above the table once Prometheus answered.
export function liveText(total, { up, down, ask }, now) {
  const times = up.map((u) => u.figures.time);
  const when = up.length ? ` (scraped ${age(now - Math.max(...times))} to ${age(now - Math.min(...times))} ago)` : '';
  return `Live figures of ${up.length + down.length} of ${total} hosts from the cell's Prometheus${when}.` +
    (ask.length ? ` It has no scrape of ${ask.length} yet: those rows are asked from their agents directly while on screen.` : '');
}

export const NOT_SCRAPED = 'Prometheus could not scrape it.';

// Why Prometheus could not scrape a host, from its scrape target.
export function scrapeError(target, now) {
  const when = Number.isFinite(target.lastScrape) && target.lastScrape > 0 ? ` ${age(now - target.lastScrape)} ago` : '';
  return `Prometheus could not scrape it${when}: ${target.lastError || 'no reason given'}`;
}

export function byNode(nodes) {
  return [...nodes].sort((a, b) => a.node - b.node);
}

// Memory figures of a host from its agent's core metrics.
export function memoryFigures(families) {
  return {
    dram: value(families, 'memory_usage_total_bytes', { memory_type: 'dram' }),
    cxl: value(families, 'memory_usage_total_bytes', { memory_type: 'cxl' }),
    nodes: byNode(samples(families, 'memory_usage_bytes').map((s) => ({ node: Number(s.labels.numa_node), value: s.value }))),
  };
}

// Each host's finite points of a range query, by instance.
export function pointsByInstance(series) {
  return new Map(series.map((s) => [s.metric.instance, s.points.filter(([, v]) => Number.isFinite(v))]));
}

// A line of shares (0 to 1) over [start, end] in a w × h box with 2 units of margin: the polyline's
// points, "x,y", the last one where its dot goes.
export function sparkPoints(points, start, end, w, h) {
  return points.map(([t, v]) =>
    `${(2 + ((t - start) / (end - start)) * (w - 4)).toFixed(1)},${(h - 2 - Math.min(1, Math.max(0, v)) * (h - 4)).toFixed(1)}`);
}

export function shareText(share) {
  return `${(share * 100).toFixed(1)} %`;
}

// The host to add from the form's fields, or {error}.
export function addRequest(addressText, portText) {
  const address = addressText.trim();
  const port = Number(portText);
  if (!address) return { error: 'Enter the address of the host.' };
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { error: 'The port must be a number from 1 to 65535.' };
  return { address, port };
}

export function deleteQuestion(id, label) {
  return `Delete host ${id} (${label}) from the cell? Prometheus stops scraping it and its proxy route goes away.`;
}
