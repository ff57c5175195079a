import type { APIRequestContext } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, startFakeTuner, test, type App, type FakeTuner, liveStartWait } from './support';

// A channel change on a tuner with no room for two: the server ends the
// channel being left before the new one starts, so the player meets the
// old session's end while the change is under way. That end is part of
// the change, not a fault: no alert, then or after Stop.
let app: App;
let tuner: FakeTuner;
let api: APIRequestContext;

test.beforeAll(async () => {
  tuner = await startFakeTuner({ tuners: 1 });
  app = await startApp({ env: tuner.env });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await tuner?.stop();
});

async function viewers(): Promise<{ id: string; channel: { number: string } }[]> {
  return (await (await api.get('/api/live-tv/activity')).json()).items;
}

test('a channel change on the one tuner leaves no alert and no requests to the old session', async ({ page }) => {
  test.setTimeout(150_000);
  await signIn(page, app);
  await page.goto(app.base + '/live-tv');
  await page.getByRole('button', { name: 'Watch 5.1 Fake One' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Playing 5.1 Fake One' })).toBeVisible({ timeout: liveStartWait });
  const video = page.locator('video');
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 45_000 }).toBeGreaterThan(1);
  const [first] = await viewers();
  const asked: string[] = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));

  await page.getByRole('button', { name: 'Watch 7.1 Fake Seven' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Playing 7.1 Fake Seven' })).toBeVisible({ timeout: liveStartWait });
  await expect.poll(async () => (await viewers()).map((v) => v.channel.number), { timeout: 30_000 }).toEqual(['7.1']);
  // The new channel plays on a while: long enough for a player still
  // holding the old playlist to have asked for it again and given up.
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 45_000 }).toBeGreaterThan(6);
  const at = await video.evaluate((v: HTMLVideoElement) => v.currentTime);
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 45_000 }).toBeGreaterThan(at + 6);
  await expect(page.getByRole('alert')).toHaveCount(0);
  const oldPath = `/api/live-tv/sessions/${first.id}/`;
  const newStart = asked.findIndex((p) => p.startsWith('/api/live-tv/sessions/') && p.includes('/hls/') && !p.startsWith(oldPath));
  expect(newStart).toBeGreaterThanOrEqual(0);
  expect(asked.slice(newStart).filter((p) => p.startsWith(oldPath))).toEqual([]);

  await page.getByRole('button', { name: 'Stop' }).click();
  await expect.poll(viewers).toHaveLength(0);
  await expect(page.getByRole('alert')).toHaveCount(0);
});
