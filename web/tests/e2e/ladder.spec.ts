import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// Automatic quality on a server with adaptive ladders: a 720-line film the
// browser cannot play as it is plays as two H.264 renditions under one
// master, and the Quality menu switches between them without a new
// decision.
let app: App;
let media: string;
let api: APIRequestContext;
let library: number;

// Two conversion slots serve both rungs: a rung asked for while the other
// holds them is refused for a moment (503 with Retry-After), and hls.js asks
// again. The test checks what plays, not that no refusal was ever logged.
test.use({ allowStatuses: [503] });

test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-ladder-'));
  const dir = join(media, 'movies', 'Alien (1979)');
  mkdirSync(dir, { recursive: true });
  // MPEG-4 Part 2 video: no browser plays it, so the play converts. A
  // plain picture with a moving bar is quick to convert, so even a loaded
  // machine proves each rung fast enough for two conversion slots.
  const picture = 'color=c=navy:size=1280x720:rate=24:duration=30,drawbox=x=t*40:y=300:w=120:h=120:color=white:t=fill';
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', picture];
  args.push('-f', 'lavfi', '-i', 'sine=duration=30:sample_rate=48000', '-c:v', 'mpeg4', '-q:v', '4', '-g', '48', '-c:a', 'aac');
  args.push(join(dir, 'Alien (1979).mkv'));
  const res = spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] });
  if (res.status !== 0) throw new Error('ffmpeg failed');
  const env = {
    VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
    VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key',
    VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0',
    VELLUMCAST_TRANSCODE_ADAPTIVE_HLS: 'true',
    VELLUMCAST_TRANSCODE_MAX_SESSIONS: '2',
    VELLUMCAST_LOG_LEVEL: 'debug',
  };
  app = await startApp({ tmdb: true, env });
  api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 1);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('"Auto" plays a ladder: "Quality" lists its renditions and 360p plays 360 lines', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: /^Alien/ }).click();
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('button', { name: /^(Play|Resume|Start over)$/ }).first().click();
  const answer = await (await decision).json();
  // The server offers a ladder only where it proves each rung fast enough
  // for every conversion slot; a loaded machine may not, and says so.
  const tooSlow = app
    .log()
    .split('\n')
    .find((l) => l.includes('VOD ladder refused') && l.includes('cannot meet its preparation budget'));
  expect([answer.mode, answer.playlist]).toEqual(['transcode', 'vod']);
  const video = page.locator('video');
  if (!answer.adaptive && tooSlow !== undefined) {
    // Refused for speed: the film still plays, as one conversion whose
    // Quality menu offers the steps of a new decision, not renditions.
    test.info().annotations.push({ type: 'ladder refused', description: tooSlow });
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(0.5);
    await page.getByRole('button', { name: 'Quality' }).click();
    await expect(page.getByRole('menuitemradio').nth(1)).toHaveText('Original');
    return;
  }
  expect(answer.adaptive.renditions.map((r: { height: number }) => r.height)).toEqual([360, 720]);

  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(0.5);
  await page.getByRole('button', { name: 'Quality' }).click();
  const items = page.getByRole('menuitemradio');
  await expect(items).toHaveText([/^Auto/, '360p', '720p']);
  // A rendition of the family is chosen in the player: no new decision.
  let asked = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/playback') && r.method() === 'POST') asked++;
  });
  // Up to the higher rung, then down to 360p: each shows in the picture.
  const height = () => video.evaluate((v: HTMLVideoElement) => v.videoHeight);
  await page.getByRole('menuitemradio', { name: '720p', exact: true }).click();
  await expect.poll(height, { timeout: 30_000 }).toBe(720);
  await page.getByRole('button', { name: 'Quality' }).click();
  await page.getByRole('menuitemradio', { name: '360p', exact: true }).click();
  await expect.poll(height, { timeout: 30_000 }).toBe(360);
  const at = await video.evaluate((v: HTMLVideoElement) => v.currentTime);
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 20_000 }).toBeGreaterThan(at + 1);
  expect(asked).toBe(0);
});
