import { mkdirSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A movie library of two folders: the second holds one matched film of its own.
let app: App;
let media: string;
let api: APIRequestContext;
let films: number;
let second: string;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-media-')));
  second = join(media, 'films-b');
  mkdirSync(second, { recursive: true });
  renameSync(join(media, 'movies', 'Alien (1979)'), join(second, 'Alien (1979)'));
  app = await startApp({ tmdb: true, env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  api = await ownerApi(app);
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: join(media, 'movies') } });
  expect(lib.status(), await lib.text()).toBe(201);
  films = (await lib.json()).id;
  const added = await api.post(`/api/libraries/${films}/folders`, { data: { path: second } });
  expect(added.status(), await added.text()).toBeLessThan(300);
  await api.post(`/api/libraries/${films}/scan`);
  await waitForLibrary(api, films, 3);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('removing the second folder shows its counts; Cancel keeps it, Remove takes its titles out', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Libraries', exact: true }).click();
  await page.getByRole('button', { name: `Remove folder ${second}` }).click();
  const dialog = page.getByRole('dialog', { name: `Remove ${second}?` });
  await expect(dialog.getByText('1 file leave the library: the files stay on disk')).toBeVisible();
  await expect(dialog.getByText('1 title removed')).toBeVisible();
  await expect(dialog.getByText('No watched marks lost')).toBeVisible();
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toBeHidden();

  await page.reload();
  await expect(page.getByRole('button', { name: `Remove folder ${second}` })).toBeVisible();
  await page.goto(`${app.base}/libraries/${films}`);
  await expect(page.getByRole('grid', { name: 'Films' }).getByRole('link', { name: /^Alien/ })).toBeVisible();

  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Libraries', exact: true }).click();
  await page.getByRole('button', { name: `Remove folder ${second}` }).click();
  await dialog.getByRole('button', { name: 'Remove', exact: true }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByRole('button', { name: `Remove folder ${second}` })).toHaveCount(0);
  await page.goto(`${app.base}/libraries/${films}`);
  const grid = page.getByRole('grid', { name: 'Films' });
  await expect(grid.getByRole('link', { name: /Iron Coast/ })).toBeVisible();
  await expect(grid.getByRole('link', { name: /^Alien/ })).toHaveCount(0);
});
