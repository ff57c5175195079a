import { describe, expect, it } from 'vitest';
import { arrangedRows, continuePicture, continuePlay, homeKeyTarget, homeRows, nextUpPlay, libraryRows, rowKeyTarget, titleHref, titleParts, type TitleCard } from '../../src/lib/home_rows';

const card = (kind: string, id: number): TitleCard => ({ kind, id, libraryId: 9, title: `T${id}` }) as TitleCard;
const lib = (id: number, type: string) => ({ id, type }) as never;

describe('titleParts', () => {
  it('splits a built-in title at its first " · " and keeps other titles whole', () => {
    expect(titleParts('Movies · Recently added')).toEqual(['Movies', ' · Recently added']);
    expect(titleParts('Recently added')).toEqual(['Recently added', '']);
    expect(titleParts('A · B · C')).toEqual(['A', ' · B · C']);
  });
});

describe('homeRows', () => {
  const home = {
    recentlyAddedShows: [card('show', 1)],
    recentlyAired: [],
    recentlyAddedMovies: [card('movie', 2), card('unmatched', 3)],
    recentlyReleased: [card('movie', 2)],
  } as never;

  it('draws the non-empty rows in order, See all only with one library of the type', () => {
    const rows = homeRows(home, [lib(4, 'movie'), lib(5, 'tv'), lib(6, 'tv')]);
    expect(rows.map((r) => r.title)).toEqual(['TV Shows · Recently added', 'Movies · Recently added', 'Movies · Recently released']);
    expect(rows[0].seeAll).toBeUndefined();
    expect(rows[1].seeAll).toBe('/libraries/4?sort=added');
    expect(rows[2].seeAll).toBe('/libraries/4?sort=released');
  });

  it('links cards to their pages, unmatched files to the library to fix', () => {
    expect(titleHref(card('movie', 2))).toBe('/movies/2');
    expect(titleHref(card('show', 1))).toBe('/shows/1');
    expect(titleHref(card('unmatched', 3))).toBe('/libraries/9/unmatched');
  });

  it('gives a library its own rows with See all in the row order', () => {
    const rows = libraryRows({ recentlyAdded: [card('movie', 2)], recentlyAired: [], recentlyReleased: [card('movie', 2)] } as never, 4);
    expect(rows.map((r) => [r.title, r.seeAll])).toEqual([
      ['Recently added', '/libraries/4?sort=added'],
      ['Recently released', '/libraries/4?sort=released'],
    ]);
  });
});

describe('rowKeyTarget', () => {
  it('moves along the row and stops at its ends', () => {
    const cases: [string, number, number, number | null][] = [
      ['ArrowRight', 0, 3, 1],
      ['ArrowRight', 2, 3, 2],
      ['ArrowLeft', 0, 3, 0],
      ['ArrowLeft', 2, 3, 1],
      ['Home', 2, 3, 0],
      ['End', 0, 3, 2],
      ['Enter', 1, 3, null],
      ['ArrowRight', 0, 0, null],
    ];
    for (const [key, at, count, want] of cases) expect(rowKeyTarget(key, at, count), `${key} at ${at}`).toBe(want);
  });
});

describe('homeKeyTarget', () => {
  it('moves to the next row with cards at the same place, or its last card', () => {
    const rows = [3, 0, 5, 1];
    const cases: [string, number, number, [number, number] | null][] = [
      ['ArrowDown', 0, 2, [2, 2]], // the empty row is passed over
      ['ArrowDown', 2, 4, [3, 0]], // a shorter row: its last card
      ['ArrowDown', 3, 0, null], // the last row stays
      ['ArrowUp', 2, 4, [0, 2]],
      ['ArrowUp', 0, 1, null],
      ['ArrowRight', 0, 0, null], // the row's own key
    ];
    for (const [key, row, card, want] of cases) expect(homeKeyTarget(key, rows, row, card), `${key} from ${row}:${card}`).toEqual(want);
  });
});

describe('Continue watching cards', () => {
  const item = (over: object) => ({ kind: 'movie', title: 'Alien', fileId: 4, positionMs: 0, durationMs: 600_000, ...over }) as never;
  it('plays a next episode from its start and resumes anything partway from its place', () => {
    const cases: [object, { startMs: number; text: string; label: string }][] = [
      [{ positionMs: 723_000 }, { startMs: 723_000, text: 'Resume from 12:03', label: 'Resume Alien from 12:03' }],
      [{ kind: 'episode', title: 'Split Harbour', subtitle: 'S01E02 Tide', positionMs: 60_000 },
        { startMs: 60_000, text: 'Resume from 1:00', label: 'Resume Split Harbour, S01E02 Tide from 1:00' }],
      [{ kind: 'episode', title: 'Split Harbour', subtitle: 'S01E03 Rope', next: true, positionMs: 0 },
        { startMs: 0, text: 'Play', label: 'Play Split Harbour, S01E03 Rope' }],
      // A place in the first seconds starts over, as the title page does.
      [{ positionMs: 3_000 }, { startMs: 0, text: 'Play', label: 'Play Alien' }],
    ];
    for (const [over, want] of cases) expect(continuePlay(item(over)), JSON.stringify(over)).toEqual(want);
  });

  it("takes an episode's still, then the backdrop, then the poster", () => {
    const cases: [object, string | undefined][] = [
      [{ stillPath: '/s.jpg', backdropPath: '/b.jpg', posterPath: '/p.jpg' }, '/s.jpg'],
      [{ backdropPath: '/b.jpg', posterPath: '/p.jpg' }, '/b.jpg'],
      [{ posterPath: '/p.jpg' }, '/p.jpg'],
      [{}, undefined],
    ];
    for (const [over, want] of cases) expect(continuePicture(item(over)), JSON.stringify(over)).toBe(want);
  });
});

describe('nextUpPlay', () => {
  it("names the episode and the person's place in it", () => {
    const cases: [object, { startMs: number; text: string }][] = [
      [{ seasonNumber: 1, episodeNumber: 2, positionMs: 723_000 }, { startMs: 723_000, text: 'Resume S01E02 at 12:03' }],
      [{ seasonNumber: 1, episodeNumber: 1, positionMs: 0 }, { startMs: 0, text: 'Play S01E01' }],
      [{ seasonNumber: 12, episodeNumber: 104 }, { startMs: 0, text: 'Play S12E104' }],
      [{ seasonNumber: 2, episodeNumber: 3, positionMs: 3_723_000 }, { startMs: 3_723_000, text: 'Resume S02E03 at 1:02:03' }],
    ];
    for (const [e, want] of cases) expect(nextUpPlay(e as never), JSON.stringify(e)).toEqual(want);
  });
});

describe('arrangedRows', () => {
  it("keeps the answer order and leads See all to a library grid or a list's page", () => {
    const rows = arrangedRows([
      { id: 'continue', style: 'continue', title: 'Continue watching' },
      { id: 'recentlyAddedMovies', style: 'poster', title: 'Movies · Recently added', items: [card('movie', 2)], seeAll: { kind: 'library', libraryId: 4, sort: 'added' } },
      { id: 'list:7', style: 'poster', title: 'Top', items: [card('movie', 3)], seeAll: { kind: 'list', listId: 7 } },
    ] as never);
    expect(rows.map((r) => r.id)).toEqual(['continue', 'recentlyAddedMovies', 'list:7']);
    expect(rows[0].items).toEqual([]);
    expect(rows[1].seeAll).toBe('/libraries/4?sort=added');
    expect(rows[2].seeAll).toBe('/lists/7');
    expect(arrangedRows([{ id: 'x', style: 'poster', title: 'X', seeAll: { kind: 'list' } }] as never)[0].seeAll).toBeUndefined();
    expect(arrangedRows(undefined)).toEqual([]);
  });

  it("carries a Tonight row's titles worth requesting, none when it has none", () => {
    const heat = { mediaType: 'movie', tmdbId: 949, title: 'Heat', year: 1995 };
    const [on, empty, plain] = arrangedRows([
      { id: 'list:9', style: 'poster', title: 'Tonight', items: [card('movie', 3)], tonight: { state: 'on', requestable: [heat] } },
      { id: 'list:10', style: 'poster', title: 'Tonight', items: [card('movie', 3)], tonight: { state: 'on', requestable: [] } },
      { id: 'list:8', style: 'poster', title: 'Mine', items: [card('movie', 4)] },
    ] as never);
    expect(on.requestable).toEqual([heat]);
    expect(empty.requestable).toBeUndefined();
    expect(plain.requestable).toBeUndefined();
  });

  it("carries a list row's line and its source's page", () => {
    const [row, plain] = arrangedRows([
      { id: 'list:7', style: 'poster', title: 'Favourites', subtitle: '1 of 3 · From TMDB', items: [card('movie', 3)], source: { kind: 'tmdb', name: 'TMDB', url: 'https://www.themoviedb.org/list/1' } },
      { id: 'list:8', style: 'poster', title: 'Mine', subtitle: '', items: [card('movie', 4)] },
    ] as never);
    expect(row.subtitle).toBe('1 of 3 · From TMDB');
    expect(row.source).toEqual({ name: 'TMDB', url: 'https://www.themoviedb.org/list/1' });
    expect(plain.subtitle).toBeUndefined();
    expect(plain.source).toBeUndefined();
  });
});

describe('Tonight rows', () => {
  it('carries the state, what Tonight sends and a stale note with its reason and day', () => {
    const [offer, on, stale, bare] = arrangedRows([
      { id: 'tonight', style: 'wide', title: 'Tonight', tonight: { state: 'offer', requestable: [], sendsTitles: 150, sendsFinished: 30 } },
      { id: 'list:3', style: 'wide', title: 'Tonight', items: [card('movie', 3)], tonight: { state: 'on', day: '2026-12-11', requestable: [], sendsTitles: 150, sendsFinished: 30 } },
      { id: 'list:4', style: 'wide', title: 'Tonight', items: [card('movie', 3)], tonight: { state: 'stale', day: '2026-12-10', failure: { reason: 'limit', detail: 'The month is used up.' }, requestable: [], sendsTitles: 150, sendsFinished: 30 } },
      { id: 'list:5', style: 'wide', title: 'Tonight', items: [], tonight: { state: 'stale', failure: { reason: 'provider' }, requestable: [], sendsTitles: 150, sendsFinished: 30 } },
    ] as never);
    expect(offer.tonight).toBe('offer');
    expect(offer.sends).toEqual({ titles: 150, finished: 30 });
    expect(on.stale).toBeUndefined();
    expect(stale.stale).toBe("Today's picks couldn't be made. The month is used up. These are the picks of 2026-12-10.");
    expect(bare.stale).toBe("Today's picks couldn't be made.");
  });
});
