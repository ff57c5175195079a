import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext, Page } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A season of two 4-minute episodes made here: a cold open of its own
// (6 s), the same intro (20 s) and half a second of silence, a body of its
// own, the same credits (20 s); the fake TMDB matches them to Dragon
// Throne's season 1.
let app: App;
let media: string;
let api: APIRequestContext;

function episode(path: string, n: number) {
  const graph =
    `anoisesrc=d=6:c=white:seed=${10 + n}:a=0.3[a0];anoisesrc=d=20:c=pink:seed=1000:a=0.3[a1];` +
    `anullsrc=r=44100:cl=mono,atrim=end=0.5[a2];anoisesrc=d=193.5:c=white:seed=${20 + n}:a=0.3[a3];` +
    `anoisesrc=d=20:c=brown:seed=2000:a=0.5[a4];[a0][a1][a2][a3][a4]concat=n=5:v=0:a=1,aformat=channel_layouts=mono[a]`;
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=10:duration=240'];
  args.push('-filter_complex', graph, '-map', '0:v', '-map', '[a]');
  args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '10', '-c:a', 'aac', '-b:a', '48k');
  args.push('-movflags', '+faststart', '-t', '240', path);
  const res = spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] });
  if (res.status !== 0) throw new Error(`ffmpeg failed for ${path}`);
}

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  test.setTimeout(120_000);
  media = mkdtempSync(join(tmpdir(), 'vc-web-segments-'));
  const dir = join(media, 'tv', 'Dragon Throne {tmdb-1399}', 'Season 01');
  mkdirSync(dir, { recursive: true });
  for (const n of [1, 2]) episode(join(dir, `Dragon Throne - S01E0${n}.mp4`), n);
  app = await startApp({ tmdb: true, env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  api = await ownerApi(app);
  const tv = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(tv.status(), await tv.text()).toBe(201);
  await waitForLibrary(api, (await tv.json()).id, 2);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

async function position(page: Page): Promise<number> {
  return Number((await page.getByRole('dialog').getAttribute('data-position-ms')) ?? 0);
}

test('found intros and credits are offered as skips in the player', async ({ page }) => {
  test.setTimeout(120_000);
  await signIn(page, app);
  await page.getByRole('link', { name: 'Shows', exact: true }).click();
  await page.getByRole('grid', { name: 'Shows' }).getByRole('link', { name: /Dragon Throne/ }).click();
  await page.getByRole('link', { name: 'Season 1' }).click();
  await page.getByRole('button', { name: 'Find intros and credits' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Looking for' })).toHaveText('Looking for intros and credits in 2 episodes');

  // The season page's own address names the show.
  const showId = Number(new URL(page.url()).pathname.split('/')[2]);
  const season = await (await api.get(`/api/shows/${showId}/seasons/1`)).json();
  const file = season.episodes[1].files[0].id;
  await expect
    .poll(
      async () => {
        const s = await (await api.get(`/api/files/${file}/segments`)).json();
        return s.effective.map((e: { kind: string; source: string }) => `${e.kind} ${e.source}`).sort();
      },
      { timeout: 60_000 },
    )
    .toEqual(['credits fingerprint', 'intro fingerprint']);
  await page.reload();
  const road = page.getByRole('listitem').filter({ hasText: 'The Road' });
  await road.getByText('Skip segments').click();
  await expect(road.getByRole('row').filter({ hasText: 'fingerprint' })).toHaveCount(2);
  await expect(road.getByRole('button', { name: 'Hide' })).toHaveCount(2);

  await road.getByRole('button', { name: 'Play' }).click();
  const skip = page.getByRole('button', { name: 'Skip intro' });
  await expect(skip).toBeVisible({ timeout: 30_000 });
  expect(await position(page)).toBeGreaterThanOrEqual(5_500);
  await skip.click();
  await expect.poll(() => position(page), { timeout: 15_000 }).toBeGreaterThan(26_000);
  await expect(skip).toBeHidden();

  await page.getByRole('slider', { name: 'Position' }).fill('219');
  await expect(page.getByRole('button', { name: 'Skip credits' })).toBeVisible({ timeout: 30_000 });
});

test('with intros set to skip by themselves, the player skips once and says so', async ({ page }) => {
  test.setTimeout(120_000);
  const set = await api.put('/api/me/preferences', { data: { skip: { intro: 'auto' } } });
  expect(set.status(), await set.text()).toBe(200);
  await signIn(page, app);
  await page.getByRole('link', { name: 'Shows', exact: true }).click();
  await page.getByRole('grid', { name: 'Shows' }).getByRole('link', { name: /Dragon Throne/ }).click();
  await page.getByRole('link', { name: 'Season 1' }).click();
  await page.getByRole('listitem').filter({ hasText: 'Winter' }).getByRole('button', { name: 'Play' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Skipped intro' })).toBeVisible({ timeout: 30_000 });
  await expect.poll(() => position(page), { timeout: 15_000 }).toBeGreaterThan(26_000);
  await expect(page.getByRole('button', { name: 'Skip intro' })).toHaveCount(0);
  // Back into the intro: it is not skipped a second time.
  await page.getByRole('slider', { name: 'Position' }).fill('10');
  // The seek has landed before play is followed on: read at once, the
  // position can still be the one from before the seek.
  await expect.poll(() => position(page), { timeout: 15_000 }).toBeLessThan(26_000);
  await expect.poll(() => position(page), { timeout: 15_000 }).toBeGreaterThan(10_500);
  expect(await position(page)).toBeLessThan(26_000);
});
