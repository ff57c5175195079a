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
  await dialog.getByRole('checkbox', { name: 'Allow recording this episode again' }).check();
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

  // Once the library holds the file, Home lists no file of it as unmatched.
  await expect
    .poll(async () => ((await (await api.get('/api/libraries')).json()).items as { fileCount: number }[])[0].fileCount, { timeout: 60_000 })
    .toBe(1);
  await page.goto(app.base + '/');
  await expect(page.getByRole('link', { name: 'Shows', exact: true })).toBeVisible();
  await expect(page.getByText(/Newcomer test recording/)).toHaveCount(0);
  await expect(page.getByText('Not matched')).toHaveCount(0);
});
