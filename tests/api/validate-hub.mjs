#!/usr/bin/env node
// Checks the manager's built-in API document: OpenAPI 3.0 validity, then the six operations
// and the records the handlers, the front end and the stored registry rely on.
// Usage: node validate-hub.mjs [path/to/cordhub.json]

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual, inspect } from 'node:util';

const require = createRequire(new URL('../../tools/npm/package.json', import.meta.url));
const SwaggerParser = require('@apidevtools/swagger-parser');

const file = process.argv[2] ?? fileURLToPath(new URL('../../api/cordhub.json', import.meta.url));
const doc = JSON.parse(readFileSync(file, 'utf8'));

let passed = 0;
const failures = [];
const show = (v) => inspect(v, { depth: 6, breakLength: Infinity });
function same(what, actual, expected) {
  if (isDeepStrictEqual(actual, expected)) passed++;
  else failures.push(`${what}: got ${show(actual)}, want ${show(expected)}`);
}

try {
  await SwaggerParser.validate(structuredClone(doc));
  passed++;
} catch (e) {
  failures.push(`OpenAPI 3.0 validation: ${e.message}`);
}

same('openapi', doc.openapi, '3.0.0');
same('info', [doc.info?.title, doc.info?.description, doc.info?.version],
  ['Cordane Orbanel Server', 'The server that runs on the management host in the compute cell.', '1.0.0']);
same('servers', doc.servers, [{ url: '/v1' }]);

const ref = (n) => ({ $ref: `#/components/schemas/${n}` });
const json = (schema) => ({ 'application/json': { schema } });
const id = (description) => [{ name: 'ID', in: 'path', description, required: true, style: 'simple',
  schema: { type: 'integer', format: 'uint64' } }];
// method, path, operationId, description, parameters, body, success status and content (the
// host list is null while there are none)
const ops = [
  ['get', '/hosts', 'FindHosts', 'Returns all compute hosts managed by the cell', undefined, undefined,
    ['200', 'Array of compute hosts', json({ type: 'array', nullable: true, items: ref('ComputeHost') })]],
  ['post', '/hosts', 'AddHost', 'Adds a compute host', undefined,
    { description: 'Compute host to add', required: true, content: json(ref('NewComputeHost')) },
    ['201', 'Compute host response', json(ref('ComputeHost'))]],
  ['get', '/hosts/{ID}', 'FindHostById', 'Returns a compute host based on a single ID', id('ID of compute host to fetch'),
    undefined, ['200', 'Compute host response', json(ref('ComputeHost'))], ['404', 'Not found']],
  ['delete', '/hosts/{ID}', 'DeleteHost', 'Deletes a single compute host based on the ID supplied',
    id('ID of compute host to delete'), undefined, ['204', 'Compute host deleted'], ['404', 'Not found']],
  ['get', '/package-info', 'GetPkgInfo', 'Returns package information', undefined, undefined,
    ['200', 'Get package information', json(ref('PkgInfo'))]],
  ['get', '/ping', 'Ping', 'Tests that the API process is running and has received the request.', undefined, undefined,
    ['204', 'Ping request received']],
];
let count = 0;
for (const p of Object.values(doc.paths)) count += Object.keys(p).length;
same('operation count', count, ops.length);
for (const [method, path, opId, description, parameters, body, ...answers] of ops) {
  const op = doc.paths?.[path]?.[method];
  same(`${opId} present`, op !== undefined, true);
  if (!op) continue;
  same(`${opId} operationId`, op.operationId, opId);
  same(`${opId} description`, op.description, description);
  same(`${opId} parameters`, op.parameters, parameters);
  same(`${opId} requestBody`, op.requestBody, body);
  const want = {};
  for (const [status, d, content] of answers) want[status] = content ? { description: d, content } : { description: d };
  // Error answers are the message in plain text.
  want.default = { description: 'Unexpected error', content: { 'text/plain': { schema: { type: 'string' } } } };
  same(`${opId} responses`, op.responses, want);
}

const s = doc.components?.schemas ?? {};
same('NewComputeHost required', s.NewComputeHost?.required, ['address']);
same('NewComputeHost port', s.NewComputeHost?.properties?.port,
  { type: 'integer', format: 'uint32', default: 8090, description: 'Port number on which the Cordane agent is listening' });
same('NewComputeHost address', s.NewComputeHost?.properties?.address, { type: 'string', description: 'IP address or host name' });
same('ComputeHost', s.ComputeHost, { allOf: [ref('NewComputeHost'), { type: 'object',
  properties: { ID: { type: 'integer', format: 'uint64', description: 'Unique ID of a compute host' } }, required: ['ID'] }] });
same('PkgInfo members', Object.keys(s.PkgInfo?.properties ?? {}), ['buildTime', 'pkgName', 'version']);
same('PkgInfo required', s.PkgInfo?.required, ['buildTime', 'pkgName', 'version']);
same('schema names', Object.keys(s).sort(), ['ComputeHost', 'NewComputeHost', 'PkgInfo']);

for (const f of failures) console.error(`FAIL ${f}`);
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
