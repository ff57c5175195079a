import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A transcoding session makes its playlist one run at a time, and the runs
// after the first start between two keyframes of the file (10 s runs on
// 4 s GOPs). hls.js has to build one timeline from them: the file's length,
// with no hole in what it buffers, played through to the end.
let app: App;
let media: string;
let library: number;
const seconds = 36;

test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-runs-'));
  const file = join(media, 'movies', 'Long Shore (2001)', 'Long Shore (2001).mkv');
  mkdirSync(join(file, '..'), { recursive: true });
  // HEVC, which Chromium does not play, so the picture is converted; AAC,
  // which it does, so the sound is copied; a keyframe every 4 s.
  const made = spawnSync(
    'ffmpeg',
    [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=24:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
      '-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
      '-x265-params', 'log-level=error:keyint=96:min-keyint=96:scenecut=0',
      '-c:a', 'aac', '-b:a', '64k', '-t', String(seconds), file,
    ],
    { stdio: ['ignore', 'inherit', 'inherit'] },
  );
  expect(made.status).toBe(0);
  app = await startApp({
    env: {
      VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
      VELLUMCAST_TRANSCODE_EVENT_AHEAD: '10s',
      VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0',
    },
  });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 1, { matched: false });
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('an event transcode plays to its end with no hole where its runs meet', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: /Long Shore/ }).click();
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  const answer = await (await decision).json();
  expect([answer.protocol, answer.mode, answer.playlist]).toEqual(['hls', 'transcode', 'event']);

  // Every gap between buffered ranges, looked for as the buffer grows;
  // played at twice the speed so the test stays short.
  const video = page.locator('video');
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(0.5);
  await video.evaluate((v: HTMLVideoElement) => {
    const w = window as unknown as { holes: string[] };
    w.holes = [];
    const look = () => {
      for (let i = 1; i < v.buffered.length; i++) {
        const hole = `${v.buffered.end(i - 1).toFixed(3)}-${v.buffered.start(i).toFixed(3)}`;
        if (!w.holes.includes(hole)) w.holes.push(hole);
      }
    };
    v.addEventListener('progress', look);
    setInterval(look, 100);
    v.playbackRate = 2;
  });
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.ended), { timeout: 60_000 }).toBe(true);
  expect(await page.evaluate(() => (window as unknown as { holes: string[] }).holes)).toEqual([]);
  const length = await video.evaluate((v: HTMLVideoElement) => v.duration);
  expect(Math.abs(length - seconds)).toBeLessThan(0.5);
  await expect(page.getByRole('dialog').getByRole('alert')).toHaveCount(0);
});
