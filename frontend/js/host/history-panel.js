// The history panel: a chart of each of CHARTS over the chosen range, redrawn when it changes.
import { fill, say } from '../common.js';
import { aligned, queryRange } from '../prom.js';
import { loadChartLibrary } from '../chart.js';
import { CHARTS, chartOptions, drawnSeries, timeWindow } from './history.js';

function clearChart(box) {
  box.chart?.destroy();
  box.chart = null;
  delete box.dataset.series;
  fill(box);
}

// `boxes` gives each chart's box and status element by chart id.
export function historyPanel(instance, { form, range, boxes }) {
  // The latest drawing of each chart; an answer to an older one is dropped.
  const latest = new Map();

  async function drawChart(c, rangeSeconds) {
    const { box, status } = boxes(c.id);
    const { start, end, step } = timeWindow(rangeSeconds, Date.now());
    const token = {};
    latest.set(c.id, token);
    const stale = () => latest.get(c.id) !== token;
    say(status, `Loading the ${c.what}…`);
    let series;
    try {
      series = await queryRange(c.expr(instance), start, end, step);
    } catch (e) {
      if (stale()) return;
      clearChart(box);
      return say(status, `No chart: the cell's Prometheus cannot answer (${e.message}).`, 'error');
    }
    if (stale()) return;
    series = drawnSeries(c, series);
    if (!series.length) {
      clearChart(box);
      return say(status, `No data yet: Prometheus holds no ${c.what} of this host in this period.`);
    }
    let uPlot;
    try {
      uPlot = await loadChartLibrary();
    } catch {
      clearChart(box);
      return say(status, 'The chart cannot be drawn: the chart library did not load.', 'error');
    }
    if (stale()) return;
    clearChart(box);
    say(status, '');
    box.chart = new uPlot(chartOptions(c, series, box.clientWidth), aligned(series, start, end, step), box);
    box.dataset.series = series.map((s) => c.name(s.metric)).join('|');
  }

  const draw = () => {
    for (const c of CHARTS) drawChart(c, Number(range.value));
  };
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    draw();
  });
  range.addEventListener('change', draw);
  draw();
}
