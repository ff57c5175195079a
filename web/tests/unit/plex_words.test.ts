import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { plexConnectionChanged, plexProblem, plexReason } from '../../src/lib/plex_words';

// The server's Plex service's sources, without its tests.
function serverSources(): string[] {
  const dir = join(__dirname, '../../../server/plexsync');
  return readdirSync(dir)
    .filter((name) => name.endsWith('.cpp') && !name.endsWith('_test.cpp'))
    .map((name) => readFileSync(join(dir, name), 'utf8'));
}

// Every code the server's Plex service answers with, read from its source,
// so a new code without words fails here rather than on an admin's screen.
function serverCodes(): string[] {
  const codes = new Set<string>();
  for (const text of serverSources())
    for (const m of text.matchAll(/sync_error\(\s*Kind::\w+,\s*"([a-z_]+)"/g)) codes.add(m[1]);
  return [...codes].sort();
}

// Every reason a preview's or a check's title or person carries: a match's
// verdict (its category, then its reason), a reason set, a person failed.
function reasonCodes(): string[] {
  const codes = new Set<string>();
  const literals = (s: string) => [...s.matchAll(/"([a-z_]+)"/g)].map((m) => m[1]);
  for (const text of serverSources()) {
    for (const m of text.matchAll(/verdict\(std::move\(f\),\s*"[a-zA-Z]+",\s*([^;]*?)\);/g)) literals(m[1]).forEach((c) => codes.add(c));
    for (const m of text.matchAll(/reason = "([a-z_]+)"/g)) codes.add(m[1]);
    for (const m of text.matchAll(/failed\((?:std::move\(u\),\s*)?"([a-z_]+)"\)/g)) codes.add(m[1]);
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

describe('plexReason', () => {
  const codes = reasonCodes();
  it('finds the reasons of matches and people', () => {
    for (const code of ['no_tmdb_or_imdb_id', 'air_date_differs', 'no_episode_number', 'no_show_tmdb_id', 'show_unreadable', 'too_many_shows', 'index_pending', 'not_in_library', 'pin_protected'])
      expect(codes).toContain(code);
  });
  it.each(codes)('%s reads as words of its own', (code) => {
    const words = plexReason(code);
    expect(words).not.toContain('_');
    expect(words).not.toBe(code.replace(/_/g, ' '));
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
