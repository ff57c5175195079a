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

// Two Matroska films that Chromium cannot play as files: HEVC, whose picture
// is converted and whose AAC sound is copied; and H.264 with B-frames, whose
// picture is copied, so every run after the first starts on a keyframe of the
// file (every 5 s, and 21 ms later than the whole second where the B-frames'
// delay puts them), where a run that seeks onto it lands a GOP early and
// repeats it. Its GOPs divide the runs' 10 s, so the end of each run is
// looked up at a keyframe's own time, as the default 32 s runs on 4 s GOPs
// are.
const films = [
  {
    title: 'Long Shore',
    file: 'Long Shore (2001)/Long Shore (2001).mkv',
    mode: 'transcode',
    video: ['-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-x265-params', 'log-level=error:keyint=96:min-keyint=96:scenecut=0'],
  },
  {
    title: 'Salt Meadow',
    file: 'Salt Meadow (2003)/Salt Meadow (2003).mkv',
    mode: 'remux',
    video: ['-c:v', 'libx264', '-preset', 'veryfast', '-bf', '3', '-g', '120', '-keyint_min', '120', '-sc_threshold', '0', '-pix_fmt', 'yuv420p'],
  },
];

test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-runs-'));
  for (const film of films) {
    const file = join(media, 'movies', film.file);
    mkdirSync(join(file, '..'), { recursive: true });
    const made = spawnSync(
      'ffmpeg',
      [
        '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=24:duration=${seconds}`,
        '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
        ...film.video,
        '-c:a', 'aac', '-b:a', '64k', '-t', String(seconds), file,
      ],
      { stdio: ['ignore', 'inherit', 'inherit'] },
    );
    expect(made.status).toBe(0);
  }
  app = await startApp({
    env: {
      VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
      VELLUMCAST_TRANSCODE_EVENT_AHEAD: '10s',
      VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0',
    },
  });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, films.length, { matched: false });
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

for (const film of films) {
test(`an event ${film.mode} plays to its end as long as the file, its runs meeting without a repeat`, async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: new RegExp(film.title) }).click();
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  const answer = await (await decision).json();
  expect([answer.protocol, answer.mode, answer.playlist]).toEqual(['hls', film.mode, 'event']);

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
  if (film.mode === 'transcode') {
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.ended), { timeout: 60_000 }).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { holes: string[] }).holes)).toEqual([]);
  } else {
    // Copied runs meet on the file's keyframes: played to its last second,
    // the timeline is the file's length, not a GOP longer at every seam,
    // and each run's sound goes on where the last one's ended.
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 60_000 }).toBeGreaterThan(seconds - 1);
    expect(await page.evaluate(() => (window as unknown as { holes: string[] }).holes)).toEqual([]);
  }
  const length = await video.evaluate((v: HTMLVideoElement) => v.duration);
  expect(Math.abs(length - seconds)).toBeLessThan(0.5);
  if (film.mode === 'remux') {
    // A run that ends after the next run's keyframe decodes repeats that
    // keyframe, the picture after it and their sound, and hls.js puts every
    // later run about 64 ms late. The copied runs add up to the file,
    // within a frame.
    expect(Math.abs(length - seconds)).toBeLessThan(1 / 24);
  }
  await expect(page.getByRole('dialog').getByRole('alert')).toHaveCount(0);
});
}
