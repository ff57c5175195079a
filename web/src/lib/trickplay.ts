// Where a moment of the video lies in its seek-thumbnail sheets: each sheet
// is one picture of `columns` × `rows` tiles, one tile per interval, left to
// right and top to bottom.
import type { Schemas } from './api.svelte';

export type Trickplay = Schemas['Trickplay'];

export interface Tile {
  sheet: number;
  // The background offset that shows the tile in a box of one tile's size.
  x: number;
  y: number;
}

export function tileAt(t: Trickplay, atMs: number): Tile | null {
  if (t.count <= 0 || t.intervalMs <= 0 || t.columns <= 0 || t.rows <= 0) return null;
  const index = Math.min(t.count - 1, Math.max(0, Math.floor(atMs / t.intervalMs)));
  const perSheet = t.columns * t.rows;
  const within = index % perSheet;
  return {
    sheet: Math.floor(index / perSheet),
    // `|| 0` keeps 0 from being written as -0.
    x: -(within % t.columns) * t.width || 0,
    y: -Math.floor(within / t.columns) * t.height || 0,
  };
}

// A sheet's address, with the media token when the page plays with one.
export function sheetUrl(t: Trickplay, sheet: number, token?: { param: string; token: string } | null): string {
  const url = t.url.replace('{sheet}', String(sheet));
  if (!token) return url;
  // The manifest's address is a path of this server; the base only parses it.
  const u = new URL(url, 'http://server.invalid');
  u.searchParams.set(token.param, token.token);
  return u.pathname + u.search;
}
