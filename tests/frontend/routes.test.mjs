// Route names of agents, both ways: the cell page makes them from the registry, the host page
// turns them back into the agent's address and Prometheus's name for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { instanceName, routeAgent, routeName, validRoute } from '../../frontend/js/common.js';

test('a route name leads back to its agent', () => {
  for (const [address, port, route, instance] of [
    ['10.0.0.5', 8090, '10.0.0.5-8090', '10.0.0.5:8090'],
    ['::1', 8090, '--1-8090', '[::1]:8090'],
    ['fe80::1', 1, 'fe80--1-1', '[fe80::1]:1'],
    ['2001:db8:0:0:1:0:0:1', 65535, '2001-db8-0-0-1-0-0-1-65535', '[2001:db8:0:0:1:0:0:1]:65535'],
    ['::ffff:10.0.0.5', 8090, '--ffff-10.0.0.5-8090', '[::ffff:10.0.0.5]:8090'],
    ['node-7.cell', 9000, 'node-7.cell-9000', 'node-7.cell:9000'],
    ['localhost', 8090, 'localhost-8090', 'localhost:8090'],
    ['cafe-babe', 80, 'cafe-babe-80', 'cafe-babe:80'],
  ]) {
    assert.equal(routeName(address, port), route);
    assert.ok(validRoute(route), route);
    assert.deepEqual(routeAgent(route), { address, port }, route);
    assert.equal(instanceName(address, port), instance);
  }
  for (const notRoute of ['', '8090', 'host', 'host-', '-8090']) assert.equal(routeAgent(notRoute), null, notRoute);
});
