// Which agent the host page shows and what it calls it: the agent behind a proxy route
// (host.html?route=10.0.0.5-8090), or the agent serving the page when no route is given.
import { instanceName, routeAgent, validRoute } from '../common.js';

// `route` is the page's route parameter (null when absent), `pageHost` the page's own host:port.
// Gives {error} for a route that is not one, else the request base of the agent, its address
// text as the cell page shows it, and its name in Prometheus's labels.
export function hostTarget(route, pageHost) {
  if (route !== null && !validRoute(route)) {
    return { error: `"${route}" is not a host route (expected an address and a port joined by "-", as in 10.0.0.5-8090).` };
  }
  const agent = route ? routeAgent(route) : null;
  return {
    base: route ? `/${route}` : '',
    label: agent ? `${agent.address}:${agent.port}` : pageHost,
    instance: agent ? instanceName(agent.address, agent.port) : pageHost,
  };
}

// The dashboards of one host, as [text, href].
export function dashboardLinks(instance) {
  const q = `?var-instance=${encodeURIComponent(instance)}`;
  return [
    ['Host dashboard', `/graf/d/cord-host${q}`],
    ['Tiering dashboard', `/graf/d/cord-tiering${q}`],
    ['WSS dashboard', `/graf/d/cord-wss${q}`],
  ];
}
