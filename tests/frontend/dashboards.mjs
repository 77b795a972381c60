// What the dashboard tests share: where the dashboards are, their queries, and which metric
// names each scrape job of the agent exports (from the examples of the agent's API document).
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const dashboardDir = join(sourceDir, 'frontend', 'dashboards');

export function metricsByJob() {
  const doc = JSON.parse(readFileSync(join(sourceDir, 'api', 'cordhost.json'), 'utf8'));
  const jobs = {};
  for (const job of ['core', 'tiering', 'wss']) {
    const example = doc.paths[`/${job}/metrics`].get.responses['200'].content['text/plain'].example;
    jobs[job] = new Set([...example.matchAll(/^# TYPE (\S+)/gm)].map((m) => m[1]));
  }
  return jobs;
}

export function dashboards() {
  return readdirSync(dashboardDir)
    .filter((n) => n.endsWith('.json'))
    .map((f) => ({ file: f, ...JSON.parse(readFileSync(join(dashboardDir, f), 'utf8')) }));
}

export const dashboardUids = () => dashboards().map((d) => d.uid);

// Every query of every dashboard, with where it comes from.
export function dashboardExprs() {
  const out = [];
  for (const d of dashboards()) {
    for (const p of d.panels) for (const t of p.targets) out.push({ where: `${d.uid} "${p.title}" ${t.refId}`, expr: t.expr });
  }
  return out;
}
