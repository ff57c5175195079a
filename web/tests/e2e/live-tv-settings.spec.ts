import { expect, ownerApi, signIn, startApp, startFakeTuner, test, type App, type FakeTuner } from './support';

// The Live TV panel against the real server and the fake tuner: a tuner is
// added by its address, its lineup listed with the protected channel
// marked, and a hidden channel stays hidden.
let app: App;
let tuner: FakeTuner;
test.beforeAll(async () => {
  tuner = await startFakeTuner();
  app = await startApp({ env: tuner.env });
  await (await ownerApi(app)).dispose();
});
test.afterAll(async () => {
  await app?.stop();
  await tuner?.stop();
});

test('a tuner added by its address lists its channels, and a hidden channel stays hidden', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/live-tv');
  const panel = page.getByRole('region', { name: 'Live TV' });
  await expect(panel.getByRole('radio', { name: 'Admins' })).toBeChecked();

  await panel.getByLabel('Tuner address').fill(tuner.address);
  await panel.getByRole('button', { name: 'Test' }).click();
  // The panel's other status region is the listings' own.
  await expect(panel.getByRole('status').filter({ hasText: /^Found / })).toHaveText('Found Fake Tuner, 2 tuners, 3 channels');
  await panel.getByRole('button', { name: 'Add tuner' }).click();
  await expect(panel.getByRole('listitem', { name: 'Fake Tuner' })).toBeVisible();

  const channels = panel.getByRole('table', { name: 'Channels' });
  await expect(channels.getByRole('row')).toHaveCount(4);
  await expect(channels.getByRole('row', { name: /9\.1 Fake Nine/ })).toContainText('Protected');
  const seven = channels.getByRole('checkbox', { name: 'Show 7.1 Fake Seven' });
  await expect(seven).toBeChecked();
  await seven.uncheck();
  await expect(seven).not.toBeChecked();

  await page.reload();
  await expect(page.getByRole('table', { name: 'Channels' }).getByRole('checkbox', { name: 'Show 7.1 Fake Seven' })).not.toBeChecked();
  await expect(page.getByRole('table', { name: 'Channels' }).getByRole('checkbox', { name: 'Show 5.1 Fake One' })).toBeChecked();
});

test('a tuner added in Settings brings the Guide and Live TV to the menu at once', async ({ page }) => {
  const api = await ownerApi(app);
  for (const s of (await (await api.get('/api/settings/live-tv')).json()).sources as { id: string }[])
    expect((await api.delete(`/api/settings/live-tv/sources/${s.id}`)).status()).toBeLessThan(300);
  await api.dispose();
  await signIn(page, app);
  await page.goto(app.base + '/settings/live-tv');
  const nav = page.getByRole('navigation', { name: 'Main' });
  await expect(nav.getByRole('link', { name: 'Account & devices' })).toBeVisible();
  await expect(nav.getByRole('link', { name: 'Guide' })).toHaveCount(0);
  const panel = page.getByRole('region', { name: 'Live TV' });
  await panel.getByLabel('Tuner address').fill(tuner.address);
  await panel.getByRole('button', { name: 'Add tuner' }).click();
  await expect(panel.getByRole('listitem', { name: 'Fake Tuner' })).toBeVisible();
  // No move to another screen: the menu follows the tuner.
  await expect(nav.getByRole('link', { name: 'Guide' })).toBeVisible();
  await expect(nav.getByRole('link', { name: 'Live TV' })).toBeVisible();
  await expect(page).toHaveURL(/\/settings\/live-tv$/);
});
