import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// A transcoding session prepares its playlist a window at a time: with the
// smallest window, a seek well ahead lands past what it has made, and the
// player has to start the session again at the new position.
let app: App;
let media: string;
let library: number;

test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-seek-')));
  app = await startApp({
    env: {
      VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
      VELLUMCAST_TRANSCODE_EVENT_AHEAD: '8s',
      VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0',
    },
  });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 3, { matched: false });
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

// The position the player shows, in seconds of the file.
async function position(page: Page): Promise<number> {
  return Number((await page.getByRole('dialog').getAttribute('data-position-ms')) ?? 0) / 1000;
}

test('a seek past what the transcoding session has made restarts it there and plays on', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: /Iron Coast/ }).click();
  const first = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  const answer = await (await first).json();
  expect([answer.protocol, answer.mode, answer.playlist]).toEqual(['hls', 'transcode', 'event']);
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(1);

  // The session has made about one window: 15 s lies past its end.
  const video = page.locator('video');
  const made = await video.evaluate((v: HTMLVideoElement) => (v.seekable.length ? v.seekable.end(v.seekable.length - 1) : 0));
  expect(made).toBeGreaterThan(1);
  expect(made).toBeLessThan(14);

  // The position bar spans the whole file, past what the video element
  // knows of.
  const bar = page.getByRole('slider', { name: 'Position' });
  await expect(bar).toHaveAttribute('max', '20');
  const again = page.waitForRequest((r) => r.url().endsWith('/playback') && r.method() === 'POST');
  await bar.fill('15');
  const restart = await again;
  expect(restart.postDataJSON()).toMatchObject({ startMs: 15_000, playId: answer.playId });
  const restarted = await (await restart.response())!.json();
  expect(restarted.startMs).toBeLessThanOrEqual(15_000);
  // The new run begins at the keyframe the made part ended on or after it;
  // its converted sound, on the file's grid of sound frames, may begin up
  // to one frame (21.3 ms at 48 kHz) before that keyframe.
  expect(restarted.startMs).toBeGreaterThan(made * 1000 - 22);

  // Shown near the target, and moving on from there.
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThanOrEqual(14.5);
  const at = await position(page);
  expect(at).toBeLessThan(17);
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(at + 1);
  await expect(bar).toHaveAttribute('aria-valuetext', /^0:1[5-9]$/);
  await expect(page.getByRole('dialog').getByRole('alert')).toHaveCount(0);
});
