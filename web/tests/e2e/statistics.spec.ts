import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A film played past its watched point shows up in Activity: under
// "Top movies" in Statistics and in History, which also offers the export.
let app: App;
let media: string;
let api: APIRequestContext;
let fileId: number;
let title: string;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-stats-')));
  app = await startApp({
    tmdb: true,
    env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' },
  });
  api = await ownerApi(app);
  const libs = (await (await api.get('/api/libraries')).json()).items;
  await waitForLibrary(api, libs[0].id, 3);
  const items = (await (await api.get(`/api/libraries/${libs[0].id}/items`)).json()).items;
  const alien = items.find((i: { title: string }) => i.title.startsWith('Alien'));
  title = alien.title;
  const movie = await (await api.get(`/api/movies/${alien.id}`)).json();
  fileId = movie.files[0].id;
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('a finished play is listed under Top movies and in History', async ({ page }) => {
  const start = await api.post(`/api/files/${fileId}/playback`, {
    data: { quality: 'original', profile: { name: 'test', containers: ['mp4', 'mov', 'matroska'], videoCodecs: ['h264'], audioCodecs: ['aac'] } },
  });
  expect(start.status(), await start.text()).toBe(200);
  const { playId } = await start.json();
  for (const [positionMs, state] of [
    [0, 'playing'],
    [19000, 'playing'],
    [19800, 'stopped'],
  ] as const) {
    const r = await api.put(`/api/files/${fileId}/progress`, { data: { playId, positionMs, durationMs: 20000, state } });
    expect(r.status(), await r.text()).toBeLessThan(300);
  }

  await signIn(page, app);
  await page.getByRole('link', { name: 'Activity' }).click();
  await page.getByRole('tab', { name: 'Statistics' }).click();
  await expect(page.getByLabel('Period')).toHaveValue('30');
  await expect(page.getByRole('region', { name: 'Top movies' })).toContainText(title);
  await expect(page.getByRole('table', { name: 'Plays by weekday and hour' })).toBeVisible();
  await expect(page.getByRole('table', { name: 'Plays per day' })).toBeVisible();

  await page.getByRole('tab', { name: 'History' }).click();
  await page.getByLabel('Search history').fill('alien');
  await expect(page.getByRole('cell', { name: title })).toBeVisible();
  await expect(page.getByRole('link', { name: 'Export CSV' })).toHaveAttribute('href', /\/api\/history\.csv\?q=alien/);
});
