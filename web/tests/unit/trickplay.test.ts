import { describe, expect, it } from 'vitest';
import { sheetUrl, tileAt, type Trickplay } from '../../src/lib/trickplay';

// The 1010 s clip: 101 tiles of 320 × 180 on 2 sheets.
const t: Trickplay = {
  intervalMs: 10_000,
  width: 320,
  height: 180,
  columns: 10,
  rows: 10,
  count: 101,
  sheets: 2,
  url: '/api/files/7/trickplay/abcdef01/{sheet}.jpg',
};

describe('tileAt', () => {
  it.each([
    [0, { sheet: 0, x: 0, y: 0 }],
    [9_999, { sheet: 0, x: 0, y: 0 }],
    [10_000, { sheet: 0, x: -320, y: 0 }],
    [505_000, { sheet: 0, x: 0, y: -900 }], // half way: tile 50
    [999_999, { sheet: 0, x: -2880, y: -1620 }], // tile 99, the last of sheet 0
    [1_000_000, { sheet: 1, x: 0, y: 0 }],
    [5_000_000, { sheet: 1, x: 0, y: 0 }], // past the end: the last tile
    [-5, { sheet: 0, x: 0, y: 0 }],
  ])('at %d ms', (at, want) => {
    expect(tileAt(t, at)).toEqual(want);
  });
  it('has nothing for an empty set', () => {
    expect(tileAt({ ...t, count: 0 }, 0)).toBeNull();
  });
});

describe('sheetUrl', () => {
  it('names the sheet and carries the media token when there is one', () => {
    expect(sheetUrl(t, 1)).toBe('/api/files/7/trickplay/abcdef01/1.jpg');
    expect(sheetUrl(t, 0, { param: 'access_token', token: 'x y' })).toBe('/api/files/7/trickplay/abcdef01/0.jpg?access_token=x+y');
  });
});
