import { describe, expect, it } from 'vitest';
import { columnsFor, gridWindow, pagesFor } from '../../src/lib/grid';

describe('gridWindow', () => {
  const big = { total: 50_000, columns: 6, rowHeight: 300, viewportHeight: 900 };

  it('draws the screen and one screen either side, never the whole library', () => {
    for (const top of [0, 123_456, 2_499_000, 8_333 * 300]) {
      const w = gridWindow({ ...big, viewportTop: top });
      const cards = w.lastIndex - w.firstIndex;
      expect(cards).toBeLessThanOrEqual(((900 * 3) / 300 + 2) * 6);
      // The rows on screen are inside the window.
      expect(w.firstRow * 300).toBeLessThanOrEqual(Math.max(0, top));
      expect(Math.min(w.lastRow, Math.ceil(50_000 / 6)) * 300).toBeGreaterThanOrEqual(
        Math.min(top + 900, Math.ceil(50_000 / 6) * 300),
      );
    }
  });

  it('clamps at both ends and handles an empty or partial last row', () => {
    expect(gridWindow({ ...big, viewportTop: -5000 })).toMatchObject({ firstRow: 0, firstIndex: 0 });
    const end = gridWindow({ ...big, viewportTop: 10_000_000 });
    expect(end.lastIndex).toBe(50_000);
    expect(end.firstIndex).toBeLessThanOrEqual(end.lastIndex);
    expect(gridWindow({ ...big, total: 0, viewportTop: 0 })).toEqual({ firstRow: 0, lastRow: 0, firstIndex: 0, lastIndex: 0 });
    expect(gridWindow({ ...big, total: 7, viewportTop: 0 })).toEqual({ firstRow: 0, lastRow: 2, firstIndex: 0, lastIndex: 7 });
  });
});

describe('pagesFor', () => {
  it.each([
    [0, 0, []],
    [0, 1, [0]],
    [0, 200, [0]],
    [199, 201, [0, 1]],
    [450, 1000, [2, 3, 4]],
  ])('[%d, %d)', (a, b, want) => {
    expect(pagesFor(a, b, 200)).toEqual(want);
  });
});

describe('columnsFor', () => {
  it.each([
    [360, 150, 16, 2],
    [1280, 150, 16, 7],
    [1920, 200, 24, 8],
    [100, 150, 16, 1],
  ])('%d px wide', (width, card, gap, want) => {
    expect(columnsFor(width, card, gap)).toBe(want);
  });
});
