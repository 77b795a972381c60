// Shared helpers of the cell and host pages: requests whose every failure becomes a sentence,
// a bounded request pool, element building that only ever inserts text, and number formats.

const DEFAULT_TIMEOUT_MS = 10000;

// A failed request; `message` is what the page shows.
export class RequestError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

// Fetches `url` and returns the answer's text; throws RequestError with a readable message for
// transport failures, time-outs and answers other than 2xx (the server's own text included).
export async function fetchText(url, { method = 'GET', body, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  const init = { method, signal: ctl.signal, headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  let res, text;
  try {
    res = await fetch(url, init);
    text = await res.text();
  } catch (e) {
    if (ctl.signal.aborted) throw new RequestError(`No answer within ${timeoutMs / 1000} s (${method} ${url})`);
    throw new RequestError(`Cannot reach the server (${method} ${url}): ${e.message}`);
  } finally {
    clearTimeout(timer);
  }
  if (!res.ok) throw new RequestError(statusMessage(res, text.trim()), res.status);
  return text;
}

function statusMessage(res, text) {
  if (text) return `${res.status} ${res.statusText}: ${text}`;
  // The proxy answers an unreachable agent with an empty 502.
  if (res.status === 502 || res.status === 503 || res.status === 504) {
    return `${res.status} ${res.statusText}: the cell's proxy could not reach the agent`;
  }
  if (res.status === 404) return '404 Not Found';
  return `${res.status} ${res.statusText || 'error'} (empty answer)`;
}

// As fetchText, then decodes JSON; an empty body gives null.
export async function fetchJSON(url, opts) {
  const text = await fetchText(url, opts);
  if (!text.trim()) return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new RequestError(`The answer of ${url} is not JSON: ${e.message}`);
  }
}

// Runs at most `size` tasks at a time, in the order they were queued.
export function pool(size) {
  const waiting = [];
  let running = 0;
  const next = () => {
    while (running < size && waiting.length) {
      const { task, resolve, reject } = waiting.shift();
      running++;
      Promise.resolve()
        .then(task)
        .then(resolve, reject)
        .finally(() => {
          running--;
          next();
        });
    }
  };
  return (task) =>
    new Promise((resolve, reject) => {
      waiting.push({ task, resolve, reject });
      next();
    });
}

// Builds an element. Strings and numbers among the children become text nodes, so no text from
// an agent or a user is ever read as markup. `attrs` keys starting with "on" add listeners.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'class') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k in node && typeof v !== 'string') node[k] = v;
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

// Replaces the content of `node` with `children`.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// A table of `cols` ([label, row => text or element]) over `rows`; every column but the first
// holds figures.
export function table(cols, rows) {
  return el('table', { class: 'grid' },
    el('thead', {}, el('tr', {}, cols.map(([label]) => el('th', { scope: 'col' }, label)))),
    el('tbody', {}, rows.map((r) => el('tr', {}, cols.map(([, fn], i) => el('td', { class: i ? 'num' : '' }, fn(r)))))));
}

// Shows `message` in a status element; kind is "error", "ok" or "" (neutral).
export function say(node, message, kind = '') {
  node.textContent = message;
  node.className = `status ${kind}`.trim();
  if (kind === 'error') node.setAttribute('role', 'alert');
  else node.setAttribute('role', 'status');
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function formatBytes(n) {
  if (n === undefined || n === null) return '–';
  if (Number.isNaN(n)) return 'unknown';
  let i = 0;
  let v = n;
  while (Math.abs(v) >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(v < 10 ? 2 : 1)} ${UNITS[i]}`;
}

export function formatNumber(n, digits = 2) {
  if (n === undefined || n === null) return '–';
  if (Number.isNaN(n)) return 'unknown';
  return Number.isInteger(n) ? String(n) : n.toFixed(digits);
}

// One formatter for all: toLocaleString builds a new one on every call, which a page of a
// thousand hosts feels. Made on first use: a page's first Intl object loads the locale's data,
// which at the module's start held up the first view by 60 to 75 ms.
let timeFormat = null;

export function formatTime(ms) {
  if (!ms) return '–';
  timeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
  });
  return timeFormat.format(new Date(ms));
}

// The proxy route of an agent: its address text with every ':' turned into '-'.
export function routeName(address, port) {
  return `${address}:${port}`.replaceAll(':', '-');
}

// The agent behind a route name, the inverse of routeName: the last '-' separates the port, and
// an address part that reads as an IPv6 address once its '-' are ':' again is one ("--1-8090"
// is ::1 port 8090). A DNS name cannot begin or end with '-' and an IPv4 address has none, so
// only a name of hex-digit labels joined by "--" could be mistaken for one. Null for anything
// that is not a route name.
export function routeAgent(route) {
  const m = /^(.+)-(\d+)$/.exec(route ?? '');
  if (!m) return null;
  const v6 = m[1].replaceAll('-', ':');
  const address = m[1].includes('-') && isIPv6(v6) ? v6 : m[1];
  return { address, port: Number(m[2]) };
}

// The target name Prometheus gives an agent (its `instance` label): an IPv6 address in brackets.
export function instanceName(address, port) {
  return isIPv6(address) ? `[${address}]:${port}` : `${address}:${port}`;
}

function isIPv6(address) {
  if (!/^[0-9A-Fa-f:.]+$/.test(address) || !address.includes(':')) return false;
  try {
    new URL(`http://[${address}]/`);
    return true;
  } catch {
    return false;
  }
}

// Route names reach URLs; anything but the characters of addresses and ports is refused.
export function validRoute(route) {
  return /^[A-Za-z0-9_.\-]+-[0-9]+$/.test(route) && !route.startsWith('.');
}
