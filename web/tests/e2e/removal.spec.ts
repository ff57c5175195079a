import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A server with a movie library, no Radarr or Sonarr and no recorder: the
// removal dialog counts what goes, and deleting media says why it cannot.
let app: App;
let media: string;
let api: APIRequestContext;
let films: number;

test.describe.configure({ mode: 'serial' });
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

test("a movie's Delete dialog says that no app manages it and offers no Delete", async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${films}`);
  await page.getByRole('grid', { name: 'Films' }).getByRole('link', { name: /^Alien/ }).click();
  await page.getByRole('button', { name: 'Delete…' }).click();
  const dialog = page.getByRole('dialog', { name: /^Delete Alien/ });
  await expect(dialog.getByText('No Radarr or Sonarr manages this, so nothing can be deleted.')).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Delete', exact: true })).toHaveCount(0);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toBeHidden();
});

test('Keep history for tells how many plays a shorter history would delete', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Server', exact: true }).click();
  await page.getByLabel('Keep history for (days)').fill('30');
  await expect(page.getByText('0 plays older than that will be deleted')).toBeVisible();
});

test('removing a library shows what goes with it, then removes it from the list', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Libraries', exact: true }).click();
  await page.getByRole('button', { name: 'Remove Films' }).click();
  const dialog = page.getByRole('dialog', { name: 'Remove Films?' });
  await expect(dialog.getByText('1 movie, 3 files: the files stay on disk')).toBeVisible();
  await dialog.getByRole('button', { name: 'Remove library' }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByRole('link', { name: 'Films', exact: true })).toHaveCount(0);
  const left = (await (await api.get('/api/libraries')).json()).items;
  expect(left.map((l: { name: string }) => l.name)).not.toContain('Films');
});
