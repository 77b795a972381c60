// The cell page: the manager's host registry with each host's state, memory and tiering figures.
// The list is drawn from the registry first; the live figures of the whole cell then come from
// the cell's Prometheus in a handful of queries. Hosts it has no scrape of (or all of them, when
// it cannot answer) are asked through their agent's proxy route instead, but only while their row
// is on screen and a few at a time, so a large cell stays usable and its agents stay quiet.
import {
  el, fill, say, fetchJSON, fetchText, formatBytes, formatTime, instanceName, pool, routeName, validRoute,
} from './common.js';
import { parseExposition, samples, value } from './exposition.js';
import { age, hostFigures, query, queryRange, targets } from './prom.js';

const AGENT_TIMEOUT_MS = 8000;
const AGENT_CONCURRENCY = 6;
const MAX_NODES_SHOWN = 4;
const TREND_SECONDS = 3600;
const TREND_STEP = 60;

const tbody = document.querySelector('#hosts tbody');
const summary = document.getElementById('hosts-summary');
const hostsStatus = document.getElementById('hosts-status');
const filter = document.getElementById('host-filter');
let generation = 0;
// Hosts of the list whose rows are still to be built after its first screenful.
let unbuilt = 0;

const liveStatus = document.getElementById('live-status');
let observer = null;

async function loadHosts() {
  const gen = ++generation;
  delete document.body.dataset.live;
  observer?.disconnect();
  say(hostsStatus, 'Loading hosts…');
  say(liveStatus, '');
  // Prometheus's figures do not depend on the list: asked beside it, they arrive while the list
  // is drawn rather than after.
  const figuresAsked = promFigures();
  figuresAsked.catch(() => {});
  let hosts;
  try {
    hosts = (await fetchJSON('/v1/hosts')) || [];
    performance.mark('cord-hosts-arrived');
  } catch (e) {
    fill(tbody);
    unbuilt = 0;
    summary.textContent = '';
    if (e.status === 404) {
      // An agent serves these files too, but keeps no host list.
      say(hostsStatus, 'This server is a host agent, not the cell manager, so it has no host list. ');
      hostsStatus.append(el('a', { href: 'host.html' }, 'Open this host'));
      return;
    }
    say(hostsStatus, `Failed to list the hosts of the cell: ${e.message}`, 'error');
    return;
  }
  if (gen !== generation) return;
  hosts.sort((a, b) => a.ID - b.ID);
  // A screenful of rows is drawn before the rest are built: on a busy machine, the first frame of
  // all 1,000 rows of a large cell came 190 to 450 ms later (rows are at least 20 px high).
  const rows = hosts.slice(0, Math.max(20, Math.ceil(window.innerHeight / 20))).map(hostRow);
  unbuilt = hosts.length - rows.length;
  fill(tbody, rows.map((r) => r.tr));
  applyFilter();
  say(hostsStatus, hosts.length ? '' : 'No hosts yet: add one above.');
  performance.mark('cord-hosts-listed');
  if (!rows.length) return liveDone(gen);
  if (unbuilt) {
    await afterFrame();
    if (gen !== generation) return;
    const rest = hosts.slice(rows.length).map(hostRow);
    tbody.append(...rest.map((r) => r.tr));
    rows.push(...rest);
    unbuilt = 0;
    applyFilter();
  }
  performance.mark('cord-hosts-all-listed');

  say(liveStatus, 'Reading the live figures from the cell\'s Prometheus…');
  let ask = rows;
  try {
    const figures = await figuresAsked;
    if (gen !== generation) return;
    performance.mark('cord-prom-answered');
    ask = [];
    const down = [];
    let oldest = Infinity, newest = 0;
    for (const r of rows) {
      const f = figures.get(r.instance);
      if (!f || f.up === undefined) {
        ask.push(r);
      } else if (!f.up) {
        down.push(r);
        markDown(r.tr, r.cells, 'Prometheus could not scrape it.');
        r.tr.dataset.source = 'prometheus';
      } else {
        fillFromProm(r, f);
        oldest = Math.min(oldest, f.time);
        newest = Math.max(newest, f.time);
      }
    }
    const shown = rows.length - ask.length;
    const when = shown > down.length
      ? ` (scraped ${age(Date.now() - newest)} to ${age(Date.now() - oldest)} ago)` : '';
    say(liveStatus, `Live figures of ${shown} of ${rows.length} hosts from the cell's Prometheus${when}.` +
      (ask.length ? ` It has no scrape of ${ask.length} yet: those rows are asked from their agents directly while on screen.` : ''));
    if (down.length) scrapeErrors(down, gen);
  } catch (e) {
    if (gen !== generation) return;
    say(liveStatus, `The cell's Prometheus cannot answer (${e.message}): the figures come from the agents directly, for the rows on screen.`, 'error');
  }
  trends(rows, gen);
  askAgents(ask, gen);
}

// Resolves once the browser has drawn a frame, or after a second where it draws none (a tab in
// the background).
function afterFrame() {
  return new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, 1000);
  });
}

function liveDone(gen) {
  if (gen !== generation) return;
  performance.mark('cord-hosts-live');
  document.body.dataset.live = 'done';
}

// Every host's figures in five queries for the whole cell (see hostFigures).
async function promFigures() {
  return hostFigures(...await Promise.all([
    query('up{job="core"}'),
    query('timestamp(up{job="core"})'),
    query('memory_usage_total_bytes{job="core"}'),
    query('memory_usage_bytes{job="core"}'),
    // Hosts whose tiering scrape is up but lists no process have none tiered.
    query('count by (instance) (process_dram_usage_bytes{job="tiering"}) or max by (instance) (0 * (up{job="tiering"} == 1))'),
  ]));
}

// Fixed markup of this page (never text from outside), parsed once and cloned wherever it is
// used: a clone costs far less than building the same elements one by one, a thousand times.
function fixedMarkup(html) {
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content;
}

const UP = fixedMarkup('<span class="badge up">up</span> <span class="age"></span>');

function fillFromProm({ tr, cells }, f) {
  const state = UP.cloneNode(true);
  const when = state.lastChild;
  when.title = formatTime(f.time);
  when.textContent = `scraped ${age(Date.now() - f.time)} ago`;
  cells.state.replaceChildren(state);
  tr.dataset.state = 'up';
  tr.dataset.source = 'prometheus';
  cells.dram.textContent = formatBytes(f.dram);
  cells.cxl.textContent = formatBytes(f.cxl);
  fillNodes(cells.nodes, f.nodes.sort((a, b) => a.node - b.node));
  cells.tiered.textContent = f.tiered === undefined ? 'not scraped yet' : f.tiered;
}

// Why Prometheus could not scrape each of these hosts: one request for the whole job.
async function scrapeErrors(down, gen) {
  let list;
  try {
    list = await targets('core');
  } catch (e) {
    return;  // the rows already say the host is down
  }
  if (gen !== generation) return;
  const byInstance = new Map(list.map((t) => [t.instance, t]));
  for (const r of down) {
    const t = byInstance.get(r.instance);
    if (!t) continue;
    const when = Number.isFinite(t.lastScrape) && t.lastScrape > 0 ? ` ${age(Date.now() - t.lastScrape)} ago` : '';
    markDown(r.tr, r.cells, `Prometheus could not scrape it${when}: ${t.lastError || 'no reason given'}`);
  }
}

// Asks the agents of rows while they are on screen, a few at a time; the first screenful
// completes the page's live figures.
function askAgents(rows, gen) {
  if (!rows.length) return liveDone(gen);
  const run = pool(AGENT_CONCURRENCY);
  const byRow = new Map(rows.map((r) => [r.tr, r]));
  let first = true;
  observer = new IntersectionObserver((entries) => {
    if (gen !== generation) return;
    const started = [];
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const r = byRow.get(e.target);
      observer.unobserve(e.target);
      r.tr.dataset.source = 'agent';
      started.push(run(() => (gen === generation ? fillLive(r) : undefined)));
    }
    if (first) {
      first = false;
      Promise.all(started).then(() => liveDone(gen));
    }
  });
  for (const r of rows) observer.observe(r.tr);
}

// The CXL share of each host over the last hour, as a small line in its row.
async function trends(rows, gen) {
  const end = Math.floor(Date.now() / 1000);
  const start = end - TREND_SECONDS;
  let series;
  try {
    series = await queryRange('memory_usage_total_bytes{job="core",memory_type="cxl"} / ignoring (memory_type) ' +
      'memory_usage_total_bytes{job="core",memory_type="all"}', start, end, TREND_STEP);
  } catch (e) {
    if (gen !== generation) return;
    for (const r of rows) fill(r.cells.trend, el('span', { class: 'muted' }, 'no trend: Prometheus cannot answer'));
    return;
  }
  if (gen !== generation) return;
  const byInstance = new Map(series.map((s) => [s.metric.instance, s.points.filter(([, v]) => Number.isFinite(v))]));
  for (const r of rows) {
    const points = byInstance.get(r.instance) || [];
    fill(r.cells.trend, points.length ? sparkline(points, start, end) : el('span', { class: 'muted' }, 'no data yet'));
  }
}

const SVG = 'http://www.w3.org/2000/svg';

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
  const xy = points.map(([t, v]) => `${(2 + ((t - start) / (end - start)) * (w - 4)).toFixed(1)},${(h - 2 - Math.min(1, Math.max(0, v)) * (h - 4)).toFixed(1)}`);
  line.setAttribute('points', xy.join(' '));
  // The last share as a dot, which is all there is after a host's first scrape.
  const [x, y] = xy[xy.length - 1].split(',');
  const dot = document.createElementNS(SVG, 'circle');
  dot.setAttribute('cx', x);
  dot.setAttribute('cy', y);
  dot.setAttribute('r', '2');
  svg.append(line, dot);
  const last = points[points.length - 1][1];
  const text = `${(last * 100).toFixed(1)} %`;
  return el('span', { class: 'trend', title: `CXL share of memory in use over the last hour; now ${text}`, dataset: { points: String(points.length), last: String(last) } },
    svg, ' ', text);
}

// One row for every host, cloned; the route, the label and the figures go in afterwards, all
// as text.
const ROW = fixedMarkup('<tr role="row"><td class="num" role="cell"></td><td role="cell"><a></a></td>' +
  '<td class="state" role="cell"><span class="badge pending">checking…</span></td>' +
  '<td class="num" role="cell">…</td><td class="num" role="cell">…</td><td class="nodes" role="cell">…</td>' +
  '<td class="num" role="cell">…</td><td class="trend" role="cell">…</td>' +
  '<td role="cell"><button type="button" class="danger small">Delete</button></td></tr>').firstElementChild;

// The rows' delete buttons share one listener on the table body.
const deleting = new WeakMap();
tbody.addEventListener('click', (ev) => {
  const button = ev.target.closest('button');
  const what = button && deleting.get(button);
  if (what) confirmDelete(what.host, what.label);
});

function hostRow(host) {
  const port = host.port ?? 8090;
  const route = routeName(host.address, port);
  const tr = ROW.cloneNode(true);
  const td = tr.cells;
  const cells = { state: td[2], dram: td[3], cxl: td[4], nodes: td[5], tiered: td[6], trend: td[7] };
  const label = `${host.address}:${port}`;
  tr.dataset.id = String(host.ID);
  tr.dataset.route = route;
  td[0].textContent = host.ID;
  const a = td[1].firstChild;
  a.href = `host.html?route=${encodeURIComponent(route)}`;
  a.textContent = label;
  const del = td[8].firstChild;
  del.setAttribute('aria-label', `Delete ${label}`);
  deleting.set(del, { host, label });
  return { tr, route, cells, label, instance: instanceName(host.address, port) };
}

function markDown(tr, cells, why) {
  fill(cells.state, el('span', { class: 'badge down' }, 'down'), ' ', el('span', { class: 'why' }, why));
  for (const k of ['dram', 'cxl', 'nodes', 'tiered']) fill(cells[k], '–');
  tr.dataset.state = 'down';
}

async function fillLive({ tr, route, cells }) {
  // The route becomes part of request paths: nothing but an address and a port may go there.
  if (!validRoute(route)) return markDown(tr, cells, 'This address cannot be reached through a proxy route.');
  const base = `/${route}/v1`;
  const opts = { timeoutMs: AGENT_TIMEOUT_MS };
  try {
    await fetchText(`${base}/ping`, opts);
  } catch (e) {
    return markDown(tr, cells, e.message);
  }
  fill(cells.state, el('span', { class: 'badge up' }, 'up'));
  tr.dataset.state = 'up';
  const [metrics, tiered] = await Promise.allSettled([
    fetchText(`${base}/core/metrics`, opts).then(parseExposition),
    fetchJSON(`${base}/tiering/processes`, opts),
  ]);
  if (metrics.status === 'fulfilled') {
    const m = metrics.value;
    fill(cells.dram, formatBytes(value(m, 'memory_usage_total_bytes', { memory_type: 'dram' })));
    fill(cells.cxl, formatBytes(value(m, 'memory_usage_total_bytes', { memory_type: 'cxl' })));
    const nodes = samples(m, 'memory_usage_bytes').map((s) => ({ node: Number(s.labels.numa_node), value: s.value }));
    fillNodes(cells.nodes, nodes.sort((a, b) => a.node - b.node));
  } else {
    const msg = `Metrics failed: ${metrics.reason.message}`;
    fill(cells.dram, el('span', { class: 'error' }, msg));
    fill(cells.cxl, '–');
    fill(cells.nodes, '–');
  }
  if (tiered.status === 'fulfilled') fill(cells.tiered, (tiered.value || []).length);
  else fill(cells.tiered, el('span', { class: 'error' }, `Failed: ${tiered.reason.message}`));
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

function applyFilter() {
  const q = filter.value.trim().toLowerCase();
  let shown = 0;
  for (const tr of tbody.rows) {
    tr.hidden = q !== '' && !tr.dataset.route.toLowerCase().includes(q.replaceAll(':', '-'));
    if (!tr.hidden) shown++;
  }
  // Until every row is built, the count of matching rows would be short.
  const n = tbody.rows.length + unbuilt;
  summary.textContent = `${q && !unbuilt ? `${shown} of ` : ''}${n} host${n === 1 ? '' : 's'}`;
}

// Adding: the manager pings the agent first, so its failure text says what is wrong.
const form = document.getElementById('add-form');
const addStatus = document.getElementById('add-status');
form.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const address = form.address.value.trim();
  const port = Number(form.port.value);
  if (!address) return say(addStatus, 'Enter the address of the host.', 'error');
  if (!Number.isInteger(port) || port < 1 || port > 65535) return say(addStatus, 'The port must be a number from 1 to 65535.', 'error');
  const button = document.getElementById('add-submit');
  button.disabled = true;
  say(addStatus, `Adding ${address}:${port}…`);
  try {
    const host = await fetchJSON('/v1/hosts', { method: 'POST', body: { address, port }, timeoutMs: 30000 });
    say(addStatus, `Added ${host.address}:${host.port ?? port} as host ${host.ID}.`, 'ok');
    form.address.value = '';
    await loadHosts();
  } catch (e) {
    say(addStatus, `Failed to add ${address}:${port}: ${e.message}`, 'error');
  } finally {
    button.disabled = false;
  }
});

// Deleting asks first in a dialog of the page.
const dialog = document.getElementById('delete-dialog');
function confirmDelete(host, label) {
  document.getElementById('delete-text').textContent = `Delete host ${host.ID} (${label}) from the cell? Prometheus stops scraping it and its proxy route goes away.`;
  dialog.returnValue = '';
  dialog.onclose = async () => {
    if (dialog.returnValue !== 'delete') return;
    say(hostsStatus, `Deleting ${label}…`);
    try {
      await fetchText(`/v1/hosts/${encodeURIComponent(host.ID)}`, { method: 'DELETE' });
      await loadHosts();
      if (tbody.rows.length) say(hostsStatus, `Deleted host ${host.ID} (${label}).`, 'ok');
    } catch (e) {
      say(hostsStatus, `Failed to delete ${label}: ${e.message}`, 'error');
    }
  };
  dialog.showModal();
}

document.getElementById('refresh').addEventListener('click', loadHosts);
filter.addEventListener('input', applyFilter);
loadHosts();
