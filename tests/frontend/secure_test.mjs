// The secured cell as `scripts/run.sh --secure` starts it (throw-away CA, one generated login,
// TLS everywhere), seen in a real headless browser behind the entry point's login: every host
// shows live, nothing answers without the login, and the password, printed once, reaches no log.
// Runs as root inside `unshare -m -n -p -f --mount-proc` (see CMakeLists.txt).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { waitFor } from './cell.mjs';
import { sourceDir } from './dashboards.mjs';

const CHROMIUM = '/usr/bin/chromium';
const binDir = process.argv[2];
if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (scripts/deps.sh installs it)`);
  process.exit(77);
}
const require = createRequire(join(sourceDir, 'tools', 'npm', 'package.json'));
const puppeteer = require('puppeteer-core');
const ENTRY = 'https://localhost:8080';

let run;
let out = '';
let browser;
let profile;
let password;
let secretDir;

before(async () => {
  execFileSync('ip', ['link', 'set', 'lo', 'up']);
  for (const d of ['/var/lib/quanfeld', '/etc/quanfeld', '/var/log/quanfeld']) {
    mkdirSync(d, { recursive: true });
    execFileSync('mount', ['-t', 'tmpfs', 'tmpfs', d]);
  }
  // The engine may switch the kernel's NUMA balancing; a file stands in for the switch.
  const scratch = mkdtempSync(join(tmpdir(), 'cord-secure-'));
  writeFileSync(join(scratch, 'numa_balancing'), '0\n');
  execFileSync('mount', ['--bind', join(scratch, 'numa_balancing'), '/proc/sys/kernel/numa_balancing']);
  run = spawn(join(sourceDir, 'scripts', 'run.sh'), ['--secure'], {
    env: { ...process.env, CORD_SKIP_BUILD: '1', BUILD_DIR: dirname(binDir) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  run.stdout.on('data', (d) => { out += d; });
  run.stderr.on('data', (d) => { out += d; });
  const m = await waitFor('the printed login', () => out.match(/with the password (\S+)/), 120000);
  password = m[1];
  secretDir = out.match(/certificate authority (\S+)\/ca\.pem/)[1];
  profile = mkdtempSync(join(tmpdir(), 'cord-chromium-'));
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: 'new',
    // The throw-away authority is not in the browser's store.
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--ignore-certificate-errors', `--user-data-dir=${profile}`],
  });
});

after(async () => {
  await browser?.close();
  if (run && run.exitCode === null) {
    const ended = new Promise((r) => run.once('exit', r));
    run.kill('SIGINT');
    await ended;
  }
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('the front end behind the login shows the agent live; without the login nothing answers', async () => {
  // Without the login: 401 for the page, the API and an agent's route alike.
  const ca = readFileSync(join(secretDir, 'ca.pem'));
  for (const path of ['/', '/v1/hosts', '/127.0.0.1-8090/v1/ping']) {
    const status = await new Promise((resolve, reject) => {
      https.get(`${ENTRY}${path}`, { ca }, (r) => { r.resume(); resolve(r.statusCode); }).on('error', reject);
    });
    assert.equal(status, 401, path);
  }
  const page = await browser.newPage();
  const statuses = [];
  page.on('response', (r) => statuses.push([r.status(), r.url()]));
  await page.authenticate({ username: 'cell', password });
  const resp = await page.goto(`${ENTRY}/`, { waitUntil: 'load' });
  assert.equal(resp.status(), 200);
  // run.sh registered its agent; it is up, with live figures fetched through the entry point.
  await page.waitForSelector('#hosts tr[data-route="127.0.0.1-8090"][data-state="up"]', { timeout: 60000 });
  await page.waitForFunction(() => document.body.dataset.live === 'done', { timeout: 60000 });
  const cells = await page.$$eval('#hosts tr[data-route="127.0.0.1-8090"] td', (tds) => tds.map((t) => t.textContent));
  assert.match(cells[3], /^\d+(\.\d+)? (B|KiB|MiB|GiB|TiB)$/, `DRAM cell: ${cells}`);
  assert.deepEqual(statuses.filter(([s, u]) => s >= 400 && !u.endsWith('/') && !u.endsWith('favicon.ico')), []);
  await page.close();
});

test('run.sh --secure stops cleanly, removes its secrets, and no log holds the password', async () => {
  const ended = new Promise((r) => run.once('exit', (code, sig) => r([code, sig])));
  run.kill('SIGINT');
  const [code] = await ended;
  assert.equal(code, 0, out);
  assert.equal(existsSync(secretDir), false);
  assert.equal(out.split(password).length - 1, 1, 'printed once');
  for (const f of readdirSync('/var/log/quanfeld')) {
    assert.equal(readFileSync(join('/var/log/quanfeld', f), 'utf8').includes(password), false, f);
  }
  for (const f of ['/var/lib/quanfeld/prometheus/conf.yml', '/var/lib/quanfeld/caddy/Caddyfile']) {
    assert.equal(readFileSync(f, 'utf8').includes(password), false, f);
  }
});
