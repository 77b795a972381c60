// The host page: one agent seen through its proxy route (host.html?route=10.0.0.5-8090), or the
// agent serving this page when no route is given. Every panel loads on its own and says in
// words why it is empty.
import { el, say } from './common.js';
import { agentApi } from './agent.js';
import { dashboardLinks, hostTarget } from './host/target.js';
import { topologyPanel } from './host/topology-panel.js';
import { historyPanel } from './host/history-panel.js';
import { processPanel } from './host/processes-panel.js';
import { tieringPanel } from './host/tiering-panel.js';
import { wssPanel } from './host/wss-panel.js';

export function start(doc = document, loc = location) {
  const byId = (id) => doc.getElementById(id);
  const target = hostTarget(new URLSearchParams(loc.search).get('route'), loc.host);
  if (target.error) {
    say(byId('page-status'), target.error, 'error');
    byId('host-main').hidden = true;
    return;
  }
  const api = agentApi(target.base);
  const title = byId('host-title');
  doc.title = `Cordane host ${target.label}`;
  title.textContent = `Host ${target.label}`;
  byId('host-links').append(
    el('a', { href: api.docs }, 'Agent API documentation'),
    ...dashboardLinks(target.instance).map(([text, href]) => el('a', { href }, text)),
  );
  topologyPanel(api, { status: byId('topo-status'), tree: byId('topology'), title });
  historyPanel(target.instance, {
    form: byId('history-form'),
    range: byId('history-range'),
    boxes: (id) => ({ box: byId(`chart-${id}`), status: doc.querySelector(`p[data-for="${id}"]`) }),
  });
  processPanel(api, {
    status: byId('proc-status'), table: byId('processes'), filter: byId('proc-filter'),
    tieredOnly: byId('proc-tiered-only'), summary: byId('proc-summary'), refresh: byId('proc-refresh'),
  });
  tieringPanel(api, {
    numa: { box: byId('numa-switch'), status: byId('numa-status') },
    config: { form: byId('config-form'), status: byId('cfg-status'), save: byId('cfg-save'), reload: byId('cfg-reload') },
    tiering: { status: byId('tmetrics-status'), box: byId('tmetrics') },
    telemetry: { status: byId('telemetry-status'), box: byId('telemetry') },
    refresh: byId('tmetrics-refresh'),
  });
  wssPanel(api, {
    form: byId('wss-form'), status: byId('wss-status'), current: byId('wss-current'),
    history: {
      form: byId('wss-history-form'), range: byId('wss-range'), status: byId('wss-history-status'),
      table: byId('wss-history'), chart: byId('wss-chart'),
    },
  });
}
