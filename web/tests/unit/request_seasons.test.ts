import { describe, expect, it } from 'vitest';
import { seasonsToAsk } from '../../src/lib/request_seasons';

describe('seasonsToAsk', () => {
  it('asks for the aired seasons the library lacks, never specials or what is asked already', () => {
    const cases: { seasons: { number: number; state: string }[] | undefined; want: number[] }[] = [
      { seasons: undefined, want: [] },
      {
        seasons: [
          { number: 0, state: 'missing' },
          { number: 1, state: 'available' },
          { number: 2, state: 'partial' },
          { number: 3, state: 'requested' },
          { number: 4, state: 'missing' },
          { number: 5, state: 'unaired' },
        ],
        want: [2, 4],
      },
      { seasons: [{ number: 1, state: 'available' }], want: [] },
    ];
    for (const c of cases) expect(seasonsToAsk(c.seasons)).toEqual(c.want);
  });
});
