// The first load's own code, gzipped: the entry script, its static imports
// and its style sheets, as index.html names them. hls.js is a separate chunk
// loaded on the first HLS play and is left out. Fails above the budget.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = new URL('../dist/', import.meta.url).pathname;
const budget = 80 * 1024;
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const names = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
const all = readdirSync(join(dist, 'assets'));
let total = 0;
for (const n of new Set(names)) total += gzipSync(readFileSync(join(dist, n)), { level: 9 }).length;
const lazy = all.filter((n) => n.endsWith('.js') && !names.includes(`assets/${n}`));
console.log(`size: first load ${(total / 1024).toFixed(1)} KiB gzipped (budget ${budget / 1024} KiB); lazy chunks: ${lazy.join(', ') || 'none'}`);
if (names.length === 0) {
  console.error('size: index.html names no script');
  process.exit(1);
}
if (total > budget) {
  console.error('size: over budget');
  process.exit(1);
}
