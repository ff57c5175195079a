import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A VOD play that copies the video of an MP4 or Matroska file is cut by the
// server itself: hls.js plays the packaged segments, seeks far ahead and
// plays on, without an error event of hls.js, even one it recovers from
// (a wait at the end of what is buffered aside):
// each segment's keyframe decodes when it shows, so the buffer begins where
// the playlist puts the segment and no hole is left to skip at the start or
// at a seek. The player is made to ask for a whole-file
// playlist with a profile that takes neither file as it is, so the play
// copies the streams. The third film's AC3 sound is converted, so its sound
// is a rendition of its own beside the copied picture: hls.js then places
// the picture by its own first decode time, which must not come after the
// first keyframe's presentation time, or Chromium drops that keyframe and
// skips its GOP.
const films = [
  { kind: 'MP4', title: 'Paper Harbour', file: 'Paper Harbour (2001)/Paper Harbour (2001).mp4', sound: ['-c:a', 'aac', '-b:a', '64k'], mode: 'remux' },
  { kind: 'Matroska', title: 'Glass Orchard', file: 'Glass Orchard (1999)/Glass Orchard (1999).mkv', sound: ['-c:a', 'aac', '-b:a', '64k'], mode: 'remux' },
  { kind: 'Matroska with AC3 sound', title: 'Tin Lantern', file: 'Tin Lantern (2002)/Tin Lantern (2002).mkv', sound: ['-c:a', 'ac3', '-b:a', '128k'], mode: 'audio' },
];
let app: App;
let media: string;
let library: number;

test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-packaged-'));
  for (const film of films) {
    const path = join(media, 'movies', film.file);
    mkdirSync(join(path, '..'), { recursive: true });
    const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=24', '-f', 'lavfi'];
    args.push('-i', 'sine=frequency=440:sample_rate=48000', '-t', '110', '-c:v', 'libx264', '-preset', 'veryfast', '-g', '48');
    args.push('-keyint_min', '48', '-sc_threshold', '0', '-pix_fmt', 'yuv420p', ...film.sound, path);
    expect(spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] }).status).toBe(0);
  }
  app = await startApp({ env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0' } });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, films.length, { matched: false });
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

// Every hls.js error event of the page, fatal or not, with where the video
// stood when it came (the player sends each one out as "hlserror").
type HlsError = { details: string; fatal: boolean; reason: string; at: number; buffered: number[][] };
async function collectHlsErrors(page: Page) {
  await page.addInitScript(() => {
    const seen: unknown[] = [];
    (window as unknown as { hlsErrors: unknown[] }).hlsErrors = seen;
    document.addEventListener('hlserror', (e) => {
      const v = e.target as HTMLVideoElement;
      const buffered = Array.from({ length: v.buffered.length }, (_, i) => [v.buffered.start(i), v.buffered.end(i)]);
      seen.push({ ...(e as CustomEvent).detail, at: v.currentTime, buffered });
    });
  });
}
// A load hls.js cancels itself (the seek stops a segment still on its way)
// is no fault of what the server sent, nor is a stall at the end of all
// that is buffered: the converted sound is made in real time, and on a
// busy machine the player can catch up with it and wait. A stall with
// something buffered further on is a hole the server left, and counts.
function starved(e: HlsError): boolean {
  if (e.details !== 'bufferStalledError' || e.fatal) return false;
  const here = e.buffered.find(([from, to]) => e.at >= from - 0.5 && e.at <= to + 0.5);
  return e.buffered.every(([from]) => from <= (here ? here[1] : e.at));
}
async function hlsErrors(page: Page): Promise<HlsError[]> {
  const seen = await page.evaluate(() => (window as unknown as { hlsErrors: HlsError[] }).hlsErrors);
  return seen.filter((e) => e.details !== 'aborted' && !starved(e));
}
async function position(page: Page): Promise<number> {
  return Number((await page.getByRole('dialog').getAttribute('data-position-ms')) ?? 0) / 1000;
}

for (const film of films) {
  test(`a packaged ${film.kind} file plays through hls.js, seeks to 90 s and plays past 95 s`, async ({ page }) => {
    await page.route('**/playback', async (route) => {
      const req = route.request();
      if (req.method() !== 'POST') return route.continue();
      const body = req.postDataJSON();
      body.playlist = 'vod';
      body.profile = { ...body.profile, containers: ['webm'] };
      await route.continue({ postData: JSON.stringify(body) });
    });
    await collectHlsErrors(page);
    await signIn(page, app);
    // A copied VOD play needs the file's keyframes: the first ask starts
    // their scan (and plays as an event meanwhile); the play asked for once
    // they are kept is the whole-file one.
    const play = async () => {
      await page.goto(`${app.base}/libraries/${library}`);
      await page.getByRole('grid').getByRole('link', { name: new RegExp(film.title) }).click();
      const first = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
      await page.getByRole('button', { name: 'Play' }).click();
      return (await first).json();
    };
    let answer = await play();
    if (answer.playlist !== 'vod') {
      const keyframes = join(app.dataDir, 'keyframes');
      await expect.poll(() => (existsSync(keyframes) ? readdirSync(keyframes, { recursive: true }).length : 0), { timeout: 30_000 }).toBeGreaterThan(0);
      answer = await play();
    }
    expect([answer.protocol, answer.mode, answer.playlist]).toEqual(['hls', film.mode, 'vod']);
    await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(1);
    // The buffer begins where the playlist starts the play: hls.js places the
    // first segment by its first decode time, which is its keyframe's
    // presentation time, not a reorder delay before it.
    const bufferedFrom = await page.locator('video').evaluate((v: HTMLVideoElement) => (v.buffered.length ? v.buffered.start(0) : -1));
    expect(bufferedFrom).toBeCloseTo(0, 2);
    // Played from 0 on, with no jump over a dropped GOP at the start.
    const played = await page.locator('video').evaluate((v: HTMLVideoElement) => (v.played.length ? [v.played.start(0), v.played.end(0)] : []));
    expect(played[0]).toBeCloseTo(0, 1);
    expect(played[1]).toBeGreaterThan(1);

    await page.getByRole('slider', { name: 'Position' }).fill('90');
    await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(95);
    expect(await page.locator('video').evaluate((v: HTMLVideoElement) => v.error?.code ?? 0)).toBe(0);
    expect(await hlsErrors(page)).toEqual([]);
    await expect(page.getByRole('dialog').getByRole('alert')).toHaveCount(0);
    // The server cut every segment of the whole-file play itself: no VOD run
    // of FFmpeg started, and the packager was neither refused nor dropped.
    expect(app.log()).toContain('playback session started');
    expect(app.log()).not.toContain('playback run started');
    expect(app.log()).not.toContain('ffmpeg copies the play');
  });
}
