#!/usr/bin/env node
// Checks answers that a running server gave against its API document, as a client generated
// from the document would read them: the status must be one the operation documents (or its
// default), the media type one that response lists (none for an empty body), and the body must
// match that media type's schema (openapi-response-validator, with OpenAPI 3.0's nullable).
// Usage: node check-answers.mjs DOCUMENT ANSWERS
//   ANSWERS: a JSON list of {method, path (as the document names it), status, type, body}.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tools/npm/package.json', import.meta.url));
const OpenAPIResponseValidator = require('openapi-response-validator').default;

const [docFile, answersFile] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docFile, 'utf8'));
const answers = JSON.parse(readFileSync(answersFile, 'utf8'));

const failures = [];
const seen = new Set();
for (const a of answers) {
  const at = `${a.method} ${a.path} → ${a.status}`;
  const op = doc.paths?.[a.path]?.[a.method.toLowerCase()];
  if (!op) {
    failures.push(`${at}: no such operation in the document`);
    continue;
  }
  seen.add(`${a.method} ${a.path}`);
  const key = String(a.status) in op.responses ? String(a.status) : 'default';
  const response = op.responses[key];
  if (!response) {
    failures.push(`${at}: status not documented and no default`);
    continue;
  }
  const content = response.content ?? {};
  const type = (a.type ?? '').split(';')[0].trim().toLowerCase();
  if (a.body === '' && type === '') {
    if (Object.keys(content).length) {
      failures.push(`${at}: no body where the document promises ${Object.keys(content).join(', ')}`);
    }
    continue;
  }
  if (!(type in content)) {
    failures.push(`${at}: body of type "${a.type}", documented: ${Object.keys(content).join(', ') || 'no body'}`);
    continue;
  }
  let value = a.body;
  if (type === 'application/json') {
    try {
      value = JSON.parse(a.body);
    } catch (e) {
      failures.push(`${at}: body is not JSON: ${e.message}`);
      continue;
    }
  }
  // The validator reads the first media type's schema: hand it the one that was sent.
  const validator = new OpenAPIResponseValidator({
    responses: { [key]: { ...response, content: { [type]: content[type] } } },
    components: structuredClone(doc.components ?? {}),
  });
  const wrong = validator.validateResponse(key === 'default' ? 'default' : a.status, value);
  if (wrong) {
    failures.push(`${at}: ${wrong.errors.map((e) => `${e.path || 'body'} ${e.message}`).join('; ')} in ${a.body.slice(0, 300)}`);
  }
}

// Every operation of the document answered at least once.
for (const [path, item] of Object.entries(doc.paths ?? {})) {
  for (const method of Object.keys(item)) {
    if (['get', 'put', 'post', 'delete', 'patch'].includes(method) && !seen.has(`${method.toUpperCase()} ${path}`)) {
      failures.push(`${method.toUpperCase()} ${path}: never asked`);
    }
  }
}
for (const f of failures) console.error(`FAIL ${f}`);
console.log(`${answers.length} answers, ${failures.length} disagreements with the document`);
process.exit(failures.length ? 1 : 0);
