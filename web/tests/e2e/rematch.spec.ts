import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A movie matched to the wrong title is moved to the right one from its page.
let app: App;
let media: string;
let api: APIRequestContext;
let films: number;

test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-media-')));
  app = await startApp({ tmdb: true, env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  api = await ownerApi(app);
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: join(media, 'movies') } });
  expect(lib.status(), await lib.text()).toBe(201);
  films = (await lib.json()).id;
  await waitForLibrary(api, films, 3);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test("Match to another title… previews the move and lands on the other movie's page", async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${films}`);
  await page.getByRole('grid', { name: 'Films' }).getByRole('link', { name: /^Alien/ }).click();
  await page.getByRole('button', { name: 'Match to another title…' }).click();
  const dialog = page.getByRole('dialog', { name: /^Match Alien to another title/ });
  await dialog.getByLabel('Search TMDB').fill('Aliens');
  await dialog.getByRole('button', { name: 'Search' }).click();
  await dialog.getByRole('button', { name: 'Aliens (1986)' }).click();
  await expect(dialog.getByText('1 file of 1 land on Aliens')).toBeVisible();
  await dialog.getByRole('button', { name: 'Move' }).click();
  await expect(page.getByRole('heading', { level: 1, name: 'Aliens' })).toBeVisible();
});
