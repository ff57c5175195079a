import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext, Locator, Page, Route } from '@playwright/test';
import { clipsCopy, expect, ownerApi, ownerName, ownerPassword, signIn, startApp, tabTo, test, waitForLibrary, type App } from './support';

// A server whose movies folder is configured at start, a TV library added
// through the API, and titles matched by the fake TMDB.
const unsafeName = '<img src=x onerror=alert(1)> (2003)';
let app: App;
let media: string;
let api: APIRequestContext;
let movies: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-media-')));
  mkdirSync(join(media, 'movies', unsafeName));
  copyFileSync(join(media, 'movies', 'Alien (1979)', 'Alien (1979).mp4'), join(media, 'movies', unsafeName, `${unsafeName}.mp4`));
  app = await startApp({
    tmdb: true,
    env: {
      VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
      VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key',
    },
  });
  api = await ownerApi(app);
  const libs = (await (await api.get('/api/libraries')).json()).items;
  movies = libs[0].id;
  const tv = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(tv.status(), await tv.text()).toBe(201);
  await waitForLibrary(api, movies, 4);
  await waitForLibrary(api, (await tv.json()).id, 1);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('the grid lists the clips, names from files as text, and a title page shows what TMDB gave', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('link', { name: 'Movies', exact: true }).click();
  const grid = page.getByRole('grid', { name: 'Movies' });
  for (const name of [/^Alien/, /Iron Coast/, /Two Tongues/]) await expect(grid.getByRole('link', { name })).toBeVisible();
  // A file name that looks like markup is shown as its text, never run.
  await expect(grid.getByText(unsafeName)).toBeVisible();
  await expect(page.locator('main img:not([src^="/api/images/"])')).toHaveCount(0);

  await grid.getByRole('link', { name: /^Alien/ }).click();
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
  await expect(page.getByText('1979 · 1 h 57 min · R')).toBeVisible();
  await expect(page.getByText('Horror, Science Fiction')).toBeVisible();
  await expect(page.getByText('A crew meets a deadly lifeform.')).toBeVisible();
  // The cast: a link named by the person, the part below the name.
  const cast = page.getByRole('region', { name: 'Cast' });
  await expect(cast.getByRole('link', { name: 'Sigourney Weaver' })).toBeVisible();
  await expect(cast.getByRole('listitem').filter({ hasText: 'Sigourney Weaver' })).toContainText('Ripley');
  await expect(page.getByRole('button', { name: 'Play', exact: true })).toBeVisible();
  // The title page is a page of its own: it loads on a direct visit too.
  await page.reload();
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
});

test("a matched file's own page names its title and leads to it", async ({ page }) => {
  const items = (await (await api.get(`/api/libraries/${movies}/items`)).json()).items;
  const alien = items.find((i: { title: string }) => i.title.startsWith('Alien'));
  const file = (await (await api.get(`/api/movies/${alien.id}`)).json()).files[0].id;
  await signIn(page, app);
  // As the match checks link it: by id alone, without a name.
  await page.goto(`${app.base}/files/${file}`);
  await expect(page.getByRole('heading', { name: 'Alien (1979).mp4', level: 1 })).toBeVisible();
  await expect(page.getByText('Not matched to a title yet.')).toHaveCount(0);
  await page.getByRole('link', { name: 'Alien (1979)', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
});

test("a file's own page is named by the file, not by the name its address carries", async ({ page }) => {
  const items = (await (await api.get(`/api/libraries/${movies}/items`)).json()).items;
  const alien = items.find((i: { title: string }) => i.title.startsWith('Alien'));
  const file = (await (await api.get(`/api/movies/${alien.id}`)).json()).files[0].id;
  await signIn(page, app);
  await page.goto(`${app.base}/files/${file}?name=${encodeURIComponent('Something else entirely')}`);
  await expect(page.getByRole('heading', { name: 'Alien (1979).mp4', level: 1 })).toBeVisible();
  await expect(page.getByText('Something else entirely')).toHaveCount(0);
  await expect(page).toHaveTitle('Alien (1979).mp4 – VellumCast');
});

test('arrow keys move through the grid and Enter opens a title', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${movies}`);
  const cards = page.getByRole('grid', { name: 'Movies' }).getByRole('link');
  await expect(cards.first()).toBeVisible();
  const second = await cards.nth(1).getAttribute('href');
  await cards.first().focus();
  await page.keyboard.press('ArrowRight');
  await expect(cards.nth(1)).toBeFocused();
  await page.keyboard.press('ArrowLeft');
  await expect(cards.nth(0)).toBeFocused();
  // End and Home go to the ends of the focused row (the clips fit in one).
  const count = await cards.count();
  await page.keyboard.press('End');
  await expect(cards.nth(count - 1)).toBeFocused();
  await page.keyboard.press('Home');
  await expect(cards.nth(0)).toBeFocused();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await expect(page).toHaveURL(app.base + second);
  await expect(page.getByRole('button', { name: 'Play', exact: true })).toBeVisible();
});

test('a show opens its seasons and a season its episodes', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('link', { name: 'Shows', exact: true }).click();
  await page.getByRole('grid', { name: 'Shows' }).getByRole('link', { name: /Dragon Throne/ }).click();
  await expect(page.getByRole('heading', { name: 'Dragon Throne', level: 1 })).toBeVisible();
  await page.getByRole('link', { name: 'Season 1' }).click();
  await expect(page.getByRole('heading', { name: '1. Winter' })).toBeVisible();
  await expect(page.getByRole('listitem').filter({ hasText: 'Winter' }).getByRole('button', { name: 'Play' })).toBeVisible();
});

test('a season page marks an episode and the whole season watched, and back', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('link', { name: 'Shows', exact: true }).click();
  await page.getByRole('grid', { name: 'Shows' }).getByRole('link', { name: /Dragon Throne/ }).click();
  await page.getByRole('link', { name: 'Season 1' }).click();
  const episode = page.getByRole('listitem').filter({ hasText: 'Winter' });
  await episode.getByRole('button', { name: 'Mark watched' }).click();
  await expect(episode.getByRole('button', { name: 'Mark unwatched' })).toBeVisible();
  // The focus stays on the button pressed, now saying the other thing.
  await expect(episode.getByRole('button', { name: 'Mark unwatched' })).toBeFocused();
  // Its only episode watched, the season is too; and the server agrees.
  const seasonMark = page.getByRole('button', { name: 'Mark unwatched' }).first();
  await expect(seasonMark).toBeVisible();
  await seasonMark.click();
  await expect(episode.getByRole('button', { name: 'Mark watched' })).toBeVisible();
  await page.reload();
  await expect(page.getByRole('button', { name: 'Mark watched' })).toHaveCount(2);
});

// Holds every picture request until release(), so a test can measure the
// page before any picture has arrived.
async function holdPictures(page: Page) {
  const held: Route[] = [];
  const asked: string[] = [];
  let holding = true;
  await page.route('**/api/images/**', (r) => {
    asked.push(new URL(r.request().url()).pathname);
    if (holding) held.push(r);
    else return r.fallback();
  });
  return {
    asked,
    async release() {
      holding = false;
      for (const r of held.splice(0)) await r.fallback();
    },
  };
}

async function pictureLoaded(img: Locator): Promise<boolean> {
  return img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth > 0).catch(() => false);
}

// The poster box of a card or title page keeps its size when the picture
// arrives: measured while the picture is held, then after it has loaded.
async function expectPosterArrivesInPlace(box: Locator, pictures: Awaited<ReturnType<typeof holdPictures>>) {
  const img = box.locator('img');
  await expect(img).toHaveCount(1);
  await expect.poll(() => pictures.asked.length).toBeGreaterThan(0);
  const before = await box.boundingBox();
  expect(before?.width).toBeGreaterThan(50);
  expect(await pictureLoaded(img)).toBe(false);
  await pictures.release();
  await expect.poll(() => pictureLoaded(img)).toBe(true);
  expect(await box.boundingBox()).toEqual(before);
  // The picture covers the whole poster box.
  expect(await img.boundingBox()).toEqual(await box.locator('.poster').boundingBox());
}

test('matched titles show their posters on the grid and the title page, in boxes sized before the pictures arrive', async ({ page }) => {
  await signIn(page, app);
  for (const { library, title, heading, file } of [
    { library: 'Movies', title: /^Alien/, heading: 'Alien', file: '/alien.jpg' },
    { library: 'Shows', title: /^Dragon Throne/, heading: 'Dragon Throne', file: '/dt.jpg' },
  ]) {
    await test.step(library, async () => {
      // Home's rows and a title page's rows ask for posters of their own:
      // the grid is opened straight from Home's link, from a blank page, so
      // only its pictures are counted.
      await page.goto(app.base + '/');
      const href = await page.getByRole('link', { name: library, exact: true }).getAttribute('href');
      await page.goto('about:blank');
      let pictures = await holdPictures(page);
      await page.goto(app.base + href);
      const grid = page.getByRole('grid', { name: library });
      const card = grid.getByRole('link', { name: title });
      await expect(card).toBeVisible();
      await expectPosterArrivesInPlace(card, pictures);
      // Only titles with a poster ask for one.
      expect(pictures.asked.every((p) => p.endsWith(file)), pictures.asked.join(', ')).toBe(true);
      expect(await card.locator('img').getAttribute('srcset')).toMatch(/ 185w, .* 342w/);

      pictures = await holdPictures(page);
      await card.click();
      await expect(page.getByRole('heading', { name: heading, level: 1 })).toBeVisible();
      const art = page.locator('.title-page .art');
      await expectPosterArrivesInPlace(art, pictures);
      expect(pictures.asked.every((p) => /^\/api\/images\/w(342|500|780)\//.test(p) && p.endsWith(file)), pictures.asked.join(', ')).toBe(true);
    });
  }
});

test('titles without a poster, or whose picture cannot be loaded, keep the letter tile', async ({ page }) => {
  const asked: string[] = [];
  let counting = false;
  // Every picture answers 404, as a server without the picture does.
  await page.route('**/api/images/**', (r) => {
    if (counting) asked.push(r.request().url());
    return r.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
  });
  await signIn(page, app);
  // Home's rows ask for posters of their own: only the grid's are counted.
  await page.goto('about:blank');
  counting = true;
  await page.goto(`${app.base}/libraries/${movies}`);
  const grid = page.getByRole('grid', { name: 'Movies' });
  for (const [name, letter] of [[/^Alien/, 'A'], [/Iron Coast/, 'I']] as const) {
    await test.step(String(name), async () => {
      const card = grid.getByRole('link', { name });
      await expect(card.locator('img')).toHaveCount(0);
      await expect(card.locator('.poster')).toHaveText(letter);
    });
  }
  expect(asked.length).toBeGreaterThan(0);
  expect(asked.filter((u) => !u.endsWith('/alien.jpg'))).toEqual([]);
  await grid.getByRole('link', { name: /^Alien/ }).click();
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
  await expect(page.locator('.title-page .art img')).toHaveCount(0);
  await expect(page.locator('.title-page .art .poster')).toHaveText('A');
});

test('typing part of a title in Search finds it', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('searchbox', { name: 'Search' }).fill('Ali');
  const hit = page.getByRole('list', { name: 'Search results' }).getByRole('link', { name: /^Alien/ });
  await expect(hit).toBeVisible();
  await page.keyboard.press('ArrowDown');
  await expect(hit).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
  await page.getByRole('searchbox', { name: 'Search' }).fill('Nothing Like This');
  await expect(page.getByRole('list', { name: 'Search results' })).toHaveText('No results');
});

test('a file copied into the library appears in the open grid without a reload', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${movies}`);
  const grid = page.getByRole('grid', { name: 'Movies' });
  await expect(grid.getByRole('link', { name: /^Alien/ })).toBeVisible();
  const marker = await page.evaluate(() => ((window as unknown as { marker: number }).marker = Math.random()));
  mkdirSync(join(media, 'movies', 'Late Arrival (2020)'));
  copyFileSync(
    join(media, 'movies', 'Alien (1979)', 'Alien (1979).mp4'),
    join(media, 'movies', 'Late Arrival (2020)', 'Late Arrival (2020).mp4'),
  );
  await expect(grid.getByRole('link', { name: /Late Arrival/ })).toBeVisible({ timeout: 45_000 });
  expect(await page.evaluate(() => (window as unknown as { marker: number }).marker)).toBe(marker);
});

test('a second account with a limit never sees the hidden title', async ({ browser }) => {
  const made = await api.post('/api/users', { data: { name: 'kid', password: 'kid password 12345' } });
  expect(made.status(), await made.text()).toBe(201);
  const kid = (await made.json()).id;
  const hide = await api.put(`/api/users/${kid}/limits/titles`, { data: { type: 'movie', tmdbId: 348, rule: 'hide' } });
  expect(hide.status(), await hide.text()).toBe(200);
  const alien = (await (await api.get(`/api/libraries/${movies}/movies`)).json()).items.find(
    (m: { tmdbId: number }) => m.tmdbId === 348,
  );

  const page = await browser.newPage();
  await signIn(page, app, 'kid', 'kid password 12345');
  await page.getByRole('link', { name: 'Movies', exact: true }).click();
  const grid = page.getByRole('grid', { name: 'Movies' });
  await expect(grid.getByRole('link', { name: /Iron Coast/ })).toBeVisible();
  await expect(grid.getByRole('link', { name: /^Alien/ })).toHaveCount(0);
  await page.getByRole('searchbox', { name: 'Search' }).fill('Ali');
  await expect(page.getByRole('list', { name: 'Search results' })).toHaveText('No results');
  await page.goto(`${app.base}/movies/${alien.id}`);
  await expect(page.getByRole('alert')).toHaveText(/not found/i);
  await expect(page.getByRole('heading', { name: 'Alien' })).toHaveCount(0);
  await page.close();
});

test('the first Tab stop of a page is the way past the header to the screen', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${movies}`);
  await expect(page.getByRole('grid', { name: 'Movies' }).getByRole('link').first()).toBeVisible();
  await page.keyboard.press('Tab');
  const skip = page.getByRole('link', { name: 'Skip to main content' });
  await expect(skip).toBeFocused();
  await expect(skip).toBeInViewport();
  await page.keyboard.press('Enter');
  await expect(page.locator('main')).toBeFocused();
  // The next stop is inside the screen, not back in the header.
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => !!document.activeElement?.closest('main'))).toBe(true);
});

test('sign-in and the way to a title work by keyboard alone, with focus always shown', async ({ page }) => {
  await page.goto(`${app.base}/signin`);
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
  await page.keyboard.press('Tab');
  await expect(page.getByLabel('Name')).toBeFocused();
  await page.keyboard.type(ownerName);
  await page.keyboard.press('Tab');
  await page.keyboard.type(ownerPassword);
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
  const library = page.getByRole('link', { name: 'Movies', exact: true });
  await tabTo(page, library);
  // The focused control carries a visible outline.
  expect(await library.evaluate((el) => getComputedStyle(el).outlineStyle)).not.toBe('none');
  await page.keyboard.press('Enter');
  const alien = page.getByRole('grid').getByRole('link', { name: /^Alien/ });
  await expect(alien).toBeVisible();
  await tabTo(page, alien, 'ArrowRight');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
  await tabTo(page, page.getByRole('button', { name: 'Play', exact: true }));
});
