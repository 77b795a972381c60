// The history charts of one host from the cell's Prometheus: what each chart asks, over which
// times, and how its series are named, ordered and drawn.
import { formatBytes, formatNumber } from '../common.js';
import { stepFor } from '../prom.js';

export const COLORS = ['#1d4ed8', '#c2410c', '#15803d', '#7e22ce', '#b91c1c', '#0e7490', '#a16207', '#4d7c0f'];

// A PromQL string literal.
export function quote(s) {
  return JSON.stringify(String(s));
}

// What each chart draws: a range query for this host, the name of each series, the unit.
export const CHARTS = [
  {
    id: 'memory', what: 'DRAM and CXL use', bytes: true,
    expr: (i) => `memory_usage_total_bytes{job="core",memory_type=~"dram|cxl",instance=${quote(i)}}`,
    name: (m) => (m.memory_type === 'cxl' ? 'CXL' : 'DRAM'),
    order: (m) => (m.memory_type === 'dram' ? 0 : 1),
  },
  {
    id: 'moves', what: 'page moves', bytes: false,
    expr: (i) => `sum by (node) (pages_moved_to_node_per_second{job="tiering",instance=${quote(i)}})`,
    name: (m) => `to node ${m.node}`,
    order: (m) => Number(m.node),
  },
  {
    id: 'wss', what: 'working sets', bytes: true,
    expr: (i) => `wss_total_bytes{job="wss",instance=${quote(i)}}`,
    name: (m) => `PID ${m.pid}`,
    order: (m) => Number(m.pid),
  },
];

// The last `rangeSeconds` up to `nowMs`, in whole steps ending now (times in seconds).
export function timeWindow(rangeSeconds, nowMs) {
  const step = stepFor(rangeSeconds);
  const end = Math.floor(nowMs / 1000);
  return { start: end - Math.floor(rangeSeconds / step) * step, end, step };
}

// The series worth drawing, those with any value, in the chart's order.
export function drawnSeries(chart, series) {
  return series
    .filter((s) => s.points.some(([, v]) => Number.isFinite(v)))
    .sort((a, b) => chart.order(a.metric) - chart.order(b.metric));
}

// The chart library's options for `series` (already in order) in a box `boxWidth` wide.
export function chartOptions(chart, series, boxWidth) {
  const fmt = chart.bytes ? formatBytes : (v) => formatNumber(v);
  return {
    width: Math.max(320, Math.min(boxWidth || 480, 720)),
    height: 200,
    // From zero, so that a flat line reads as the amount it is; points, so that the first
    // scrapes of a new host show before they make a line.
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1] } },
    series: [{}, ...series.map((s, i) => ({
      label: chart.name(s.metric), stroke: COLORS[i % COLORS.length], width: 2, spanGaps: false,
      points: { show: true, size: 4, fill: COLORS[i % COLORS.length] },
      value: (u, v) => (v === null || v === undefined ? '–' : fmt(v)),
    }))],
    axes: [{}, { values: (u, vals) => vals.map((v) => fmt(v)), size: 84 }],
  };
}
