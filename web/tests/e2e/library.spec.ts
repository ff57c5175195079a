import type { APIRequestContext } from '@playwright/test';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// The library grid's order, named filters and letter jump, over the clips
// matched by the fake TMDB; the server's own answer is the reference.
let app: ClipsApp;
let api: APIRequestContext;
let libraryId: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp();
  api = app.api;
  libraryId = app.movies;
});
test.afterAll(async () => {
  await app?.stop();
});

async function titlesFromServer(params: string): Promise<string[]> {
  const r = await api.get(`/api/libraries/${libraryId}/items?${params}`);
  expect(r.status(), await r.text()).toBe(200);
  return (await r.json()).items.map((i: { title: string }) => i.title);
}

test('sorting, a named filter and a letter jump show what the server orders', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${libraryId}`);
  const grid = page.getByRole('grid');
  const cards = grid.locator('a.card .title');
  await expect(cards).toHaveText(await titlesFromServer('sort=title'));

  const asked = page.waitForRequest((r) => r.url().includes('/items?') && r.url().includes('sort=year'));
  await page.getByLabel('Sort').selectOption({ label: 'Year' });
  await asked;
  await expect(cards).toHaveText(await titlesFromServer('sort=year'));

  // Letters come with the title order only.
  await expect(page.getByRole('navigation', { name: 'Letters' })).toHaveCount(0);
  await page.getByLabel('Sort').selectOption({ label: 'Title' });
  const letters = page.getByRole('navigation', { name: 'Letters' });
  await letters.getByRole('button', { name: 'I', exact: true }).click();
  await expect(grid.getByRole('link', { name: /Iron Coast/ })).toBeFocused();

  // One title watched: the Watched filter keeps it alone, Unwatched the rest.
  const alien = (await (await api.get(`/api/libraries/${libraryId}/items?sort=title`)).json()).items.find(
    (i: { title: string }) => i.title.startsWith('Alien'),
  );
  const marked = await api.post(`/api/watch/movie/${alien.id}/watched`);
  expect(marked.status(), await marked.text()).toBeLessThan(300);
  await page.getByLabel('Filter').selectOption({ label: 'Watched' });
  await expect(cards).toHaveText([alien.title]);
  // The card says so, to the eye and to a screen reader.
  await expect(grid.getByRole('link', { name: /^Alien.*, watched/ })).toBeVisible();
  await page.getByLabel('Filter').selectOption({ label: 'Unwatched' });
  await expect(cards).toHaveText(await titlesFromServer('sort=title&filter=unwatched'));
  await expect(grid.getByRole('link', { name: /^Alien/ })).toHaveCount(0);

  // The filter and the order survive a reload and a title opened and left.
  const unwatched = await titlesFromServer('sort=title&filter=unwatched');
  await page.reload();
  await expect(page.getByLabel('Filter')).toHaveValue('unwatched');
  await expect(cards).toHaveText(unwatched);
  await page.getByLabel('Filter').selectOption({ label: 'Everything' });
  await page.getByLabel('Sort').selectOption({ label: 'Date added' });
  const byDate = await titlesFromServer('sort=added');
  await expect(cards).toHaveText(byDate);
  await grid.getByRole('link').first().click();
  await expect(page).not.toHaveURL(/\/libraries\//);
  await page.goBack();
  await expect(page.getByLabel('Sort')).toHaveValue('added');
  await expect(page.getByLabel('Filter')).toHaveValue('');
  await expect(cards).toHaveText(byDate);
});

test('Enter opens every result on a page of its own, Escape clears the box', async ({ page }) => {
  await signIn(page, app);
  const box = page.getByRole('searchbox', { name: 'Search' });
  await box.fill('Ali');
  await box.press('Enter');
  await expect(page).toHaveURL(/\/search\?q=Ali$/);
  await expect(page.getByRole('heading', { name: 'Search results', level: 1 })).toBeVisible();
  const movies = page.getByRole('region', { name: 'Movies' });
  await expect(movies.getByRole('link', { name: /^Alien/ })).toBeVisible();
  await expect(page.getByRole('status').filter({ hasText: /results? for “Ali”/ })).toBeVisible();
  await expect(page).toHaveTitle('Search results – VellumCast');
  await movies.getByRole('link', { name: /^Alien/ }).click();
  await expect(page).toHaveURL(/\/movies\/\d+$/);
  // Each screen names the page, and the focus lands on its heading.
  await expect(page).toHaveTitle(/^Alien.* – VellumCast$/);
  await expect(page.getByRole('heading', { level: 1 })).toBeFocused();
  // Back to the page: the results come again from the address alone.
  await page.goBack();
  await expect(page.getByRole('region', { name: 'Movies' }).getByRole('link', { name: /^Alien/ })).toBeVisible();

  await box.fill('Ali');
  await expect(page.getByRole('list', { name: 'Search results' })).toBeVisible();
  await box.press('Escape');
  await expect(box).toHaveValue('');
  await expect(page.getByRole('list', { name: 'Search results' })).toHaveCount(0);
});

test('on a phone the header is one short row, the links and search behind buttons, every target 44 px', async ({
  page,
}) => {
  await signIn(page, app);
  await page.setViewportSize({ width: 360, height: 740 });
  await page.goto(`${app.base}/libraries/${libraryId}`);
  await expect(page.getByRole('grid')).toBeVisible();
  const header = page.locator('header.top');
  const height = async () => (await header.boundingBox())!.height;
  expect(await height()).toBeLessThanOrEqual(64);
  const nav = page.getByRole('navigation', { name: 'Main' });
  await expect(nav).toBeHidden();
  await expect(page.getByRole('searchbox', { name: 'Search' })).toBeHidden();

  await page.getByRole('button', { name: 'Menu' }).click();
  await expect(page.getByRole('button', { name: 'Menu' })).toHaveAttribute('aria-expanded', 'true');
  await expect(nav.getByRole('link', { name: 'Settings' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
  expect(await height()).toBeLessThanOrEqual(64);

  await page.getByRole('button', { name: 'Search' }).click();
  await expect(nav).toBeHidden();
  await page.getByRole('searchbox', { name: 'Search' }).fill('a');
  expect(await height()).toBeLessThanOrEqual(64);
  await page.getByRole('button', { name: 'Search' }).click();

  // Buttons, fields and the header's links are tall enough to hit.
  const small = await page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>('button, select, input:not([type=radio]):not([type=checkbox]), header a')]
      .filter((e) => e.offsetParent !== null)
      .map((e) => ({ what: e.getAttribute('aria-label') || e.textContent?.trim() || e.tagName, h: e.getBoundingClientRect().height }))
      .filter((t) => t.h < 44),
  );
  expect(small).toEqual([]);
  // Navigating closes what was open.
  await page.getByRole('button', { name: 'Menu' }).click();
  await nav.getByRole('link', { name: 'Activity' }).click();
  await expect(nav).toBeHidden();
});
