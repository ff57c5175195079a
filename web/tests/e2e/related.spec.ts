import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// Alien with the other film of its collection and the three films it
// recommends, all matched by the fake TMDB; Ripley is in two of them.
let app: App;
let media: string;
let api: APIRequestContext;
let movies: number;
const extra = ['Aliens (1986)', 'Deep Station (1981)', 'Hive Moon (1984)', 'Long Dark Orbit (1990)'];

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-related-')));
  for (const name of extra) {
    mkdirSync(join(media, 'movies', name));
    copyFileSync(join(media, 'movies', 'Alien (1979)', 'Alien (1979).mp4'), join(media, 'movies', name, `${name}.mp4`));
  }
  app = await startApp({
    tmdb: true,
    env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' },
  });
  api = await ownerApi(app);
  movies = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, movies, 3 + extra.length);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test("a title page's cast opens the person's page, and its collection and More like this rows", async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('link', { name: 'Movies', exact: true }).click();
  await page.getByRole('grid', { name: 'Movies' }).getByRole('link', { name: /^Alien\b(?!s)/ }).click();
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();

  const collection = page.getByRole('region', { name: 'Alien Collection' });
  await expect(collection.getByRole('link', { name: 'Aliens' })).toBeVisible();
  const similar = page.getByRole('region', { name: 'More like this' });
  for (const name of ['Deep Station', 'Hive Moon', 'Long Dark Orbit']) await expect(similar.getByRole('link', { name })).toBeVisible();

  await page.getByRole('region', { name: 'Cast' }).getByRole('link', { name: 'Sigourney Weaver' }).click();
  await expect(page).toHaveURL(/\/people\/10205$/);
  await expect(page.getByRole('heading', { name: 'Sigourney Weaver', level: 1 })).toBeVisible();
  await expect(page.getByRole('img', { name: 'Sigourney Weaver' })).toBeVisible();
  const known = page.getByRole('region', { name: 'Known for' });
  const films = known.getByRole('region', { name: 'Movies' });
  await expect(films.getByRole('link', { name: 'Aliens as Ripley' })).toBeVisible();
  await expect(films.getByRole('link', { name: 'Alien as Ripley' })).toBeVisible();

  await page.goBack();
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
  await expect(page.getByRole('region', { name: 'More like this' })).toBeVisible();
});

test('YouTube trailers follow the switch in Settings', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/settings/trailers`);
  const sw = page.getByRole('switch', { name: 'YouTube trailers' });
  await expect(sw).toBeChecked();
  // The test never reaches the outside: YouTube's player is a stand-in.
  await page.route('https://www.youtube-nocookie.com/**', (r) => r.fulfill({ contentType: 'text/html', body: '<p>player</p>' }));
  const openAlien = async () => {
    // The libraries' links are in their own section of Settings.
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Libraries', exact: true }).click();
    await page.getByRole('link', { name: 'Movies', exact: true }).click();
    await page.getByRole('grid', { name: 'Movies' }).getByRole('link', { name: /^Alien\b(?!s)/ }).click();
    await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
  };
  await openAlien();
  await page.getByRole('button', { name: 'Play trailer: Trailer' }).click();
  const frame = page.locator('iframe[title="Trailer: Trailer"]');
  await expect(frame).toHaveAttribute('src', /^https:\/\/www\.youtube-nocookie\.com\/embed\/abc123/);

  await page.goto(`${app.base}/settings/trailers`);
  await page.getByRole('switch', { name: 'YouTube trailers' }).uncheck();
  await expect(page.getByRole('switch', { name: 'YouTube trailers' })).not.toBeChecked();
  await openAlien();
  await expect(page.getByRole('button', { name: /^Play trailer/ })).toHaveCount(0);
});
