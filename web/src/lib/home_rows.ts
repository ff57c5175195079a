// The rows Home and a library screen draw from their answers: each row has
// its title, its cards (titles or episodes) and where its See all leads.
// Empty rows are left out.

import type { Schemas } from './api.svelte';
import { formatClock, resumePoint } from './time';

export type TitleCard = Schemas['BrowseItem'];
export type EpisodeCard = Schemas['EpisodeCard'];

export interface DrawnRow {
  id: string;
  title: string;
  items: TitleCard[];
  episodes: EpisodeCard[];
  seeAll?: string;
  // A list row's line ("18 of 50 · From TMDB") and its source's page.
  subtitle?: string;
  source?: { name: string; url?: string };
  // How the row is drawn ("live": the channels' Watch buttons).
  style?: string;
  // A Tonight row's state ("offer", "on", "stale") and, while stale, the
  // note saying why today's picks are missing.
  tonight?: string;
  stale?: string;
  // What Tonight sends a day: shortlisted titles and finished ones.
  sends?: { titles: number; finished: number };
  // Titles Tonight suggests asking for that the library lacks.
  requestable?: Schemas['TonightRequestable'][];
}

// The note of a Tonight row whose picks today could not be made.
export function staleNote(t: Schemas['TonightRow'] | null | undefined): string | undefined {
  if (!t || t.state !== 'stale') return undefined;
  const why = t.failure?.detail ? ` ${t.failure.detail}` : '';
  const from = t.day ? ` These are the picks of ${t.day}.` : '';
  return `Today's picks couldn't be made.${why}${from}`;
}

// A built-in title's two parts: what the row holds, drawn bold, and what
// it is ("Movies", " · Recently added").
export function titleParts(title: string): [string, string] {
  const at = title.indexOf(' · ');
  return at < 0 ? [title, ''] : [title.slice(0, at), title.slice(at)];
}

export function titleHref(i: TitleCard): string {
  if (i.kind === 'movie') return `/movies/${i.id}`;
  if (i.kind === 'show') return `/shows/${i.id}`;
  return `/libraries/${i.libraryId}/unmatched`;
}

export function episodeHref(e: EpisodeCard): string {
  return `/shows/${e.showId}/seasons/${e.seasonNumber}`;
}

function seeAll(library: number | undefined, sort: string): string | undefined {
  return library ? `/libraries/${library}?sort=${sort}` : undefined;
}

function keep(rows: DrawnRow[]): DrawnRow[] {
  return rows.filter((r) => r.items.length > 0 || r.episodes.length > 0);
}

// Home's rows from its fixed arrays. See all leads to the one library of a
// row's type, so only while the household has exactly one.
export function homeRows(home: Schemas['HomeData'], libraries: Schemas['Library'][]): DrawnRow[] {
  const only = (type: string) => {
    const of = libraries.filter((l) => l.type === type);
    return of.length === 1 ? of[0].id : undefined;
  };
  const tv = only('tv');
  const movies = only('movie');
  return keep([
    { id: 'recentlyAddedShows', title: 'TV Shows · Recently added', items: home.recentlyAddedShows, episodes: [], seeAll: seeAll(tv, 'added') },
    { id: 'recentlyAired', title: 'TV Shows · Recently aired', items: [], episodes: home.recentlyAired, seeAll: seeAll(tv, 'aired') },
    { id: 'recentlyAddedMovies', title: 'Movies · Recently added', items: home.recentlyAddedMovies, episodes: [], seeAll: seeAll(movies, 'added') },
    { id: 'recentlyReleased', title: 'Movies · Recently released', items: home.recentlyReleased, episodes: [], seeAll: seeAll(movies, 'released') },
  ]);
}

// Where a row's See all leads: a library's grid in the row's order, or a
// list's own page.
function rowLink(link: Schemas['ScreenRowLink'] | null | undefined): string | undefined {
  if (link?.kind === 'library') return seeAll(link.libraryId, link.sort ?? '');
  if (link?.kind === 'list' && link.listId) return `/lists/${link.listId}`;
  return undefined;
}

// The rows of an answer asked with arranged=true, in the person's order.
// Rows drawn another way (Continue watching, Live TV, the Tonight offer)
// keep their place with no cards.
export function arrangedRows(rows: Schemas['ScreenRow'][] | undefined): DrawnRow[] {
  return (rows ?? []).map((r) => ({
    id: r.id,
    title: r.title,
    items: r.items ?? [],
    episodes: r.episodes ?? [],
    seeAll: rowLink(r.seeAll),
    subtitle: r.subtitle || undefined,
    source: r.source ? { name: r.source.name, url: r.source.url || undefined } : undefined,
    style: r.style,
    tonight: r.tonight?.state,
    stale: staleNote(r.tonight),
    sends: r.tonight ? { titles: r.tonight.sendsTitles ?? 0, finished: r.tonight.sendsFinished ?? 0 } : undefined,
    requestable: r.tonight?.requestable?.length ? r.tonight.requestable : undefined,
  }));
}

// A library screen's rows above its grid.
export function libraryRows(rows: Schemas['LibraryRows'], library: number): DrawnRow[] {
  return keep([
    { id: 'recentlyAdded', title: 'Recently added', items: rows.recentlyAdded, episodes: [], seeAll: seeAll(library, 'added') },
    { id: 'recentlyAired', title: 'Recently aired', items: [], episodes: rows.recentlyAired, seeAll: seeAll(library, 'aired') },
    { id: 'recentlyReleased', title: 'Recently released', items: rows.recentlyReleased, episodes: [], seeAll: seeAll(library, 'released') },
  ]);
}

// The card a key press moves to in a horizontal list, or null to stay.
export function rowKeyTarget(key: string, at: number, count: number): number | null {
  if (count === 0) return null;
  if (key === 'ArrowRight') return Math.min(at + 1, count - 1);
  if (key === 'ArrowLeft') return Math.max(at - 1, 0);
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

type ContinueCard = Schemas['ContinueItem'];

// A Continue watching card's picture: an episode's still or its show's
// backdrop, a film's backdrop, else the poster (the letter when none).
export function continuePicture(i: ContinueCard): string | undefined {
  return i.stillPath || i.backdropPath || i.posterPath || undefined;
}

// What a Continue watching card's Play button does and says: a next
// episode from its start, anything partway from its place.
export function continuePlay(i: ContinueCard): { startMs: number; text: string; label: string } {
  const what = i.subtitle ? `${i.title}, ${i.subtitle}` : i.title;
  const at = i.next ? 0 : resumePoint({ positionMs: i.positionMs, completed: false });
  if (at > 0) return { startMs: at, text: `Resume from ${formatClock(at)}`, label: `Resume ${what} from ${formatClock(at)}` };
  return { startMs: 0, text: 'Play', label: `Play ${what}` };
}

// The card Up or Down moves to on Home: the row above or below (rows with
// no card are passed over) at the same place in the row, or the row's last
// card when it is shorter. Null to stay.
export function homeKeyTarget(key: string, rows: number[], row: number, card: number): [number, number] | null {
  const step = key === 'ArrowDown' ? 1 : key === 'ArrowUp' ? -1 : 0;
  if (step === 0) return null;
  for (let r = row + step; r >= 0 && r < rows.length; r += step) {
    if (rows[r] > 0) return [r, Math.min(card, rows[r] - 1)];
  }
  return null;
}

// "S01E02", as cards and buttons name an episode.
export function episodeCode(season: number, episode: number): string {
  return `S${String(season).padStart(2, '0')}E${String(episode).padStart(2, '0')}`;
}

// A show page's Play button for its next episode: "Resume S01E02 at
// 12:03" when the person is partway through it, else "Play S01E01".
export function nextUpPlay(e: { seasonNumber: number; episodeNumber: number; positionMs?: number }): { startMs: number; text: string } {
  const code = episodeCode(e.seasonNumber, e.episodeNumber);
  const at = resumePoint({ positionMs: e.positionMs ?? 0, completed: false });
  return at > 0 ? { startMs: at, text: `Resume ${code} at ${formatClock(at)}` } : { startMs: 0, text: `Play ${code}` };
}
