import { rmSync } from 'node:fs';
import type { APIRequestContext } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, startFakeTuner, test, turnOnRecording, type App, type FakeTuner } from './support';

// A recording watched from its start while the fake tuner feeds it, then,
// once it has ended, its file deleted from the Recorded tab. A finished
// recording lands in the TV library's folder, where no title matches it:
// Home leaves it out of its rows instead of showing it as an unmatched
// file ("… .ts — Not matched").
let app: App;
let media: string | undefined;
let tuner: FakeTuner;
let api: APIRequestContext;
const channels: Record<string, string> = {};

test.beforeAll(async () => {
  tuner = await startFakeTuner();
  app = await startApp({ env: tuner.env });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
  ({ folder: media } = await turnOnRecording(api));
  for (const c of (await (await api.get('/api/settings/live-tv')).json()).channels) channels[c.number] = c.id;
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await tuner?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

test('a recording plays from its start while it records, and its file is deleted once it ended', async ({ page }) => {
  test.setTimeout(180_000);
  const start = new Date();
  const r = await api.post('/api/live-tv/recordings/manual', {
    data: {
      channelId: channels['5.1'],
      name: 'Watched while recording',
      start: start.toISOString(),
      end: new Date(start.getTime() + 10 * 60_000).toISOString(),
      repeat: 'once',
      zone: 'UTC',
    },
  });
  expect(r.status(), await r.text()).toBe(200);

  await signIn(page, app);
  await page.goto(app.base + '/live-tv/recordings');
  const tabs = page.getByRole('tablist', { name: 'Recordings' });
  await tabs.getByRole('tab', { name: /Now/ }).click();
  const running = page.getByRole('list', { name: 'Now' }).getByRole('listitem', { name: 'Watched while recording' });
  await expect(running.getByText('Recording', { exact: true })).toBeVisible({ timeout: 30_000 });
  await running.getByRole('button', { name: 'Watch from the start' }).click();

  const player = page.getByRole('dialog', { name: 'Recording player' });
  const video = player.getByLabel('Recording');
  await expect
    .poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 90_000 })
    .toBeGreaterThan(1);
  await player.getByRole('button', { name: 'Close' }).click();
  await expect(player).toHaveCount(0);

  // Ended early, it is kept under Recorded.
  await running.getByRole('button', { name: 'Stop recording' }).click();
  await tabs.getByRole('tab', { name: /Recorded/ }).click();
  const recorded = page.getByRole('list', { name: 'Recorded' });
  const item = recorded.getByRole('listitem', { name: 'Watched while recording' });
  await expect(item.getByRole('button', { name: 'Delete recording' })).toBeVisible({ timeout: 30_000 });
  await item.getByRole('button', { name: 'Delete recording' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete recording' });
  // Set by time, it is of no listing: there is no episode to allow again.
  await expect(dialog.getByRole('checkbox')).toHaveCount(0);
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await expect(recorded.getByRole('listitem', { name: 'Watched while recording' })).toHaveCount(0);
});

test('a finished recording is not drawn on Home as an unmatched file', async ({ page }) => {
  test.setTimeout(120_000);
  const start = new Date();
  const made = await api.post('/api/live-tv/recordings/manual', {
    data: { channelId: channels['5.1'], name: 'Newcomer test recording', start: start.toISOString(), end: new Date(start.getTime() + 10 * 60_000).toISOString(), repeat: 'once', zone: 'UTC' },
  });
  expect(made.status(), await made.text()).toBe(200);

  await signIn(page, app);
  await page.goto(app.base + '/live-tv/recordings');
  const tabs = page.getByRole('tablist', { name: 'Recordings' });
  await tabs.getByRole('tab', { name: /Now/ }).click();
  const running = page.getByRole('list', { name: 'Now' }).getByRole('listitem', { name: 'Newcomer test recording' });
  await expect(running.getByText('Recording', { exact: true })).toBeVisible({ timeout: 30_000 });
  await running.getByRole('button', { name: 'Stop recording' }).click();
  await tabs.getByRole('tab', { name: /Recorded/ }).click();
  await expect(page.getByRole('list', { name: 'Recorded' }).getByRole('listitem', { name: 'Newcomer test recording' })).toBeVisible({ timeout: 30_000 });

  // Once the library holds the file, Home lists no file of it as unmatched
  // and counts it as no file of the library: it is a recording of no title.
  const library = ((await (await api.get('/api/libraries')).json()).items as { id: number }[])[0].id;
  await expect
    .poll(async () => ((await (await api.get(`/api/libraries/${library}/files`)).json()).items as { relativePath: string }[]).some((f) => f.relativePath.includes('Newcomer test recording')), { timeout: 60_000 })
    .toBe(true);
  expect((await (await api.get(`/api/libraries/${library}`)).json()).fileCount).toBe(0);
  await page.goto(app.base + '/');
  await expect(page.getByRole('link', { name: 'Shows', exact: true })).toBeVisible();
  await expect(page.getByText(/Newcomer test recording/)).toHaveCount(0);
  await expect(page.getByText('Not matched')).toHaveCount(0);
});

// A seek in a finished recording starts a new transcode, whose first
// segment of 1080i MPEG-2 takes seconds. The answer to each new start is
// held back here for 6 s after the server made it, so the old session is
// gone well before the player has the new one: the player must tear the old
// stream down and wait, and play on at the new time.
test('a finished recording plays on at the new time after Forward 30 and after a click on the position bar', async ({ page }) => {
  test.setTimeout(240_000);
  const start = new Date();
  const made = await api.post('/api/live-tv/recordings/manual', {
    data: { channelId: channels['5.1'], name: 'Seek test recording', start: start.toISOString(), end: new Date(start.getTime() + 55_000).toISOString(), repeat: 'once', zone: 'UTC' },
  });
  expect(made.status(), await made.text()).toBe(200);
  const id = (await made.json()).id;
  await expect
    .poll(async () => (await (await api.get(`/api/live-tv/recordings/${id}`)).json()).mediaFileId ?? 0, { timeout: 150_000 })
    .toBeGreaterThan(0);

  let starts = 0;
  await page.route('**/api/files/*/playback', async (route) => {
    if (route.request().method() !== 'POST' || starts++ === 0) return route.continue();
    const response = await route.fetch();
    await new Promise((r) => setTimeout(r, 6000));
    await route.fulfill({ response });
  });
  await signIn(page, app);
  await page.goto(app.base + '/live-tv/recordings');
  await page.getByRole('tablist', { name: 'Recordings' }).getByRole('tab', { name: /Recorded/ }).click();
  const item = page.getByRole('list', { name: 'Recorded' }).getByRole('listitem', { name: 'Seek test recording' });
  await item.getByRole('button', { name: 'Play' }).click();

  const player = page.getByRole('dialog', { name: /^Playing / });
  const video = player.locator('video');
  const positionS = async () => Number((await player.getAttribute('data-position-ms')) ?? 0) / 1000;
  const playingAfter = async (fromS: number) => {
    // The picture moves on from the new time: the element's own clock runs
    // and the position stays at or past where the seek went.
    await expect.poll(positionS, { timeout: 60_000 }).toBeGreaterThan(fromS + 2);
    const at = await video.evaluate((v: HTMLVideoElement) => v.currentTime);
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(at + 1);
    expect(await positionS()).toBeGreaterThanOrEqual(fromS);
    await expect(player.getByRole('alert')).toHaveCount(0);
  };
  await expect.poll(positionS, { timeout: 60_000 }).toBeGreaterThan(1);

  const before = await positionS();
  await player.getByRole('button', { name: /^Forward 30/ }).click();
  await playingAfter(before + 28);

  // Back before where the new session began: a click on the bar.
  const bar = player.getByRole('slider', { name: 'Position' });
  const box = (await bar.boundingBox())!;
  const max = Number(await bar.getAttribute('max'));
  expect(max).toBeGreaterThan(45);
  const target = max * 0.2;
  await page.mouse.click(box.x + box.width * 0.2, box.y + box.height / 2);
  // The position is drawn after the click's handlers have run, which a busy
  // machine may not have done by the time the click returns.
  await expect.poll(async () => Math.abs((await positionS()) - target), { timeout: 15_000 }).toBeLessThan(max * 0.05);
  await playingAfter(target - 1);
  await player.getByRole('button', { name: 'Close player' }).click();
});

// A finished recording plays in the file player, which reports its place
// to the file's route; the recording's file is no title (a recording by
// time never is), yet the place is kept and the Recorded tab offers it.
test('a finished recording keeps the place it was played to, and Recorded offers to resume from it', async ({ page }) => {
  test.setTimeout(240_000);
  const start = new Date();
  const made = await api.post('/api/live-tv/recordings/manual', {
    data: { channelId: channels['5.1'], name: 'Resume test recording', start: start.toISOString(), end: new Date(start.getTime() + 45_000).toISOString(), repeat: 'once', zone: 'UTC' },
  });
  expect(made.status(), await made.text()).toBe(200);
  const id = (await made.json()).id;
  await expect
    .poll(async () => (await (await api.get(`/api/live-tv/recordings/${id}`)).json()).mediaFileId ?? 0, { timeout: 150_000 })
    .toBeGreaterThan(0);
  const fileId = (await (await api.get(`/api/live-tv/recordings/${id}`)).json()).mediaFileId;

  await signIn(page, app);
  await page.goto(app.base + '/live-tv/recordings');
  const tabs = page.getByRole('tablist', { name: 'Recordings' });
  await tabs.getByRole('tab', { name: /Recorded/ }).click();
  let item = page.getByRole('list', { name: 'Recorded' }).getByRole('listitem', { name: 'Resume test recording' });
  await item.getByRole('button', { name: 'Play' }).click();
  const player = page.getByRole('dialog', { name: /^Playing / });
  const positionS = async () => Number((await player.getAttribute('data-position-ms')) ?? 0) / 1000;
  await expect.poll(positionS, { timeout: 60_000 }).toBeGreaterThan(1);
  // Half way along the bar, then a few seconds of playing.
  const bar = player.getByRole('slider', { name: 'Position' });
  const box = (await bar.boundingBox())!;
  const max = Number(await bar.getAttribute('max'));
  await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
  await expect.poll(positionS, { timeout: 60_000 }).toBeGreaterThan(max * 0.5 + 3);
  const closing = page.waitForResponse((r) => r.url().endsWith(`/api/files/${fileId}/progress`) && r.request().method() === 'PUT');
  await player.getByRole('button', { name: 'Close player' }).click();
  const reported = await closing;
  expect(reported.status()).toBe(200);
  const placeMs = ((await reported.request().postDataJSON()) as { positionMs: number }).positionMs;
  expect(placeMs).toBeGreaterThan(max * 500);

  // The owner's own place, in the list and on the tab after a reload.
  const listed = (await (await api.get('/api/live-tv/recordings?section=recorded')).json()).items as { id: string; progress?: { positionMs: number } }[];
  expect(listed.find((r) => r.id === id)?.progress?.positionMs).toBe(placeMs);
  await page.reload();
  await tabs.getByRole('tab', { name: /Recorded/ }).click();
  item = page.getByRole('list', { name: 'Recorded' }).getByRole('listitem', { name: 'Resume test recording' });
  const total = Math.floor(placeMs / 1000);
  const resume = item.getByRole('button', { name: `Resume from ${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}` });
  await expect(resume).toBeVisible();
  await resume.click();
  await expect.poll(positionS, { timeout: 60_000 }).toBeGreaterThanOrEqual(Math.floor(placeMs / 1000) - 3);
  await player.getByRole('button', { name: 'Close player' }).click();
});
