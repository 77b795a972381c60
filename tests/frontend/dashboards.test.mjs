// Checks the Grafana dashboards shipped in frontend/dashboards: the fields provisioning needs,
// the data source by name, and that every query reads agent metrics from the job that exports
// them (taken from the examples of the agent's API document).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dashboardExprs, dashboardUids, dashboards, metricsByJob } from './dashboards.mjs';

const jobs = metricsByJob();

test('the dashboards of the cell overview, host detail, tiering and WSS are there', () => {
  assert.deepEqual(dashboardUids().sort(), ['cord-cell', 'cord-host', 'cord-tiering', 'cord-wss']);
});

for (const d of dashboards()) {
  test(`dashboard ${d.file}`, () => {
    assert.ok(typeof d.title === 'string' && d.title.trim(), 'title');
    assert.match(d.uid, /^[A-Za-z0-9_-]{1,40}$/, 'uid');
    assert.ok(Array.isArray(d.panels) && d.panels.length > 0, 'panels');
    const ids = new Set();
    for (const p of d.panels) {
      const where = `panel ${p.id} "${p.title}"`;
      assert.ok(Number.isInteger(p.id) && !ids.has(p.id), `${where}: unique id`);
      ids.add(p.id);
      assert.ok(p.title && p.type, `${where}: title and type`);
      assert.ok(p.gridPos && ['h', 'w', 'x', 'y'].every((k) => Number.isInteger(p.gridPos[k])), `${where}: gridPos`);
      assert.equal(p.datasource, 'Prometheus', `${where}: data source`);
      assert.ok(Array.isArray(p.targets) && p.targets.length > 0, `${where}: targets`);
      const refs = new Set();
      for (const t of p.targets) {
        assert.equal(t.datasource, 'Prometheus', `${where}: target data source`);
        assert.ok(t.refId && !refs.has(t.refId), `${where}: unique refId`);
        refs.add(t.refId);
        assert.ok(typeof t.expr === 'string' && t.expr.trim(), `${where}: expr`);
      }
    }
    for (const v of d.templating?.list ?? []) {
      if (v.type === 'query') assert.equal(v.datasource, 'Prometheus', `variable ${v.name}: data source`);
    }
  });
}

test('every selector names an agent metric and the job that exports it', () => {
  const all = dashboardExprs();
  assert.ok(all.length > 0);
  for (const { where, expr } of all) {
    const selectors = [...expr.matchAll(/([a-zA-Z_:][a-zA-Z0-9_:]*)\{([^}]*)\}/g)];
    assert.ok(selectors.length > 0, `${where}: no metric selector in ${expr}`);
    for (const [, name, matchers] of selectors) {
      const job = /job="([^"]+)"/.exec(matchers)?.[1];
      assert.ok(job, `${where}: ${name} without a job matcher`);
      assert.ok(jobs[job], `${where}: unknown job ${job}`);
      assert.ok(jobs[job].has(name), `${where}: job ${job} does not export ${name}`);
    }
  }
});
