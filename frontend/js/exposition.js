// Reads the Prometheus text exposition format into a map from metric name to samples
// ({labels, value}). Help and type lines are skipped; a malformed line throws with its number.

export function parseExposition(text) {
  const families = new Map();
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line || line.startsWith('#')) continue;
    const sample = parseSample(line);
    if (!sample) throw new Error(`Malformed metrics line ${i + 1}: ${line.slice(0, 80)}`);
    if (!families.has(sample.name)) families.set(sample.name, []);
    families.get(sample.name).push({ labels: sample.labels, value: sample.value });
  }
  return families;
}

function parseSample(line) {
  const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)/.exec(line);
  if (!m) return null;
  const name = m[1];
  let pos = name.length;
  const labels = {};
  if (line[pos] === '{') {
    pos++;
    for (;;) {
      while (line[pos] === ' ') pos++;
      if (line[pos] === '}') {
        pos++;
        break;
      }
      const lm = /^([a-zA-Z_][a-zA-Z0-9_]*)\s*=\s*"/.exec(line.slice(pos));
      if (!lm) return null;
      pos += lm[0].length;
      let value = '';
      for (;;) {
        const c = line[pos++];
        if (c === undefined) return null;
        if (c === '"') break;
        if (c === '\\') {
          const e = line[pos++];
          value += e === 'n' ? '\n' : e;
        } else value += c;
      }
      labels[lm[1]] = value;
      while (line[pos] === ' ') pos++;
      if (line[pos] === ',') pos++;
    }
  }
  const rest = line.slice(pos).trim().split(/\s+/);
  const value = parseValue(rest[0]);
  if (value === undefined) return null;
  return { name, labels, value };
}

function parseValue(text) {
  if (text === 'NaN') return NaN;
  if (text === '+Inf' || text === 'Inf') return Infinity;
  if (text === '-Inf') return -Infinity;
  if (text === undefined || text === '') return undefined;
  const v = Number(text);
  return Number.isNaN(v) ? undefined : v;
}

// The samples of `name` whose labels include `match`.
export function samples(families, name, match = {}) {
  return (families.get(name) || []).filter((s) => Object.entries(match).every(([k, v]) => s.labels[k] === v));
}

// The value of the one sample of `name` matching `match`, or undefined.
export function value(families, name, match = {}) {
  const found = samples(families, name, match);
  return found.length ? found[0].value : undefined;
}
