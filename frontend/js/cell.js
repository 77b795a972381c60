// The cell page: the manager's host registry with each host's state, memory and tiering figures.
// The list is drawn from the registry first; the live figures of the whole cell then come from
// the cell's Prometheus in a handful of queries. Hosts it has no scrape of (or all of them, when
// it cannot answer) are asked through their agent's proxy route instead, but only while their row
// is on screen and a few at a time, so a large cell stays usable and its agents stay quiet.
import { el, fill, pool, say } from './common.js';
import { addHost, deleteHost, listHosts } from './registry.js';
import {
  NOT_SCRAPED, addRequest, deleteQuestion, filterQuery, firstScreenful, hostEntry, hostsSummary, liveText, routeMatches,
  scrapeError, splitByFigures,
} from './cell/hosts.js';
import { agentFigures, cxlShares, promFigures, scrapeTargets } from './cell/live.js';
import { fillFromAgent, fillFromProm, fillTrend, hostRow, markDown, markUp } from './cell/rows.js';

const AGENT_CONCURRENCY = 6;
const TREND_SECONDS = 3600;
const TREND_STEP = 60;

// Resolves once the browser has drawn a frame, or after a second where it draws none (a tab in
// the background).
function afterFrame() {
  return new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, 1000);
  });
}

export function start(doc = document) {
  const byId = (id) => doc.getElementById(id);
  const tbody = doc.querySelector('#hosts tbody');
  const summary = byId('hosts-summary');
  const hostsStatus = byId('hosts-status');
  const liveStatus = byId('live-status');
  const filter = byId('host-filter');
  // Each load of the list; the work of an older one stops where it finds a newer.
  let generation = 0;
  // Hosts of the list whose rows are still to be built after its first screenful.
  let unbuilt = 0;
  let observer = null;
  // The rows' delete buttons share one listener on the table body.
  const deleting = new WeakMap();

  async function loadHosts() {
    const gen = ++generation;
    delete doc.body.dataset.live;
    observer?.disconnect();
    say(hostsStatus, 'Loading hosts…');
    say(liveStatus, '');
    // Prometheus's figures do not depend on the list: asked beside it, they arrive while the list
    // is drawn rather than after.
    const figuresAsked = promFigures();
    figuresAsked.catch(() => {});
    let hosts;
    try {
      hosts = await listHosts();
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
    // A screenful of rows is drawn before the rest are built: on a busy machine, the first frame
    // of all 1,000 rows of a large cell came 190 to 450 ms later.
    const rows = hosts.slice(0, firstScreenful(window.innerHeight)).map(buildRow);
    unbuilt = hosts.length - rows.length;
    fill(tbody, rows.map((r) => r.tr));
    applyFilter();
    say(hostsStatus, hosts.length ? '' : 'No hosts yet: add one above.');
    performance.mark('cord-hosts-listed');
    if (!rows.length) return liveDone(gen);
    if (unbuilt) {
      await afterFrame();
      if (gen !== generation) return;
      const rest = hosts.slice(rows.length).map(buildRow);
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
      const split = splitByFigures(rows, figures);
      ask = split.ask;
      for (const r of split.down) {
        markDown(r, NOT_SCRAPED);
        r.tr.dataset.source = 'prometheus';
      }
      const now = Date.now();
      for (const { row, figures: f } of split.up) fillFromProm(row, f, now);
      say(liveStatus, liveText(rows.length, split, Date.now()));
      if (split.down.length) scrapeErrors(split.down, gen);
    } catch (e) {
      if (gen !== generation) return;
      say(liveStatus, `The cell's Prometheus cannot answer (${e.message}): the figures come from the agents directly, for the rows on screen.`, 'error');
    }
    trends(rows, gen);
    askAgents(ask, gen);
  }

  function buildRow(host) {
    const row = hostRow(hostEntry(host));
    deleting.set(row.del, row);
    return row;
  }

  function liveDone(gen) {
    if (gen !== generation) return;
    performance.mark('cord-hosts-live');
    doc.body.dataset.live = 'done';
  }

  // Why Prometheus could not scrape each of these hosts: one request for the whole job.
  async function scrapeErrors(down, gen) {
    let byInstance;
    try {
      byInstance = await scrapeTargets();
    } catch {
      return;  // the rows already say the host is down
    }
    if (gen !== generation) return;
    const now = Date.now();
    for (const r of down) {
      const t = byInstance.get(r.instance);
      if (t) markDown(r, scrapeError(t, now));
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

  async function fillLive(r) {
    const f = await agentFigures(r.route, () => markUp(r));
    if (f.down !== undefined) markDown(r, f.down);
    else fillFromAgent(r, f);
  }

  // The CXL share of each host over the last hour, as a small line in its row.
  async function trends(rows, gen) {
    const end = Math.floor(Date.now() / 1000);
    const start = end - TREND_SECONDS;
    let shares;
    try {
      shares = await cxlShares(start, end, TREND_STEP);
    } catch {
      if (gen !== generation) return;
      for (const r of rows) fillTrend(r, [], start, end, 'no trend: Prometheus cannot answer');
      return;
    }
    if (gen !== generation) return;
    for (const r of rows) fillTrend(r, shares.get(r.instance) || [], start, end);
  }

  function applyFilter() {
    const query = filterQuery(filter.value);
    let shown = 0;
    for (const tr of tbody.rows) {
      tr.hidden = !routeMatches(tr.dataset.route, query);
      if (!tr.hidden) shown++;
    }
    summary.textContent = hostsSummary({ query, shown, built: tbody.rows.length, unbuilt });
  }

  // Adding: the manager pings the agent first, so its failure text says what is wrong.
  const form = byId('add-form');
  const addStatus = byId('add-status');
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const { address, port, error } = addRequest(form.address.value, form.port.value);
    if (error) return say(addStatus, error, 'error');
    const button = byId('add-submit');
    button.disabled = true;
    say(addStatus, `Adding ${address}:${port}…`);
    try {
      const host = await addHost(address, port);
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
  const dialog = byId('delete-dialog');
  function confirmDelete({ host, label }) {
    byId('delete-text').textContent = deleteQuestion(host.ID, label);
    dialog.returnValue = '';
    dialog.onclose = async () => {
      if (dialog.returnValue !== 'delete') return;
      say(hostsStatus, `Deleting ${label}…`);
      try {
        await deleteHost(host.ID);
        await loadHosts();
        if (tbody.rows.length) say(hostsStatus, `Deleted host ${host.ID} (${label}).`, 'ok');
      } catch (e) {
        say(hostsStatus, `Failed to delete ${label}: ${e.message}`, 'error');
      }
    };
    dialog.showModal();
  }
  tbody.addEventListener('click', (ev) => {
    const button = ev.target.closest('button');
    const row = button && deleting.get(button);
    if (row) confirmDelete(row);
  });

  byId('refresh').addEventListener('click', loadHosts);
  filter.addEventListener('input', applyFilter);
  loadHosts();
}
