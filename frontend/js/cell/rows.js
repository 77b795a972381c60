// Drawing the cell page's host rows: built from a template, then filled with a host's state,
// memory, tiered processes and CXL share trend, every figure and agent text as text.
import { el, fill, formatBytes, formatTime } from '../common.js';
import { age } from '../prom.js';
import { shareText, sparkPoints } from './hosts.js';

const MAX_NODES_SHOWN = 4;
const SVG = 'http://www.w3.org/2000/svg';

// Fixed markup of this page (never text from outside), parsed once on first use and cloned
// wherever it is used: a clone costs far less than building the same elements one by one, a
// thousand times.
function fixedMarkup(html) {
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content;
}

let templates = null;
function template() {
  templates ??= {
    up: fixedMarkup('<span class="badge up">up</span> <span class="age"></span>'),
    row: fixedMarkup('<tr role="row"><td class="num" role="cell"></td><td role="cell"><a></a></td>' +
      '<td class="state" role="cell"><span class="badge pending">checking…</span></td>' +
      '<td class="num" role="cell">…</td><td class="num" role="cell">…</td><td class="nodes" role="cell">…</td>' +
      '<td class="num" role="cell">…</td><td class="trend" role="cell">…</td>' +
      '<td role="cell"><button type="button" class="danger small">Delete</button></td></tr>').firstElementChild,
  };
  return templates;
}

// The row of a host entry (see hostEntry), with its cells by name and its delete button.
export function hostRow(entry) {
  const tr = template().row.cloneNode(true);
  const td = tr.cells;
  tr.dataset.id = String(entry.host.ID);
  tr.dataset.route = entry.route;
  td[0].textContent = entry.host.ID;
  const a = td[1].firstChild;
  a.href = entry.href;
  a.textContent = entry.label;
  const del = td[8].firstChild;
  del.setAttribute('aria-label', `Delete ${entry.label}`);
  const cells = { state: td[2], dram: td[3], cxl: td[4], nodes: td[5], tiered: td[6], trend: td[7] };
  return { ...entry, tr, cells, del };
}

export function markDown({ tr, cells }, why) {
  fill(cells.state, el('span', { class: 'badge down' }, 'down'), ' ', el('span', { class: 'why' }, why));
  for (const k of ['dram', 'cxl', 'nodes', 'tiered']) fill(cells[k], '–');
  tr.dataset.state = 'down';
}

function fillNodes(cell, nodes) {
  const list = el('ul', { class: 'node-list' }, nodes.map((n) => el('li', {}, `node ${n.node}: ${formatBytes(n.value)}`)));
  // Hosts with many nodes keep their row short; the figures open on demand.
  fill(
    cell,
    !nodes.length ? 'no NUMA node figures'
      : nodes.length <= MAX_NODES_SHOWN ? list
        : el('details', {}, el('summary', {}, `${nodes.length} nodes`), list),
  );
}

// Figures of a host Prometheus scraped (see hostFigures), nodes in order.
export function fillFromProm({ tr, cells }, f, now) {
  const state = template().up.cloneNode(true);
  const when = state.lastChild;
  when.title = formatTime(f.time);
  when.textContent = `scraped ${age(now - f.time)} ago`;
  cells.state.replaceChildren(state);
  tr.dataset.state = 'up';
  tr.dataset.source = 'prometheus';
  cells.dram.textContent = formatBytes(f.dram);
  cells.cxl.textContent = formatBytes(f.cxl);
  fillNodes(cells.nodes, f.nodes);
  cells.tiered.textContent = f.tiered === undefined ? 'not scraped yet' : f.tiered;
}

// A host whose agent answered its ping.
export function markUp({ tr, cells }) {
  fill(cells.state, el('span', { class: 'badge up' }, 'up'));
  tr.dataset.state = 'up';
}

// Figures from the host's agent (see agentFigures).
export function fillFromAgent({ cells }, { metrics, tiered }) {
  if ('error' in metrics) {
    fill(cells.dram, el('span', { class: 'error' }, `Metrics failed: ${metrics.error}`));
    fill(cells.cxl, '–');
    fill(cells.nodes, '–');
  } else {
    fill(cells.dram, formatBytes(metrics.dram));
    fill(cells.cxl, formatBytes(metrics.cxl));
    fillNodes(cells.nodes, metrics.nodes);
  }
  if ('error' in tiered) fill(cells.tiered, el('span', { class: 'error' }, `Failed: ${tiered.error}`));
  else fill(cells.tiered, tiered.count);
}

// A line of shares (0 to 1) over [start, end], with the last share as text beside it.
function sparkline(points, start, end) {
  const w = 100, h = 20;
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${w} ${h}`);
  svg.setAttribute('width', String(w));
  svg.setAttribute('height', String(h));
  svg.setAttribute('class', 'trend');
  svg.setAttribute('aria-hidden', 'true');
  const line = document.createElementNS(SVG, 'polyline');
  const xy = sparkPoints(points, start, end, w, h);
  line.setAttribute('points', xy.join(' '));
  // The last share as a dot, which is all there is after a host's first scrape.
  const [x, y] = xy[xy.length - 1].split(',');
  const dot = document.createElementNS(SVG, 'circle');
  dot.setAttribute('cx', x);
  dot.setAttribute('cy', y);
  dot.setAttribute('r', '2');
  svg.append(line, dot);
  const last = points[points.length - 1][1];
  const text = shareText(last);
  return el('span', { class: 'trend', title: `CXL share of memory in use over the last hour; now ${text}`, dataset: { points: String(points.length), last: String(last) } },
    svg, ' ', text);
}

// The trend of a host's CXL share, or `why` there is none.
export function fillTrend({ cells }, points, start, end, why = 'no data yet') {
  fill(cells.trend, points.length ? sparkline(points, start, end) : el('span', { class: 'muted' }, why));
}
