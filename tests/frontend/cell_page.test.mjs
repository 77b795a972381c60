// The cell page's logic, without a browser: the registry's hosts as rows, the filter, where each
// row's figures come from and what the page says of them, and the CXL share's line.
import { test, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { parseExposition } from '../../frontend/js/exposition.js';
import { hostFigures } from '../../frontend/js/prom.js';
import {
  addRequest, deleteQuestion, filterQuery, firstScreenful, hostEntry, hostsSummary, liveText, memoryFigures,
  pointsByInstance, routeMatches, scrapeError, shareText, sparkPoints, splitByFigures,
} from '../../frontend/js/cell/hosts.js';
import { agentFigures } from '../../frontend/js/cell/live.js';

test('a registry host as its row shows it', () => {
  for (const [host, route, label, href, instance] of [
    [{ ID: 1, address: '10.0.0.5' }, '10.0.0.5-8090', '10.0.0.5:8090', 'host.html?route=10.0.0.5-8090', '10.0.0.5:8090'],
    [{ ID: 2, address: '::1', port: 9005 }, '--1-9005', '::1:9005', 'host.html?route=--1-9005', '[::1]:9005'],
    [{ ID: 3, address: 'node-7.cell', port: 1 }, 'node-7.cell-1', 'node-7.cell:1', 'host.html?route=node-7.cell-1', 'node-7.cell:1'],
    // The manager refuses such an address; should one be listed, its link stays one parameter.
    [{ ID: 4, address: 'a&b=<c>', port: 80 }, 'a&b=<c>-80', 'a&b=<c>:80', 'host.html?route=a%26b%3D%3Cc%3E-80', 'a&b=<c>:80'],
  ]) {
    assert.deepEqual(hostEntry(host), { host, route, label, href, instance });
  }
});

test('the filter matches addresses typed with ":" against routes, and the count it shows', () => {
  const routes = ['127.0.1.17-9100', '127.0.1.170-9100', '127.0.1.7-9100', '--1-9005', 'Node-A.cell-8090'];
  const matching = (text) => routes.filter((r) => routeMatches(r, filterQuery(text)));
  assert.deepEqual(matching(''), routes);
  assert.deepEqual(matching(' 127.0.1.17 '), ['127.0.1.17-9100', '127.0.1.170-9100']);
  assert.deepEqual(matching('127.0.1.17:9100'), ['127.0.1.17-9100']);
  assert.deepEqual(matching('::1'), ['--1-9005']);
  assert.deepEqual(matching('node-a'), ['Node-A.cell-8090']);
  for (const [state, want] of [
    [{ query: '', shown: 200, built: 200, unbuilt: 0 }, '200 hosts'],
    [{ query: '', shown: 1, built: 1, unbuilt: 0 }, '1 host'],
    [{ query: '', shown: 0, built: 0, unbuilt: 0 }, '0 hosts'],
    [{ query: '17', shown: 11, built: 200, unbuilt: 0 }, '11 of 200 hosts'],
    // While rows are still being built the matches are not all counted yet.
    [{ query: '17', shown: 3, built: 45, unbuilt: 155 }, '200 hosts'],
  ]) {
    assert.equal(hostsSummary(state), want, JSON.stringify(state));
  }
  assert.equal(firstScreenful(900), 45);
  assert.equal(firstScreenful(100), 20);
});

test('rows by what Prometheus knows of their host, and the line that says so', () => {
  const now = 1700000100000;
  const s = (instance, value, labels = {}) => ({ metric: { instance, ...labels }, value });
  const figures = hostFigures(
    [s('a:1', 1), s('b:1', 1), s('c:1', 0)],
    [s('a:1', 1700000090), s('b:1', 1699999800), s('c:1', 1700000095)],
    [s('a:1', 5, { memory_type: 'dram' })],
    [s('a:1', 3, { numa_node: '10' }), s('a:1', 4, { numa_node: '2' })],
    [],
  );
  const rows = ['a:1', 'b:1', 'c:1', 'd:1'].map((instance) => ({ instance }));
  const split = splitByFigures(rows, figures);
  assert.deepEqual(split.up.map((u) => u.row.instance), ['a:1', 'b:1']);
  assert.deepEqual(split.up[0].figures.nodes.map((n) => n.node), [2, 10]);
  assert.deepEqual(figures.get('a:1').nodes.map((n) => n.node), [10, 2], 'the answer itself is left as it was');
  assert.deepEqual(split.down.map((r) => r.instance), ['c:1']);
  assert.deepEqual(split.ask.map((r) => r.instance), ['d:1']);
  assert.equal(liveText(4, split, now), 'Live figures of 3 of 4 hosts from the cell\'s Prometheus (scraped 10 s to 5 min ago). ' +
    'It has no scrape of 1 yet: those rows are asked from their agents directly while on screen.');
  // Only hosts it found down: no scrape ages to give.
  assert.equal(liveText(1, { up: [], down: [rows[2]], ask: [] }, now), 'Live figures of 1 of 1 hosts from the cell\'s Prometheus.');
  assert.equal(liveText(1, splitByFigures([rows[0]], figures), now), 'Live figures of 1 of 1 hosts from the cell\'s Prometheus (scraped 10 s to 10 s ago).');
});

test('why Prometheus could not scrape a host', () => {
  const now = 1700000100000;
  for (const [target, want] of [
    [{ lastScrape: now - 3000, lastError: 'connection refused' }, 'Prometheus could not scrape it 3 s ago: connection refused'],
    [{ lastScrape: NaN, lastError: 'connection refused' }, 'Prometheus could not scrape it: connection refused'],
    [{ lastScrape: -62135596800000, lastError: '' }, 'Prometheus could not scrape it: no reason given'],
  ]) {
    assert.equal(scrapeError(target, now), want);
  }
});

test('an agent\'s memory figures from its metrics, nodes in numeric order', () => {
  assert.deepEqual(memoryFigures(parseExposition([
    'memory_usage_total_bytes{memory_type="all"} 4096', 'memory_usage_total_bytes{memory_type="dram"} 3072',
    'memory_usage_total_bytes{memory_type="cxl"} 1024',
    'memory_usage_bytes{numa_node="10"} 1', 'memory_usage_bytes{numa_node="2"} 2', 'memory_usage_bytes{numa_node="0"} 3',
  ].join('\n'))), { dram: 3072, cxl: 1024, nodes: [{ node: 0, value: 3 }, { node: 2, value: 2 }, { node: 10, value: 1 }] });
  assert.deepEqual(memoryFigures(parseExposition('')), { dram: undefined, cxl: undefined, nodes: [] });
});

test('the CXL share\'s line: finite points only, time across, share up, clamped to the box', () => {
  const byInstance = pointsByInstance([
    { metric: { instance: 'a:1' }, points: [[0, NaN], [60, 0.5], [120, Infinity], [180, 0.25]] },
    { metric: { instance: 'b:1' }, points: [[0, NaN]] },
  ]);
  assert.deepEqual(byInstance.get('a:1'), [[60, 0.5], [180, 0.25]]);
  assert.deepEqual(byInstance.get('b:1'), []);
  assert.deepEqual(sparkPoints([[0, 0], [50, 1], [75, 1.5], [100, -0.5]], 0, 100, 100, 20),
    ['2.0,18.0', '50.0,2.0', '74.0,2.0', '98.0,18.0']);
  assert.equal(shareText(0.25), '25.0 %');
  assert.equal(shareText(1 / 3), '33.3 %');
});

test('the host to add, and the question before deleting one', () => {
  for (const [address, port, want] of [
    [' 10.0.0.5 ', '8090', { address: '10.0.0.5', port: 8090 }],
    ['::1', '1', { address: '::1', port: 1 }],
    ['h', '65535', { address: 'h', port: 65535 }],
    ['  ', '8090', { error: 'Enter the address of the host.' }],
    ['h', '', { error: 'The port must be a number from 1 to 65535.' }],
    ['h', '0', { error: 'The port must be a number from 1 to 65535.' }],
    ['h', '65536', { error: 'The port must be a number from 1 to 65535.' }],
    ['h', '80.5', { error: 'The port must be a number from 1 to 65535.' }],
  ]) {
    assert.deepEqual(addRequest(address, port), want, `${address} ${port}`);
  }
  assert.equal(deleteQuestion(3, '10.0.0.5:8090'),
    'Delete host 3 (10.0.0.5:8090) from the cell? Prometheus stops scraping it and its proxy route goes away.');
});

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
  mock.timers.reset();
});

// An agent behind the cell's proxy whose answers are by path: [status, body].
function stubAgent(answers) {
  const asked = [];
  globalThis.fetch = async (url) => {
    asked.push(url);
    const [status, body] = answers[url.replace(/^\/[^/]+\/v1/, '')] ?? [404, ''];
    return new Response(body, { status });
  };
  return asked;
}

test('an agent\'s figures for its row: down, up with figures, or up with what failed', async () => {
  const metrics = 'memory_usage_total_bytes{memory_type="dram"} 2048\nmemory_usage_bytes{numa_node="0"} 2048\n';
  for (const [what, answers, want, upCalls] of [
    ['all well', { '/ping': [204, null], '/core/metrics': [200, metrics], '/tiering/processes': [200, '[7,8]'] },
      { metrics: { dram: 2048, cxl: undefined, nodes: [{ node: 0, value: 2048 }] }, tiered: { count: 2 } }, 1],
    ['none tiered', { '/ping': [204, null], '/core/metrics': [200, ''], '/tiering/processes': [200, 'null'] },
      { metrics: { dram: undefined, cxl: undefined, nodes: [] }, tiered: { count: 0 } }, 1],
    ['unreachable', { '/ping': [502, ''] },
      { down: '502 : the cell\'s proxy could not reach the agent' }, 0],
    ['failing collectors', { '/ping': [204, null], '/core/metrics': [500, 'boom'], '/tiering/processes': [503, ''] },
      { metrics: { error: '500 : boom' }, tiered: { error: '503 : the cell\'s proxy could not reach the agent' } }, 1],
    ['malformed metrics', { '/ping': [204, null], '/core/metrics': [200, 'bad{ 1\n'], '/tiering/processes': [200, '[]'] },
      { metrics: { error: 'Malformed metrics line 1: bad{ 1' }, tiered: { count: 0 } }, 1],
  ]) {
    stubAgent(answers);
    let up = 0;
    assert.deepEqual(await agentFigures('h-1', () => up++), want, what);
    assert.equal(up, upCalls, what);
  }
  const asked = stubAgent({});
  assert.deepEqual(await agentFigures('../v1/hosts', () => assert.fail('not up')),
    { down: 'This address cannot be reached through a proxy route.' });
  assert.deepEqual(asked, [], 'no request for a route that is not one');
});

test('an agent that does not answer is given up on after 8 s', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  globalThis.fetch = (url, init) => new Promise((resolve, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
  const figures = agentFigures('h-1', () => assert.fail('not up'));
  mock.timers.tick(60000);
  assert.deepEqual(await figures, { down: 'No answer within 8 s (GET /h-1/v1/ping)' });
});
