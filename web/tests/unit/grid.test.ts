import { describe, expect, it } from 'vitest';
import { columnsFor, gridWindow, pagesFor, RowSlots, rowsToDraw } from '../../src/lib/grid';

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

describe('RowSlots', () => {
  // Slots of a window as a map from row to slot, for readable checks.
  const place = (slots: RowSlots, first: number, last: number, keep?: number) =>
    new Map(slots.place(first, last, keep).map((s, i) => [first + i, s]));

  it('keeps the slots of staying rows and hands freed ones to rows coming in', () => {
    const slots = new RowSlots();
    const a = place(slots, 0, 10);
    expect(new Set(a.values()).size).toBe(10);
    // A small step: rows 3..9 keep theirs, 10..12 take those of 0..2.
    const b = place(slots, 3, 13);
    for (let r = 3; r < 10; r++) expect(b.get(r)).toBe(a.get(r));
    expect(new Set([10, 11, 12].map((r) => b.get(r)))).toEqual(new Set([0, 1, 2].map((r) => a.get(r))));
    // A jump past the whole window: every row reuses one of the ten slots,
    // in the order they were in, so no element moves.
    const c = place(slots, 5000, 5010);
    expect([...c.values()]).toEqual([...b.values()]);
    // A window that grows takes new slots, still one per row.
    const d = place(slots, 4998, 5012);
    expect(new Set(d.values()).size).toBe(14);
  });

  it('never hands on the slot of the kept row', () => {
    const slots = new RowSlots();
    const a = place(slots, 0, 10);
    const b = place(slots, 10, 20, 4);
    expect([...b.values()]).not.toContain(a.get(4));
    expect(new Set(b.values()).size).toBe(10);
    // Once gone, that slot stays out of use.
    const c = place(slots, 30, 40);
    expect([...c.values()]).not.toContain(a.get(4));
  });
});

describe('rowsToDraw', () => {
  const r = (first: number, last: number) => ({ first, last });
  // [case, drawn before, window, screen, rows to grow by, drawn now]
  const cases: [string, [number, number], [number, number], [number, number], number, [number, number]][] = [
    ['first frame: only the screen', [0, 0], [0, 8], [0, 3], 0, [0, 3]],
    ['a filling frame grows below, then above', [3, 6], [0, 10], [3, 6], 3, [2, 8]],
    ['a small step keeps the drawn rows and adds the screen', [2, 8], [3, 11], [6, 9], 0, [3, 9]],
    ['a jump past the drawn rows starts from the screen', [0, 8], [500, 510], [503, 506], 0, [503, 506]],
    ['drawn rows apart from the screen are let go', [0, 4], [0, 12], [7, 10], 2, [6, 11]],
    ['growth stops at the window', [0, 9], [0, 10], [0, 3], 5, [0, 10]],
    ['an empty grid', [0, 0], [0, 0], [0, 3], 2, [0, 0]],
  ];
  it.each(cases)('%s', (_, drawn, win, screen, grow, want) => {
    expect(rowsToDraw(r(...drawn), r(...win), r(...screen), grow)).toEqual(r(...want));
  });
});
