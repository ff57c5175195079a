import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, startFakeTuner, test, turnOnRecording, type App, type FakeTuner } from './support';

// The Recordings screen against the real server and the fake tuner with one
// tuner left for recording: two overlapping slots on 5.1 and 7.1, the
// second under Conflicts until "Record this instead" gives it the tuner, and
// the page redrawing when recordings change elsewhere.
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
  ({ folder: media } = await turnOnRecording(api, { tunersReserved: 1 }));
  for (const c of (await (await api.get('/api/settings/live-tv')).json()).channels) channels[c.number] = c.id;
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await tuner?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
});

async function byTime(number: string, name: string, fromHours: number, hours: number) {
  const start = new Date(Date.now() + fromHours * 3600_000);
  start.setSeconds(0, 0);
  const end = new Date(start.getTime() + hours * 3600_000);
  const r = await api.post('/api/live-tv/recordings/manual', {
    data: { channelId: channels[number], name, start: start.toISOString(), end: end.toISOString(), repeat: 'once', zone: 'UTC' },
  });
  expect(r.status(), await r.text()).toBe(200);
  return r.json();
}

test('a clash waits under Conflicts until it is recorded instead, and the page follows changes', async ({ page }) => {
  await byTime('5.1', 'Early news', 1, 2);
  await byTime('7.1', 'Late film', 2, 2);

  await signIn(page, app);
  await page.goto(app.base + '/live-tv/recordings');
  const tabs = page.getByRole('tablist', { name: 'Recordings' });
  await expect(tabs.getByRole('tab', { name: /Upcoming/ })).toContainText('1');
  await tabs.getByRole('tab', { name: /Conflicts/ }).click();
  const conflicts = page.getByRole('list', { name: 'Conflicts' });
  const late = conflicts.getByRole('listitem', { name: 'Late film' });
  await expect(late).toBeVisible();
  await late.getByRole('button', { name: 'Record this instead of Early news' }).click();
  await expect(conflicts.getByRole('listitem', { name: 'Early news' })).toBeVisible();
  await expect(conflicts.getByRole('listitem', { name: 'Late film' })).toHaveCount(0);

  await tabs.getByRole('tab', { name: /Upcoming/ }).click();
  const upcoming = page.getByRole('list', { name: 'Upcoming' });
  await expect(upcoming.getByRole('listitem', { name: 'Late film' })).toBeVisible();
  // Made elsewhere: the screen hears of it and redraws.
  await byTime('5.1', 'Weather', 6, 1);
  await expect(upcoming.getByRole('listitem', { name: 'Weather' })).toBeVisible();
  await upcoming.getByRole('listitem', { name: 'Weather' }).getByRole('button', { name: 'Cancel recording' }).click();
  await expect(upcoming.getByRole('listitem', { name: 'Weather' })).toHaveCount(0);
});

test('the Recording settings and the by-time dialog', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/recording');
  const panel = page.getByRole('region', { name: 'Recording' });
  await expect(panel.getByRole('switch', { name: 'Record live TV' })).toBeChecked();
  await expect(panel.getByLabel('Tuners kept for live viewing')).toHaveValue('1');
  await panel.getByLabel('Padding after').fill('3');
  await panel.getByRole('button', { name: 'Save' }).click();
  await expect(panel.getByRole('status')).toHaveText('Saved');

  await page.goto(app.base + '/live-tv/recordings');
  await page.getByRole('button', { name: 'Record by time' }).click();
  const dialog = page.getByRole('dialog', { name: 'Record by time' });
  await dialog.getByLabel('Channel').selectOption({ label: '7.1 Fake Seven' });
  await dialog.getByLabel('Name').fill('Quiz');
  await dialog.getByLabel('Start').fill('2099-01-01T20:00');
  await dialog.getByLabel('End').fill('2099-01-01T21:00');
  await dialog.getByRole('button', { name: 'Save' }).click();
  // Too far ahead: the server's refusal is shown in the dialog that asked.
  await expect(dialog.getByRole('alert')).toContainText('invalid recording request');
});

test('a slot recorded now shows under Now and, stopped, under Recorded as Partial', async ({ page }) => {
  const start = new Date();
  const r = await api.post('/api/live-tv/recordings/manual', {
    data: {
      channelId: channels['5.1'],
      name: 'Right now',
      start: start.toISOString(),
      end: new Date(start.getTime() + 60_000).toISOString(),
      repeat: 'once',
      zone: 'UTC',
    },
  });
  expect(r.status(), await r.text()).toBe(200);

  await signIn(page, app);
  await page.goto(app.base + '/live-tv/recordings');
  const tabs = page.getByRole('tablist', { name: 'Recordings' });
  await tabs.getByRole('tab', { name: /Now/ }).click();
  const running = page.getByRole('list', { name: 'Now' }).getByRole('listitem', { name: 'Right now' });
  await expect(running.getByText('Recording', { exact: true })).toBeVisible({ timeout: 20_000 });
  // Bytes written so far show once the recorder has stored its progress.
  await expect(running.getByLabel('Recorded so far')).not.toHaveText('0 B', { timeout: 30_000 });
  await running.getByRole('button', { name: 'Stop recording' }).click();
  await expect(page.getByRole('list', { name: 'Now' }).getByRole('listitem', { name: 'Right now' })).toHaveCount(0, {
    timeout: 20_000,
  });

  await tabs.getByRole('tab', { name: /Recorded/ }).click();
  const recorded = page.getByRole('list', { name: 'Recorded' }).getByRole('listitem', { name: 'Right now' });
  await expect(recorded.getByText('Partial', { exact: true })).toBeVisible();
  await expect(recorded.getByText('Stopped', { exact: true })).toBeVisible();
});

test('the free-space reserve is told in its own words, with the space where recordings are listed', async ({ page }) => {
  test.setTimeout(120_000);
  const reserve = async (minFreeBytes: number) =>
    api.put('/api/settings/live-tv/recordings', {
      data: { ...(await (await api.get('/api/settings/live-tv/recordings')).json()), minFreeBytes },
    });
  const slot = async (name: string) => {
    const start = new Date();
    const r = await api.post('/api/live-tv/recordings/manual', {
      data: { channelId: channels['7.1'], name, start: start.toISOString(), end: new Date(start.getTime() + 120_000).toISOString(), repeat: 'once', zone: 'UTC' },
    });
    expect(r.status(), await r.text()).toBe(200);
    return (await r.json()).id as string;
  };
  const state = async (id: string) => (await (await api.get(`/api/live-tv/recordings/${id}`)).json()).state;
  const folders = () => readdirSync(join(media!, 'TV'));

  const before = folders();
  const running = await slot('Reserve test');
  await expect.poll(() => state(running), { timeout: 30_000 }).toBe('recording');
  // Bytes stored first, so the stop leaves a part of it.
  await expect.poll(async () => (await (await api.get(`/api/live-tv/recordings/${running}`)).json()).bytes ?? 0, { timeout: 30_000 }).toBeGreaterThan(0);
  // More kept free than any disk holds: the running one stops, a new one never starts.
  try {
    expect((await reserve(500e12)).status()).toBe(200);
    await expect.poll(() => state(running), { timeout: 40_000 }).toBe('partial');
    const refused = await slot('Reserve refused');
    await expect.poll(() => state(refused), { timeout: 40_000 }).toBe('failed');

    await signIn(page, app);
    await page.goto(app.base + '/live-tv/recordings');
    await page.getByRole('tablist', { name: 'Recordings' }).getByRole('tab', { name: /Recorded/ }).click();
    const list = page.getByRole('list', { name: 'Recorded' });
    const stopped = list.getByRole('listitem', { name: 'Reserve test' });
    await expect(stopped.getByText('Partial', { exact: true })).toBeVisible();
    await expect(stopped.getByText('Stopped: less than the 500 TB kept free was left', { exact: true })).toBeVisible();
    await expect(list.getByRole('listitem', { name: 'Reserve refused' }).getByText('Not started: less than the 500 TB kept free was left', { exact: true })).toBeVisible();
    await expect(page.getByText(/^[\d.]+ [KMGT]?B free · 500 TB kept free: recording stops when less is left$/)).toBeVisible();
    await page.screenshot({ path: test.info().outputPath('recordings-1280.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 900 });
    await expect(stopped.getByText('Stopped: less than the 500 TB kept free was left', { exact: true })).toBeInViewport({ ratio: 1 });
    await page.screenshot({ path: test.info().outputPath('recordings-390.png'), fullPage: true });

    // Filed in the TV library, it is no file of it: no show holds it.
    const tvLibrary = (await (await api.get('/api/settings/live-tv/recordings')).json()).tvLibraryId;
    await expect
      .poll(async () => (await (await api.get(`/api/libraries/${tvLibrary}/files`)).json()).items.map((f: { relativePath: string }) => f.relativePath).join('\n'), { timeout: 30_000 })
      .toContain('Reserve test');
    expect((await (await api.get(`/api/libraries/${tvLibrary}`)).json()).fileCount).toBe(0);
    await page.goto(app.base + '/');
    await expect(page.getByRole('listitem').filter({ hasText: 'Shows' }).getByText('TV shows · 0 files')).toBeVisible();
    await page.goto(app.base + '/live-tv/recordings');
    await page.getByRole('tablist', { name: 'Recordings' }).getByRole('tab', { name: /Recorded/ }).click();

    // A recording set by time is of no listing: nothing to allow again.
    await stopped.getByRole('button', { name: 'Delete recording' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete recording' });
    await expect(dialog.getByText('Reserve test and its file are removed.')).toBeVisible();
    await expect(dialog.getByRole('checkbox')).toHaveCount(0);
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await expect(list.getByRole('listitem', { name: 'Reserve test' })).toHaveCount(0);
    // Its folder went with it.
    await expect.poll(folders).toEqual(before);
  } finally {
    expect((await reserve(0)).status()).toBe(200);
  }
});

// Two programmes back to back on two channels with one tuner to record on:
// only the first one's padding after makes them clash. The row that loses
// says it will not be recorded and why, with the padded times each holds
// the tuner for; taking the tuner the other way round says the same of the
// other row. On a phone's width and a desktop's.
for (const [i, width] of [390, 1280].entries()) {
  test(`a clash only padding makes says so, at ${width} px`, async ({ page }) => {
    const base = new Date(Date.now() + (30 + 4 * i) * 3600_000);
    base.setMinutes(0, 0, 0);
    const at = (h: number) => new Date(base.getTime() + h * 3600_000);
    const make = async (number: string, name: string, from: number) => {
      const r = await api.post('/api/live-tv/recordings/manual', {
        data: { channelId: channels[number], name, start: at(from).toISOString(), end: at(from + 1).toISOString(), repeat: 'once', zone: 'UTC' },
      });
      expect(r.status(), await r.text()).toBe(200);
      return (await r.json()).id as string;
    };
    const evening = `Evening news ${width}`;
    const quiz = `Night quiz ${width}`;
    const first = await make('5.1', evening, 0);
    const second = await make('7.1', quiz, 1);
    // Whatever the settings' padding (an earlier test changes it).
    for (const [id, padAfter] of [[second, 0], [first, 5]] as const) {
      const padded = await api.patch(`/api/live-tv/recordings/${id}`, { data: { padBefore: 0, padAfter } });
      expect(padded.status(), await padded.text()).toBe(200);
    }
    const held = (await (await api.get(`/api/live-tv/recordings/${second}`)).json()) as { state: string; conflictsWith: { id: string; padAfter: number }[] };
    expect(held.state).toBe('conflict');
    expect(held.conflictsWith.map((c) => [c.id, c.padAfter])).toEqual([[first, 5]]);

    await signIn(page, app);
    await page.setViewportSize({ width, height: 800 });
    await page.goto(app.base + '/live-tv/recordings');
    const clock = (d: Date) => page.evaluate((ms) => new Date(ms).toLocaleTimeString([], { timeStyle: 'short' }), d.getTime());
    const tabs = page.getByRole('tablist', { name: 'Recordings' });
    await tabs.getByRole('tab', { name: /Conflicts/ }).click();
    const conflicts = page.getByRole('list', { name: 'Conflicts' });
    const row = conflicts.getByRole('listitem', { name: quiz });
    await expect(row.getByText('Will not be recorded', { exact: true })).toBeVisible();
    await expect(row).toContainText('Will not be recorded: no tuner is free while it would record.');
    // The news holds the tuner five minutes into the quiz's hour.
    const fiveAfter = new Date(at(1).getTime() + 5 * 60_000);
    await expect(row).toContainText(
      `${evening} (5.1 Fake One) holds the tuner ${await clock(at(0))}–${await clock(fiveAfter)} with its padding; ` +
        `this one needs it ${await clock(at(1))}–${await clock(at(2))}. Only the padding clashes.`,
    );
    const instead = row.getByRole('button', { name: `Record this instead of ${evening}` });
    await expect(instead).toBeVisible();
    await expect(row).toContainText(`of ${evening}, which then will not be recorded`);
    // Nothing of the row lies outside the screen's width.
    const overflow = await row.evaluate((li) => [...li.children].some((c) => c.getBoundingClientRect().right > window.innerWidth + 1));
    expect(overflow, 'the row fits the width').toBe(false);

    await instead.click();
    const news = conflicts.getByRole('listitem', { name: evening });
    await expect(news).toContainText(
      `${quiz} (7.1 Fake Seven) holds the tuner ${await clock(at(1))}–${await clock(at(2))}; ` +
        `this one needs it ${await clock(at(0))}–${await clock(fiveAfter)} with its padding. Only the padding clashes.`,
    );
    await expect(conflicts.getByRole('listitem', { name: quiz })).toHaveCount(0);
    expect((await api.delete(`/api/live-tv/recordings/${first}`)).status()).toBe(204);
    expect((await api.delete(`/api/live-tv/recordings/${second}`)).status()).toBe(204);
  });
}

// A slot set by time carries no rating, so a person whose limits hide
// unrated titles sees none of the recordings: every tab counts 0, as its
// list shows, while the owner's tabs count them.
test('the tabs count what their lists show a limited person', async ({ page }) => {
  const made = await byTime('5.1', 'Unrated slot', 40, 1);
  const person = await api.post('/api/users', { data: { name: 'teen', password: 'teen-password-1', isAdmin: false } });
  expect(person.status(), await person.text()).toBeLessThan(300);
  const id = (await person.json()).id;
  const state = await (await api.get(`/api/users/${id}/limits`)).json();
  const limited = await api.put(`/api/users/${id}/limits`, {
    data: { allFolders: true, folderIds: [], ratingBand: 'teens', hideUnrated: true, titles: [], version: state.limits?.version ?? 0 },
  });
  expect(limited.status(), await limited.text()).toBe(200);
  const access = (await (await api.get('/api/settings/live-tv')).json()).access;
  const recording = await (await api.get('/api/settings/live-tv/recordings')).json();
  expect((await api.put('/api/settings/live-tv', { data: { access: 'everyone' } })).status()).toBe(204);
  expect((await api.put('/api/settings/live-tv/recordings', { data: { ...recording, access: 'everyone' } })).status()).toBe(200);
  try {
    const ownersUpcoming = (await (await api.get('/api/live-tv/recordings?section=upcoming')).json()).counts.upcoming.items;
    expect(ownersUpcoming).toBeGreaterThan(0);
    await signIn(page, app, 'teen', 'teen-password-1');
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 800 });
      await page.goto(app.base + '/live-tv/recordings');
      const tabs = page.getByRole('tablist', { name: 'Recordings' });
      for (const name of ['Now', 'Upcoming', 'Conflicts', 'Recorded']) {
        const tab = tabs.getByRole('tab', { name: new RegExp(`^${name}`) });
        await tab.click();
        await expect(tab.locator('.count')).toHaveText('0');
        await expect(page.getByRole('list', { name })).toContainText('Nothing here.');
      }
    }
  } finally {
    expect((await api.put('/api/settings/live-tv/recordings', { data: recording })).status()).toBe(200);
    expect((await api.put('/api/settings/live-tv', { data: { access } })).status()).toBe(204);
    expect((await api.delete(`/api/live-tv/recordings/${made.id}`)).status()).toBe(204);
  }
});
