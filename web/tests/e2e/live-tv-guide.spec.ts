import { rmSync } from 'node:fs';
import type { APIRequestContext, Page } from '@playwright/test';
import { expect, fetchListings, ownerApi, signIn, startApp, startFakeListings, startFakeTuner, test, turnOnRecording, type App, type FakeListings, type FakeTuner, liveStartWait } from './support';

// Live TV as a household uses it, against the real server, FFmpeg, the
// fake tuner (two tuners) and the fake listings, with recording turned on:
// watching from the Guide, the Guide on a phone, Activity's live viewers and recordings, the menu's live
// TV links, and recording a programme and a series from the Guide.
let app: App;
let tuner: FakeTuner;
let listings: FakeListings;
let api: APIRequestContext;
let media: string | undefined;
let recording: Record<string, unknown>;
const channels: Record<string, string> = {};

test.beforeAll(async () => {
  tuner = await startFakeTuner();
  listings = await startFakeListings();
  app = await startApp({ env: { ...tuner.env, ...listings.env } });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
  await fetchListings(api);
  ({ settings: recording, folder: media } = await turnOnRecording(api));
  for (const c of (await (await api.get('/api/settings/live-tv')).json()).channels) channels[c.number] = c.id;
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await listings?.stop();
  await tuner?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

async function viewers(): Promise<{ id: string; channel: { number: string } }[]> {
  return (await (await api.get('/api/live-tv/activity')).json()).items;
}

// The programme on air in a channel's row of the wide Guide.
function onAir(page: Page, channel: string) {
  return page
    .getByRole('group', { name: channel })
    .getByRole('button', { description: /On now/ })
    .first();
}

test('Watch from the Guide plays the channel on air; Live TV lists each channel with its logo, now and next', async ({ page }) => {
  test.setTimeout(120_000);
  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Guide' }).click();
  // The programme on air is marked, and a line shows the present moment.
  const now = onAir(page, '5.1 Fake One');
  await expect(now).toBeVisible();
  await expect(page.locator('.lane .now-line').first()).toBeVisible();
  const title = (await now.innerText()).split(', ')[0];
  await now.click();
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.getByRole('button', { name: 'Watch' }).click();

  await expect(page).toHaveURL(/\/live-tv\?channel=/);
  await expect(page.getByRole('status').filter({ hasText: 'Playing 5.1 Fake One' })).toBeVisible({ timeout: liveStartWait });
  await expect.poll(() => page.locator('video').evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 45_000 }).toBeGreaterThan(1);
  await page.getByRole('button', { name: 'Stop' }).click();
  await expect.poll(viewers).toHaveLength(0);
  await expect(page.getByRole('alert')).toHaveCount(0);

  // The page itself: each channel with its logo and what is on now and next.
  const seven = page.getByRole('list', { name: 'Channels' }).getByRole('listitem').filter({ hasText: '7.1 Fake Seven' });
  await expect(seven).toContainText(/Now Fake Show \d/);
  await expect(seven).toContainText(/Next Fake Show \d/);
  await expect(seven.locator('img')).toHaveAttribute('src', /^\/api\//);
  await expect(seven.getByRole('button', { name: 'Watch 7.1 Fake Seven' })).toBeEnabled();
});

test('on a phone the Guide lists now and next per channel, with the same actions and no small targets', async ({ browser }) => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await signIn(page, app);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(app.base + '/guide');
  const list = page.getByRole('list', { name: 'On now and next' });
  const five = list.getByRole('group', { name: '5.1 Fake One' });
  await expect(five.getByRole('button', { name: /^Now / })).toBeVisible();
  await expect(five.getByRole('button', { name: /^Next / })).toBeVisible();
  await expect(page.getByRole('region', { name: 'Programme guide' })).toHaveCount(0);
  // Nothing runs past the screen's edge, and every button is a touch target.
  expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(390);
  const small = await list.getByRole('button').evaluateAll((all) =>
    all.map((b) => b.getBoundingClientRect()).filter((r) => r.width < 24 || r.height < 24).length,
  );
  expect(small).toBe(0);

  await five.getByRole('button', { name: /^Next / }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByRole('button', { name: 'Record', exact: true })).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Remind me' })).toBeVisible();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await five.getByRole('button', { name: /^Now / }).click();
  await expect(page.getByRole('dialog').getByRole('button', { name: 'Watch' })).toBeVisible();
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await five.getByRole('button', { name: 'Watch 5.1 Fake One' }).click();
  await expect(page).toHaveURL(/\/live-tv\?channel=/);
  await page.getByRole('button', { name: 'Stop' }).click();
  await expect.poll(viewers).toHaveLength(0);
  await context.close();
});

test('Activity lists live TV viewers and recordings in progress, each with Stop; Recordings opens on Now', async ({ page }) => {
  test.setTimeout(120_000);
  const started = await api.post('/api/live-tv/sessions', { data: { channelId: channels['7.1'], requestId: 'e2e-activity', clientName: 'Kitchen TV' } });
  expect(started.status(), await started.text()).toBe(200);
  const start = new Date();
  const made = await api.post('/api/live-tv/recordings/manual', {
    data: { channelId: channels['5.1'], name: 'Kitchen news', start: start.toISOString(), end: new Date(start.getTime() + 600_000).toISOString(), repeat: 'once', zone: 'UTC' },
  });
  expect(made.status(), await made.text()).toBe(200);

  await signIn(page, app);
  await page.goto(app.base + '/live-tv/recordings');
  const tabs = page.getByRole('tablist', { name: 'Recordings' });
  await expect(tabs.getByRole('tab', { name: /Now/ })).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByRole('list', { name: 'Now' }).getByRole('listitem', { name: 'Kitchen news' })).toBeVisible();
  // The tab list holds tabs only.
  await expect(tabs.getByRole('button')).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Record by time' })).toBeVisible();

  await page.goto(app.base + '/activity');
  const now = page.getByRole('region', { name: 'Now playing' });
  await expect(now.getByText('Nothing is playing.')).toHaveCount(0);
  const live = now.getByRole('list', { name: 'Live TV' });
  await expect(live).toContainText('7.1 Fake Seven');
  await expect(live).toContainText('Kitchen TV');
  const recs = now.getByRole('list', { name: 'Recording' });
  await expect(recs.getByRole('listitem').filter({ hasText: 'Kitchen news' })).toBeVisible({ timeout: 20_000 });

  await live.getByRole('button', { name: 'Stop owner on 7.1 Fake Seven' }).click();
  await expect(now.getByRole('list', { name: 'Live TV' })).toHaveCount(0);
  await expect.poll(viewers).toHaveLength(0);
  await recs.getByRole('button', { name: 'Stop recording Kitchen news' }).click();
  await expect(now.getByText('Nothing is playing.')).toBeVisible({ timeout: 20_000 });
});

test('the menu offers live TV to those who may watch it, and Recordings as soon as recording is on', async ({ page, browser }) => {
  const made = await api.post('/api/users', { data: { name: 'lodger', password: 'lodger password 12345' } });
  expect(made.status(), await made.text()).toBe(201);
  expect((await api.put('/api/settings/live-tv', { data: { access: 'admins' } })).status()).toBe(204);
  const other = await browser.newContext();
  const theirs = await other.newPage();
  await signIn(theirs, app, 'lodger', 'lodger password 12345');
  const nav = theirs.getByRole('navigation', { name: 'Main' });
  await expect(nav.getByRole('link', { name: 'Account & devices' })).toBeVisible();
  await expect(nav.getByRole('link', { name: 'Guide' })).toHaveCount(0);
  await expect(nav.getByRole('link', { name: 'Live TV' })).toHaveCount(0);
  // Typed in anyway, the Guide says so in a sentence.
  await theirs.goto(app.base + '/guide');
  await expect(theirs.getByRole('alert')).toHaveText(/^Live TV is not available to you\./);
  await other.close();
  expect((await api.put('/api/settings/live-tv', { data: { access: 'everyone' } })).status()).toBe(204);

  expect((await api.put('/api/settings/live-tv/recordings', { data: { ...recording, enabled: false } })).status()).toBe(200);
  await signIn(page, app);
  const mine = page.getByRole('navigation', { name: 'Main' });
  await expect(mine.getByRole('link', { name: 'Guide' })).toBeVisible();
  await expect(mine.getByRole('link', { name: 'Live TV' })).toBeVisible();
  await expect(mine.getByRole('link', { name: 'Recordings' })).toHaveCount(0);
  expect((await api.put('/api/settings/live-tv/recordings', { data: recording })).status()).toBe(200);
  await expect(mine.getByRole('link', { name: 'Recordings' })).toBeVisible();
});

test('a programme and a series recorded from the Guide are listed under Recordings', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/guide');
  // A programme on 7.1 that has not started: the last of the row.
  const seven = page.getByRole('group', { name: '7.1 Fake Seven' });
  const later = seven.getByRole('button', { name: /, \d{1,2}:\d\d(?:\s[AP]M)?–\d{1,2}:\d\d(?:\s[AP]M)?$/ }).last();
  const one = (await later.innerText()).split(', ')[0];
  await later.click();
  let dialog = page.getByRole('dialog', { name: one });
  await dialog.getByRole('button', { name: 'Record', exact: true }).click();
  await expect(dialog.getByText('Recording set')).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Cancel recording' })).toBeVisible();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await expect(later).toHaveAccessibleDescription(/Recording set/);

  // The series of a programme on 5.1, every airing, keeping the newest 3.
  const five = page.getByRole('group', { name: '5.1 Fake One' });
  const next = five.getByRole('button', { name: /, \d{1,2}:\d\d(?:\s[AP]M)?–\d{1,2}:\d\d(?:\s[AP]M)?$/ }).last();
  const series = (await next.innerText()).split(', ')[0];
  await next.click();
  dialog = page.getByRole('dialog', { name: series });
  await dialog.getByLabel('New episodes only').uncheck();
  await dialog.getByLabel('Keep').selectOption({ label: 'The newest 3 episodes' });
  await dialog.getByRole('button', { name: 'Record series' }).click();
  await expect(dialog.getByText('Series recording set')).toBeVisible();
  await dialog.getByRole('button', { name: 'Close' }).click();

  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Recordings' }).click();
  const tabs = page.getByRole('tablist', { name: 'Recordings' });
  await tabs.getByRole('tab', { name: /Upcoming/ }).click();
  const upcoming = page.getByRole('list', { name: 'Upcoming' });
  await expect(upcoming.getByRole('listitem', { name: one }).first()).toBeVisible();
  await expect(upcoming.getByRole('listitem', { name: series }).first()).toBeVisible();
  await tabs.getByRole('tab', { name: /Series/ }).click();
  await expect(page.getByRole('list', { name: 'Series' }).getByRole('listitem', { name: series })).toBeVisible();
  const rules = (await (await api.get('/api/live-tv/recordings?section=series')).json()).rules;
  expect(rules.map((r: { title: string; newOnly: boolean; keep: number }) => [r.title, r.newOnly, r.keep])).toEqual([[series, false, 3]]);
});

test('Record series on a repeat says the airing is not recorded, and the dialog shows the series as set', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/guide');
  // The listings mark nothing as new: with "New episodes only" (the
  // default), a programme on 7.1 yet to start is a repeat.
  const seven = page.getByRole('group', { name: '7.1 Fake Seven' });
  const slots = seven.getByRole('button', { name: /, \d{1,2}:\d\d(?:\s[AP]M)?–\d{1,2}:\d\d(?:\s[AP]M)?$/ });
  const airing = slots.nth((await slots.count()) - 2);
  const title = (await airing.innerText()).split(', ')[0];
  await airing.click();
  let dialog = page.getByRole('dialog', { name: title });
  await expect(dialog.getByLabel('New episodes only')).toBeChecked();
  // The guide is read again after the answer: that leaves the sentence.
  const guideRead = page.waitForResponse((r) => r.url().includes('/api/live-tv/guide?') && r.ok());
  await dialog.getByRole('button', { name: 'Record series' }).click();
  await guideRead;
  const repeat = 'The series is set; this airing is a repeat, so it is not recorded.';
  await expect(dialog.getByRole('status')).toHaveText(repeat);
  const set = dialog.getByText('Series recording set', { exact: true });
  await expect(set).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Record series' })).toHaveCount(0);
  await expect(dialog.getByRole('alert')).toHaveCount(0);
  // A confirmation, not drawn in the colour of problems.
  const [drawn, danger] = await set.evaluate((el) => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--danger)';
    el.parentElement!.appendChild(probe);
    const colours = [getComputedStyle(el).color, getComputedStyle(probe).color];
    probe.remove();
    return colours;
  });
  expect(drawn).not.toBe(danger);
  await dialog.getByRole('button', { name: 'Close' }).click();

  // Opened again after a reload, the airing still shows the series as set.
  await page.reload();
  await airing.click();
  dialog = page.getByRole('dialog', { name: title });
  await expect(dialog.getByText('Series recording set', { exact: true })).toBeVisible();
  await expect(dialog.getByText(repeat)).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Record series' })).toHaveCount(0);
  await dialog.getByRole('button', { name: 'Close' }).click();

  const rules = (await (await api.get('/api/live-tv/recordings?section=series')).json()).rules as { id: string; title: string; newOnly: boolean }[];
  const made = rules.filter((r) => r.title === title);
  expect(made.map((r) => r.newOnly)).toEqual([true]);
  expect((await api.delete(`/api/live-tv/recording-rules/${made[0].id}`)).status()).toBe(204);
});

test('a person without live TV is offered none of its controls on the Guide or Recordings', async ({ browser }) => {
  const made = await api.post('/api/users', { data: { name: 'boarder', password: 'boarder password 12345' } });
  expect(made.status(), await made.text()).toBe(201);
  expect((await api.put('/api/settings/live-tv', { data: { access: 'admins' } })).status()).toBe(204);
  const other = await browser.newContext();
  try {
    const theirs = await other.newPage();
    await signIn(theirs, app, 'boarder', 'boarder password 12345');
    await theirs.goto(app.base + '/guide');
    await expect(theirs.getByRole('alert')).toHaveText(/^Live TV is not available to you\./);
    await expect(theirs.getByLabel('Search listings')).toHaveCount(0);
    await expect(theirs.getByRole('button', { name: 'Later' })).toHaveCount(0);
    await expect(theirs.getByRole('heading', { name: 'Reminders' })).toHaveCount(0);
    await theirs.goto(app.base + '/live-tv/recordings');
    await expect(theirs.getByRole('alert')).toBeVisible();
    await expect(theirs.getByRole('tablist', { name: 'Recordings' })).toHaveCount(0);
    await expect(theirs.getByRole('button', { name: 'Record by time' })).toHaveCount(0);
  } finally {
    await other.close();
    expect((await api.put('/api/settings/live-tv', { data: { access: 'everyone' } })).status()).toBe(204);
  }
});
