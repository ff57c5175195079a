import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext, Page } from '@playwright/test';
import { clipsDir, expect, signIn, startFakeAI, startMatchingApp, test, waitForLibrary, type App, type FakeAI } from './support';

// Every screen on a 360 px phone (and a 390 px one), over the longest names
// a file system and TMDB give in one piece: a release-style file name of dots
// and dashes, and 240 letters with no break at all as a file and folder, a
// film's and a show's title, an episode's, a person's and the part they play.
// A screen fits when the page never scrolls sideways; Find matches' AI runs
// tab shows a proposal that offers nothing for the unmatched files, whose
// files each lead to their Fix match.
const release = 'Hv.Mn.1999.1080p.BluRay.REMUX.AVC.DTS-HD.MA.5.1-GRP';
const unbroken = 'Q'.repeat(236) + '1999';
// Words of 240 letters, each its own so a search finds one title alone.
const word = (start: string) => start + 'o'.repeat(240 - start.length);
const film = word('Filmtitle');
const show = word('Showtitle');
const episode = word('Episodetitle');
const person = word('Personname');
const part = word('Characterpart');
const filmId = 91001;
const showId = 91002;
const personId = 91003;

let app: App;
let fake: FakeAI;
let media: string;
let api: APIRequestContext;
let movies: number;
let shows: number;
const files: Record<string, number> = {};
const ids = { movie: 0, show: 0, episodeFile: 0 };

// TMDB's answers for the film and the show, each with the person in its cast.
function fixtures() {
  const cast = [{ id: personId, name: person, character: part, profile_path: '/long-person.jpg', order: 0 }];
  const crew = [{ id: personId, name: person, job: 'Director' }];
  return [
    {
      path: '/search/movie',
      query: film,
      body: { page: 1, total_pages: 1, total_results: 1, results: [{ id: filmId, title: film, original_title: film, release_date: '2001-06-01', overview: 'A long name.', poster_path: '/long-film.jpg', popularity: 5, vote_average: 7 }] },
    },
    {
      path: `/movie/${filmId}`,
      body: {
        id: filmId, title: film, original_title: film, release_date: '2001-06-01', overview: 'A long name.', tagline: film, runtime: 20,
        genres: [{ id: 18, name: 'Drama' }], vote_average: 7, poster_path: '/long-film.jpg', backdrop_path: null, original_language: 'en',
        credits: { cast, crew }, release_dates: { results: [] }, keywords: { keywords: [] }, recommendations: { page: 1, results: [] }, videos: { results: [] },
      },
    },
    {
      path: '/search/tv',
      query: show,
      body: { page: 1, total_pages: 1, total_results: 1, results: [{ id: showId, name: show, original_name: show, first_air_date: '2005-01-01', overview: 'A long name.', poster_path: '/long-show.jpg', popularity: 5, vote_average: 7, origin_country: ['GB'] }] },
    },
    {
      path: `/tv/${showId}`,
      body: {
        id: showId, name: show, original_name: show, first_air_date: '2005-01-01', last_air_date: '2005-02-01', overview: 'A long name.', status: 'Ended',
        genres: [{ id: 18, name: 'Drama' }], vote_average: 7, poster_path: '/long-show.jpg', backdrop_path: null, number_of_seasons: 1, original_language: 'en',
        seasons: [{ id: 91004, season_number: 1, name: 'Season 1', air_date: '2005-01-01', episode_count: 1, poster_path: null }],
        created_by: [{ id: personId, name: person }], credits: { cast, crew: [] },
        content_ratings: { results: [] }, keywords: { results: [] }, recommendations: { results: [] },
      },
    },
    { path: `/tv/${showId}/external_ids`, body: { id: showId } },
    {
      path: `/tv/${showId}/season/1`,
      body: {
        id: 91004, season_number: 1, name: 'Season 1', overview: '', air_date: '2005-01-01', poster_path: null,
        episodes: [{ id: 91005, episode_number: 1, season_number: 1, name: episode, overview: episode, air_date: '2005-01-01', still_path: null, runtime: 20, vote_average: 7 }],
      },
    },
  ];
}

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  test.setTimeout(120_000);
  media = mkdtempSync(join(tmpdir(), 'vc-web-narrow-'));
  const clip = join(clipsDir(), 'movies', 'Alien (1979)', 'Alien (1979).mp4');
  for (const name of [release, unbroken]) {
    mkdirSync(join(media, 'movies', name), { recursive: true });
    copyFileSync(clip, join(media, 'movies', name, `${name}.mp4`));
  }
  // 240 letters and the year: 247 for the folder, 251 for the file.
  const filmFolder = `${film} (2001)`;
  mkdirSync(join(media, 'movies', filmFolder), { recursive: true });
  copyFileSync(clip, join(media, 'movies', filmFolder, `${filmFolder}.mp4`));
  const season = join(media, 'tv', `${show} (2005)`, 'Season 01');
  mkdirSync(season, { recursive: true });
  copyFileSync(clip, join(season, `${show} - S01E01.mp4`));
  fake = await startFakeAI();
  ({ app, api } = await startMatchingApp(fake));
  await app.tmdb!.give(fixtures());
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: join(media, 'movies') } });
  expect(lib.status(), await lib.text()).toBe(201);
  movies = (await lib.json()).id;
  const tv = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(tv.status(), await tv.text()).toBe(201);
  shows = (await tv.json()).id;
  await waitForLibrary(api, movies, 3);
  await waitForLibrary(api, shows, 1);
  for (const f of (await (await api.get(`/api/libraries/${movies}/files`)).json()).items) files[f.relativePath.split('/')[0]] = f.id;
  expect(Object.keys(files).sort()).toEqual([release, unbroken, filmFolder].sort());
  // The film and the show are matched by their names, and hold the person.
  const film1 = (await (await api.get(`/api/libraries/${movies}/items`)).json()).items.find((i: { title: string }) => i.title === film);
  expect(film1, 'the film is matched by its long name').toBeTruthy();
  ids.movie = film1.id;
  const show1 = (await (await api.get(`/api/libraries/${shows}/items`)).json()).items.find((i: { title: string }) => i.title === show);
  expect(show1, 'the show is matched by its long name').toBeTruthy();
  ids.show = show1.id;
  const season1 = await (await api.get(`/api/shows/${ids.show}/seasons/1`)).json();
  expect(season1.episodes.map((e: { title: string }) => e.title)).toEqual([episode]);
  ids.episodeFile = season1.episodes[0].files[0].id;
  const credits = (await (await api.get(`/api/movies/${ids.movie}`)).json()).credits;
  expect(credits.map((c: { name: string; character: string }) => [c.name, c.character])).toContainEqual([person, part]);
  // Whatever it is asked, the model cannot tell.
  const script = await fetch(`${fake.url}/_fake/script`, {
    method: 'PUT',
    body: JSON.stringify({
      answers: [{ form: { evidence: 'Nothing in the names says.', answer: 'unsure', tmdbId: 0, files: [], searchFor: '', reason: `Neither ${release} nor the other name says which film it is.` } }],
    }),
  });
  expect(script.status).toBeLessThan(300);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await fake?.stop();
  rmSync(media, { recursive: true, force: true });
});

// What reaches past the screen's edge: the page scrolling sideways, or an
// element wider than the screen inside a row that scrolls on its own (a
// card grown to a long name's width), named by the deepest such elements.
async function overflow(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const all = [...document.querySelectorAll<HTMLElement>('body *')];
    const wide = all.filter((el) => el.getBoundingClientRect().width > width + 0.5);
    const over = document.documentElement.scrollWidth > width ? all.filter((el) => el.getBoundingClientRect().right > width + 0.5) : wide;
    return over
      .filter((el) => !over.some((o) => o !== el && el.contains(o)))
      .slice(0, 5)
      .map((el) => `${el.tagName.toLowerCase()}.${el.className} ${Math.round(el.getBoundingClientRect().right)} px`);
  });
}

test('Find matches offers each file of a proposal with nothing to apply its Fix match, and fits 360 px', async ({ page }) => {
  test.setTimeout(120_000);
  await signIn(page, app);
  await page.setViewportSize({ width: 360, height: 800 });
  await page.goto(`${app.base}/libraries/${movies}/find-matches`);
  await page.getByRole('tab', { name: 'AI runs' }).click();
  const panel = page.getByRole('tabpanel', { name: 'AI runs' });
  await panel.getByLabel('Files').selectOption('unmatched');
  await panel.getByRole('button', { name: 'Estimate a run' }).click();
  const dialog = page.getByRole('dialog', { name: 'Start a Find matches run' });
  await dialog.getByRole('button', { name: 'Start run' }).click();
  await expect(dialog).toBeHidden();
  const proposals = panel.getByRole('list', { name: 'Proposals' }).getByRole('listitem').filter({ hasText: /^No proposal/ });
  await expect(proposals.first()).toBeVisible({ timeout: 30_000 });
  await expect(panel.getByText('Run progress')).toHaveCount(0, { timeout: 30_000 });

  // Every file of each such proposal is named, with its Fix match.
  const named = new Set<string>();
  for (const p of await proposals.all()) {
    const hand = p.getByRole('list', { name: 'Files to match by hand' });
    for (const link of await hand.getByRole('link').all()) {
      const name = (await link.textContent())!.trim();
      named.add(name);
      expect(await link.getAttribute('href')).toBe(`/files/${files[name.split('/')[0]]}`);
      await expect(hand.getByRole('button', { name: `Fix match: ${name}` })).toBeEnabled();
    }
  }
  expect([...named].map((n) => n.split('/')[0]).sort()).toEqual([release, unbroken].sort());
  expect(await overflow(page)).toEqual([]);
  await page.screenshot({ path: test.info().outputPath('find-matches-runs-360.png'), fullPage: true });

  // Fix match opens the hand match for that file, its name searched for.
  const first = [...named][0];
  await panel.getByRole('button', { name: `Fix match: ${first}` }).click();
  const match = page.getByRole('dialog').filter({ has: page.getByRole('searchbox').or(page.getByRole('textbox')) }).first();
  await expect(match).toBeVisible();
  expect(await overflow(page)).toEqual([]);
  await page.keyboard.press('Escape');
});

for (const width of [360, 390]) {
  test(`every screen fits ${width} px with the longest names`, async ({ page }) => {
    test.setTimeout(180_000);
    await signIn(page, app);
    await page.setViewportSize({ width, height: 800 });
    const screens: [string, string][] = [
      ['home', '/'],
      ['library grid', `/libraries/${movies}`],
      ['show library grid', `/libraries/${shows}`],
      ['unmatched files', `/libraries/${movies}/unmatched`],
      ['file page, release name', `/files/${files[release]}`],
      ['file page, unbroken name', `/files/${files[unbroken]}`],
      ['film page, its cast', `/movies/${ids.movie}`],
      ['show page, its cast', `/shows/${ids.show}`],
      ['season page', `/shows/${ids.show}/seasons/1`],
      ['episode file page', `/files/${ids.episodeFile}`],
      ['person page', `/people/${personId}`],
      ['find matches, checks', `/libraries/${movies}/find-matches`],
      ['search results, file name', `/search?q=${unbroken.slice(0, 20)}`],
      ['search results, film', `/search?q=${film.slice(0, 20)}`],
      ['search results, show and episode', `/search?q=${episode.slice(0, 20)}`],
      ['search results, show', `/search?q=${show.slice(0, 20)}`],
      ['settings', '/settings'],
      ['library folders', '/settings/libraries'],
      ['account', '/account'],
      ['activity', '/activity'],
      ['downloads', '/downloads'],
      ['lists', '/lists'],
      ['recordings', '/live-tv/recordings'],
    ];
    const found: string[] = [];
    for (const [name, path] of screens) {
      await page.goto(app.base + path);
      await page.getByRole('heading', { level: 1 }).first().waitFor();
      await page.waitForLoadState('networkidle');
      for (const o of await overflow(page)) found.push(`${name} › ${o}`);
      await page.screenshot({ path: test.info().outputPath(`${name.replace(/\W+/g, '-')}-${width}.png`), fullPage: true });
    }
    // The long names are on the pages that name them.
    await page.goto(`${app.base}/movies/${ids.movie}`);
    await expect(page.getByRole('heading', { level: 1, name: film })).toBeVisible();
    await expect(page.getByRole('link', { name: person })).toBeVisible();
    await page.goto(`${app.base}/people/${personId}`);
    await expect(page.getByRole('heading', { level: 1, name: person })).toBeVisible();
    await expect(page.getByRole('link', { name: new RegExp(`^${show}`) })).toBeVisible();
    // What the search box offers while a person types: on a phone it waits
    // behind the header's Search button.
    await page.goto(app.base + '/');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    const search = page.getByRole('searchbox', { name: 'Search' });
    for (const typed of [film.slice(0, 20), episode.slice(0, 20)]) {
      await search.fill(typed);
      await page.getByRole('list', { name: 'Search results' }).getByRole('link').first().waitFor();
      await page.waitForLoadState('networkidle');
      for (const o of await overflow(page)) found.push(`search box, ${typed} › ${o}`);
    }
    for (const tab of ['Changes', 'AI runs']) {
      await page.goto(`${app.base}/libraries/${movies}/find-matches`);
      await page.getByRole('tab', { name: tab }).click();
      await page.waitForLoadState('networkidle');
      for (const o of await overflow(page)) found.push(`find matches, ${tab} › ${o}`);
    }
    expect(found).toEqual([]);
  });
}
