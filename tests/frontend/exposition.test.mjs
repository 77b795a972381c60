// The front end's reader of the agents' metrics text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseExposition, value, samples } from '../../frontend/js/exposition.js';

test('samples, labels with escapes, special and exponent values', () => {
  const m = parseExposition([
    '# HELP memory_usage_bytes Memory usage of each NUMA node in bytes.',
    '# TYPE memory_usage_bytes gauge',
    'memory_usage_bytes{numa_node="0"} 5.2459245568e+10',
    'memory_usage_bytes{numa_node="10"} 0',
    'process_dram_usage_bytes{pid="7"} NaN',
    'x{a="q\\"uote\\\\back\\nline",b="2"} +Inf',
    'cxl_write_system_bytes_per_second -Inf 1700000000000',
    '',
  ].join('\n'));
  assert.equal(value(m, 'memory_usage_bytes', { numa_node: '0' }), 52459245568);
  assert.equal(value(m, 'memory_usage_bytes', { numa_node: '10' }), 0);
  assert.ok(Number.isNaN(value(m, 'process_dram_usage_bytes', { pid: '7' })));
  assert.deepEqual(samples(m, 'x')[0], { labels: { a: 'q"uote\\back\nline', b: '2' }, value: Infinity });
  assert.equal(value(m, 'cxl_write_system_bytes_per_second'), -Infinity);
  assert.equal(value(m, 'memory_usage_bytes', { numa_node: '3' }), undefined);
});

test('a malformed line is an error that names it', () => {
  for (const [line, n] of [['ok 1\nbad{a="1" 2', 2], ['name{a=1} 3', 1], ['name value', 1], ['{a="1"} 1', 1]]) {
    assert.throws(() => parseExposition(line), new RegExp(`line ${n}`), line);
  }
});
