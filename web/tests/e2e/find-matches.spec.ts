import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// The Find matches page: a file the server's checks find far longer than
// TMDB says is accepted, and a hand match is undone.
let app: App;
let media: string;
let api: APIRequestContext;
let tv: number;

interface FileItem {
  id: number;
  relativePath: string;
}

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-find-matches-')));
  // 51 minutes (3,060 frames at 1 fps) of an episode TMDB gives 30 minutes.
  const long = join(media, 'tv', 'Split Harbour {tmdb-5200}', 'Season 01', 'Split Harbour - S01E02.mkv');
  mkdirSync(join(long, '..'), { recursive: true });
  const made = spawnSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=size=64x64:rate=1:duration=3060',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '600', long,
  ]);
  expect(made.status).toBe(0);
  app = await startApp({ tmdb: true, env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  api = await ownerApi(app);
  const lib = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(lib.status(), await lib.text()).toBe(201);
  tv = (await lib.json()).id;
  await waitForLibrary(api, tv, 2);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('on a 390 px phone the page is no wider than the phone', async ({ browser }) => {
  expect((await api.post(`/api/libraries/${tv}/match-checks`)).status()).toBe(200);
  await expect
    .poll(async () => {
      const list = await (await api.get(`/api/libraries/${tv}/match-checks`)).json();
      return list.running ? '' : JSON.stringify(list.items);
    })
    .toContain('Split Harbour - S01E02.mkv');
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  // Signed in where Sign out shows without the menu.
  await page.setViewportSize({ width: 1280, height: 844 });
  await signIn(page, app);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${app.base}/libraries/${tv}`);
  await page.getByRole('link', { name: 'Find matches' }).click();
  await expect(page.getByRole('table', { name: "Files that fail the server's checks" })).toContainText('Split Harbour - S01E02.mkv');
  const width = () => page.evaluate(() => document.documentElement.scrollWidth);
  for (const tab of ['Checks', 'AI runs', 'Changes']) {
    await page.getByRole('tab', { name: tab }).click();
    await page.waitForLoadState('networkidle');
    expect(await width(), `${tab} at 390 px`).toBeLessThanOrEqual(390);
  }
  await context.close();
});

test('a failing file is accepted and a hand match is undone', async ({ page }) => {
  const files: FileItem[] = (await (await api.get(`/api/libraries/${tv}/files`)).json()).items;
  const dragon = files.find((f) => f.relativePath.includes('Dragon Throne'))!;
  // By hand: episode 1's file to episode 2.
  const hand = await api.post(`/api/files/${dragon.id}/match`, { data: { tmdbId: 1399, season: 1, episodes: [2] } });
  expect(hand.status(), await hand.text()).toBe(200);
  const changes = await (await api.get(`/api/libraries/${tv}/match-changes`)).json();
  expect(changes.items[0].by.kind).toBe('hand');
  expect((await api.post(`/api/libraries/${tv}/match-checks`)).status()).toBe(200);
  await expect
    .poll(async () => {
      const list = await (await api.get(`/api/libraries/${tv}/match-checks`)).json();
      return list.running ? '' : JSON.stringify(list.items);
    })
    .toContain('It may hold two episodes.');

  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${tv}`);
  await page.getByRole('link', { name: 'Find matches' }).click();
  const table = page.getByRole('table', { name: "Files that fail the server's checks" });
  await expect(table).toContainText('Split Harbour - S01E02.mkv');
  await expect(table).toContainText('The file runs 51 min, and TMDB gives 30 min. It may hold two episodes.');
  await table.getByRole('button', { name: 'The match is right' }).click();
  await expect(table).toBeHidden();
  await page.reload();
  await expect(page.getByText("No matched file fails the server's checks.")).toBeVisible();

  await page.getByRole('tab', { name: 'Changes' }).click();
  const list = page.getByRole('list', { name: 'Match changes' });
  const item = list.getByRole('listitem').filter({ hasText: 'Dragon Throne - S01E01.mp4' });
  await expect(item).toContainText('From Dragon Throne, Season 1, Episode 1 to Dragon Throne, Season 1, Episode 2');
  await item.getByRole('button', { name: 'Undo' }).click();
  await expect(list.getByText('Undone by owner')).toBeVisible();
  const back = await (await api.get(`/api/files/${dragon.id}`)).json();
  expect(back.episodeNumber).toBe(1);
});
