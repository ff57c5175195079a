import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// Continue watching and the watched marks of a title page, over the clips
// matched by the fake TMDB.
let app: App;
let media: string;
let api: APIRequestContext;
let movieId: number;
let fileId: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-watch-')));
  app = await startApp({
    tmdb: true,
    env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' },
  });
  api = await ownerApi(app);
  const libs = (await (await api.get('/api/libraries')).json()).items;
  await waitForLibrary(api, libs[0].id, 3);
  const items = (await (await api.get(`/api/libraries/${libs[0].id}/items`)).json()).items;
  const alien = items.find((i: { title: string }) => i.title.startsWith('Alien'));
  movieId = alien.id;
  const movie = await (await api.get(`/api/movies/${movieId}`)).json();
  fileId = movie.files[0].id;
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('a title partway through is on Continue watching until removed, and Undo brings it back', async ({ page }) => {
  const r = await api.put(`/api/files/${fileId}/progress`, { data: { positionMs: 2000, durationMs: 10000 } });
  expect(r.status(), await r.text()).toBe(200);
  await signIn(page, app);
  const row = page.getByRole('region', { name: 'Continue watching' });
  await expect(row.getByRole('link', { name: /^Alien/ })).toBeVisible();
  await expect(row.getByRole('progressbar', { name: /Alien.*progress/ })).toBeVisible();
  await row.getByRole('button', { name: /^More for Alien/ }).click();
  // Home reloads on the change; the row (and its Undo) must outlive the
  // reload that finds it empty.
  const homeReloaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/home');
  await row.getByRole('menuitem', { name: 'Remove from Continue watching' }).click();
  await expect(row.getByRole('link', { name: /^Alien/ })).toHaveCount(0);
  await homeReloaded;
  await row.getByRole('button', { name: 'Undo' }).click();
  await expect(row.getByRole('link', { name: /^Alien/ })).toBeVisible();
});

test('Mark watched takes the title off Continue watching, Mark unwatched clears the mark', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/movies/${movieId}`);
  await page.getByRole('button', { name: 'Mark watched' }).click();
  await expect(page.getByRole('button', { name: 'Mark unwatched' })).toBeVisible();
  await page.goto(`${app.base}/`);
  await expect(page.getByRole('heading', { name: 'Libraries' })).toBeVisible();
  await expect(page.getByRole('region', { name: 'Continue watching' })).toHaveCount(0);
  await page.goto(`${app.base}/movies/${movieId}`);
  await page.getByRole('button', { name: 'Mark unwatched' }).click();
  await expect(page.getByRole('button', { name: 'Mark watched' })).toBeVisible();
});
