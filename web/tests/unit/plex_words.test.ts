import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { plexConnectionChanged, plexProblem } from '../../src/lib/plex_words';

// Every code the server's Plex service answers with, read from its source,
// so a new code without words fails here rather than on an admin's screen.
function serverCodes(): string[] {
  const dir = join(__dirname, '../../../server/plexsync');
  const codes = new Set<string>();
  for (const name of readdirSync(dir)) {
    if (!name.endsWith('.cpp') || name.endsWith('_test.cpp')) continue;
    for (const m of readFileSync(join(dir, name), 'utf8').matchAll(/sync_error\(\s*Kind::\w+,\s*"([a-z_]+)"/g)) codes.add(m[1]);
  }
  return [...codes].sort();
}

describe('plexProblem', () => {
  const codes = serverCodes();
  it('finds the service’s codes', () => {
    expect(codes).toContain('nothing_linked');
    expect(codes).toContain('needs_reconnect');
    expect(codes.length).toBeGreaterThan(40);
  });
  it.each(codes)('%s reads as words of its own', (code) => {
    const words = plexProblem(code);
    expect(words).not.toContain('_');
    expect(words.toLowerCase()).not.toBe(`${code.replace(/_/g, ' ')}.`);
    expect(words).toMatch(/^[A-Z].*\.$/);
  });
  it.each([
    ['a code', 'nothing_linked', 'Nothing is linked yet: link at least one Plex person and one library first.'],
    ['the server’s own words', 'user not found', 'user not found'],
    ['an unknown code', 'brand_new_code', 'Brand new code.'],
  ])('%s', (_, detail, want) => {
    expect(plexProblem(detail)).toBe(want);
  });
});

describe('plexConnectionChanged', () => {
  it.each([
    ['needs_reconnect', true],
    ['needs_authorization', true],
    ['connected', false],
    ['nothing_linked', false],
  ] as const)('%s', (detail, want) => {
    expect(plexConnectionChanged(detail)).toBe(want);
  });
});
