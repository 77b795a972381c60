// The front end's modules as the pages load them: none touches the page when imported (the pages
// start them), the cell page preloads exactly the modules it imports, and every element the page
// scripts look up by id is in their page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { sourceDir } from './dashboards.mjs';

const frontend = join(sourceDir, 'frontend');
const modules = readdirSync(join(frontend, 'js'), { recursive: true }).filter((f) => f.endsWith('.js')).map((f) => join(frontend, 'js', f));

test('every module imports without a page', async () => {
  assert.ok(modules.length > 10, modules.join(' '));
  for (const m of modules) {
    await assert.doesNotReject(import(pathToFileURL(m).href), relative(frontend, m));
  }
});

// The modules `file` imports statically, and theirs, as paths.
function imports(file, seen = new Set()) {
  for (const [, spec] of readFileSync(file, 'utf8').matchAll(/^import\s[^;]*?from\s+'([^']+)';/gms)) {
    const target = resolve(dirname(file), spec);
    if (!seen.has(target)) {
      seen.add(target);
      imports(target, seen);
    }
  }
  return seen;
}

test('the cell page preloads every module the cell page imports, and no other', () => {
  const html = readFileSync(join(frontend, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map(([, href]) => join(frontend, href));
  assert.deepEqual(preloaded.sort(), [...imports(join(frontend, 'js', 'cell.js'))].sort());
});

test('every id the pages look up is in their page', () => {
  for (const [page, script] of [['index.html', 'js/cell.js'], ['host.html', 'js/host.js']]) {
    const html = readFileSync(join(frontend, page), 'utf8');
    assert.match(html, new RegExp(`import \\{ start \\} from '\\./${script}';\\s*start\\(\\);`), `${page} starts ${script}`);
    const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map(([, id]) => id));
    const wanted = [...readFileSync(join(frontend, script), 'utf8').matchAll(/byId\('([^']+)'\)/g)].map(([, id]) => id);
    assert.ok(wanted.length > 5, script);
    for (const id of wanted) assert.ok(ids.has(id), `${script} looks up #${id}, which ${page} lacks`);
  }
});
