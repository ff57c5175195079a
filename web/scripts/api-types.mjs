// Generates the client's API types from the server's own document. The
// document is read from a running server, because operations that need the
// database (libraries, titles, the folder browser) are registered only when
// the server runs with one.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import openapiTS, { astToString } from 'openapi-typescript';
import { startServer } from './server.mjs';

const out = new URL('../src/api/', import.meta.url).pathname;
const server = await startServer();
let doc;
try {
  const r = await fetch(`${server.base}/api/openapi.json`);
  if (!r.ok) throw new Error(`GET /api/openapi.json answered ${r.status}`);
  doc = await r.json();
} finally {
  await server.stop();
}
mkdirSync(out, { recursive: true });
writeFileSync(join(out, 'openapi.json'), JSON.stringify(doc));
const ast = await openapiTS(doc, { alphabetize: true });
writeFileSync(
  join(out, 'schema.d.ts'),
  '// Generated from the server\'s API document by scripts/api-types.mjs. Do not edit.\n' +
    astToString(ast),
);
console.log(`api-types: ${Object.keys(doc.paths).length} paths`);
