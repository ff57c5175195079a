import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A TV folder TMDB does not know, holding two episodes: its one grid card
// opens to both files, and each of them plays.
let app: App;
let media: string;
let api: APIRequestContext;
let tv: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-unmatched-')));
  const season = join(media, 'tv', 'Nowhere Hollow', 'Season 01');
  mkdirSync(season, { recursive: true });
  const clip = join(media, 'tv', 'Dragon Throne {tmdb-1399}', 'Season 01', 'Dragon Throne - S01E01.mp4');
  for (const n of ['01', '02']) copyFileSync(clip, join(season, `Nowhere Hollow - S01E${n}.mp4`));
  rmSync(join(media, 'tv', 'Dragon Throne {tmdb-1399}'), { recursive: true, force: true });
  app = await startApp({ tmdb: true, env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  api = await ownerApi(app);
  const made = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(made.status(), await made.text()).toBe(201);
  tv = (await made.json()).id;
  await waitForLibrary(api, tv, 2);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('both episodes of an unmatched TV folder play from its card', async ({ page }) => {
  await signIn(page, app);
  for (const episode of ['S01E01', 'S01E02']) {
    await page.goto(`${app.base}/libraries/${tv}`);
    await page.getByRole('grid').getByRole('link', { name: /Nowhere Hollow/ }).click();
    const group = page.getByRole('region', { name: /Nowhere Hollow/ });
    await expect(group.getByRole('link')).toHaveCount(2);
    await group.getByRole('link', { name: new RegExp(episode) }).click();
    await expect(page.getByText('Not matched to a title yet.')).toBeVisible();
    await page.getByRole('button', { name: /^(Play|Start over)$/ }).click();
    await expect
      .poll(async () => Number((await page.getByRole('dialog').getAttribute('data-position-ms')) ?? 0), { timeout: 30_000 })
      .toBeGreaterThan(1000);
    await page.keyboard.press('Escape');
  }
});
