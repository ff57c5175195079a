import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// One film of 1010 s with a key frame every 10 s: 101 seek thumbnails of
// 320 × 180 on two sheets.
let app: App;
let media: string;
let api: APIRequestContext;
let library: number;
let file: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  test.setTimeout(120_000);
  media = mkdtempSync(join(tmpdir(), 'vc-web-trickplay-'));
  const dir = join(media, 'movies');
  mkdirSync(dir, { recursive: true });
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=1:duration=1010'];
  args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-g', '10', '-pix_fmt', 'yuv420p', '-movflags', '+faststart');
  args.push(join(dir, 'Long Clock (2020).mp4'));
  const res = spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] });
  if (res.status !== 0) throw new Error('ffmpeg failed');
  app = await startApp();
  api = await ownerApi(app);
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: dir } });
  expect(lib.status(), await lib.text()).toBe(201);
  library = (await lib.json()).id;
  await waitForLibrary(api, library, 1, { matched: false });
  file = (await (await api.get(`/api/libraries/${library}/files`)).json()).items[0].id;
  // The job's first pass comes two minutes after start; a reset starts one
  // at once.
  expect((await api.delete('/api/trickplay')).status()).toBe(204);
  await expect.poll(async () => (await api.get(`/api/files/${file}/trickplay`)).status(), { timeout: 60_000 }).toBe(200);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('the position bar shows the thumbnail of the time under the pointer', async ({ page }) => {
  const manifest = await (await api.get(`/api/files/${file}/trickplay`)).json();
  expect(manifest).toMatchObject({ intervalMs: 10000, width: 320, height: 180, count: 101, sheets: 2 });
  const sheet0 = await api.get(manifest.url.replace('{sheet}', '0'));
  expect(sheet0.headers()['content-type']).toBe('image/jpeg');

  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: /Long Clock/ }).click();
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  const bar = page.getByRole('slider', { name: 'Position' });
  await expect(bar).toHaveAttribute('max', '1010');
  const box = (await bar.boundingBox())!;
  await expect(page.getByRole('img', { name: /^Preview at/ })).toHaveCount(0);

  // Half way: 505 s is tile 50, the first of the sixth row of sheet 0.
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
  const preview = page.getByRole('img', { name: 'Preview at 8:25' });
  await expect(preview).toBeVisible();
  const tile = preview.locator('.tile');
  await expect(tile).toHaveAttribute('data-sheet', '0');
  await expect(tile).toHaveCSS('background-position', '0px -900px');
  await expect(tile).toHaveCSS('background-image', new RegExp(`/api/files/${file}/trickplay/[0-9a-f]{8}/0\\.jpg`));
  await expect(tile).toHaveCSS('width', '320px');

  // Past 1000 s the tile is on sheet 1.
  await page.mouse.move(box.x + box.width * (1004 / 1010), box.y + box.height / 2);
  const late = page.getByRole('img', { name: /^Preview at 16:4[0-9]$/ });
  await expect(late).toBeVisible();
  await expect(late.locator('.tile')).toHaveAttribute('data-sheet', '1');
  await expect(late.locator('.tile')).toHaveCSS('background-position', '0px 0px');

  // Gone when the pointer leaves the bar.
  await page.mouse.move(box.x + box.width / 2, box.y - 200);
  await expect(page.getByRole('img', { name: /^Preview at/ })).toHaveCount(0);
});

test('an admin switches thumbnails off and deletes them all', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/settings/seek-thumbnails`);
  const section = page.getByRole('region', { name: 'Seek thumbnails' });
  const counts = section.getByRole('definition');
  await expect(section.locator('[data-count="done"]')).toHaveText('1');
  const toggle = section.getByRole('checkbox', { name: 'Make seek thumbnails' });
  await expect(toggle).toBeChecked();
  await toggle.uncheck();
  await expect(toggle).not.toBeChecked();
  await section.getByRole('button', { name: 'Delete all seek thumbnails' }).click();
  await section.getByRole('button', { name: 'Delete them' }).click();
  await expect(section.locator('[data-count="done"]')).toHaveText('0');
  await expect(section.locator('[data-count="pending"]')).toHaveText('1');
  await expect(counts).toHaveCount(4);
  expect((await api.get(`/api/files/${file}/trickplay`)).status()).toBe(404);
});
