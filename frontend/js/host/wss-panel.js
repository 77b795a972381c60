// The working set panel: start profiling a process tree, the processes profiled now (each with
// a stop button), and past sessions as a table and a chart.
import { el, fill, say, table } from '../common.js';
import { loadChartLibrary } from '../chart.js';
import { CURRENT_COLUMNS, HISTORY_COLUMNS, historyStatus, sessionPoints, startedStatus, stoppedText, wssRequest } from './wss.js';

// `history` holds the elements of past sessions: its form, range, status, table and chart box.
export function wssPanel(api, { form, status, current, history }) {
  const { range, chart: chartBox } = history;
  async function showCurrent() {
    try {
      const list = await api.wssProcesses();
      if (!list.length) return fill(current, el('p', { class: 'muted' }, 'No process is being profiled.'));
      fill(current, table([...CURRENT_COLUMNS,
        ['', (e) => el('button', { type: 'button', class: 'small', onclick: () => stop(e.PID) }, 'Stop')]], list));
    } catch (e) {
      fill(current, el('p', { class: 'status error', role: 'alert' }, `Failed to list the profiled processes: ${e.message}`));
    }
  }

  async function stop(pid) {
    try {
      say(status, stoppedText(pid, await api.stopWss(pid)), 'ok');
    } catch (e) {
      say(status, `Failed to stop WSS profiling of ${pid}: ${e.message}`, 'error');
    }
    showCurrent();
  }

  let chart = null;
  const dropChart = () => {
    chart?.destroy();
    chart = null;
    fill(chartBox);
  };

  async function showHistory() {
    const end = Date.now();
    say(history.status, 'Loading WSS history…');
    let list;
    try {
      list = await api.wssHistory(end - Number(range.value), end);
    } catch (e) {
      fill(history.table);
      dropChart();
      return say(history.status, `Failed to read the WSS history: ${e.message}`, 'error');
    }
    dropChart();
    say(history.status, historyStatus(list.length));
    if (!list.length) return fill(history.table);
    fill(history.table, table(HISTORY_COLUMNS, list));
    let uPlot;
    try {
      uPlot = await loadChartLibrary();
    } catch {
      return fill(chartBox, el('p', { class: 'status error', role: 'alert' },
        'The chart cannot be drawn: the chart library did not load. The table below lists the same sessions.'));
    }
    // Another load of the history may have drawn meanwhile.
    dropChart();
    chart = new uPlot({
      width: Math.max(320, Math.min(chartBox.clientWidth || 800, 1100)),
      height: 220,
      scales: { x: { time: true } },
      series: [{}, { label: 'Duration (s)', stroke: '#2563eb', width: 0, points: { show: true, size: 8, fill: '#2563eb' } }],
      axes: [{}, { label: 'seconds' }],
    }, sessionPoints(list), chartBox);
  }

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const { pid, seconds, error } = wssRequest(form.pid.value, form.duration.value);
    if (error) return say(status, error, 'error');
    say(status, `Starting WSS profiling of the process tree of ${pid}…`);
    try {
      say(status, ...startedStatus(pid, seconds, await api.startWss(pid, seconds * 1000)));
      showCurrent();
    } catch (e) {
      say(status, `Failed to start WSS profiling of ${pid}: ${e.message}`, 'error');
    }
  });
  history.form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    showHistory();
  });
  showCurrent();
  showHistory();
}
