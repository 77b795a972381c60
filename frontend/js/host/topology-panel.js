// The topology panel: the agent's machine as a tree of packages, NUMA nodes, CXL memory, DIMMs
// and storage; the host name goes into the page's title.
import { el, fill, say } from '../common.js';
import { topologyTree } from './topology.js';

function drawItem({ text, facts, health }) {
  return el('span', {}, text, facts ? el('span', { class: 'facts' }, facts) : null,
    health ? ' ' : null, health ? el('span', { class: 'health' }, health) : null);
}

function drawNode(n) {
  if (n.note !== undefined) return el('p', { class: 'muted', id: n.id }, n.note);
  if (!n.children) return drawItem(n);
  return el('details', { open: n.open },
    el('summary', {}, typeof n.label === 'string' ? n.label : drawItem(n.label)),
    n.children.length ? el('ul', {}, n.children.map((c) => el('li', {}, drawNode(c)))) : el('p', { class: 'muted' }, 'none'));
}

export async function topologyPanel(api, { status, tree, title }) {
  say(status, 'Loading the topology…');
  let m;
  try {
    m = await api.topology();
  } catch (e) {
    return say(status, `Failed to read the topology: ${e.message}`, 'error');
  }
  if (!m || typeof m !== 'object') return say(status, 'The agent answered an empty topology.', 'error');
  say(status, '');
  fill(tree, el('div', {}, drawNode(topologyTree(m))));
  if (m.hostName) title.append(` — ${m.hostName}`);
}
