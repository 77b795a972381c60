// The cell page: the manager's host registry with each agent's live state, memory and tiering
// figures, fetched through the agent's proxy route. The list is drawn from the registry first;
// live data fills in as it arrives, a few agents at a time, so a large cell stays usable.
import { el, fill, say, fetchJSON, fetchText, formatBytes, pool, routeName, validRoute } from './common.js';
import { parseExposition, samples, value } from './exposition.js';

const AGENT_TIMEOUT_MS = 8000;
const AGENT_CONCURRENCY = 6;
const MAX_NODES_SHOWN = 4;

const tbody = document.querySelector('#hosts tbody');
const summary = document.getElementById('hosts-summary');
const hostsStatus = document.getElementById('hosts-status');
const filter = document.getElementById('host-filter');
let generation = 0;

async function loadHosts() {
  const gen = ++generation;
  delete document.body.dataset.live;
  say(hostsStatus, 'Loading hosts…');
  let hosts;
  try {
    hosts = (await fetchJSON('/v1/hosts')) || [];
  } catch (e) {
    fill(tbody);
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
  const rows = hosts.map(hostRow);
  fill(tbody, rows.map((r) => r.tr));
  applyFilter();
  say(hostsStatus, hosts.length ? '' : 'No hosts yet: add one above.');
  performance.mark('cord-hosts-listed');

  const run = pool(AGENT_CONCURRENCY);
  await Promise.all(rows.map((r) => run(() => (gen === generation ? fillLive(r) : undefined))));
  if (gen === generation) {
    performance.mark('cord-hosts-live');
    document.body.dataset.live = 'done';
  }
}

function hostRow(host) {
  const port = host.port ?? 8090;
  const route = routeName(host.address, port);
  const cells = {
    state: el('td', { class: 'state' }, el('span', { class: 'badge pending' }, 'checking…')),
    dram: el('td', { class: 'num' }, '…'),
    cxl: el('td', { class: 'num' }, '…'),
    nodes: el('td', { class: 'nodes' }, '…'),
    tiered: el('td', { class: 'num' }, '…'),
  };
  const label = `${host.address}:${port}`;
  const del = el('button', { type: 'button', class: 'danger small', onclick: () => confirmDelete(host, label) }, 'Delete');
  del.setAttribute('aria-label', `Delete ${label}`);
  const tr = el(
    'tr',
    { dataset: { id: String(host.ID), route } },
    el('td', { class: 'num' }, host.ID),
    el('td', {}, el('a', { href: `host.html?route=${encodeURIComponent(route)}` }, label)),
    cells.state,
    cells.dram,
    cells.cxl,
    cells.nodes,
    cells.tiered,
    el('td', {}, del),
  );
  return { tr, route, cells, label };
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
    const nodes = samples(m, 'memory_usage_bytes').sort((a, b) => Number(a.labels.numa_node) - Number(b.labels.numa_node));
    const list = el('ul', { class: 'node-list' }, nodes.map((s) => el('li', {}, `node ${s.labels.numa_node}: ${formatBytes(s.value)}`)));
    // Hosts with many nodes keep their row short; the figures open on demand.
    fill(
      cells.nodes,
      !nodes.length ? 'no NUMA node figures'
        : nodes.length <= MAX_NODES_SHOWN ? list
          : el('details', {}, el('summary', {}, `${nodes.length} nodes`), list),
    );
  } else {
    const msg = `Metrics failed: ${metrics.reason.message}`;
    fill(cells.dram, el('span', { class: 'error' }, msg));
    fill(cells.cxl, '–');
    fill(cells.nodes, '–');
  }
  if (tiered.status === 'fulfilled') fill(cells.tiered, (tiered.value || []).length);
  else fill(cells.tiered, el('span', { class: 'error' }, `Failed: ${tiered.reason.message}`));
}

function applyFilter() {
  const q = filter.value.trim().toLowerCase();
  let shown = 0;
  for (const tr of tbody.rows) {
    tr.hidden = q !== '' && !tr.dataset.route.toLowerCase().includes(q.replaceAll(':', '-'));
    if (!tr.hidden) shown++;
  }
  const n = tbody.rows.length;
  summary.textContent = `${q ? `${shown} of ` : ''}${n} host${n === 1 ? '' : 's'}`;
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
