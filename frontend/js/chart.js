// The chart library, fetched only when a chart is drawn, so that a page staged without it still
// shows everything else; a failed load is tried again at the next chart.
let chartLibrary = null;

export function loadChartLibrary() {
  chartLibrary ??= import('../vendor/uPlot.esm.js').then(
    (m) => m.default,
    (e) => {
      chartLibrary = null;
      throw e;
    },
  );
  return chartLibrary;
}
