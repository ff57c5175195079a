import type { APIRequestContext } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, startFakeTuner, test, type App, type FakeTuner, liveStartWait } from './support';

// Watching live TV against the real server, FFmpeg and the fake tuner: Home's
// Live TV row opens the channel, hls.js plays it past a few seconds without
// an error, Stop ends it, and an admin sees and stops viewers in Settings.
let app: App;
let tuner: FakeTuner;
let api: APIRequestContext;
const channels: Record<string, string> = {};

test.beforeAll(async () => {
  tuner = await startFakeTuner();
  app = await startApp({ env: { ...tuner.env, VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
  for (const c of (await (await api.get('/api/settings/live-tv')).json()).channels) channels[c.number] = c.id;
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await tuner?.stop();
});

async function viewers(): Promise<{ id: string }[]> {
  return (await (await api.get('/api/live-tv/activity')).json()).items;
}

test('a channel from Home plays past four seconds, and Stop ends it', async ({ page }) => {
  test.setTimeout(90_000);
  await signIn(page, app);
  const row = page.getByRole('region', { name: 'Live TV' });
  // A viewer is never offered the protected channel.
  await expect(row.getByRole('button', { name: 'Watch 7.1 Fake Seven' })).toBeEnabled();
  await expect(row.getByRole('button', { name: /9\.1/ })).toHaveCount(0);
  await row.getByRole('button', { name: 'Watch 5.1 Fake One' }).click();

  await expect(page).toHaveURL(/\/live-tv\?channel=/);
  await expect(page.getByRole('heading', { name: 'Live TV', level: 1 })).toBeVisible();
  const video = page.getByLabel('5.1 Fake One');
  // A live stream is made in real time: on a loaded machine the player can
  // catch up with the encoder and wait (hls.js reports those stalls and the
  // nudges past them); every other error, and any fatal one, counts.
  await video.evaluate((v) => {
    const w = window as unknown as { hlsErrors: string[] };
    w.hlsErrors = [];
    const stalls = ['bufferStalledError', 'bufferNudgeOnStall', 'bufferSeekOverHole'];
    v.addEventListener('hlserror', (e) => {
      const d = (e as CustomEvent).detail;
      if (d.fatal || !stalls.includes(d.details)) w.hlsErrors.push(d.details);
    });
  });
  await expect(page.getByRole('status').filter({ hasText: 'Playing 5.1 Fake One' })).toBeVisible({ timeout: liveStartWait });
  await expect
    .poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 45_000 })
    .toBeGreaterThan(4);
  expect(await page.evaluate(() => (window as unknown as { hlsErrors: string[] }).hlsErrors)).toEqual([]);
  await expect(page.getByRole('alert')).toHaveCount(0);
  expect(await viewers()).toHaveLength(1);

  await page.getByRole('button', { name: 'Stop' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Playing' })).toHaveCount(0);
  await expect.poll(viewers).toHaveLength(0);
  await page.goto(app.base + '/settings/live-tv-viewers');
  const panel = page.getByRole('region', { name: 'Live TV viewers' });
  await expect(panel.getByText('Nobody is watching live TV.')).toBeVisible();
});

test("an admin sees a viewer in Settings and stops it; leaving the page stops one's own", async ({ page }) => {
  test.setTimeout(90_000);
  const started = await api.post('/api/live-tv/sessions', { data: { channelId: channels['7.1'], requestId: 'e2e-viewers', clientName: 'Elsewhere' } });
  expect(started.status(), await started.text()).toBe(200);
  await signIn(page, app);
  await page.goto(app.base + '/settings/live-tv-viewers');
  const table = page.getByRole('table', { name: 'Live TV viewers' });
  await expect(table.getByRole('row', { name: /owner 7\.1 Fake Seven/ })).toBeVisible();
  await table.getByRole('button', { name: 'Stop owner on 7.1 Fake Seven' }).click();
  await expect(page.getByRole('region', { name: 'Live TV viewers' }).getByText('Nobody is watching live TV.')).toBeVisible();
  expect(await viewers()).toHaveLength(0);

  // The Live TV page's own session goes when the person goes elsewhere.
  await page.goto(app.base + '/live-tv');
  await page.getByRole('button', { name: 'Watch 5.1 Fake One' }).click();
  await expect(page.getByRole('status').filter({ hasText: /Starting…|Playing 5\.1 Fake One/ })).toBeVisible();
  await expect.poll(viewers).toHaveLength(1);
  await page.getByRole('link', { name: 'Activity' }).click();
  await expect.poll(viewers, { timeout: 30_000 }).toHaveLength(0);
});

test('Channel up plays the next channel while the old one plays on until then', async ({ page }) => {
  test.setTimeout(120_000);
  await signIn(page, app);
  await page.goto(app.base + '/live-tv');
  await page.getByRole('button', { name: 'Watch 5.1 Fake One' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Playing 5.1 Fake One' })).toBeVisible({ timeout: liveStartWait });
  const video = page.locator('video');
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 45_000 }).toBeGreaterThan(1);
  await video.evaluate((v) => {
    const w = window as unknown as { fatal: string[] };
    w.fatal = [];
    v.addEventListener('hlserror', (e) => {
      const d = (e as CustomEvent).detail;
      if (d.fatal) w.fatal.push(d.details);
    });
  });

  await page.getByRole('button', { name: 'Channel up' }).click();
  // While the new channel starts the old one plays on: both are running.
  await expect.poll(async () => (await viewers()).length, { intervals: [100], timeout: 30_000 }).toBe(2);
  await expect(video).toHaveAttribute('src', /^blob:/);
  await expect(page.getByRole('status').filter({ hasText: 'Playing 7.1 Fake Seven' })).toBeVisible({ timeout: liveStartWait });
  // The session left ends once the new channel is read: one viewer.
  await expect.poll(async () => (await viewers()).map((v) => (v as unknown as { channel: { number: string } }).channel.number), { timeout: 30_000 }).toEqual(['7.1']);
  const at = await video.evaluate((v: HTMLVideoElement) => v.currentTime);
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(at + 1);
  expect(await page.evaluate(() => (window as unknown as { fatal: string[] }).fatal)).toEqual([]);
  await page.getByRole('button', { name: 'Stop' }).click();
  await expect.poll(viewers).toHaveLength(0);
});
