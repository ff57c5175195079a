import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// An MP4 cut by a stream copy keeps before its start the pictures its first
// ones need, and an edit list that hides them. A copied play converts its
// pictures up to the first keyframe after the start (a segment with an init
// of its own, then the copied pictures' init on the same timeline), so no
// player shows the hidden ones. hls.js plays it from 0 across that join and
// on past the next segments in one buffered range, with no error event.
const film = { title: 'Salt Meridian', file: 'Salt Meridian (2003)/Salt Meridian (2003).mp4' };
let app: App;
let media: string;
let library: number;

test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-edit-start-'));
  const path = join(media, 'movies', film.file);
  mkdirSync(join(path, '..'), { recursive: true });
  const whole = join(media, 'whole.mp4');
  const make = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=24', '-f', 'lavfi'];
  make.push('-i', 'sine=frequency=440:sample_rate=48000', '-t', '50', '-c:v', 'libx264', '-preset', 'veryfast', '-g', '96');
  make.push('-keyint_min', '96', '-sc_threshold', '0', '-bf', '2', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '64k', whole);
  expect(spawnSync('ffmpeg', make, { stdio: ['ignore', 'inherit', 'inherit'] }).status).toBe(0);
  // Cut 1.333 s after a keyframe: the cut's first GOP begins before its 0.
  const cut = ['-hide_banner', '-loglevel', 'error', '-y', '-ss', '5.333', '-i', whole, '-c', 'copy', path];
  expect(spawnSync('ffmpeg', cut, { stdio: ['ignore', 'inherit', 'inherit'] }).status).toBe(0);
  rmSync(whole);
  app = await startApp({ env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0' } });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 1, { matched: false });
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

// Every hls.js error event of the page (the player sends each one out as
// "hlserror"); a load hls.js cancels itself is no fault of the server.
async function collectHlsErrors(page: Page) {
  await page.addInitScript(() => {
    const seen: unknown[] = [];
    (window as unknown as { hlsErrors: unknown[] }).hlsErrors = seen;
    document.addEventListener('hlserror', (e) => seen.push((e as CustomEvent).detail));
  });
}
async function hlsErrors(page: Page): Promise<{ details: string }[]> {
  const seen = await page.evaluate(() => (window as unknown as { hlsErrors: { details: string }[] }).hlsErrors);
  return seen.filter((e) => e.details !== 'aborted');
}
async function position(page: Page): Promise<number> {
  return Number((await page.getByRole('dialog').getAttribute('data-position-ms')) ?? 0) / 1000;
}
async function ranges(page: Page, of: 'buffered' | 'played'): Promise<number[][]> {
  return page.locator('video').evaluate(
    (v: HTMLVideoElement, which) => {
      const r = which === 'buffered' ? v.buffered : v.played;
      return Array.from({ length: r.length }, (_, i) => [r.start(i), r.end(i)]);
    },
    of,
  );
}

test('a copied MP4 whose edit list trims its start plays through hls.js from 0 in one range', async ({ page }) => {
  // A whole-file playlist with a profile that takes the file as it is
  // nowhere, so the play copies its streams.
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
  // The first ask starts the keyframe scan a copied VOD play needs.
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
  expect([answer.protocol, answer.mode, answer.playlist]).toEqual(['hls', 'remux', 'vod']);
  // Past the converted first pictures (2.667 s) and the first copied segment.
  await expect.poll(() => position(page), { timeout: 45_000 }).toBeGreaterThan(12);
  const played = await ranges(page, 'played');
  expect(played.length).toBe(1);
  expect(played[0][0]).toBeCloseTo(0, 1);
  const buffered = await ranges(page, 'buffered');
  expect(buffered.length).toBe(1);
  expect(buffered[0][0]).toBeCloseTo(0, 1);
  expect(buffered[0][1]).toBeGreaterThan(12);
  expect(await page.locator('video').evaluate((v: HTMLVideoElement) => v.error?.code ?? 0)).toBe(0);
  expect(await hlsErrors(page)).toEqual([]);
  await expect(page.getByRole('dialog').getByRole('alert')).toHaveCount(0);
  expect(app.log()).toContain('playback run converting the first pictures started');
});
