// The agent's topology answer as a tree to draw: branches ({label, children, open}), items
// ({text, facts, health}) and notes ({note, id}); a label is a text or an item. All of it is text.
import { formatBytes } from '../common.js';

// "name value · name value" of the keys `obj` has; keys are [key, name, format?]. Null when none.
export function facts(obj, keys) {
  const parts = keys
    .filter(([k]) => obj[k] !== undefined && obj[k] !== '')
    .map(([k, name, fmt]) => `${name} ${fmt ? fmt(obj[k]) : obj[k]}`);
  return parts.length ? parts.join(' · ') : null;
}

const branch = (label, children, open = true) => ({ label, children: children.filter(Boolean), open });
const count = (c) => (c ? c.length : 0);

export function uptime(s) {
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

// A CXL device's health: the agent passes on the device's JSON text, or whatever it had.
export function cxlHealth(text) {
  if (!text) return null;
  try {
    const h = JSON.parse(text);
    return `health: ${Object.entries(h).map(([k, v]) => `${k} ${typeof v === 'object' ? JSON.stringify(v) : v}`).join(', ')}`;
  } catch {
    return `health: ${text}`;
  }
}

export function topologyTree(m) {
  const list = (x) => (Array.isArray(x) ? x : []);
  const pkgs = list(m.CPUPackages);
  const nodes = list(m.NUMANodes);
  const cxl = list(m.CXLMems);
  const dimms = list(m.DIMMs);
  const storages = list(m.Storages);
  const cxlNodes = new Set(cxl.map((c) => c.NUMANodeID).filter((n) => n !== undefined));
  const inPkg = (arr, p) => arr.filter((x) => x.CPUPackageID === p.OSIndex);
  const unplaced = (arr) => arr.filter((x) => x.CPUPackageID === undefined || !pkgs.some((p) => p.OSIndex === x.CPUPackageID));

  const nodeItem = (n) => ({
    text: `NUMA node ${n.OSIndex}${cxlNodes.has(n.OSIndex) ? ' (CXL)' : ''} `,
    facts: facts(n, [['localMemory', 'memory', formatBytes], ['CPUs', 'CPUs', (c) => (c && c.length ? c.length : 'none')]]),
  });
  const dimmItem = (d) => ({
    text: `DIMM ${d.bankLocation || d.deviceLocation || d.OSIndex} `,
    facts: facts(d, [['size', '', formatBytes], ['type', ''], ['speed', '', (s) => `${s} MT/s`], ['vendor', ''], ['formFactor', '']]),
  });
  const cxlItem = (c) => ({
    text: `${c.name || `CXL ${c.OSIndex}`} `,
    facts: facts(c, [['size', '', formatBytes], ['NUMANodeID', 'NUMA node'], ['mode', 'mode'], ['online', '', (o) => (o ? 'online' : 'offline')], ['PCIBusID', 'PCI']]),
    health: cxlHealth(c.health),
  });
  const storageItem = (s) => ({
    text: `${s.name || s.OSIndex} `,
    // "avaliable" is the agent's spelling.
    facts: facts(s, [['model', ''], ['size', '', formatBytes], ['avaliable', 'free', formatBytes], ['type', '']]),
  });
  const packageBranch = (p) => {
    const pNodes = inPkg(nodes, p);
    const pDimms = inPkg(dimms, p);
    return branch(
      { text: `Package ${p.OSIndex} `, facts: facts(p, [['CPUModel', ''], ['cores', 'cores', count], ['CPUs', 'CPUs', count]]) },
      [
        branch(`NUMA nodes (${pNodes.length})`, pNodes.map(nodeItem)),
        pDimms.length ? branch(`DIMMs (${pDimms.length})`, pDimms.map(dimmItem), false) : null,
      ],
    );
  };
  const looseNodes = unplaced(nodes);
  const looseDimms = unplaced(dimms);
  const machineFacts = facts(m, [
    ['productName', 'product'], ['architecture', 'arch'], ['OSName', 'OS'], ['OSVersion', ''],
    ['kernelRelease', 'kernel'], ['uptime', 'up', uptime],
  ]);
  return branch({ text: `Machine ${m.hostName || ''} `, facts: machineFacts }, [
    ...pkgs.map(packageBranch),
    looseNodes.length ? branch(`NUMA nodes without a CPU package (${looseNodes.length})`, looseNodes.map(nodeItem)) : null,
    cxl.length ? branch(`CXL memory (${cxl.length})`, cxl.map(cxlItem)) : { note: 'No CXL memory on this host.', id: 'no-cxl' },
    looseDimms.length ? branch(`DIMMs (${looseDimms.length})`, looseDimms.map(dimmItem), false) : null,
    branch(`Storage (${storages.length})`, storages.map(storageItem)),
  ]);
}
