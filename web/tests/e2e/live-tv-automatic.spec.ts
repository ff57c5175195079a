import type { APIRequestContext } from '@playwright/test';
import { expect, keepServerLog, ownerApi, signIn, startApp, startFakeTuner, test, type App, type FakeTuner, liveStartWait } from './support';

// Automatic quality with shared tuner streams, against the real server, its
// recorder's capture, FFmpeg and the fake tuner: Automatic is the default,
// the channel plays at its first step, and a channel change keeps one
// session listed. 5.1 sends MPEG-2, converted at the first step; 7.1 sends
// H.264 that only needs repackaging: while the change overlaps, a second
// 1080p conversion beside the first is more than a busy machine encodes
// within a start's 20 s, and the change itself does not need it.
let app: App;
let tuner: FakeTuner;
let api: APIRequestContext;

test.beforeAll(async () => {
  tuner = await startFakeTuner({ streams: { '7.1': 'h264-720p' } });
  app = await startApp({
    env: { ...tuner.env, VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key', VELLUMCAST_LIVE_TV_SHARE_SOURCES: 'true' },
  });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
});
keepServerLog(() => app);
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await tuner?.stop();
});

async function viewers(): Promise<{ channel: { number: string } }[]> {
  return (await (await api.get('/api/live-tv/activity')).json()).items;
}

test('Automatic plays 5.1 at 1080p and Channel up moves to 7.1 as one session', async ({ page }) => {
  test.setTimeout(150_000);
  await signIn(page, app);
  await page.goto(app.base + '/live-tv');
  await expect(page.getByLabel('Quality')).toHaveValue('auto');
  await page.getByRole('button', { name: 'Watch 5.1 Fake One' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Automatic (1080p)' })).toBeVisible({ timeout: liveStartWait });
  const video = page.locator('video');
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 45_000 }).toBeGreaterThan(2);
  expect(await viewers()).toHaveLength(1);

  await page.getByRole('button', { name: 'Channel up' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Playing 7.1 Fake Seven' })).toBeVisible({ timeout: liveStartWait });
  await expect.poll(async () => (await viewers()).map((v) => v.channel.number), { timeout: 40_000 }).toEqual(['7.1']);
  const at = await video.evaluate((v: HTMLVideoElement) => v.currentTime);
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 40_000 }).toBeGreaterThan(at + 1);
  await page.getByRole('button', { name: 'Stop' }).click();
  await expect.poll(viewers).toHaveLength(0);
});
