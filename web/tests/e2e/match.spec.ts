import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// Matching by hand through the title pages' "Fix match" dialog.
let app: App;
let media: string;
let api: APIRequestContext;
let movies: number;
let tv: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-match-')));
  app = await startApp({
    tmdb: true,
    env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' },
  });
  api = await ownerApi(app);
  movies = (await (await api.get('/api/libraries')).json()).items[0].id;
  const made = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(made.status(), await made.text()).toBe(201);
  tv = (await made.json()).id;
  await waitForLibrary(api, movies, 3);
  await waitForLibrary(api, tv, 1);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('a wrongly matched movie is fixed through the dialog and its page shows the new title', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${movies}`);
  await page.getByRole('grid', { name: 'Movies' }).getByRole('link', { name: /^Alien/ }).click();
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();

  await page.getByRole('button', { name: 'Fix match' }).click();
  const dialog = page.getByRole('dialog', { name: 'Match by hand' });
  await dialog.getByLabel('Search TMDB').fill('Aliens');
  await dialog.getByLabel('Year').fill('');
  await dialog.getByRole('button', { name: 'Search' }).click();
  await dialog.getByRole('radio', { name: 'Aliens (1986)' }).check();
  await dialog.getByRole('button', { name: 'Match', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Aliens', level: 1 })).toBeVisible();
  await expect(dialog).toBeHidden();
});

test('an episode TMDB lacks shows why it cannot be matched', async ({ page }) => {
  await signIn(page, app);
  const shows = (await (await api.get(`/api/libraries/${tv}/shows`)).json()).items;
  await page.goto(`${app.base}/shows/${shows[0].id}/seasons/1`);
  await page.getByRole('button', { name: 'Fix match' }).click();
  const dialog = page.getByRole('dialog', { name: 'Match by hand' });
  await dialog.getByLabel('Search TMDB').fill('tmdb:1399');
  await dialog.getByRole('button', { name: 'Search' }).click();
  await expect(dialog.getByRole('radio', { name: 'Dragon Throne (2011)' })).toBeChecked();
  await dialog.getByLabel('Season').fill('1');
  await dialog.getByLabel('Episodes').fill('14');
  await dialog.getByRole('button', { name: 'Match', exact: true }).click();
  await expect(dialog.getByRole('alert')).toContainText('Season 1 of "Dragon Throne" has no episode [14] on TMDB.');
});
