import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Locator, Page } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';
// @ts-expect-error: a plain JavaScript module shared with the build
import { buildDir } from '../../scripts/server.mjs';

// A server with an OpenSubtitles key pointed at the fake program (account
// vellum / secret): the admin's Settings › Subtitles, then the player
// finding, downloading and timing a subtitle for the direct-play film.
let fake: ChildProcess;
let app: App;
let media: string;
let library: number;
test.describe.configure({ mode: 'serial' });
test.use({ allowStatuses: [422] });
test.beforeAll(async () => {
  fake = spawn(join(buildDir(), 'bin', 'vellumcast-fake-opensubtitles'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise<string>((ok, fail) => {
    fake.once('error', fail);
    fake.once('exit', (code) => fail(new Error(`fake OpenSubtitles exited with ${code}`)));
    createInterface({ input: fake.stdout! }).once('line', (l) => ok(l.trim()));
  });
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-online-subs-')));
  app = await startApp({
    tmdb: true,
    env: {
      VELLUMCAST_OPENSUBTITLES_API_KEY: 'test',
      VELLUMCAST_OPENSUBTITLES_BASE_URL: url,
      VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
      VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key',
      VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0',
    },
  });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 3);
  const tv = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(tv.status(), await tv.text()).toBe(201);
  await waitForLibrary(api, (await tv.json()).id, 1);
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  if (media) rmSync(media, { recursive: true, force: true });
  if (fake && fake.exitCode === null) {
    const gone = new Promise((r) => fake.once('exit', r));
    fake.kill('SIGTERM');
    await gone;
  }
});

test('the admin signs the server in to OpenSubtitles; the password is never shown back', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Subtitles', exact: true }).click();
  const panel = page.getByRole('region', { name: 'Subtitles' });
  await expect(panel.getByText("No OpenSubtitles account: downloads count against this server's address.")).toBeVisible();

  await panel.getByLabel('OpenSubtitles username').fill('vellum');
  await panel.getByLabel('OpenSubtitles password').fill('wrong');
  await panel.getByRole('button', { name: 'Save subtitle settings' }).click();
  await expect(panel.getByRole('alert')).toHaveText('OpenSubtitles refused that username and password.');

  await panel.getByLabel('OpenSubtitles password').fill('secret');
  await panel.getByLabel('Subtitle languages').fill('EN, pt-BR, english');
  await panel.getByRole('radio', { name: 'Admins only' }).check();
  await panel.getByRole('button', { name: 'Save subtitle settings' }).click();
  await expect(panel.getByText('Signed in to OpenSubtitles as vellum (Sub leecher).')).toBeVisible();
  await expect(panel.getByLabel('OpenSubtitles password')).toHaveValue('');
  await expect(panel.getByLabel('Subtitle languages')).toHaveValue('en, pt-br');

  await page.reload();
  await expect(panel.getByLabel('OpenSubtitles username')).toHaveValue('vellum');
  await expect(panel.getByLabel('OpenSubtitles password')).toHaveValue('');
  await expect(panel.getByRole('radio', { name: 'Admins only' })).toBeChecked();
});

// The text of the cues showing at the paused position.
function shownCues(video: Locator): Promise<string[]> {
  return video.evaluate((v: HTMLVideoElement) =>
    Array.from(v.textTracks)
      .filter((t) => t.mode === 'showing')
      .flatMap((t) => Array.from(t.activeCues ?? []).map((c) => (c as VTTCue).text)),
  );
}

async function pauseAt(video: Locator, seconds: number) {
  await video.evaluate((v: HTMLVideoElement, s: number) => {
    v.pause();
    v.currentTime = s;
  }, seconds);
}

async function playAlien(page: Page) {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: /^Alien/ }).click();
  const searched = page.waitForResponse((r) => r.url().includes('/subtitles/search'));
  await page.getByRole('button', { name: /^(Play|Resume|Start over)$/ }).first().click();
  expect((await (await searched).json()).available).toBe(true);
}

test('"Find subtitles online…" downloads a result, selects its track and shows its cue', async ({ page }) => {
  await playAlien(page);
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await page.getByRole('menuitem', { name: 'Find subtitles online…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Online subtitles' });
  await dialog.getByLabel('Languages').fill('EN');
  await dialog.getByRole('button', { name: 'Search' }).click();
  const results = dialog.getByRole('list', { name: 'Results' }).getByRole('listitem');
  await expect(results).toHaveCount(2);
  await expect(results.nth(0)).toContainText('Fake.Release.1080p');
  await expect(results.nth(0)).toContainText('Exact match');
  await expect(results.nth(0)).toContainText('Trusted');
  await expect(results.nth(1)).toContainText('Hearing impaired');
  await expect(dialog.getByText('Subtitles provided by opensubtitles.com')).toBeVisible();
  const downloaded = page.waitForResponse((r) => r.url().endsWith('/subtitles/download'));
  await results.nth(0).getByRole('button', { name: 'Download' }).click();
  const track = await (await downloaded).json();
  expect(track.id).toMatch(/^d\d+$/);
  await expect(dialog).toHaveCount(0);

  const video = page.locator('video');
  await expect(video.locator('track')).toHaveAttribute('src', new RegExp(`/subtitles/${track.id}\\.vtt`));
  await pauseAt(video, 2);
  await expect.poll(() => shownCues(video), { timeout: 20_000 }).toEqual(['Hello from the fake.']);
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await expect(page.getByRole('menuitemradio', { name: 'English' })).toHaveAttribute('aria-checked', 'true');
  await page.keyboard.press('Escape');
});

test('"Later" saves 250 ms for the track and the cue moves with it', async ({ page }) => {
  await playAlien(page);
  const video = page.locator('video');
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await page.getByRole('menuitemradio', { name: 'English' }).click();
  await pauseAt(video, 1.1);
  await expect.poll(() => shownCues(video), { timeout: 20_000 }).toEqual(['Hello from the fake.']);

  await page.getByRole('button', { name: 'Subtitles' }).click();
  await page.getByRole('menuitem', { name: 'Subtitle timing' }).click();
  const dialog = page.getByRole('dialog', { name: 'Subtitle timing' });
  const saved = page.waitForResponse((r) => r.url().endsWith('/timing') && r.request().method() === 'PUT');
  await dialog.getByRole('button', { name: 'Later' }).click();
  const body = (await saved).request().postDataJSON();
  expect(body).toEqual({ timingMs: 250 });
  await expect(dialog.getByLabel('Subtitle delay (ms)')).toHaveValue('250');
  // The cue from 1 s now starts at 1.25 s: 1.1 s shows nothing, 1.3 s shows it.
  await pauseAt(video, 1.1);
  await expect.poll(() => shownCues(video)).toEqual([]);
  await pauseAt(video, 1.3);
  await expect.poll(() => shownCues(video)).toEqual(['Hello from the fake.']);
  await dialog.getByRole('button', { name: 'Close' }).click();

  // The next play's decision carries the person's timing.
  await page.getByRole('button', { name: 'Close player' }).click();
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('button', { name: /^(Play|Resume|Start over)$/ }).first().click();
  const d = await (await decision).json();
  const english = d.subtitles.find((t: { source: string }) => t.source === 'opensubtitles');
  expect(english.timingMs).toBe(250);
});

test('"Remove" takes a downloaded track away from the file and the menu', async ({ page }) => {
  await playAlien(page);
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await page.getByRole('menuitem', { name: 'Find subtitles online…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Online subtitles' });
  const list = dialog.getByRole('list', { name: 'Downloaded' });
  await expect(list.getByRole('listitem')).toHaveCount(1);
  const removed = page.waitForResponse((r) => r.request().method() === 'DELETE' && /\/subtitles\/d\d+$/.test(r.url()));
  await list.getByRole('button', { name: 'Remove' }).click();
  expect((await removed).status()).toBe(204);
  await expect(list).toHaveCount(0);
  // The result can be downloaded again.
  await expect(dialog.getByRole('list', { name: 'Results' }).getByRole('button', { name: 'Download' }).first()).toBeEnabled();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await expect(page.getByRole('menuitemradio')).toHaveText(['Off']);
});

// The track the automatic attempt downloaded, as its removal's path.
let automaticTrack = '';

test('with automatic downloads allowed, a play without subtitles fetches one and shows it', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('link', { name: 'Account & devices' }).click();
  const prefs = page.getByRole('region', { name: 'Subtitle preferences' });
  await prefs.getByRole('radio', { name: 'On', exact: true }).check();
  await prefs.getByLabel('Subtitle languages').fill('en-GB, fr');
  await prefs.getByLabel('Download subtitles automatically').check();
  await prefs.getByRole('button', { name: 'Save subtitle preferences' }).click();
  await expect(prefs.getByRole('status')).toHaveText('Saved.');
  await page.reload();
  await expect(prefs.getByLabel('Subtitle languages')).toHaveValue('en-GB, fr');
  await expect(prefs.getByLabel('Download subtitles automatically')).toBeChecked();

  const automatic = page.waitForResponse((r) => r.url().endsWith('/subtitles/automatic'));
  await playAlien(page);
  const body = (await automatic).request().postDataJSON();
  expect(body.cancel).toBeUndefined();
  const answer = await (await automatic).json();
  expect(answer.track?.id).toMatch(/^d\d+$/);
  automaticTrack = new URL((await automatic).url()).pathname.replace(/automatic$/, answer.track.id);
  await expect(page.locator('video track')).toHaveAttribute('src', new RegExp(`/subtitles/${answer.track.id}\\.vtt`));
});

test('a subtitle chosen by hand while the automatic attempt runs cancels it and stays', async ({ page }) => {
  await signIn(page, app);
  // The last test's download goes, so the play finds no subtitle again.
  const api = await ownerApi(app);
  expect((await api.delete(automaticTrack)).status()).toBe(204);
  await api.dispose();
  let held: (() => Promise<void>) | null = null;
  const cancelled = page.waitForRequest((r) => r.url().endsWith('/subtitles/automatic') && r.postDataJSON()?.cancel === true);
  await page.route('**/subtitles/automatic', async (route) => {
    if (route.request().postDataJSON()?.cancel) return route.continue();
    held = () => route.continue();
  });
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: /^Alien/ }).click();
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('button', { name: /^(Play|Resume|Start over)$/ }).first().click();
  const d = await (await decision).json();
  expect(d.subtitleId).toBeUndefined();
  await expect.poll(() => held !== null).toBe(true);
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await page.getByRole('menuitemradio', { name: 'Off' }).click();
  expect((await cancelled).postDataJSON()).toEqual({ playId: d.playId, cancel: true });
  const late = page.waitForResponse((r) => r.url().endsWith('/subtitles/automatic') && !r.request().postDataJSON()?.cancel);
  await held!();
  await late;
  await expect(page.locator('video track')).toHaveCount(0);
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await expect(page.getByRole('menuitemradio', { name: 'Off' })).toHaveAttribute('aria-checked', 'true');
});

test('a subtitle choice during an episode is remembered for the show, which shows it and forgets it', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('link', { name: 'Shows', exact: true }).click();
  await page.getByRole('grid', { name: 'Shows' }).getByRole('link', { name: /Dragon Throne/ }).click();
  await expect(page.getByRole('heading', { name: 'Dragon Throne', level: 1 })).toBeVisible();
  const showPath = new URL(page.url()).pathname;
  await expect(page.getByRole('region', { name: 'Remembered for this show' })).toHaveCount(0);
  await page.getByRole('link', { name: 'Season 1' }).click();
  // The person's automatic downloads pick this episode's subtitle first.
  const automatic = page.waitForResponse((r) => r.url().endsWith('/subtitles/automatic'));
  await page.getByRole('button', { name: /^(Play|Resume|Start over)$/ }).first().click();
  expect((await (await automatic).json()).track).toBeTruthy();
  await page.getByRole('button', { name: 'Subtitles' }).click();
  const saved = page.waitForRequest((r) => r.url().endsWith(`${showPath}/tracks`) && r.method() === 'PUT');
  await page.getByRole('menuitemradio', { name: 'Off' }).click();
  expect((await saved).postDataJSON()).toEqual({ subtitlesOff: true });
  await page.getByRole('button', { name: 'Close player' }).click();

  await page.goto(app.base + showPath);
  const remembered = page.getByRole('region', { name: 'Remembered for this show' });
  await expect(remembered).toContainText('Subtitles: off');
  await remembered.getByRole('button', { name: 'Forget' }).click();
  await expect(remembered).toHaveCount(0);
  await page.reload();
  await expect(page.getByRole('heading', { name: 'Dragon Throne', level: 1 })).toBeVisible();
  await expect(remembered).toHaveCount(0);
});
