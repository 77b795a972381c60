// The cell manager's host registry: list, add and delete the hosts of the cell.
import { fetchJSON, fetchText } from './common.js';

const HOSTS = '/v1/hosts';

// The registry answers an empty list as null.
export async function listHosts() {
  return (await fetchJSON(HOSTS)) || [];
}

// The manager pings the agent before it adds it, hence the long bound.
export function addHost(address, port) {
  return fetchJSON(HOSTS, { method: 'POST', body: { address, port }, timeoutMs: 30000 });
}

export function deleteHost(id) {
  return fetchText(`${HOSTS}/${encodeURIComponent(id)}`, { method: 'DELETE' });
}
