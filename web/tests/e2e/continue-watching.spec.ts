import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, signIn, startClipsApp, tabTo, test, waitForLibrary, type ClipsApp } from './support';

// Home as a household meets it in the evening: Continue watching cards with
// a picture, a Play button that starts at the card's place in one press and
// a menu of their own; a show page that starts its next episode; the arrow
// keys reaching every row; and touch targets a finger can hit on a phone.
let app: ClipsApp;
let show: number;
let episodeFile: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  test.setTimeout(180_000);
  app = await startClipsApp({ tv: true });
  // A second episode, so the show page has a next one to offer.
  const season = join(app.media, 'tv', 'Dragon Throne {tmdb-1399}', 'Season 01');
  copyFileSync(join(season, 'Dragon Throne - S01E01.mp4'), join(season, 'Dragon Throne - S01E02.mp4'));
  expect((await app.api.post(`/api/libraries/${app.tv}/scan`)).status()).toBeLessThan(300);
  await waitForLibrary(app.api, app.tv!, 2);
  const shows = (await (await app.api.get(`/api/libraries/${app.tv}/items`)).json()).items;
  show = shows[0].id;
  const s1 = await (await app.api.get(`/api/shows/${show}/seasons/1`)).json();
  episodeFile = s1.episodes.find((e: { number: number }) => e.number === 1).files[0].id;
});
test.afterAll(async () => {
  await app?.stop();
});

const player = (page: Page) => page.getByRole('dialog', { name: /^Playing / });
// The position the player shows, in seconds of the file.
const shown = async (page: Page) => Number((await player(page).getAttribute('data-position-ms')) ?? 0) / 1000;

async function place(fileId: number, positionMs: number) {
  const r = await app.api.put(`/api/files/${fileId}/progress`, { data: { positionMs, durationMs: 20_000 } });
  expect(r.status(), await r.text()).toBeLessThan(300);
}

async function home(page: Page) {
  await page.goto(`${app.base}/`);
  await expect(page.getByRole('heading', { name: 'Libraries' })).toBeVisible();
  return page.getByRole('region', { name: 'Continue watching' });
}

for (const width of [390, 1280]) {
  test(`Continue watching plays from the card's place, with a picture and a menu of its own, at ${width} px`, async ({ page }) => {
    test.setTimeout(120_000);
    await place(app.alien.file, 12_000);
    await signIn(page, app);
    await page.setViewportSize({ width, height: 900 });
    const row = await home(page);
    const card = row.getByRole('listitem').filter({ hasText: app.alien.title });
    await expect(card).toHaveCount(1);

    // The picture the row's answer names (backdrop, else poster), or the
    // letter where it has none.
    const answer = (await (await app.api.get('/api/watch/continue?nextUp=true')).json()).items;
    const item = answer.find((i: { movieId?: number }) => i.movieId === app.alien.movie);
    const picture = item.stillPath || item.backdropPath || item.posterPath;
    if (picture) await expect(card.locator('img')).toHaveAttribute('src', `/api/images/w300${picture}`);
    else await expect(card.locator('.letter')).toHaveText(app.alien.title.slice(0, 1));

    // One press: the player opens at the card's place.
    const play = card.getByRole('button', { name: `Resume ${item.title}${item.subtitle ? `, ${item.subtitle}` : ''} from 0:12` });
    await expect(play).toHaveText(/Resume from 0:12/);
    await play.click();
    await expect(player(page)).toBeVisible();
    // The clock shows the target while the play loads: wait for it to play.
    await expect(player(page).getByText(/^Loading from/)).toHaveCount(0, { timeout: 30_000 });
    await expect.poll(() => shown(page), { timeout: 30_000 }).toBeGreaterThanOrEqual(11.5);
    await page.keyboard.press('Escape');
    await expect(player(page)).toHaveCount(0);
    await expect(play).toBeFocused();

    // The menu button is no Play look-alike: it opens a menu whose one item
    // takes the card off, with Undo.
    const more = card.getByRole('button', { name: `More for ${app.alien.title}` });
    await expect(more).toHaveAttribute('aria-expanded', 'false');
    await more.click();
    await expect(more).toHaveAttribute('aria-expanded', 'true');
    const menu = card.getByRole('menu', { name: `More for ${app.alien.title}` });
    await expect(menu.getByRole('menuitem', { name: 'Remove from Continue watching' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(menu).toHaveCount(0);
    await expect(more).toBeFocused();
    await more.click();
    await menu.getByRole('menuitem', { name: 'Remove from Continue watching' }).click();
    await expect(row.getByRole('status')).toHaveText(`Removed ${app.alien.title}. Undo`);
    await expect(card).toHaveCount(0);
    await row.getByRole('button', { name: 'Undo' }).click();
    await expect(row.getByRole('listitem').filter({ hasText: app.alien.title })).toHaveCount(1);
  });

  test(`the show page plays the episode Continue watching offers, named with its place, at ${width} px`, async ({ page }) => {
    test.setTimeout(120_000);
    await signIn(page, app);
    await page.setViewportSize({ width, height: 900 });
    await place(episodeFile, 0);
    await page.goto(`${app.base}/shows/${show}`);
    await expect(page.getByRole('button', { name: 'Play S01E01' })).toBeVisible();

    await place(episodeFile, 8_000);
    await page.reload();
    const resume = page.getByRole('button', { name: 'Resume S01E01 at 0:08' });
    await resume.click();
    await expect(player(page)).toBeVisible();
    await expect(player(page).getByText(/^Loading from/)).toHaveCount(0, { timeout: 30_000 });
    await expect.poll(() => shown(page), { timeout: 30_000 }).toBeGreaterThanOrEqual(7.5);
    await page.keyboard.press('Escape');
    await expect(player(page)).toHaveCount(0);
    await expect(resume).toBeFocused();
    await page.screenshot({ path: test.info().outputPath(`show-${width}.png`) });
  });
}

test('a player closed while its file still loads keeps the place it was asked to start at', async ({ page }) => {
  test.setTimeout(120_000);
  await place(app.alien.file, 12_000);
  await signIn(page, app);
  // The film's bytes never come: the play is still loading when it closes.
  await page.route('**/*', (route) => (route.request().resourceType() === 'media' ? undefined : route.continue()));
  const card = (await home(page)).getByRole('listitem').filter({ hasText: app.alien.title });
  await card.getByRole('button', { name: /from 0:12$/ }).click();
  await expect(player(page).getByText('Loading from 0:12…')).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(player(page)).toHaveCount(0);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  // The close was told to the server, and the place is where it was.
  await expect
    .poll(async () => {
      const items = (await (await app.api.get('/api/watch/continue?nextUp=true')).json()).items as { movieId?: number; positionMs?: number }[];
      return items.find((i) => i.movieId === app.alien.movie)?.positionMs;
    })
    .toBe(12_000);
  await expect((await home(page)).getByRole('listitem').filter({ hasText: app.alien.title }).getByRole('button', { name: /from 0:12$/ })).toBeVisible();
});

test('the arrow keys move between Home rows with visible focus, and Enter opens or plays', async ({ page }) => {
  test.setTimeout(120_000);
  await page.setViewportSize({ width: 1280, height: 900 });
  await place(app.alien.file, 12_000);
  await signIn(page, app);
  const continuing = await home(page);
  // Each row draws once its own answer is in: count them once the page has
  // nothing more to ask for.
  await page.waitForLoadState('networkidle');
  const rows = page.locator('[data-home-row]');
  const count = await rows.count();
  expect(count, 'Continue watching and at least two rows of cards').toBeGreaterThanOrEqual(3);

  // From the top of the page to the row's first card by Tab.
  const first = continuing.locator('[data-card]').first();
  await tabTo(page, first);
  const focusedRow = () => page.evaluate(() => [...document.querySelectorAll('[data-home-row]')].findIndex((r) => r.contains(document.activeElement)));
  const ring = () =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const s = getComputedStyle(el);
      return el.matches(':focus-visible') && s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
    });
  expect(await focusedRow()).toBe(0);
  expect(await ring()).toBe(true);

  // Down reaches every row in turn, each card with its ring, and stays on the last.
  for (let r = 1; r < count; r++) {
    await page.keyboard.press('ArrowDown');
    await expect.poll(focusedRow).toBe(r);
    expect(await ring(), `row ${r}`).toBe(true);
    await expect(page.locator(':focus')).toBeInViewport();
  }
  await page.keyboard.press('ArrowDown');
  expect(await focusedRow()).toBe(count - 1);
  // Up comes back to the top row; Right moves along a row as before.
  for (let r = count - 2; r >= 0; r--) {
    await page.keyboard.press('ArrowUp');
    await expect.poll(focusedRow).toBe(r);
  }
  await expect(first).toBeFocused();

  // Enter on a card of a card row opens its page.
  await page.keyboard.press('ArrowDown');
  const card = page.locator(':focus');
  const href = await card.getAttribute('href');
  expect(href).toBeTruthy();
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(app.base + href);
  // Enter on a Continue watching card plays it.
  await page.goBack();
  await tabTo(page, first);
  await page.keyboard.press('Enter');
  await expect(player(page)).toBeVisible();
  await page.keyboard.press('Escape');
});

test('every link and button of Home is at least 24 px a side at 390 px', async ({ page }) => {
  await place(app.alien.file, 12_000);
  await signIn(page, app);
  await page.setViewportSize({ width: 390, height: 900 });
  await home(page);
  await expect(page.locator('[data-home-row]').first()).toBeVisible();
  await page.screenshot({ path: test.info().outputPath('home-390.png'), fullPage: true });
  // A link inside a sentence is exempt, as WCAG's target size allows.
  const small = await page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>('main a, main button, main summary')]
      .filter((el) => el.offsetParent !== null && !el.closest('p'))
      .map((el) => ({ el, box: el.getBoundingClientRect() }))
      .filter(({ box }) => box.width < 24 || box.height < 24)
      .map(({ el, box }) => `${el.tagName} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim()}" ${box.width.toFixed(1)}×${box.height.toFixed(1)}`),
  );
  expect(small).toEqual([]);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: test.info().outputPath('home-1280.png'), fullPage: true });
});
