import { rmSync } from 'node:fs';
import type { APIRequestContext } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, startFakeTuner, test, turnOnRecording, type App, type FakeTuner } from './support';

// A finished manual recording lands in the TV library's folder, where no
// title matches it: Home leaves it out of its rows instead of showing it
// as an unmatched file ("… .ts — Not matched").
let app: App;
let media: string | undefined;
let tuner: FakeTuner;
let api: APIRequestContext;

test.beforeAll(async () => {
  tuner = await startFakeTuner();
  app = await startApp({ env: tuner.env });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
  ({ folder: media } = await turnOnRecording(api));
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await tuner?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

test('a finished recording is not drawn on Home as an unmatched file', async ({ page }) => {
  test.setTimeout(120_000);
  const channel = (await (await api.get('/api/settings/live-tv')).json()).channels[0].id;
  const start = new Date();
  const made = await api.post('/api/live-tv/recordings/manual', {
    data: { channelId: channel, name: 'Newcomer test recording', start: start.toISOString(), end: new Date(start.getTime() + 10 * 60_000).toISOString(), repeat: 'once', zone: 'UTC' },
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
