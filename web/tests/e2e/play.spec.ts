import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext, Locator, Page } from '@playwright/test';
import { clipsCopy, expect, keepServerLog, ownerApi, ownerName, ownerPassword, signIn, startApp, tabTo, test, waitForLibrary, type App } from './support';

// Playback in the browser: the server's decision, direct play and HLS
// through hls.js, seeking, progress and resume.
let app: App;
let media: string;
let api: APIRequestContext;
let library: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-media-')));
  // The sessions of these clips take a few megabytes; the reserve kept free
  // for long films is left out so a full shared disk does not refuse them.
  const env = { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key', VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0' };
  app = await startApp({ tmdb: true, env });
  api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 3);
});
// A failed try prints the progress reports and plays the server saw, in the
// order it finished them.
keepServerLog(() => app, /progress|play/i);
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

async function openTitle(page: Page, name: RegExp) {
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name }).click();
}

// The position the player shows, in seconds of the file.
async function position(page: Page): Promise<number> {
  const v = await page.getByRole('dialog').getAttribute('data-position-ms');
  return Number(v ?? 0) / 1000;
}

// Presses Play and notes the time from the press to the video's first
// frame, for the closing figures (the speed goal is judged there, not
// asserted here). Media events do not bubble, so the page listens for the
// first "playing" while capturing.
async function pressPlay(page: Page, button: Locator, what: string) {
  await button.waitFor();
  await page.evaluate(() => {
    const w = window as unknown as { pressedAt?: number; firstFrameAt?: number };
    w.firstFrameAt = undefined;
    document.addEventListener('playing', () => (w.firstFrameAt ??= performance.now()), { capture: true, once: true });
    w.pressedAt = performance.now();
  });
  await button.click();
  const ms = await page.waitForFunction(() => {
    const w = window as unknown as { pressedAt: number; firstFrameAt?: number };
    return w.firstFrameAt === undefined ? null : w.firstFrameAt - w.pressedAt;
  }, undefined, { timeout: 30_000 });
  test.info().annotations.push({ type: `first frame, ${what}`, description: `${Math.round(await ms.jsonValue())} ms after pressing Play` });
}

async function playsPast(page: Page, seconds: number) {
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(seconds);
}

test('Play on a direct-play clip plays the file', async ({ page }) => {
  await signIn(page, app);
  await openTitle(page, /^Alien/);
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await pressPlay(page, page.getByRole('button', { name: 'Play', exact: true }), 'direct play');
  expect((await (await decision).json()).protocol).toBe('file');
  await expect.poll(() => page.locator('video').evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(3);
  // No hls.js for a file the browser plays as it is.
  const scripts = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
  expect(scripts.some((s) => /\/assets\/hls-/.test(s))).toBe(false);
});

test('Play on the HEVC clip transcodes through hls.js, and a seek to 15 s continues from there', async ({ page }) => {
  await signIn(page, app);
  await openTitle(page, /Iron Coast/);
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await pressPlay(page, page.getByRole('button', { name: 'Play', exact: true }), 'transcode');
  const answer = await (await decision).json();
  expect([answer.protocol, answer.mode]).toEqual(['hls', 'transcode']);
  await playsPast(page, 3);
  const scripts = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
  expect(scripts.some((s) => /\/assets\/hls-/.test(s))).toBe(true);
  await page.locator('video').evaluate((v: HTMLVideoElement) => (v.currentTime = v.currentTime + 12));
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(15);
  const at = await position(page);
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(at + 1);
});

test('the clip with two audio tracks plays, remuxed from its Matroska file', async ({ page }) => {
  await signIn(page, app);
  await openTitle(page, /Two Tongues/);
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await pressPlay(page, page.getByRole('button', { name: 'Play', exact: true }), 'remux');
  const answer = await (await decision).json();
  expect([answer.protocol, answer.mode]).toEqual(['hls', 'remux']);
  expect(answer.audioTracks).toHaveLength(2);
  await playsPast(page, 3);
});

test('leaving at 8 s offers Resume at about 0:08, and Resume starts there', async ({ page }) => {
  await signIn(page, app);
  await openTitle(page, /^Alien/);
  await page.getByRole('button', { name: /^(Play|Start over)$/ }).click();
  await playsPast(page, 8);
  await page.keyboard.press('Escape');
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await page.reload();
  const resume = page.getByRole('button', { name: /^Resume from 0:0[89]$/ });
  await expect(resume).toBeVisible();
  await expect(page.getByRole('button', { name: 'Start over' })).toBeVisible();
  await resume.click();
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThanOrEqual(8);
});

// Only matched titles keep a position (an unmatched file has no movie or
// episode to keep it against), so this plays Alien again. It leaves past
// 12 s, after the first interval's report and before the second: only the
// page-hide report can carry the position to within a second.
test('closing the tab mid-play keeps the position to within a second', async ({ browser }) => {
  // Both tabs in one browser window, as a person closes one and opens
  // another: a page of its own (browser.newPage) takes its context down
  // with it, and with it the report a closing page leaves to the browser
  // to send, which a loaded machine had not sent yet.
  const tabs = await browser.newContext();
  const page = await tabs.newPage();
  await signIn(page, app);
  await openTitle(page, /^Alien/);
  const url = page.url();
  await page.getByRole('button', { name: /^(Play|Start over)$/ }).click();
  await playsPast(page, 12);
  const at = await position(page);
  await page.close({ runBeforeUnload: true });
  const again = await tabs.newPage();
  // The closing report may still be on its way: the title is opened until
  // it offers a resume, which must then be where the play was left.
  const resume = again.getByRole('button', { name: /^Resume from 0:\d\d$/ });
  const offered = async () => {
    await again.goto(url);
    await expect(resume).toBeVisible();
    const [, seconds] = /0:(\d\d)$/.exec((await resume.textContent()) ?? '')!;
    return Math.abs(Number(seconds) - at);
  };
  await expect.poll(offered, { timeout: 20_000, intervals: [500, 1000, 2000] }).toBeLessThanOrEqual(1.5);
  await tabs.close();
});

test('the whole sign-in and play flow works by keyboard alone', async ({ page }) => {
  await page.goto(`${app.base}/signin`);
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
  await page.keyboard.press('Tab');
  await expect(page.getByLabel('Name')).toBeFocused();
  await page.keyboard.type(ownerName);
  await page.keyboard.press('Tab');
  await page.keyboard.type(ownerPassword);
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
  // Tab to the library, Enter; Tab into the grid, Enter on a title; Tab to
  // Play, Enter; Escape leaves the player and gives focus back.
  await tabTo(page, page.getByRole('link', { name: 'Movies', exact: true }));
  await page.keyboard.press('Enter');
  await tabTo(page, page.getByRole('grid').getByRole('link', { name: /^Alien/ }), 'ArrowRight');
  await page.keyboard.press('Enter');
  const play = page.getByRole('button', { name: /^(Play|Start over)$/ });
  await tabTo(page, play);
  await page.keyboard.press('Enter');
  await playsPast(page, 1);
  await page.keyboard.press('Escape');
  await expect(page.getByRole('dialog')).toHaveCount(0);
  // Focus is back on the play buttons; once a position is stored, Resume
  // stands where Play was.
  await expect(page.locator(':focus')).toHaveAccessibleName(/^(Play|Start over|Resume from \d+:\d\d)$/);
});
