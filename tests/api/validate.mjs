#!/usr/bin/env node
// Checks the agent's built-in API document: first against the OpenAPI 3.0
// schema, then against the facts the server frame, the binding layer and the
// agent client rely on (operations, parameters, records, required members).
// Usage: node validate.mjs [path/to/cordhost.json]

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual, inspect } from 'node:util';

const require = createRequire(new URL('../../tools/npm/package.json', import.meta.url));
const SwaggerParser = require('@apidevtools/swagger-parser');

const file = process.argv[2] ?? fileURLToPath(new URL('../../api/cordhost.json', import.meta.url));

let passed = 0;
const failures = [];
function check(what, ok, detail = '') {
  if (ok) passed++;
  else failures.push(detail ? `${what}: ${detail}` : what);
}
const show = (v) => inspect(v, { depth: 6, breakLength: Infinity });
function same(what, actual, expected) {
  check(what, isDeepStrictEqual(actual, expected), `got ${show(actual)}, want ${show(expected)}`);
}
function finish() {
  for (const f of failures) console.error(`FAIL ${f}`);
  console.log(`${passed} passed, ${failures.length} failed`);
  process.exit(failures.length ? 1 : 0);
}

// Byte order of member names (upper case before lower case), as the JSON encoder writes them.
const byteCmp = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
const isByteSorted = (names) => names.every((n, i) => i === 0 || byteCmp(names[i - 1], n) < 0);

let raw, doc;
try {
  raw = readFileSync(file, 'utf8');
  doc = JSON.parse(raw);
  check('document is JSON', true);
} catch (e) {
  check('document is JSON', false, `${file}: ${e.message}`);
  finish();
}

// ---------------------------------------------------------------- OpenAPI schema
try {
  // validate() dereferences in place; keep the original for the checks below.
  await SwaggerParser.validate(structuredClone(doc));
  check('OpenAPI 3.0 validation', true);
} catch (e) {
  check('OpenAPI 3.0 validation', false, e.message);
}

// ---------------------------------------------------------------- top level
same('openapi version', doc.openapi, '3.0.0');
same('info.title', doc.info?.title, 'Cordane Host Agent');
same('info.description', doc.info?.description, 'The host agent that runs on each compute host in the compute cell.');
same('info.version', doc.info?.version, '1.0.0');
check('info.contact.email', /^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(doc.info?.contact?.email ?? ''), show(doc.info?.contact));
check('info.contact.url', /^https?:\/\/\S+$/.test(doc.info?.contact?.url ?? ''), show(doc.info?.contact));
same('servers', doc.servers, [{ url: '/v1' }]);
for (const key of ['security', 'tags', 'externalDocs']) check(`no top-level ${key}`, !(key in doc));
same('components hold only schemas', Object.keys(doc.components ?? {}), ['schemas']);

// ---------------------------------------------------------------- references
// The frame refuses references to other files, so every $ref must be internal and resolve.
function walk(node, at, visit) {
  if (Array.isArray(node)) node.forEach((v, i) => walk(v, `${at}/${i}`, visit));
  else if (node && typeof node === 'object') {
    visit(node, at);
    for (const [k, v] of Object.entries(node)) walk(v, `${at}/${k}`, visit);
  }
}
const resolve = (ptr) => ptr.slice(2).split('/').map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'))
  .reduce((n, k) => (n && typeof n === 'object' ? n[k] : undefined), doc);
const badRefs = [];
walk(doc, '#', (n, at) => {
  if (!('$ref' in n)) return;
  if (typeof n.$ref !== 'string' || !n.$ref.startsWith('#/components/') || resolve(n.$ref) === undefined) {
    badRefs.push(`${at}: ${n.$ref}`);
  }
  if (Object.keys(n).length !== 1) badRefs.push(`${at}: siblings beside $ref are ignored by OpenAPI 3.0`);
});
check('every $ref is internal, alone and resolves', badRefs.length === 0, badRefs.join('; '));

// ---------------------------------------------------------------- operations
const ref = (name) => ({ $ref: `#/components/schemas/${name}` });
const u32 = { type: 'integer', format: 'uint32' };
// Lists go out as null when there is nothing to list.
const pidList = { type: 'array', nullable: true, items: u32 };
const listOf = (name) => ({ type: 'array', nullable: true, items: ref(name) });
const PROC = 'PID of the target process';
const TREE = 'PID of the target process tree root';
const pid = (description) => ({ name: 'PID', in: 'path', format: 'uint32', description });
const q = (name, description, example) => ({ name, in: 'query', format: 'uint64', description, example });

// success: [status, media type or null, schema, example]
const OPS = [
  ['GET', '/core/metrics', 'GetSystemMetrics', [], null, ['200', 'text/plain', { type: 'string' }],
    'Returns system metrics in Promethues format.', null, 'System metrics in Promethues format'],
  ['GET', '/core/processes', 'GetProcesses', [], null, ['200', 'application/json', listOf('Process')],
    null, 'Returns all processes running on host.', 'Array of process object'],
  ['GET', '/core/topology', 'GetTopology', [], null, ['200', 'application/json', ref('Machine')],
    'Returns the hardware device topology of the system', null, 'A topology object'],
  ['GET', '/ping', 'Ping', [], null, ['204'],
    null, 'Tests that the API process is running and has received the request.', 'Ping request received'],
  ['GET', '/tiering/config', 'GetTieringConfig', [], null, ['200', 'application/json', ref('TieringConfig')],
    null, 'Returns the current tiering configuration', 'Current tiering configuration'],
  ['POST', '/tiering/config', 'SetTieringConfig', [], 'TieringConfig', ['204'],
    null, 'Set the tiering configuration', 'Tiering configuration has been set'],
  ['GET', '/tiering/metrics', 'GetTieringMetrics', [], null, ['200', 'text/plain', { type: 'string' }],
    'Returns metrics of tiered processes in Promethues format.', null, 'Tiering metrics in Promethues format'],
  ['GET', '/tiering/numa-balancing', 'GetNumaBalancing', [], null, ['200', 'application/json', u32, 0],
    null, 'Returns the current numa balancing setting', 'Current numa balancing setting'],
  ['POST', '/tiering/numa-balancing', 'SetNumaBalancing', [], 'numa', ['204'],
    null, 'Set the numa balancing', 'Numa Balancing set'],
  ['DELETE', '/tiering/process/{PID}', 'UntierProcess', [pid(PROC)], null, ['204'],
    null, 'Disables tiering for a single process, given its PID', 'Tiering disabled for the process'],
  ['POST', '/tiering/process/{PID}', 'TierProcess', [pid(PROC)], null, ['204'],
    null, 'Enables tiering for a single process, given its PID', 'Tiering enabled for the process'],
  ['GET', '/tiering/processes', 'GetTieringProcesses', [], null, ['200', 'application/json', pidList],
    null, 'Returns all process PIDs with tiering enabled', 'List of process PIDs with tiering enabled'],
  ['DELETE', '/tiering/processes/{PID}', 'UntierProcessTree', [pid(TREE)], null, ['200', 'application/json', pidList],
    null, 'Disables tiering for a process tree, given its root PID', 'List of process PIDs with tiering disabled by this request'],
  ['POST', '/tiering/processes/{PID}', 'TierProcessTree', [pid(TREE)], null, ['200', 'application/json', pidList],
    null, 'Enables tiering for a process tree, given its root PID', 'List of process PIDs with tiering enabled by this request'],
  ['GET', '/wss/history', 'GetWSSHistory', [
    q('startTimestamp', 'Start timestamp (milliseconds since the Epoch)', 0),
    q('endTimestamp', 'End timestamp (milliseconds since the Epoch)', 9223372036854775000),
  ], null, ['200', 'application/json', listOf('WSSEntry')],
    null, 'Returns WSS entries within a certain time range', 'List of process objects previously enabled for WSS monitoring'],
  ['GET', '/wss/metrics', 'GetWSSMetrics', [], null, ['200', 'text/plain', { type: 'string' }],
    'Returns metrics of working set size enabled processes in Promethues format.', null, 'Working Set Size metrics in Promethues format'],
  ['GET', '/wss/processes', 'GetWSSProcesses', [], null, ['200', 'application/json', listOf('WSSEntry')],
    null, 'Returns current process entries with WSS enabled', 'List of process entries with WSS enabled'],
  ['DELETE', '/wss/processes/{PID}', 'UnWSSProcessTree', [pid(TREE)], null, ['200', 'application/json', pidList],
    null, 'Disables WSS profiling for a process tree, given its root PID', 'List of process PIDs with WSS disabled by this request'],
  ['POST', '/wss/processes/{PID}', 'WSSProcessTree', [
    pid(TREE), q('duration', 'Duration for WSS profiling in milliseconds. 0 means forever.', 0),
  ], null, ['200', 'application/json', pidList],
    null, 'Enables WSS profiling for a process tree, given its root PID', 'List of process PIDs with WSS enabled by this request'],
  ['GET', '/wss/version', 'GetWSSVersion', [], null, ['200', 'application/json', { type: 'string' }, '1.0.0'],
    null, 'Returns the WSS Engine version', 'Returns string representing the WSS engine version'],
];

const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const found = new Map();
for (const [path, item] of Object.entries(doc.paths ?? {})) {
  for (const m of METHODS) if (item[m]) found.set(`${m.toUpperCase()} ${path}`, item[m]);
  check(`${path}: no path-level parameters`, !('parameters' in item));
}
same('operations by method and path', [...found.keys()].sort(), OPS.map((o) => `${o[0]} ${o[1]}`).sort());
const ids = [...found.values()].map((o) => o.operationId);
check('operationIds are unique', new Set(ids).size === ids.length, show(ids));

// Error answers are the message in plain text.
const errorDefault = { description: 'Unexpected error', content: { 'text/plain': { schema: { type: 'string' } } } };
const byId = {};
for (const [method, path, id, params, body, success, summary, description, successText] of OPS) {
  const op = found.get(`${method} ${path}`);
  const at = `${method} ${path}`;
  if (!op) continue; // reported above
  byId[id] = op;
  same(`${at} operationId`, op.operationId, id);
  same(`${at} summary`, op.summary, summary ?? undefined);
  if (description !== null) same(`${at} description`, op.description, description);
  else check(`${at} has a description`, typeof op.description === 'string' && op.description.length > 0);

  // Parameters: every one required, integer, bound by the frame's simple/form rules.
  const got = op.parameters ?? [];
  same(`${at} parameter names`, got.map((p) => `${p.in}:${p.name}`), params.map((p) => `${p.in}:${p.name}`));
  params.forEach((want, i) => {
    const p = got[i];
    if (!p) return;
    const pat = `${at} parameter ${want.name}`;
    same(`${pat} required`, p.required, true);
    same(`${pat} schema`, p.schema, { type: 'integer', format: want.format });
    same(`${pat} description`, p.description, want.description);
    if (want.in === 'path') same(`${pat} style`, [p.style, p.explode ?? false], ['simple', false]);
    else same(`${pat} style`, [p.style, p.explode], ['form', true]);
    same(`${pat} example`, p.example, want.example);
  });

  // Request body.
  if (body === 'TieringConfig') {
    same(`${at} request body`, op.requestBody, {
      description: 'Tiering configuration to set', required: true,
      content: { 'application/json': { schema: ref('TieringConfig') } },
    });
  } else if (body === 'numa') {
    // numa-enabled stays optional: an empty object passes validation.
    same(`${at} request body`, op.requestBody, {
      description: 'Numa balancing is set to 0 or 1', required: true,
      content: { 'application/json': { schema: {
        type: 'object', properties: { 'numa-enabled': { type: 'integer', format: 'uint32', enum: [0, 1] } },
      } } },
    });
  } else {
    check(`${at} has no request body`, !('requestBody' in op));
  }

  // Responses: exactly the success status plus default.
  const [status, media, schema, example] = success;
  same(`${at} response codes`, Object.keys(op.responses ?? {}).sort(), [status, 'default']);
  const ok = op.responses?.[status];
  same(`${at} ${status} description`, ok?.description, successText);
  if (!media) {
    check(`${at} ${status} has no content`, ok && !('content' in ok), show(ok?.content));
  } else {
    same(`${at} ${status} media types`, Object.keys(ok?.content ?? {}), [media]);
    same(`${at} ${status} schema`, ok?.content?.[media]?.schema, schema);
    if (example !== undefined) same(`${at} ${status} example`, ok?.content?.[media]?.example, example);
  }
  same(`${at} default response`, op.responses?.default, errorDefault);
}
check('endTimestamp example written with its exact digits',
  /"example": 9223372036854775000\b/.test(raw), 'the example must stay within signed 64 bits');

// ---------------------------------------------------------------- records
// Member shorthand: name, type, presence (A always / k when known), description, example.
const TYPES = {
  u8: { type: 'integer', format: 'uint8' },
  u16: { type: 'integer', format: 'uint16' },
  u32, u64: { type: 'integer', format: 'uint64' },
  i32: { type: 'integer', format: 'int32' },
  f64: { type: 'number', format: 'double' },
  f32: { type: 'number', format: 'float' },
  str: { type: 'string' },
  bool: { type: 'boolean' },
  map: { type: 'object', additionalProperties: true },
  '[u32]': { type: 'array', items: u32 },
  '[str]': { type: 'array', items: { type: 'string' } },
};
// A name ending in ? is a list that may be null.
const typeOf = (t) => t.endsWith('?') ? { ...typeOf(t.slice(0, -1)), nullable: true }
  : TYPES[t] ?? { type: 'array', items: ref(t.slice(1, -1)) };
const NONE = undefined;

const RECORDS = {
  Process: [null, [
    ['CPUUsagePercentage', 'f64', 'A', 'CPU usage percentage'],
    ['CXLUsage', 'u64', 'k', 'CXL usage in bytes'],
    ['DRAMUsage', 'u64', 'k', 'DRAM usage in bytes'],
    ['PID', 'u32', 'A', 'PID of the process'],
    ['PPID', 'u32', 'A', 'PPID of the process'],
    ['cmdline', 'str', 'A', 'Process command line'],
    ['name', 'str', 'A', 'Process name'],
    ['startTime', 'str', 'A', 'Start time of the process as UTC time'],
    ['user', 'str', 'A', 'Process username'],
  ], 'Describe a process'],
  TieringConfig: [null, [
    ['DRAMCXLRatio', 'f32', 'k', 'DRAM verses CXL ratio. 0 (0% dram, 100% cxl) and 1 (100% dram, 0% cxl)'],
    ['enable', 'bool', 'A', 'Specifies whether the QoS is enable or not'],
    ['policy', 'str', 'k', 'Tiering policy (bandwidth, latency or disabled)'],
    ['threshold', 'u64', 'k', 'Threshold of autoPID'],
  ], 'Describe the tiering configuration'],
  WSSEntry: [null, [
    ['PID', 'u32', 'A'], ['duration_ms', 'u64', 'A'], ['end_time_ms', 'u64', 'A'],
    ['name', 'str', 'A'], ['start_time_ms', 'u64', 'A'], ['status', 'str', 'A'],
  ]],
  TopologyObject: [null, [['OSIndex', 'u32', 'A', 'OS-provided physical index number']]],
  CPUPackageChild: ['TopologyObject', [
    ['CPUPackageID', 'u32', 'k',
      "OSIndex of the CPUPackage which this device belongs to.\nIf the locality can't be found out, this field is empty."],
  ]],
  Machine: ['TopologyObject', [
    ['BIOSDate', 'str', 'k'], ['BIOSVendor', 'str', 'k'], ['BIOSVersion', 'str', 'k'],
    ['CPUPackages', '[CPUPackage]?', 'A', 'List of CPUPackage objects'],
    ['CXLMems', '[CXLMem]?', 'A', 'List of CXLMem objects'],
    ['ChassisVendor', 'str', 'k'],
    ['DIMMs', '[DIMM]?', 'A', 'List of DIMM objects'],
    ['IPs', '[str]', 'k', 'List of IP addresses'],
    ['NUMANodes', '[NUMANode]?', 'A', 'List of NUMANode objects'],
    ['OSName', 'str', 'k', 'OS name'],
    ['OSVersion', 'str', 'k', 'OS version'],
    ['Storages', '[Storage]?', 'A', 'List of Storage objects'],
    ['architecture', 'str', 'k', 'CPU architecture name', 'x86_64'],
    ['boardAssetTag', 'str', 'k'], ['boardName', 'str', 'k'], ['boardSerial', 'str', 'k'],
    ['boardVendor', 'str', 'k'], ['boardVersion', 'str', 'k'], ['chassisAssetTag', 'str', 'k'],
    ['chassisSerial', 'str', 'k'], ['chassisType', 'str', 'k'], ['chassisVersion', 'str', 'k'],
    ['hostName', 'str', 'k', "System's host name"],
    ['kernelName', 'str', 'k', 'OS kernel name', 'Linux'],
    ['kernelRelease', 'str', 'k', 'OS kernel release', '6.2.16'],
    ['kernelVersion', 'str', 'k', 'OS kernel version'],
    ['productName', 'str', 'k'], ['productSerial', 'str', 'k'], ['productUUID', 'str', 'k'],
    ['productVersion', 'str', 'k'], ['sysVendor', 'str', 'k'],
    ['uptime', 'f64', 'k', 'System uptime in seconds', 1032742.09],
  ]],
  CPUPackage: ['TopologyObject', [
    ['CPUFamilyNumber', 'str', 'k', 'CPU family number', '25'],
    ['CPUModel', 'str', 'k', 'CPU model name', 'AMD EPYC 9354 32-Core Processor'],
    ['CPUModelNumber', 'str', 'k', 'CPU model number', '17'],
    ['CPUStepping', 'str', 'k', 'CPU stepping within the family', '1'],
    ['CPUVendor', 'str', 'k', 'CPU manufacturer', 'AuthenticAMD'],
    ['CPUs', '[u32]?', 'A', 'Physical IDs of CPUs in this CPU package', [0, 1, 2, 3]],
    ['cores', '[u32]?', 'A', 'Physical IDs of cores in this CPU package', [0, 1]],
  ]],
  NUMANode: ['CPUPackageChild', [
    ['CPUs', '[u32]?', 'A', 'Physical IDs of CPUs in this NUMA node', [0, 1, 2, 3]],
    ['localMemory', 'u64', 'A', 'Memory size in bytes', 137055375360],
  ]],
  DIMM: ['CPUPackageChild', [
    ['arrayHandle', 'str', 'k', 'Handle associated with the Physical Memory Array to which this device belongs', '0x0020'],
    ['assetTag', 'str', 'k', 'Assert tag'],
    ['bankLocation', 'str', 'k', 'Physically labeled bank where the device is located', 'P1_Node0_Channel9_Dimm0'],
    ['dataWidth', 'u16', 'k', 'Data width in bits', 64],
    ['deviceLocation', 'str', 'k', 'Physically labeled socket or board position where the device is located'],
    ['formFactor', 'str', 'k', 'Implementation form factor', 'DIMM'],
    ['partNumber', 'str', 'k', 'Part number'],
    ['rank', 'u8', 'k', 'Memory rank', 2],
    ['serialNumber', 'str', 'k', 'serial number'],
    ['size', 'u64', 'k', 'Memory size in bytes', 68719476736],
    ['speed', 'u32', 'k', 'Maximum capable speed in MT/s', 4800],
    ['totalWidth', 'u16', 'k', 'Total width in bits', 80],
    ['type', 'str', 'k', 'Type detail', 'DDR5'],
    ['vendor', 'str', 'k', 'DIMM manufacturer'],
  ]],
  PCIDev: ['CPUPackageChild', [
    ['PCIBusID', 'str', 'k', 'PCI Bus ID', '0000:df:00.0'],
    ['PCILinkSpeed', 'f64', 'k', 'PCI link speed in GB/s', 15.753846],
    ['PCILinkWidth', 'u32', 'k', 'PCI link width in bits', 8],
    ['PCISlot', 'str', 'k', 'Name/number of the physical slot where the device is plugged', '1'],
    ['PCIType', 'str', 'k', 'PCI Type', '0502 [1b00:c001] [0000:0000] 01 10'],
    ['PCIVendor', 'str', 'k', 'PCI Manufacturer'],
    ['linuxDeviceID', 'str', 'k', 'Major:minor device number of Linux device', '259:5'],
    ['name', 'str', 'k', 'System name', 'mem0'],
    ['serialNumber', 'str', 'k', 'Serial number'],
  ]],
  CXLMem: ['PCIDev', [
    ['DAXDevice', 'str', 'k', 'Name of the Linux DAX device', 'dax2.0'],
    ['DAXParent', 'str', 'k', 'Linux sysfs hierarchy that exposes the DAX device', 'ACPI0017:00/root0/decoder0.0/region2/dax_region2'],
    ['NUMANodeID', 'u32', 'k', 'OSIndex of the NUMA node which this device belongs to', 2],
    ['health', 'str', 'k', 'Health information in JSON format'],
    ['mode', 'str', 'k', 'CXL device mode', 'system-ram'],
    ['online', 'bool', 'k', 'Whether the device is online or not', true],
    ['size', 'u64', 'k', 'Memory size in bytes', 137438953472],
    ['userDefined', 'map', 'k', 'User defined key value pairs'],
  ]],
  Storage: ['PCIDev', [
    ['avaliable', 'u64', 'k', 'Disk avaliable in bytes', 12916621312],
    ['model', 'str', 'k', 'Model name'],
    ['revision', 'str', 'k', 'Device revision'],
    ['sectorSize', 'u64', 'k', 'Sector in bytes', 4096],
    ['size', 'u64', 'k', 'Disk size in bytes', 960197124096],
    ['type', 'str', 'k'],
    ['vendor', 'str', 'k', 'Manufacturer'],
  ]],
};
// Value constraints the validator enforces on request bodies and the docs page shows.
const CONSTRAINTS = {
  'TieringConfig.DRAMCXLRatio': { minimum: 0, maximum: 1 },
  'TieringConfig.policy': { enum: ['bandwidth', 'latency', 'disabled'] },
  'CXLMem.mode': { enum: ['devdax', 'system-ram'] },
};

const schemas = doc.components?.schemas ?? {};
same('schema names', Object.keys(schemas).sort(), Object.keys(RECORDS).sort());

// The record's own object: the schema itself, or the second allOf part of a composed one.
function ownPart(name) {
  const s = schemas[name];
  if (!s) return undefined;
  return s.allOf ? s.allOf[1] : s;
}
// All members of a record, base members first, following allOf to the root.
function flatten(name, seen = []) {
  const s = schemas[name];
  if (!s || seen.includes(name)) return { props: [], required: [] };
  const base = s.allOf?.[0]?.$ref?.replace('#/components/schemas/', '');
  const inherited = base ? flatten(base, [...seen, name]) : { props: [], required: [] };
  const own = ownPart(name) ?? {};
  return {
    props: [...inherited.props, ...Object.entries(own.properties ?? {})],
    required: [...inherited.required, ...(own.required ?? [])],
  };
}

for (const [name, [base, members, description]] of Object.entries(RECORDS)) {
  const s = schemas[name];
  if (!s) continue; // reported above
  same(`${name} type`, s.type, 'object');
  same(`${name} description`, s.description, description);
  if (base) {
    check(`${name} is allOf [base, own members]`, Array.isArray(s.allOf) && s.allOf.length === 2 && !('properties' in s),
      show(Object.keys(s)));
    same(`${name} base`, s.allOf?.[0], ref(base));
    same(`${name} own part type`, s.allOf?.[1]?.type, 'object');
  } else {
    check(`${name} is a plain object`, !('allOf' in s));
  }
  const own = ownPart(name) ?? {};
  const ownNames = Object.keys(own.properties ?? {});
  same(`${name} members`, ownNames, members.map((m) => m[0]));
  check(`${name} members in byte order`, isByteSorted(ownNames), ownNames.join(' '));
  const reqOwn = members.filter((m) => m[2] === 'A').map((m) => m[0]);
  if (reqOwn.length) same(`${name} required`, own.required, reqOwn);
  else check(`${name} required absent`, !('required' in own), show(own.required));

  for (const [member, t, , desc, example] of members) {
    const p = own.properties?.[member];
    if (!p) continue;
    const at = `${name}.${member}`;
    const { description: d, example: e, enum: en, minimum, maximum, ...shape } = p;
    same(`${at} type`, shape, typeOf(t));
    same(`${at} description`, d, desc ?? NONE);
    same(`${at} example`, e, example);
    const c = CONSTRAINTS[at] ?? {};
    same(`${at} constraints`, { enum: en, minimum, maximum }, { enum: c.enum, minimum: c.minimum, maximum: c.maximum });
    if (e !== undefined && en) check(`${at} example is allowed`, en.includes(e));
  }

  // On the wire a composed record is one object: names must not repeat across its parts,
  // and the required set is exactly the members that are always written.
  const flat = flatten(name);
  const flatNames = flat.props.map(([n]) => n);
  check(`${name} no member repeated across allOf`, new Set(flatNames).size === flatNames.length, flatNames.join(' '));
  const always = [];
  for (let b = name; b; b = RECORDS[b][0]) always.push(...RECORDS[b][1].filter((m) => m[2] === 'A').map((m) => m[0]));
  same(`${name} required on the wire`, [...flat.required].sort(byteCmp), always.sort(byteCmp));
}

// Every object schema anywhere in the document keeps its members in byte order.
const unsorted = [];
walk(doc, '#', (n, at) => {
  if (n.properties && typeof n.properties === 'object' && !isByteSorted(Object.keys(n.properties))) unsorted.push(at);
});
check('all properties objects in byte order', unsorted.length === 0, unsorted.join('; '));

// ---------------------------------------------------------------- metrics texts
// Families each endpoint writes: name -> [help text, label names sorted].
const SYSTEM = {
  cpu_time_avg_seconds: ['CPU time (averaged over all CPUs) in seconds.', ['mode']],
  cpu_time_seconds: ['CPU time in seconds.', ['cpu', 'mode']],
  cpuinfo_frequency_current_hertz: ['Current cpuinfo frequency in hertz.', ['cpu']],
  cpuinfo_frequency_min_hertz: ['Minimum cpuinfo frequency in hertz.', ['cpu']],
  cpuinfo_frequency_max_hertz: ['Maximum cpuinfo frequency in hertz.', ['cpu']],
  scaling_frequency_current_hertz: ['Current scaling frequency in hertz.', ['cpu']],
  scaling_frequency_min_hertz: ['Minimum scaling frequency in hertz.', ['cpu']],
  scaling_frequency_max_hertz: ['Maximum scaling frequency in hertz.', ['cpu']],
  memory_usage_bytes: ['Memory usage of each NUMA node in bytes.', ['numa_node']],
  memory_usage_total_bytes: ['Total memory usage in bytes.', ['memory_type']],
  dram_read_bytes_per_second: ['DRAM read throughput in bytes per second.', ['numa_node']],
  dram_write_bytes_per_second: ['DRAM write throughput in bytes per second.', ['numa_node']],
  cxl_read_bytes_per_second: ['CXL read throughput in bytes per second.', ['numa_node']],
  cxl_write_system_bytes_per_second: ['CXL write system-wide throughput in bytes per second.', []],
  dram_throughput_bytes_per_second: ['DRAM throughput in bytes per second.', ['numa_node']],
  cxl_throughput_bytes_per_second: ['CXL throughput in bytes per second.', ['numa_node']],
  cache_throughput_bytes_per_second: ['Cache throughput in bytes per second.', ['numa_node']],
};
const PROCESS_USAGE = {
  process_dram_usage_bytes: ['DRAM usage of a process in bytes.', ['pid']],
  process_cxl_usage_bytes: ['CXL usage of a process in bytes.', ['pid']],
};
const TIERING = {
  process_utime_seconds: ['Time that a process has been scheduled in user mode in seconds.', ['pid']],
  process_stime_seconds: ['Time that a process has been scheduled in kernel mode in seconds.', ['pid']],
  ...PROCESS_USAGE,
  pages_moved_to_node_per_second: ['Pages of a process moved to each NUMA node per second.', ['node', 'pid']],
  total_moved_pages_per_second: ['Total pages of a process moved per second.', ['pid']],
};
const WSS = {
  rss_bytes: ['Resident memory size of a process in bytes.', ['pid']],
  vsz_bytes: ['Virtual memory size of a process in bytes.', ['pid']],
  wss_bytes: ['Working set size of a process in bytes, partitioned by numa node.', ['node', 'pid']],
  wss_total_bytes: ['Total working set size of a process in bytes.', ['pid']],
  ...PROCESS_USAGE,
};

// Parses exposition text as the metrics formatter writes it and returns the problems found.
function expositionProblems(text, families) {
  const problems = [];
  if (typeof text !== 'string' || !text.endsWith('\n')) return ['not a text ending in a line feed'];
  const lines = text.slice(0, -1).split('\n');
  const seen = [];
  let i = 0;
  while (i < lines.length) {
    const help = /^# HELP (\S+) (.*)$/.exec(lines[i]);
    if (!help) { problems.push(`line ${i + 1}: expected # HELP, got ${show(lines[i])}`); break; }
    const [, name, helpText] = help;
    seen.push(name);
    const want = families[name];
    if (!want) problems.push(`unknown family ${name}`);
    else if (helpText !== want[0]) problems.push(`${name}: help ${show(helpText)}, want ${show(want[0])}`);
    if (lines[i + 1] !== `# TYPE ${name} gauge`) problems.push(`${name}: TYPE line ${show(lines[i + 1])}`);
    i += 2;
    const keys = [];
    while (i < lines.length && !lines[i].startsWith('#')) {
      const m = /^([a-z_][a-z0-9_]*)(?:\{([^}]*)\})? (\S+)$/.exec(lines[i]);
      if (!m) { problems.push(`line ${i + 1}: bad sample ${show(lines[i])}`); i++; continue; }
      const [, sname, labelText, value] = m;
      if (sname !== name) problems.push(`sample of ${sname} under family ${name}`);
      const labels = labelText ? labelText.split(',').map((l) => /^([a-z_]+)="([^"\\]*)"$/.exec(l)) : [];
      if (labels.some((l) => !l)) { problems.push(`line ${i + 1}: bad labels`); i++; continue; }
      const names = labels.map((l) => l[1]);
      if (want && !isDeepStrictEqual(names, want[1])) problems.push(`${name}: labels ${names} want ${want[1]}`);
      keys.push(labels.map((l) => l[2]));
      // Shortest round-trip form; exponent form from 1e6 up and below 1e-4.
      if (!/^(NaN|[+-]Inf|0|-?\d+(\.\d+)?(e[+-]\d{2,})?)$/.test(value)) problems.push(`${name}: value ${value}`);
      else if (/^-?\d+(\.\d+)?$/.test(value) && value !== '0') {
        const a = Math.abs(Number(value));
        if (a >= 1e6 || a < 1e-4) problems.push(`${name}: ${value} must use the exponent form`);
      }
      i++;
    }
    if (keys.length === 0) problems.push(`${name}: family without samples`);
    for (let k = 1; k < keys.length; k++) {
      const a = keys[k - 1], b = keys[k];
      const c = a.map((v, j) => byteCmp(v, b[j])).find((x) => x !== 0) ?? 0;
      if (c >= 0) problems.push(`${name}: samples not sorted by label values at ${b}`);
    }
  }
  if (!isByteSorted(seen)) problems.push(`families not in name order: ${seen.join(' ')}`);
  const missing = Object.keys(families).filter((f) => !seen.includes(f));
  if (missing.length) problems.push(`families missing from the sample: ${missing.join(' ')}`);
  return problems;
}
for (const [id, families] of [['GetSystemMetrics', SYSTEM], ['GetTieringMetrics', TIERING], ['GetWSSMetrics', WSS]]) {
  const example = byId[id]?.responses?.['200']?.content?.['text/plain']?.example;
  const problems = expositionProblems(example, families);
  check(`${id} example is exposition text of its families`, problems.length === 0, problems.join('; '));
}

// ---------------------------------------------------------------- metrics descriptions
const metricNames = (text) => (text ?? '').match(/\b[a-z][a-z0-9]*(?:_[a-z0-9]+)*_(?:seconds|bytes|hertz|per_second)\b/g) ?? [];
const sys = byId.GetSystemMetrics?.description ?? '';
const tier = byId.GetTieringMetrics?.description ?? '';
const wss = byId.GetWSSMetrics?.description ?? '';
const first = /^[^\n]*?\.(?=\s|$)/.exec(sys)?.[0] ?? '';
check('GetSystemMetrics description opens with one sentence on reading or scraping',
  /Prometheus/.test(first) && /scrape/i.test(first), show(first));
same('GetWSSMetrics description is the first sentence of GetSystemMetrics', wss, first);
check('GetTieringMetrics description opens like GetSystemMetrics', first !== '' && tier.startsWith(first));
const unknownSys = metricNames(sys).filter((n) => !(n in SYSTEM));
check('GetSystemMetrics description names only system families', unknownSys.length === 0, unknownSys.join(' '));
const unknownTier = metricNames(tier).filter((n) => !(n in SYSTEM) && !(n in TIERING));
check('GetTieringMetrics description names only known families', unknownTier.length === 0, unknownTier.join(' '));
// PromQL examples for averaged and per-CPU usage, CXL and per-node memory in MiB; throughput families per vendor.
for (const n of ['cpu_time_avg_seconds', 'cpu_time_seconds', 'memory_usage_total_bytes', 'memory_usage_bytes',
  'dram_read_bytes_per_second', 'dram_write_bytes_per_second', 'cxl_read_bytes_per_second',
  'cxl_write_system_bytes_per_second', 'dram_throughput_bytes_per_second', 'cxl_throughput_bytes_per_second',
  'cache_throughput_bytes_per_second']) {
  check(`GetSystemMetrics description names ${n}`, metricNames(sys).includes(n));
}
check('GetSystemMetrics description has the CXL type query and MiB units',
  sys.includes('memory_type="cxl"') && /MiB/.test(sys) && /Intel/.test(sys) && /AMD/.test(sys));
for (const n of ['process_utime_seconds', 'process_stime_seconds', 'process_dram_usage_bytes',
  'process_cxl_usage_bytes', 'pages_moved_to_node_per_second', 'total_moved_pages_per_second']) {
  check(`GetTieringMetrics description names ${n}`, metricNames(tier).includes(n));
}
const topo = byId.GetTopology?.description ?? '';
check('GetTopology description names the objects it holds',
  ['Machine', 'CPU package', 'NUMA node', 'DIMM', 'CXL memory'].every((w) => topo.includes(w)), show(topo));

finish();
