import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { APIRequestContext, Browser, Page } from '@playwright/test';
import {
  expect,
  fetchListings,
  ownerApi,
  signIn,
  startApp,
  startFakeListings,
  startFakeTuner,
  test,
  turnOnRecording,
  type App,
  type FakeListings,
  type FakeTuner,
} from './support';

// What the household's recording settings decide, seen from the Guide:
// where films go (the one Movies library without a choice, a choice once
// there are two), who may record, and every setting offered under
// Settings › Recording. The fake listings air the film "Aliens" on 5.1 at
// the next full hour.
let app: App;
let tuner: FakeTuner;
let listings: FakeListings;
let api: APIRequestContext;
let media: string;
let recording: Record<string, unknown>;
const lodger = { name: 'lodger', password: 'lodger password 12345' };

test.beforeAll(async () => {
  tuner = await startFakeTuner();
  listings = await startFakeListings();
  app = await startApp({ env: { ...tuner.env, ...listings.env } });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
  await fetchListings(api);
  ({ settings: recording, folder: media } = await turnOnRecording(api));
  expect((await api.put('/api/settings/live-tv', { data: { access: 'everyone' } })).status()).toBe(204);
  const made = await api.post('/api/users', { data: lodger });
  expect(made.status(), await made.text()).toBe(201);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await listings?.stop();
  await tuner?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

async function moviesLibrary(name: string): Promise<{ id: number; path: string }> {
  const path = join(media, name);
  mkdirSync(path, { recursive: true });
  const r = await api.post('/api/libraries', { data: { type: 'movie', name, path } });
  expect(r.status(), await r.text()).toBe(201);
  return { id: (await r.json()).id, path };
}

// The film's dialog, opened from its cell in 5.1's row.
async function openFilm(page: Page) {
  await page.goto(app.base + '/guide');
  await page.getByRole('group', { name: '5.1 Fake One' }).getByRole('button', { name: /^Aliens/ }).click();
  return page.getByRole('dialog', { name: 'Aliens' });
}

async function cancelAll() {
  const list = (await (await api.get('/api/live-tv/recordings?section=upcoming')).json()).items as { id: string }[];
  for (const r of list) expect((await api.delete(`/api/live-tv/recordings/${r.id}`)).status()).toBeLessThan(300);
}

async function upcoming(page: Page) {
  await page.goto(app.base + '/live-tv/recordings');
  await page.getByRole('tablist', { name: 'Recordings' }).getByRole('tab', { name: /Upcoming/ }).click();
  return page.getByRole('list', { name: 'Upcoming' });
}

async function signedInAs(browser: Browser, name: string, password: string) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await signIn(page, app, name, password);
  return { page, close: () => context.close() };
}

test('a film recorded from the Guide goes to the one Movies library; with two, the choice is offered', async ({ page }) => {
  const films = await moviesLibrary('Films');
  await signIn(page, app);
  let dialog = await openFilm(page);
  // A film is recorded once: no series to follow.
  await expect(dialog.getByRole('group', { name: 'Series options' })).toHaveCount(0);
  await expect(dialog.getByRole('button', { name: 'Record series' })).toHaveCount(0);
  await dialog.getByRole('button', { name: 'Record', exact: true }).click();
  await expect(dialog.getByText('Recording set')).toBeVisible();
  await expect((await upcoming(page)).getByRole('listitem', { name: 'Aliens' })).toBeVisible();

  // The settings page shows the library taken as the films folder.
  await page.goto(app.base + '/settings/recording');
  const panel = page.getByRole('region', { name: 'Recording' });
  const folder = panel.getByLabel('Films folder');
  await expect(folder.locator('option:checked')).toHaveText(`Films: ${films.path}`);

  // A second Movies library: films wait for a choice, and the refusal is
  // shown in the dialog that asked.
  await cancelAll();
  const more = await moviesLibrary('More Films');
  dialog = await openFilm(page);
  await dialog.getByRole('button', { name: 'Record', exact: true }).click();
  await expect(dialog.getByRole('alert')).toContainText('choose a folder for films');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await expect(page.getByRole('alert')).toHaveCount(0);

  await page.goto(app.base + '/settings/recording');
  await expect(folder.locator('option:checked')).toHaveText('Films are not recorded');
  await expect(folder.locator('option')).toHaveText(['Films are not recorded', `Films: ${films.path}`, `More Films: ${more.path}`]);
  await folder.selectOption({ label: `More Films: ${more.path}` });
  await panel.getByRole('button', { name: 'Save' }).click();
  await expect(panel.getByRole('status')).toHaveText('Saved');
  const saved = await (await api.get('/api/settings/live-tv/recordings')).json();
  expect([saved.movieLibraryId, saved.moviePath]).toEqual([more.id, more.path]);

  dialog = await openFilm(page);
  await dialog.getByRole('button', { name: 'Record', exact: true }).click();
  await expect(dialog.getByText('Recording set')).toBeVisible();
  await cancelAll();
});

test('Settings › Recording offers every setting, and who may record decides who sees Record', async ({ page, browser }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/recording');
  const panel = page.getByRole('region', { name: 'Recording' });
  await expect(panel.getByLabel('Padding before (minutes)')).toHaveValue('0');
  await expect(panel.getByLabel('Padding after (minutes)')).toHaveValue('0');
  await expect(panel.getByLabel('Who may record')).toHaveValue('admins');
  await panel.getByLabel('Who may record').selectOption({ label: 'Everyone who may watch live TV' });
  await panel.getByLabel('Free space to keep on the disk (GB)').fill('12.5');
  await panel.getByLabel(/^Warn a viewer before a recording takes their tuner/).fill('90');
  await panel.getByRole('switch', { name: 'Find ad breaks in finished recordings' }).check();
  await panel.getByRole('button', { name: 'Save' }).click();
  await expect(panel.getByRole('status')).toHaveText('Saved');
  const saved = await (await api.get('/api/settings/live-tv/recordings')).json();
  expect([saved.access, saved.minFreeBytes, saved.warningSeconds, saved.findAds]).toEqual(['everyone', 12_500_000_000, 90, true]);

  // With everyone allowed, a person who is no admin records from the Guide
  // and finds it under Recordings.
  const theirs = await signedInAs(browser, lodger.name, lodger.password);
  await theirs.page.goto(app.base + '/guide');
  const later = theirs.page.getByRole('group', { name: '7.1 Fake Seven' }).getByRole('button', { name: /, \d{1,2}:\d\d(?:\s[AP]M)?–\d{1,2}:\d\d(?:\s[AP]M)?$/ }).last();
  const title = (await later.innerText()).split(', ')[0];
  await later.click();
  let dialog = theirs.page.getByRole('dialog', { name: title });
  await dialog.getByRole('button', { name: 'Record', exact: true }).click();
  await expect(dialog.getByText('Recording set')).toBeVisible();
  await expect((await upcoming(theirs.page)).getByRole('listitem', { name: title })).toBeVisible();
  await expect(theirs.page.getByText('Recording permission required.')).toHaveCount(0);

  // Admins only: the person sees no Record button.
  expect((await api.put('/api/settings/live-tv/recordings', { data: { ...recording, access: 'admins' } })).status()).toBe(200);
  await theirs.page.goto(app.base + '/guide');
  await theirs.page.getByRole('group', { name: '5.1 Fake One' }).getByRole('button', { name: /^Aliens/ }).click();
  dialog = theirs.page.getByRole('dialog', { name: 'Aliens' });
  await expect(dialog.getByRole('button', { name: 'Remind me' })).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Record', exact: true })).toHaveCount(0);
  await theirs.close();
  await cancelAll();
});
