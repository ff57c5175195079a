import { expect, runSql, signIn, startClipsApp, test, type ClipsApp } from './support';

// Household list rows on Home: a TMDB list whose refresh is due is fetched
// again once Home shows it, and its row is drawn again without a reload; a
// saved view of the movie library is read from the library.
let app: ClipsApp;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp();
});
test.afterAll(async () => {
  await app?.stop();
});

test('Home fetches a due TMDB list it shows and redraws its row, beside a library list', async ({ page }) => {
  await signIn(page, app);
  // The TMDB list as an earlier fetch left it: one entry, due again long ago.
  runSql(
    app.dataDir,
    `INSERT INTO media_lists (screen, name, source_kind, params, media_type, entry_limit, fetched_at, next_fetch_at)
       VALUES ('home', 'Favourites', 'tmdb', '{"chart":"list","ref":"1"}', 'all', 250,
               '2000-01-01T00:00:00.000Z', '2000-01-01T06:00:00.000Z');
     INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, title)
       SELECT id, 1, 'movie', 348, 'Alien' FROM media_lists WHERE name = 'Favourites';
     INSERT INTO media_lists (screen, name, source_kind, params, media_type)
       VALUES ('home', 'Seventies', 'library', '{"libraryId":${app.movies},"decade":1970}', 'movie');`,
  );
  // Home is opened from another page once the live updates are connected,
  // so the fetch it starts is heard.
  const events = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/events');
  await page.goto(`${app.base}/libraries/${app.movies}`);
  await events;
  await page.getByRole('link', { name: 'VellumCast' }).click();
  const library = page.getByRole('region', { name: 'Seventies' });
  await expect(library.getByRole('paragraph')).toHaveText('1 title · From your library');
  await expect(library.getByRole('link', { name: /^Alien/ })).toBeVisible();

  // Shown, the due list is fetched again; Home hears of it and redraws.
  // TMDB list 1 holds three titles, one without a media type, which is
  // left out; the library has Alien of the other two.
  const favourites = page.getByRole('region', { name: 'Favourites' });
  await expect(favourites.getByRole('paragraph')).toHaveText('1 of 2 · From TMDB', { timeout: 20_000 });
  await expect(favourites.getByRole('listitem')).toHaveCount(1);
  await expect(favourites.getByRole('link', { name: /^Alien/ })).toBeVisible();
  await expect(favourites.getByRole('link', { name: 'From TMDB' })).toHaveAttribute('href', /themoviedb\.org\/list\/1$/);
});
