import type { Page } from '@playwright/test';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// Resume and Start over as the title page, the title's card in the grid and
// Home's Continue watching show them. All three read the one watch state the
// server keeps, so after each step of a real play they say the same thing.
let app: ClipsApp;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp();
});
test.afterAll(async () => {
  await app?.stop();
});

const player = (page: Page) => page.getByRole('dialog', { name: /^Playing / });
const video = (page: Page) => player(page).locator('video');

// The position the player shows, in seconds of the file.
async function shown(page: Page): Promise<number> {
  return Number((await player(page).getAttribute('data-position-ms')) ?? 0) / 1000;
}

async function closePlayer(page: Page) {
  await page.keyboard.press('Escape');
  await expect(player(page)).toHaveCount(0);
}

// What each view says, read from a fresh load of each screen.
interface Views {
  // The title page's main button and whether it offers Start over.
  button: string;
  startOver: boolean;
  markedWatched: boolean;
  // The card's watch marks, as a screen reader hears them.
  card: string;
  // Continue watching's bar for the title, if the title is on the row.
  continuing?: { positionMs: number; durationMs: number };
}

async function views(page: Page): Promise<Views> {
  await page.goto(`${app.base}/movies/${app.alien.movie}`);
  const main = page.getByRole('button', { name: /^(Play|Resume from \d+:\d\d)$/ });
  await expect(main).toBeVisible();
  await expect(page.getByRole('button', { name: /^Mark (un)?watched$/ })).toBeVisible();
  const button = (await main.textContent())!.trim();
  const startOver = (await page.getByRole('button', { name: 'Start over' }).count()) > 0;
  const markedWatched = (await page.getByRole('button', { name: 'Mark unwatched' }).count()) > 0;

  await page.goto(`${app.base}/libraries/${app.movies}`);
  const link = page.getByRole('grid').getByRole('link', { name: /^Alien/ });
  await expect(link).toBeVisible();
  // The marks as a screen reader hears them, past the title and year.
  const card = (await link.evaluate((a) => [...a.querySelectorAll('.visually-hidden')].map((e) => e.textContent).join('')))
    .replace(/\s+/g, ' ')
    .trim();

  await page.goto(`${app.base}/`);
  await expect(page.getByRole('heading', { name: 'Libraries' })).toBeVisible();
  await page.waitForLoadState('networkidle');
  const bar = page.getByRole('region', { name: 'Continue watching' }).getByRole('progressbar', { name: /^Alien.*progress/ });
  const continuing =
    (await bar.count()) === 0
      ? undefined
      : { positionMs: Number(await bar.getAttribute('value')), durationMs: Number(await bar.getAttribute('max')) };
  return { button, startOver, markedWatched, card, continuing };
}

test('the title page, its card and Continue watching agree on Resume, Start over and watched', async ({ page }) => {
  test.setTimeout(120_000);
  await signIn(page, app);
  const before = await views(page);
  expect(before).toEqual({ button: 'Play', startOver: false, markedWatched: false, card: '', continuing: undefined });

  // Partway: play, go to 8 s, pause there and close.
  await page.goto(`${app.base}/movies/${app.alien.movie}`);
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  await expect.poll(() => shown(page), { timeout: 30_000 }).toBeGreaterThan(0.5);
  await video(page).evaluate((v: HTMLVideoElement) => (v.currentTime = 8));
  await expect.poll(() => shown(page), { timeout: 30_000 }).toBeGreaterThanOrEqual(8);
  await player(page).getByRole('button', { name: 'Pause' }).click();
  const leftAt = await shown(page);
  await closePlayer(page);

  const partway = await views(page);
  const [, min, sec] = /^Resume from (\d+):(\d\d)$/.exec(partway.button) ?? [];
  expect(partway.button, 'the title page offers Resume').toMatch(/^Resume from/);
  const resumeS = Number(min) * 60 + Number(sec);
  expect(Math.abs(resumeS - leftAt)).toBeLessThanOrEqual(1);
  expect(partway.startOver).toBe(true);
  expect(partway.markedWatched).toBe(false);
  expect(partway.continuing, 'on Continue watching').toBeDefined();
  const { positionMs, durationMs } = partway.continuing!;
  expect(Math.abs(positionMs / 1000 - leftAt)).toBeLessThanOrEqual(1);
  const [, percent] = /^, (\d+)% watched$/.exec(partway.card) ?? [];
  expect(partway.card, "the card's bar").toMatch(/% watched$/);
  expect(Math.abs(Number(percent) - (100 * positionMs) / durationMs)).toBeLessThanOrEqual(1);

  // Start over plays from the beginning, not from the kept position.
  await page.goto(`${app.base}/movies/${app.alien.movie}`);
  const start = page.waitForRequest((r) => r.url().endsWith('/playback') && r.method() === 'POST');
  await page.getByRole('button', { name: 'Start over' }).click();
  expect((await start).postDataJSON().startMs).toBe(0);
  await expect.poll(() => video(page).evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(0);
  expect(await shown(page)).toBeLessThan(leftAt - 3);

  // To the end: all three call it watched, and none offers Resume.
  await video(page).evaluate((v: HTMLVideoElement) => (v.currentTime = v.duration - 1.5));
  await expect.poll(() => video(page).evaluate((v: HTMLVideoElement) => v.ended), { timeout: 30_000 }).toBe(true);
  await closePlayer(page);
  const watched = await views(page);
  expect(watched).toEqual({ button: 'Play', startOver: false, markedWatched: true, card: ', watched', continuing: undefined });
});
