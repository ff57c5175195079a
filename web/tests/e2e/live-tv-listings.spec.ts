import {
  expect,
  ownerApi,
  signIn,
  startApp,
  startFakeListings,
  startFakeTuner,
  test,
  type App,
  type FakeListings,
  type FakeTuner,
} from './support';

// The Listings part of the Live TV panel against the real server, the fake
// tuner and the fake listings service: listings turned on and fetched at
// once, the feed's other name for 7.1 flagged, and a channel's switch that
// holds after a reload.
let app: App;
let tuner: FakeTuner;
let listings: FakeListings;
test.beforeAll(async () => {
  tuner = await startFakeTuner();
  listings = await startFakeListings();
  app = await startApp({ env: { ...tuner.env, ...listings.env } });
  const api = await ownerApi(app);
  const r = await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } });
  expect(r.status(), await r.text()).toBe(200);
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  await listings?.stop();
  await tuner?.stop();
});

test('listings turned on and refreshed show their status and how each channel matched', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/live-tv');
  const panel = page.getByRole('region', { name: 'Listings' });
  const status = panel.getByRole('status', { name: 'Listings status' });
  await expect(status).toContainText('Off');
  await expect(panel.getByRole('button', { name: 'Refresh now' })).toHaveCount(0);

  await panel.getByRole('switch', { name: 'Use TMDB pictures and descriptions' }).uncheck();
  await panel.getByRole('switch', { name: 'Fetch listings' }).check();
  await panel.getByRole('button', { name: 'Refresh now' }).click();
  await expect(status.locator('strong')).toHaveText('Up to date');
  await expect(status).toContainText('2 channels matched, 1 with other names, 1 missing');
  await expect(status).toContainText(/Last success: \S.*\S · Next fetch: \S/);
  await expect(panel.locator('#live-tv-listings-left')).toHaveText('3 left today');

  const matches = panel.getByRole('table', { name: 'Channel matches' });
  await expect(matches.getByRole('row', { name: /7\.1 Fake Seven/ })).toContainText('KFAK-DT');
  await expect(matches.getByRole('row', { name: /7\.1 Fake Seven/ })).toContainText('differs');
  await expect(matches.getByRole('row', { name: /5\.1 Fake One/ })).toContainText('name');

  const seven = matches.getByRole('switch', { name: 'Listings for 7.1 Fake Seven' });
  await expect(seven).toBeChecked();
  await seven.uncheck();
  await expect(seven).not.toBeChecked();

  await page.reload();
  const again = page.getByRole('region', { name: 'Listings' }).getByRole('table', { name: 'Channel matches' });
  await expect(again.getByRole('switch', { name: 'Listings for 7.1 Fake Seven' })).not.toBeChecked();
  await expect(again.getByRole('switch', { name: 'Listings for 5.1 Fake One' })).toBeChecked();
});
