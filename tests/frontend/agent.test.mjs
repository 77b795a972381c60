// The front end's requests to agents and to the manager's registry: each goes to a path and
// method the server's API document has, with query parameters and body fields it declares; the
// bounds of slow requests; empty answers; and process IDs that would lead a request elsewhere.
import { test, mock, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { agentApi } from '../../frontend/js/agent.js';
import { addHost, deleteHost, listHosts } from '../../frontend/js/registry.js';
import { sourceDir } from './dashboards.mjs';

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
  mock.timers.reset();
});

// Answers every request with `body` and records it.
function stubFetch(body = '') {
  const calls = [];
  globalThis.fetch = async (url, init) => {
    calls.push({ url: new URL(url, 'http://cell'), method: init.method, body: init.body === undefined ? undefined : JSON.parse(init.body) });
    return new Response(body, { status: 200 });
  };
  return calls;
}

const apiDoc = (name) => JSON.parse(readFileSync(join(sourceDir, 'api', name), 'utf8'));

// The operation of `doc` a request reaches once `prefix` (the route and the server's /v1) is
// taken off its path; fails the test for a path, method, query parameter or body field the
// document does not have.
function checkDocumented(doc, prefix, { url, method, body }) {
  const where = `${method} ${url.pathname}${url.search}`;
  assert.ok(url.pathname.startsWith(prefix), `${where}: outside ${prefix}`);
  const path = url.pathname.slice(prefix.length);
  const template = Object.keys(doc.paths).find((p) =>
    new RegExp(`^${p.replace(/\{[^}]+\}/g, '[0-9]+')}$`).test(path));
  assert.ok(template, `${where}: no such path in the API document`);
  const op = doc.paths[template][method.toLowerCase()];
  assert.ok(op, `${where}: the API document has no ${method} of ${template}`);
  const queryNames = (op.parameters ?? []).filter((p) => p.in === 'query').map((p) => p.name);
  for (const name of url.searchParams.keys()) assert.ok(queryNames.includes(name), `${where}: undeclared query parameter ${name}`);
  if (body !== undefined) {
    assert.ok(op.requestBody, `${where}: a body where the API document takes none`);
    let schema = op.requestBody.content['application/json'].schema;
    if (schema.$ref) schema = doc.components.schemas[schema.$ref.split('/').pop()];
    for (const [k, v] of Object.entries(body)) {
      const field = schema.properties?.[k];
      assert.ok(field, `${where}: undeclared body field ${k}`);
      if (field.enum) assert.ok(field.enum.includes(v), `${where}: ${k} ${v} is not one of ${field.enum}`);
    }
  }
  return template;
}

// [what, call, path template reached, method]
const AGENT_CALLS = [
  ['ping', (a) => a.ping(), '/ping', 'GET'],
  ['topology', (a) => a.topology(), '/core/topology', 'GET'],
  ['processes', (a) => a.processes(), '/core/processes', 'GET'],
  ['host metrics', (a) => a.coreMetrics(), '/core/metrics', 'GET'],
  ['tiering metrics', (a) => a.tieringMetrics(), '/tiering/metrics', 'GET'],
  ['tiered processes', (a) => a.tieredProcesses(), '/tiering/processes', 'GET'],
  ['tier a process', (a) => a.tier(7), '/tiering/process/{PID}', 'POST'],
  ['tier a tree', (a) => a.tier(7, { tree: true }), '/tiering/processes/{PID}', 'POST'],
  ['untier a process', (a) => a.untier(7), '/tiering/process/{PID}', 'DELETE'],
  ['untier a tree', (a) => a.untier(7, { tree: true }), '/tiering/processes/{PID}', 'DELETE'],
  ['NUMA balancing', (a) => a.numaBalancing(), '/tiering/numa-balancing', 'GET'],
  ['NUMA balancing on', (a) => a.setNumaBalancing(true), '/tiering/numa-balancing', 'POST'],
  ['NUMA balancing off', (a) => a.setNumaBalancing(false), '/tiering/numa-balancing', 'POST'],
  ['tiering configuration', (a) => a.tieringConfig(), '/tiering/config', 'GET'],
  ['save the configuration', (a) => a.saveTieringConfig({ enable: true, policy: 'bandwidth', DRAMCXLRatio: 0.5, threshold: 2048 }), '/tiering/config', 'POST'],
  ['profiled processes', (a) => a.wssProcesses(), '/wss/processes', 'GET'],
  ['start profiling', (a) => a.startWss(7, 60000), '/wss/processes/{PID}', 'POST'],
  ['stop profiling', (a) => a.stopWss(7), '/wss/processes/{PID}', 'DELETE'],
  ['profiling history', (a) => a.wssHistory(1000, 2000), '/wss/history', 'GET'],
];

test('every agent request is one of the agent API document, through the route or not', async () => {
  const doc = apiDoc('cordhost.json');
  for (const base of ['/10.0.0.5-8090', '/--1-8090', '']) {
    const api = agentApi(base);
    assert.equal(api.docs, `${base}/docs`);
    for (const [what, call, template, method] of AGENT_CALLS) {
      const calls = stubFetch();
      await call(api);
      assert.equal(calls.length, 1, what);
      assert.equal(calls[0].method, method, what);
      assert.equal(checkDocumented(doc, `${base}/v1`, calls[0]), template, what);
    }
  }
});

test('what the agent is asked: PIDs, durations, times and switch values', async () => {
  const api = agentApi('/h-1');
  for (const [call, want] of [
    [(a) => a.tier(4321, { tree: true }), { path: '/h-1/v1/tiering/processes/4321' }],
    [(a) => a.startWss(0, 0), { path: '/h-1/v1/wss/processes/0', query: { duration: '0' } }],
    [(a) => a.startWss(12, 90000), { path: '/h-1/v1/wss/processes/12', query: { duration: '90000' } }],
    [(a) => a.wssHistory(1700000000000, 1700003600000), { query: { startTimestamp: '1700000000000', endTimestamp: '1700003600000' } }],
    [(a) => a.setNumaBalancing(true), { body: { 'numa-enabled': 1 } }],
    [(a) => a.setNumaBalancing(false), { body: { 'numa-enabled': 0 } }],
    [(a) => a.saveTieringConfig({ enable: false }), { body: { enable: false } }],
  ]) {
    const calls = stubFetch();
    await call(api);
    const [req] = calls;
    if (want.path) assert.equal(req.url.pathname, want.path);
    if (want.query) assert.deepEqual(Object.fromEntries(req.url.searchParams), want.query);
    if (want.body) assert.deepEqual(req.body, want.body);
  }
});

test('empty answers: lists become [], the configuration {}, a one-process tiering null', async () => {
  const api = agentApi('');
  for (const [what, call, want] of [
    ['processes', (a) => a.processes(), []],
    ['tiered processes', (a) => a.tieredProcesses(), []],
    ['profiled processes', (a) => a.wssProcesses(), []],
    ['profiling started', (a) => a.startWss(7, 1000), []],
    ['profiling stopped', (a) => a.stopWss(7), []],
    ['profiling history', (a) => a.wssHistory(0, 1), []],
    ['tiering configuration', (a) => a.tieringConfig(), {}],
    ['tier a process', (a) => a.tier(7), null],
    ['topology', (a) => a.topology(), null],
  ]) {
    stubFetch('');
    assert.deepEqual(await call(api), want, what);
  }
  stubFetch('[3,4]');
  assert.deepEqual(await api.tier(3, { tree: true }), [3, 4]);
  stubFetch('memory_usage_bytes{numa_node="1"} 5\n');
  assert.deepEqual((await api.coreMetrics()).get('memory_usage_bytes'), [{ labels: { numa_node: '1' }, value: 5 }]);
});

test('a PID that is not a whole number is refused before any request', async () => {
  const api = agentApi('/10.0.0.5-8090');
  for (const pid of ['../../../v1/hosts/1', '7', -1, 1.5, NaN, undefined, null, 2 ** 53]) {
    for (const [what, call] of [
      ['tier', (a) => a.tier(pid)], ['untier a tree', (a) => a.untier(pid, { tree: true })],
      ['start profiling', (a) => a.startWss(pid, 1000)], ['stop profiling', (a) => a.stopWss(pid)],
    ]) {
      const calls = stubFetch();
      await assert.rejects(call(api), /is not a process ID/, `${what} ${String(pid)}`);
      assert.deepEqual(calls, [], `${what} ${String(pid)}`);
    }
  }
});

// A fetch that answers only when aborted, and the bound of the request it was given (from the
// message the page would show).
async function boundOf(call) {
  mock.timers.enable({ apis: ['setTimeout'] });
  globalThis.fetch = (url, init) => new Promise((resolve, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))));
  const answer = call().then(() => 'answered', (e) => e.message);
  mock.timers.tick(120000);
  const message = await answer;
  mock.timers.reset();
  return /No answer within (\S+) s/.exec(message)?.[1];
}

test('slow requests wait 30 s, the others 10 s, and a page-wide bound overrides both', async () => {
  const host = agentApi('/h-1');
  const cell = agentApi('/h-1', { timeoutMs: 8000 });
  for (const [what, call, seconds] of [
    ['topology', () => host.topology(), '30'],
    ['processes', () => host.processes(), '30'],
    ['host metrics', () => host.coreMetrics(), '30'],
    ['tiering metrics', () => host.tieringMetrics(), '30'],
    ['tier a tree', () => host.tier(7, { tree: true }), '30'],
    ['start profiling', () => host.startWss(7, 1000), '30'],
    ['ping', () => host.ping(), '10'],
    ['tiered processes', () => host.tieredProcesses(), '10'],
    ['save the configuration', () => host.saveTieringConfig({ enable: true }), '10'],
    ['stop profiling', () => host.stopWss(7), '10'],
    ['cell: ping', () => cell.ping(), '8'],
    ['cell: host metrics', () => cell.coreMetrics(), '8'],
    ['cell: tiered processes', () => cell.tieredProcesses(), '8'],
    ['add a host', () => addHost('10.0.0.5', 8090), '30'],
  ]) {
    assert.equal(await boundOf(call), seconds, what);
  }
});

test('registry requests are ones of the manager API document; a host ID stays one path segment', async () => {
  const doc = apiDoc('cordhub.json');
  for (const [what, call, template, method] of [
    ['list', () => listHosts(), '/hosts', 'GET'],
    ['add', () => addHost('10.0.0.5', 8090), '/hosts', 'POST'],
    ['delete', () => deleteHost(3), '/hosts/{ID}', 'DELETE'],
  ]) {
    const calls = stubFetch('{"ID":1,"address":"10.0.0.5","port":8090}');
    await call();
    assert.equal(calls[0].method, method, what);
    assert.equal(checkDocumented(doc, '/v1', calls[0]), template, what);
  }
  const calls = stubFetch('');
  await deleteHost('1/../../x');
  assert.equal(calls[0].url.pathname, '/v1/hosts/1%2F..%2F..%2Fx');
  stubFetch('null');
  assert.deepEqual(await listHosts(), []);
});
