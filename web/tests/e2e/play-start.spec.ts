import type { APIRequestContext, Page } from '@playwright/test';
import { spawnSync } from 'node:child_process';
import { mkdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { expect, keepServerLog, signIn, startClipsApp, startFakeTuner, test, waitForLibrary, type ClipsApp, type FakeTuner } from './support';

// How the player starts a play, on a server with one conversion slot: a
// converted film started while live TV converts is refused as busy (503
// with Retry-After), which the player says in words and waits out until the
// slot frees, or until the person stops it; and while a converted play
// starts or restarts (a resume, a jump before where its session began) the
// player shows the time it goes to and a loading sign, never 0:00 with Play.
// On a phone's width and a desktop's.
let app: ClipsApp;
let tuner: FakeTuner;
let film: { movie: number; file: number };
let channel: string;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  tuner = await startFakeTuner();
  app = await startClipsApp({
    env: {
      ...tuner.env,
      VELLUMCAST_TRANSCODE_MAX_SESSIONS: '1',
      VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0',
    },
  });
  const api = app.api;
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
  channel = (await (await api.get('/api/settings/live-tv')).json()).channels.find((c: { number: string }) => c.number === '5.1').id;
  // A film this browser is sent converted (HEVC 10-bit in Matroska) that
  // the fake TMDB matches, so its title page offers to resume it: made
  // aside and moved into the library whole, then scanned.
  const dir = join(app.media, 'movies', 'Aliens (1986)');
  mkdirSync(dir, { recursive: true });
  const work = join(app.media, 'Aliens.making.mkv');
  const made = spawnSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=24:duration=20',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=20',
    '-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p10le', '-x265-params', 'log-level=error',
    '-c:a', 'aac', '-b:a', '64k', '-t', '20', work,
  ], { stdio: ['ignore', 'inherit', 'inherit'] });
  expect(made.status).toBe(0);
  renameSync(work, join(dir, 'Aliens (1986).mkv'));
  expect((await api.post(`/api/libraries/${app.movies}/scan`)).status()).toBeLessThan(300);
  await waitForLibrary(api, app.movies, 4);
  const items = (await (await api.get(`/api/libraries/${app.movies}/items`)).json()).items as { id: number; title: string; kind?: string }[];
  const found = items.find((i) => i.title === 'Aliens');
  expect(found, JSON.stringify(items)).toBeTruthy();
  const movie = await (await api.get(`/api/movies/${found!.id}`)).json();
  expect(movie.files?.length, JSON.stringify(movie)).toBeGreaterThan(0);
  film = { movie: found!.id, file: movie.files[0].id as number };
});
keepServerLog(() => app, /playback|session|transcode|busy|live/i);
test.afterAll(async () => {
  await app?.stop();
  await tuner?.stop();
});

const player = (page: Page) => page.getByRole('dialog', { name: /^Playing / });

// Live TV converting 5.1 (MPEG-2, which no browser plays) for a player that
// sends no profile: it holds the one conversion slot while its heartbeats
// keep it. `stop` ends it and gives the slot back.
async function liveConversion(api: APIRequestContext, name: string): Promise<{ stop(): Promise<void> }> {
  const started = await api.post('/api/live-tv/sessions', { data: { channelId: channel, requestId: `e2e-${name}`, clientName: 'Den TV' } });
  expect(started.status(), await started.text()).toBe(200);
  const id = (await started.json()).id as string;
  await expect.poll(async () => (await (await api.get(`/api/live-tv/sessions/${id}`)).json()).state, { timeout: 60_000 }).toBe('playing');
  const beat = setInterval(() => void api.put(`/api/live-tv/sessions/${id}`, { data: { paused: false } }).catch(() => undefined), 5_000);
  return {
    async stop() {
      clearInterval(beat);
      expect((await api.delete(`/api/live-tv/sessions/${id}`)).status()).toBe(204);
    },
  };
}

const isStart = (method: string, url: string) => method === 'POST' && /\/api\/files\/\d+\/playback$/.test(url);

// The answers to the page's play starts, as they come.
function starts(page: Page): number[] {
  const seen: number[] = [];
  page.on('response', (r) => {
    if (isStart(r.request().method(), r.url())) seen.push(r.status());
  });
  return seen;
}

// The play starts the page asks for, as they leave.
function asks(page: Page): { count: number } {
  const seen = { count: 0 };
  page.on('request', (r) => {
    if (isStart(r.method(), r.url())) seen.count++;
  });
  return seen;
}

const busyWords = /^The server is busy with other plays; trying again (in [1-5] s…|…)\s*Stop trying$/;
// The title page's button that plays the film, from its start or its place.
const playButton = (page: Page) => page.getByRole('button', { name: /^(Play|Resume from \d+:\d\d)$/ });

test.use({ allowStatuses: [503] });

for (const width of [390, 1280]) {
  test(`a start refused as busy says so and plays once the slot frees, at ${width} px`, async ({ page }) => {
    test.setTimeout(180_000);
    const live = await liveConversion(app.api, `busy-${width}`);
    const answers = starts(page);
    await signIn(page, app);
    await page.setViewportSize({ width, height: 800 });
    await page.goto(`${app.base}/movies/${film.movie}`);
    await playButton(page).click();
    const busy = player(page).getByRole('status').filter({ hasText: 'The server is busy with other plays' });
    await expect(busy).toHaveText(busyWords, { timeout: 30_000 });
    await expect(busy.getByRole('button', { name: 'Stop trying' })).toBeVisible();
    // The server's own words are no problem to show.
    await expect(player(page).getByRole('alert')).toHaveCount(0);
    // It asks again by itself, after the server's wait.
    await expect.poll(() => answers.filter((s) => s === 503).length, { timeout: 30_000 }).toBeGreaterThanOrEqual(2);

    await live.stop();
    await expect.poll(() => page.locator('video').evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 60_000 }).toBeGreaterThan(1);
    expect(answers.at(-1)).toBe(200);
    await expect(busy).toHaveCount(0);
    await expect(player(page).getByRole('alert')).toHaveCount(0);
    await page.keyboard.press('Escape');
    await expect(player(page)).toHaveCount(0);
  });

  test(`stopping a busy start asks no more, at ${width} px`, async ({ page }) => {
    test.setTimeout(120_000);
    // The page's own timers, which the test moves on at the end.
    await page.clock.install();
    const live = await liveConversion(app.api, `stop-${width}`);
    try {
      const asked = asks(page);
      await signIn(page, app);
      await page.setViewportSize({ width, height: 800 });
      await page.goto(`${app.base}/movies/${film.movie}`);
      await playButton(page).click();
      const busy = player(page).getByRole('status').filter({ hasText: 'The server is busy with other plays' });
      await expect(busy).toHaveText(busyWords, { timeout: 30_000 });
      await busy.getByRole('button', { name: 'Stop trying' }).click();
      await expect(player(page).getByRole('alert')).toHaveText('Stopped trying: the server was busy with other plays.');
      await expect(busy).toHaveCount(0);
      const before = asked.count;
      expect(before).toBeGreaterThan(0);
      // Past any wait the server named and past the minute: nothing more is
      // asked (a round trip of the page's own lets any ask due leave first).
      await page.clock.fastForward(70_000);
      await page.evaluate(() => fetch('/api/server').then(() => null));
      expect(asked.count).toBe(before);
      await expect(busy).toHaveCount(0);
      await expect(player(page).getByRole('alert')).toHaveText('Stopped trying: the server was busy with other plays.');
    } finally {
      await live.stop();
    }
  });

  test(`a resumed and a jumped converted play show where they go while they load, at ${width} px`, async ({ page }) => {
    test.setTimeout(150_000);
    // Every state the player's clock, Play button and loading sign pass
    // through, and whether a picture has played since the last reset.
    await page.addInitScript(() => {
      const w = window as unknown as { shown: { clock: string; button: string; loading: boolean; played: boolean }[]; played: boolean };
      w.shown = [];
      w.played = false;
      document.addEventListener('playing', () => (w.played = true), true);
      const look = () => {
        const dialog = document.querySelector('dialog.player');
        if (!dialog) return;
        const state = {
          clock: dialog.querySelector('.clock')?.textContent?.trim() ?? '',
          button: dialog.querySelector('.play')?.textContent?.trim() ?? '',
          loading: !!dialog.querySelector('.loading'),
          played: w.played,
        };
        const last = w.shown.at(-1);
        if (!last || last.clock !== state.clock || last.button !== state.button || last.loading !== state.loading || last.played !== state.played) w.shown.push(state);
      };
      document.addEventListener('DOMContentLoaded', () => {
        new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      });
    });
    type Shown = { clock: string; button: string; loading: boolean; played: boolean };
    const take = () =>
      page.evaluate(() => {
        const w = window as unknown as { shown: Shown[]; played: boolean };
        const all = w.shown;
        w.shown = [];
        w.played = false;
        return all;
      });
    // Until its first picture played, the player showed `clock` (and maybe
    // the length after it), the loading sign and Pause; never 0:00 with Play.
    const expectLoadingAt = (states: Shown[], clock: string, what: string) => {
      const before = states.filter((s) => !s.played);
      expect(before.length, `${what}: states seen before it played`).toBeGreaterThan(0);
      for (const s of before) {
        expect(s.clock, `${what}: the clock while loading`).toMatch(new RegExp(`^${clock}( / 0:20)?$`));
        expect(s.loading, `${what}: the loading sign at ${JSON.stringify(s)}`).toBe(true);
        expect(s.button, `${what}: the button while loading`).toBe('Pause');
      }
      expect(states.some((s) => s.played && !s.loading), `${what}: it played, the sign gone`).toBe(true);
      expect(states.filter((s) => s.clock.startsWith('0:00 / 0:00') || (s.clock === '0:00' && s.button === 'Play'))).toEqual([]);
    };

    const kept = await app.api.put(`/api/files/${film.file}/progress`, { data: { positionMs: 12_000, durationMs: 20_000 } });
    expect(kept.status(), await kept.text()).toBe(200);
    await signIn(page, app);
    await page.setViewportSize({ width, height: 800 });
    await page.goto(`${app.base}/movies/${film.movie}`);
    await take();
    await page.getByRole('button', { name: 'Resume from 0:12' }).click();
    const video = player(page).locator('video');
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 60_000 }).toBeGreaterThan(0.5);
    expectLoadingAt(await take(), '0:12', 'the resume');

    // Before where the session began: the play is started again there. The
    // states the resumed play went on showing are dropped in the same task
    // that moves the slider, so that only the jump's own are judged (on a
    // busy machine its clock could tick between a drop and the move).
    await player(page)
      .getByRole('slider', { name: 'Position' })
      .evaluate((slider: HTMLInputElement) => {
        const w = window as unknown as { shown: unknown[]; played: boolean };
        w.shown = [];
        w.played = false;
        slider.value = '4';
        slider.dispatchEvent(new Event('input', { bubbles: true }));
        slider.dispatchEvent(new Event('change', { bubbles: true }));
      });
    await expect
      .poll(async () => Number(await player(page).getAttribute('data-position-ms')), { timeout: 60_000 })
      .toBeGreaterThan(4_500);
    await expect.poll(() => page.evaluate(() => (window as unknown as { played: boolean }).played), { timeout: 60_000 }).toBe(true);
    expectLoadingAt(await take(), '0:04', 'the jump');
    await page.keyboard.press('Escape');
    await expect(player(page)).toHaveCount(0);
  });
}
