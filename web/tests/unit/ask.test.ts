import { describe, expect, it } from 'vitest';
import { canRemove, chipText, withoutPart, type AskFilter } from '../../src/lib/ask';

describe('withoutPart', () => {
  const full: AskFilter = {
    kind: 'movie', genres: ['Horror'], yearFrom: 1990, yearTo: 1999, runtimeMin: 80, runtimeMax: 120,
    contentRatings: ['R'], people: [{ personId: 1, name: 'Ann' }], watched: 'unwatched', sort: 'year', order: 'asc', titles: ['Alien'],
  };
  const cases: [string, (keyof AskFilter)[]][] = [
    ['kind', ['kind']],
    ['genres', ['genres']],
    ['years', ['yearFrom', 'yearTo']],
    ['length', ['runtimeMin', 'runtimeMax']],
    ['contentRatings', ['contentRatings']],
    ['people', ['people']],
    ['watched', ['watched']],
    ['sort', ['sort', 'order']],
    ['titles', ['titles']],
  ];
  for (const [part, gone] of cases) {
    it(`takes off ${part} and nothing else`, () => {
      const f = withoutPart(full, part);
      for (const k of Object.keys(full) as (keyof AskFilter)[]) {
        if (gone.includes(k)) expect(f[k]).toBeUndefined();
        else expect(f[k]).toEqual(full[k]);
      }
      expect(full.kind).toBe('movie'); // the answer's own filter is left as it was
    });
  }
  it('knows only the parts it can take off', () => {
    expect(canRemove('years')).toBe(true);
    expect(canRemove('mood')).toBe(false);
  });
  it('words a chip with or without its label', () => {
    expect(chipText({ part: 'genres', label: 'Genre', value: 'Horror' })).toBe('Genre: Horror');
    expect(chipText({ part: 'kind', label: '', value: 'Movies' })).toBe('Movies');
  });
});
