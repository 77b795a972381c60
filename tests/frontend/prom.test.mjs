// The cell page's merge of Prometheus's five instant answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hostFigures } from '../../frontend/js/prom.js';

const sample = (instance, value, labels = {}) => ({ metric: { instance, ...labels }, time: 1.7e12, value });

test('figures by host; a scrape gone stale between the queries leaves its host without one', () => {
  const figures = hostFigures(
    // up: a and b scraped, c down, d's first scrape not in this answer yet
    [sample('a:8090', 1), sample('b:8090', 1), sample('c:8090', 0)],
    // its timestamp: b's scrape passed out of the look-back before this query; d's came in
    [sample('a:8090', 1699999990), sample('c:8090', 1699999980), sample('d:8090', 1699999995)],
    [sample('a:8090', 100, { memory_type: 'dram' }), sample('a:8090', 50, { memory_type: 'cxl' }), sample('b:8090', 7, { memory_type: 'dram' })],
    [sample('a:8090', 40, { numa_node: '1' }), sample('a:8090', 110, { numa_node: '0' })],
    [sample('a:8090', 3)],
  );
  assert.deepEqual(figures.get('a:8090'), {
    up: true, time: 1699999990000, dram: 100, cxl: 50, nodes: [{ node: 1, value: 40 }, { node: 0, value: 110 }], tiered: 3,
  });
  assert.equal(figures.get('b:8090').up, undefined);
  assert.deepEqual(figures.get('c:8090'), { up: false, time: 1699999980000, nodes: [] });
  assert.equal(figures.get('d:8090').up, undefined);
  assert.equal(figures.get('e:8090'), undefined);
});
