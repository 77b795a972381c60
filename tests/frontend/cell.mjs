// A whole cell for the browser test, started inside the private mount, network and PID
// namespaces the test runs in: tmpfs over the fixed paths, the stand-in tiering engine, a real
// agent, and the manager with the real Prometheus and Caddy and the Grafana stand-in. Also
// small misbehaving agents (errors, slowness, odd topologies) for the bad-input cases.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, symlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const PORTS = { caddy: 8080, hub: 8081, agent: 8090, prom: 8091, graf: 8092 };
export const CELL = `http://127.0.0.1:${PORTS.caddy}`;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 30000, everyMs = 200) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`Timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(everyMs);
  }
}

export class Cell {
  constructor(binDir) {
    this.bin = binDir;
    this.dir = mkdtempSync(join(tmpdir(), 'cord-cell-'));
    this.children = [];
    this.servers = [];
  }

  // The namespaces come from the caller (unshare); this makes them a cell host.
  prepare() {
    execFileSync('ip', ['link', 'set', 'lo', 'up']);
    for (const d of ['/var/lib/quanfeld', '/etc/quanfeld', '/var/log/quanfeld']) {
      mkdirSync(d, { recursive: true });
      execFileSync('mount', ['-t', 'tmpfs', 'tmpfs', d]);
    }
    // The agent reads and may write the kernel's switch; a file stands in for it.
    this.numaBalancingFile = join(this.dir, 'numa_balancing');
    writeFileSync(this.numaBalancingFile, '0\n');
    execFileSync('mount', ['--bind', this.numaBalancingFile, '/proc/sys/kernel/numa_balancing']);
    const data = join(this.dir, 'engine');
    for (const d of ['telemetry', 'wss', 'moves']) mkdirSync(join(data, d), { recursive: true });
    writeFileSync('/etc/quanfeld/cordtier_cfg.json', JSON.stringify({
      bandwidth: { data_mover: { telemetry: { directory: `${data}/moves` } }, target_dram: 0.5 },
      data_mover: { telemetry: { directory: `${data}/moves` } },
      global: { tiering_mode: 'bandwidth' },
      memory_profiler: {
        auto_targets: { enabled: false, included_cgroups: [], tiered_threshold_mb: 1024 },
        soft_dirty: { wss: { directory: `${data}/wss`, targets: [], version: 'stub' } },
        targets: [],
        telemetry: { directory: `${data}/telemetry` },
      },
    }, null, 2));
  }

  run(name, argv, opts = {}) {
    const out = [];
    // Each in a process group of its own, so stopping it takes its descendants too (an orphan
    // would hold the output pipe open and keep the test from ending).
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], detached: true, ...opts });
    const keep = (b) => {
      out.push(b);
      if (out.length > 200) out.shift();
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    child.name = name;
    child.output = () => Buffer.concat(out).toString();
    this.children.push(child);
    return child;
  }

  startEngine() {
    for (const p of ['memory_profiler', 'data_mover', 'decision_engine_bw']) {
      this.run(p, [join(this.bin, p), '--config-dir', '/etc/quanfeld', '--interval-ms', '500']);
    }
  }

  startAgent() {
    mkdirSync(join(this.dir, 'agent-log'), { recursive: true });
    this.agent = this.run('cordhost', [join(this.bin, 'cordhost'), '-p', String(PORTS.agent), '-l', join(this.dir, 'agent-log'),
      '-c', join(this.dir, 'none.yml')]);
    return waitFor('the agent', () => get(`http://127.0.0.1:${PORTS.agent}/v1/ping`).then((r) => r.status === 204));
  }

  // Install directories as the manager expects them; Grafana's sits beside the front end so
  // its dashboards path (install dir/../frontend/dashboards) is the staged front end's.
  installDirs() {
    const base = join(this.dir, 'install');
    const prom = join(base, 'prometheus');
    const caddy = join(base, 'caddy');
    const graf = join(base, 'grafana');
    for (const d of [prom, caddy, join(graf, 'bin')]) mkdirSync(d, { recursive: true });
    if (!existsSync(join(prom, 'prometheus'))) {
      symlinkSync('/usr/bin/prometheus', join(prom, 'prometheus'));
      symlinkSync('/usr/bin/caddy', join(caddy, 'caddy'));
      symlinkSync(join(this.bin, 'frontend'), join(base, 'frontend'));
      symlinkSync(join(this.bin, '..', 'tools', 'grafana-stub', 'bin', 'grafana'), join(graf, 'bin', 'grafana'));
    }
    return { prom, caddy, graf };
  }

  // Without `prometheus`, the manager runs a stand-in that never listens, as if Prometheus had
  // stopped: the entry point answers 502 under /prom.
  async startHub(scrapeSeconds, { prometheus = true } = {}) {
    const dirs = this.installDirs();
    const { caddy, graf } = dirs;
    let { prom } = dirs;
    if (!prometheus) {
      prom = join(this.dir, 'install', 'prometheus-stopped');
      mkdirSync(prom, { recursive: true });
      writeFileSync(join(prom, 'prometheus'), '#!/bin/sh\nexec sleep 100000\n', { mode: 0o755 });
    }
    const data = '/var/lib/quanfeld';
    this.hub = this.run('cordhub', [join(this.bin, 'cordhub'), '-c', join(this.dir, 'none.yml'), '-d', data, '-l', '/var/log/quanfeld',
      '-p', String(PORTS.hub), '--prometheus.install-dir', prom, '--prometheus.port', String(PORTS.prom),
      '--prometheus.scrape-interval', String(scrapeSeconds), '--grafana.install-dir', graf, '--grafana.port', String(PORTS.graf),
      '--caddy.install-dir', caddy, '--caddy.port', String(PORTS.caddy)]);
    const exited = new Promise((r) => this.hub.once('exit', (code) => r(code)));
    await Promise.race([
      waitFor('the cell through Caddy', () => get(`${CELL}/v1/ping`).then((r) => r.status === 204), 60000),
      exited.then((code) => {
        throw new Error(`cordhub ended with status ${code}: ${this.hub.output()}`);
      }),
    ]);
    if (prometheus) await waitFor('Prometheus', () => get(`${CELL}/prom/-/ready`).then((r) => r.status === 200), 60000);
  }

  // Waits until the cell's Prometheus holds a scrape of every job of each instance; gives the
  // `up` samples of the core job by instance.
  async scraped(instances, jobs = ['core', 'wss', 'tiering'], timeoutMs = 60000) {
    const ups = new Map();
    await waitFor(`scrapes of ${instances.length} hosts`, async () => {
      for (const job of jobs) {
        const r = await get(`${CELL}/prom/api/v1/query?query=${encodeURIComponent(`up{job="${job}"}`)}`);
        const have = new Map(JSON.parse(r.body).data.result.map((s) => [s.metric.instance, Number(s.value[1])]));
        if (!instances.every((i) => have.has(i))) return false;
        if (job === 'core') for (const i of instances) ups.set(i, have.get(i));
      }
      return true;
    }, timeoutMs, 500);
    return ups;
  }

  async stopHub() {
    await stop(this.hub);
    this.children = this.children.filter((c) => c !== this.hub);
  }

  // A stand-in agent on 127.0.0.1:`port` (or every loopback address with host "0.0.0.0"):
  // `handler(path)` gives {status, body, type, delayMs}; ping always answers 204.
  async fakeAgent(port, handler, host = '127.0.0.1') {
    const server = createServer(async (req, res) => {
      const path = req.url.split('?')[0];
      if (path === '/v1/ping') {
        res.writeHead(204);
        return res.end();
      }
      const a = handler(path, req) || { status: 404, body: '404 page not found\n' };
      if (a.delayMs) await sleep(a.delayMs);
      if (res.destroyed) return;
      res.writeHead(a.status ?? 200, { 'Content-Type': a.type ?? 'text/plain; charset=utf-8' });
      res.end(typeof a.body === 'string' ? a.body : JSON.stringify(a.body));
    });
    await new Promise((r) => server.listen(port, host, r));
    this.servers.push(server);
    return server;
  }

  async close() {
    for (const s of this.servers) s.closeAllConnections?.(), s.close();
    for (const c of [...this.children].reverse()) await stop(c);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function stop(child) {
  if (!child) return;
  const group = (sig) => {
    try {
      process.kill(-child.pid, sig);
    } catch {
      // The group is gone already.
    }
  };
  if (child.exitCode !== null || child.signalCode !== null) return group('SIGKILL');
  const gone = new Promise((r) => child.once('exit', r));
  group('SIGTERM');
  const t = setTimeout(() => group('SIGKILL'), 10000);
  await gone;
  clearTimeout(t);
  group('SIGKILL');
}

export async function get(url, init) {
  const res = await fetch(url, init);
  const body = await res.text();
  return { status: res.status, body };
}

export function engineDoc() {
  return JSON.parse(readFileSync('/etc/quanfeld/cordtier_cfg.json', 'utf8'));
}
