import type { APIRequestContext, Page } from '@playwright/test';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// The Watchlist button of a title page and the picker it opens, over the
// clips matched by the fake TMDB; a title played from the watchlist leaves
// it and shows up in Statistics.
let app: ClipsApp;
let api: APIRequestContext;
let movies: { id: number; title: string; tmdbId: number }[] = [];

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp();
  api = app.api;
  movies = (await (await api.get(`/api/libraries/${app.movies}/items`)).json()).items.filter(
    (i: { kind: string; tmdbId: number }) => i.kind === 'movie' && i.tmdbId > 0,
  );
});
test.afterAll(async () => {
  await app?.stop();
});

async function watchlists(): Promise<{ id: number; name: string; titles: number }[]> {
  const r = await api.get('/api/me/watchlists');
  expect(r.status()).toBe(200);
  return (await r.json()).items;
}

async function position(page: Page): Promise<number> {
  return Number((await page.getByRole('dialog').getAttribute('data-position-ms')) ?? 0) / 1000;
}

test('a title saved with the Watchlist button leaves the watchlist once played past the watched point', async ({ page }) => {
  const alien = movies.find((m) => m.title.startsWith('Alien'))!;
  await signIn(page, app);
  await page.goto(`${app.base}/movies/${alien.id}`);
  const add = page.getByRole('button', { name: 'Add to Watchlist' });
  await expect(add).toHaveAttribute('aria-pressed', 'false');
  await add.click();
  const on = page.getByRole('button', { name: 'On Watchlist' });
  await expect(on).toHaveAttribute('aria-pressed', 'true');
  let lists = await watchlists();
  expect(lists.map((l) => [l.name, l.titles])).toEqual([['Watchlist', 1]]);

  await page.reload();
  await expect(page.getByRole('button', { name: 'On Watchlist' })).toBeVisible();
  await page.getByRole('button', { name: /^(Play|Start over)$/ }).click();
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(1);
  // Near the end, so it plays past the watched point and ends by itself.
  await page.locator('video').evaluate((v: HTMLVideoElement) => (v.currentTime = Math.max(0, v.duration - 1.5)));
  await expect.poll(async () => (await watchlists())[0].titles, { timeout: 30_000 }).toBe(0);
  await page.keyboard.press('Escape');
  await page.reload();
  await expect(page.getByRole('button', { name: 'Add to Watchlist' })).toHaveAttribute('aria-pressed', 'false');

  // And the play counts: Statistics lists the film under "Top movies".
  await page.getByRole('link', { name: 'Activity' }).click();
  await page.getByRole('tab', { name: 'Statistics' }).click();
  await expect(page.getByRole('region', { name: 'Top movies' })).toContainText(alien.title, { timeout: 30_000 });
});

test.describe('with several watchlists', () => {
  test.use({ allowStatuses: [409] });

  test('the button opens the picker, which saves to a chosen or a new watchlist', async ({ page }) => {
    // Off every watchlist again since the first test, and watched now.
    const other = movies.find((m) => m.title.startsWith('Alien'))!;
    const made = await api.post('/api/me/watchlists', { data: { name: 'Later' } });
    expect(made.status()).toBe(201);
    await signIn(page, app);
    await page.goto(`${app.base}/movies/${other.id}`);
    await page.getByRole('button', { name: 'Add to Watchlist' }).click();

    const picker = page.getByRole('dialog', { name: 'Choose a watchlist' });
    await expect(picker.getByRole('checkbox', { name: /^Watchlist/ })).not.toBeChecked();
    await picker.getByRole('checkbox', { name: /^Later/ }).check();
    await expect(page.getByRole('button', { name: 'On Watchlist' })).toHaveAttribute('aria-pressed', 'true');

    await picker.getByRole('button', { name: 'New watchlist' }).click();
    await picker.getByLabel('Name').fill('Weekend');
    await picker.getByRole('button', { name: 'Make watchlist' }).click();
    await expect(picker.getByRole('checkbox', { name: /^Weekend/ })).toBeChecked();
    await picker.getByRole('button', { name: 'Done' }).click();
    await expect(picker).toHaveCount(0);

    const lists = await watchlists();
    expect(lists.map((l) => [l.name, l.titles])).toEqual([
      ['Watchlist', 0],
      ['Later', 1],
      ['Weekend', 1],
    ]);
    // Pressed again, the title leaves every watchlist.
    await page.getByRole('button', { name: 'On Watchlist' }).click();
    await expect(page.getByRole('button', { name: 'Add to Watchlist' })).toBeVisible();
    expect((await watchlists()).map((l) => l.titles)).toEqual([0, 0, 0]);
  });
});
