// The windowing of the library grid: from the scroll position, which rows
// (and so which cards) exist in the document, and which pages of titles
// they need. Only the rows on screen and one screen either side are drawn.

export interface GridGeometry {
  total: number; // titles in the library
  columns: number;
  rowHeight: number; // px, card plus gap
  viewportTop: number; // px scrolled past the grid's top (may be negative)
  viewportHeight: number;
}

export interface GridWindow {
  firstRow: number;
  lastRow: number; // exclusive
  firstIndex: number;
  lastIndex: number; // exclusive
}

export function gridWindow(g: GridGeometry): GridWindow {
  const rows = Math.ceil(g.total / Math.max(1, g.columns));
  if (rows === 0 || g.rowHeight <= 0) return { firstRow: 0, lastRow: 0, firstIndex: 0, lastIndex: 0 };
  const screen = Math.max(g.viewportHeight, g.rowHeight);
  const top = g.viewportTop - screen;
  const bottom = g.viewportTop + g.viewportHeight + screen;
  const firstRow = clamp(Math.floor(top / g.rowHeight), 0, rows);
  const lastRow = clamp(Math.ceil(bottom / g.rowHeight), firstRow, rows);
  return {
    firstRow,
    lastRow,
    firstIndex: Math.min(g.total, firstRow * g.columns),
    lastIndex: Math.min(g.total, lastRow * g.columns),
  };
}

// The page numbers (of pageSize titles each) that hold indexes [first, last).
export function pagesFor(first: number, last: number, pageSize: number): number[] {
  if (last <= first) return [];
  const out: number[] = [];
  for (let p = Math.floor(first / pageSize); p <= Math.floor((last - 1) / pageSize); p++) out.push(p);
  return out;
}

export interface RowRange {
  first: number;
  last: number; // exclusive
}

// The rows drawn in one frame, inside the window: always those on screen,
// those already drawn that still touch them, and up to `grow` more toward
// the window's edges. A jump past what was drawn then costs only the
// screen's rows in that frame, and the rest of the window follows a few
// rows a frame.
export function rowsToDraw(drawn: RowRange, win: RowRange, screen: RowRange, grow: number): RowRange {
  const sf = clamp(screen.first, win.first, win.last);
  const sl = clamp(screen.last, sf, win.last);
  let first = Math.max(drawn.first, win.first);
  let last = Math.min(drawn.last, win.last);
  if (first >= last || last < sf || first > sl) {
    // Rows kept apart from the screen's are let go: drawing the gap between
    // would cost as much as the jump saves.
    first = sf;
    last = sl;
  } else {
    first = Math.min(first, sf);
    last = Math.max(last, sl);
  }
  while (grow > 0 && (last < win.last || first > win.first)) {
    if (last < win.last) {
      last++;
      grow--;
    }
    if (grow > 0 && first > win.first) {
      first--;
      grow--;
    }
  }
  return { first, last };
}

// How many cards of minWidth fit across width with gap between them.
export function columnsFor(width: number, minWidth: number, gap: number): number {
  return Math.max(1, Math.floor((width + gap) / (minWidth + gap)));
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

// Which element each drawn row is put in. A row that stays in the window
// keeps its element; a row coming in takes the element of one that left, so
// scrolling updates elements the page already has instead of making and
// dropping a row of cards each time. The row named by `keep` (the one whose
// card holds the grid's focus) never hands its element on: it leaves with
// its row, so focus is never left on a card now showing another title.
export class RowSlots {
  private readonly slots = new Map<number, number>();
  private next = 0;

  // The slot of each row in [first, last), in row order. Rows coming in
  // take the freed slots in the order of the rows that left, so after a jump
  // past the whole window the elements stay in the same order and none has
  // to be moved in the document.
  place(first: number, last: number, keep = -1): number[] {
    const freed: [row: number, slot: number][] = [];
    for (const [row, slot] of this.slots) {
      if (row >= first && row < last) continue;
      this.slots.delete(row);
      if (row !== keep) freed.push([row, slot]);
    }
    freed.sort((a, b) => a[0] - b[0]);
    let reuse = 0;
    const out: number[] = [];
    for (let r = first; r < last; r++) {
      let slot = this.slots.get(r);
      if (slot === undefined) {
        slot = reuse < freed.length ? freed[reuse++][1] : this.next++;
        this.slots.set(r, slot);
      }
      out.push(slot);
    }
    return out;
  }
}
