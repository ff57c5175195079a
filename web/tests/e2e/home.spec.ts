import type { APIRequestContext } from '@playwright/test';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// Home's hero and rows, and the same rows above a library's grid, over the
// clips matched by the fake TMDB.
let app: ClipsApp;
let api: APIRequestContext;
let movies: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp({ tv: true });
  api = app.api;
  movies = app.movies;
});
test.afterAll(async () => {
  await app?.stop();
});

test('Home puts its hero at the top and draws each row as a section of cards', async ({ page }) => {
  const home = await (await api.get('/api/home')).json();
  expect(home.hero, JSON.stringify(home)).toBeTruthy();
  await signIn(page, app);

  const hero = page.getByRole('region', { name: home.hero.title });
  await expect(hero.getByRole('heading', { name: home.hero.title })).toBeVisible();
  await expect(hero.getByText(home.hero.kicker)).toBeVisible();
  if (home.hero.facts) await expect(hero.getByText(home.hero.facts, { exact: true })).toBeVisible();
  if (home.hero.kind !== 'show') await expect(hero.getByRole('button', { name: 'Play' })).toBeVisible();
  await expect(hero.getByRole('link', { name: 'More info' })).toBeVisible();

  const row = page.getByRole('region', { name: 'Movies · Recently added' });
  await expect(row.getByRole('heading').locator('strong')).toHaveText('Movies');
  const cards = row.getByRole('listitem').getByRole('link');
  await expect(cards).toHaveCount(home.recentlyAddedMovies.length);
  await expect(page.getByRole('region', { name: 'TV Shows · Recently added' }).getByRole('link', { name: /Dragon Throne/ })).toBeVisible();

  // Arrows move along the row, Enter opens the focused card.
  const second = await cards.nth(1).getAttribute('href');
  await cards.first().focus();
  await page.keyboard.press('ArrowRight');
  await expect(cards.nth(1)).toBeFocused();
  await page.keyboard.press('ArrowLeft');
  await expect(cards.nth(0)).toBeFocused();
  await page.keyboard.press('End');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(app.base + second);

  // See all opens the library in the row's order.
  await page.goBack();
  await page.getByRole('link', { name: 'See all: Movies · Recently added' }).click();
  await expect(page).toHaveURL(`${app.base}/libraries/${movies}?sort=added`);
  await expect(page.getByLabel('Sort')).toHaveValue('added');
});

test('a library shows its rows above the grid', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${movies}`);
  const added = page.getByRole('region', { name: 'Recently added' });
  await expect(added.getByRole('link', { name: /^Alien/ })).toBeVisible();
  await expect(page.getByRole('region', { name: 'Recently released' })).toBeVisible();
  await expect(page.getByRole('region', { name: 'Recently aired' })).toHaveCount(0);
  await expect(page.getByRole('grid', { name: 'Movies' }).getByRole('link', { name: /^Alien/ })).toBeVisible();
});

test('Home draws its rows again when they change, without a reload', async ({ page }) => {
  await signIn(page, app);
  await expect(page.getByRole('region', { name: 'Movies · Recently added' })).toBeVisible();
  // A new watchlist changes the person's Home rows: the page hears of it.
  const again = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/home');
  const made = await api.post('/api/me/watchlists', { data: { name: 'Later' } });
  expect(made.status(), await made.text()).toBe(201);
  await again;
  await expect(page.getByRole('region', { name: 'Movies · Recently added' })).toBeVisible();
});
