// The process panel: the agent's processes in a sortable, filtered table, each with buttons to
// tier or untier it or its tree.
import { el, fill, say } from '../common.js';
import { COLUMNS, INITIAL_SORT, actionTexts, cellText, nextSort, processView, rowActions } from './processes.js';

export function processPanel(api, { status, table, filter, tieredOnly, summary, refresh }) {
  const tbody = table.tBodies[0];
  const headRow = table.tHead.rows[0];
  let procs = [];
  let tiered = new Set();
  let sort = INITIAL_SORT;

  for (const c of COLUMNS) {
    headRow.append(el('th', { scope: 'col', dataset: { key: c.key } },
      el('button', { type: 'button', class: 'sort', onclick: () => { sort = nextSort(sort, c.key); render(); } }, c.label)));
  }
  headRow.append(el('th', { scope: 'col' }, 'Tiering'));

  function render() {
    for (const th of headRow.cells) {
      if (!th.dataset.key) continue;
      if (th.dataset.key === sort.key) th.setAttribute('aria-sort', sort.dir > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    }
    const view = processView(procs, tiered, { query: filter.value, tieredOnly: tieredOnly.checked, sort });
    fill(tbody, view.rows.map(processRow));
    summary.textContent = view.summary;
  }

  function processRow(p) {
    return el('tr', { dataset: { pid: String(p.PID) } },
      COLUMNS.map((c) => el('td', { class: c.num ? 'num' : c.key === 'cmdline' ? 'cmd' : '', title: c.key === 'cmdline' ? p.cmdline : undefined },
        cellText(c, p))),
      el('td', { class: 'actions' }, rowActions(p).map((a) =>
        el('button', { type: 'button', class: 'small', dataset: { action: a.action }, onclick: () => act(a.tier, a.tree, p.PID) }, a.label))));
  }

  async function act(tier, tree, pid) {
    const texts = actionTexts(tier, tree, pid);
    say(status, texts.running);
    try {
      const answer = await (tier ? api.tier : api.untier)(pid, { tree });
      await loadTiered();
      render();
      say(status, texts.done(answer), 'ok');
    } catch (e) {
      say(status, texts.failed(e.message), 'error');
    }
  }

  async function loadTiered() {
    tiered = new Set(await api.tieredProcesses());
  }

  async function load() {
    say(status, 'Loading processes…');
    const [list, t] = await Promise.allSettled([api.processes(), loadTiered()]);
    if (list.status === 'rejected') {
      procs = [];
      fill(tbody);
      summary.textContent = '';
      return say(status, `Failed to list processes: ${list.reason.message}`, 'error');
    }
    procs = list.value;
    render();
    if (t.status === 'rejected') say(status, `Failed to read which processes are tiered: ${t.reason.message}`, 'error');
    else say(status, '');
  }

  filter.addEventListener('input', render);
  tieredOnly.addEventListener('change', render);
  refresh.addEventListener('click', load);
  load();
}
