import type { APIRequestContext } from '@playwright/test';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// A film played past its watched point shows up in Activity: under
// "Top movies" in Statistics and in History, which also offers the export.
let app: ClipsApp;
let api: APIRequestContext;
let fileId: number;
let title: string;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp();
  api = app.api;
  fileId = app.alien.file;
  title = app.alien.title;
});
test.afterAll(async () => {
  await app?.stop();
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

  await page.getByRole('tab', { name: 'History', exact: true }).click();
  await page.getByLabel('Search history').fill('alien');
  await expect(page.getByRole('cell', { name: title })).toBeVisible();
  await expect(page.getByRole('link', { name: 'Export CSV' })).toHaveAttribute('href', /\/api\/history\.csv\?q=alien/);
});
