import { rmSync } from 'node:fs';
import { violations } from './axe';
import {
  expect,
  fetchListings,
  ownerApi,
  signIn,
  startApp,
  startClipsApp,
  startFakeListings,
  startFakeTuner,
  test,
  turnOnRecording,
  type App,
  type ClipsApp,
  type FakeListings,
  type FakeTuner,
} from './support';

// axe (WCAG 2.2 A and AA) over every screen, in both themes, on a phone and
// on a laptop. The script is injected, so the page's own policy is set
// aside for these runs only.
let app: ClipsApp;
let movies: number;
let tv: number;
let movie: number;
let show: number;
let file: number;
let list: number;

test.describe.configure({ mode: 'serial' });
test.use({ bypassCSP: true });
test.beforeAll(async () => {
  // The player's clip is remuxed: the reserve kept free for long films is
  // left out so a full shared disk does not refuse its session.
  app = await startClipsApp({ tv: true, env: { VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0' } });
  movies = app.movies;
  tv = app.tv!;
  movie = app.alien.movie;
  file = app.alien.file;
  show = (await (await app.api.get(`/api/libraries/${tv}/shows`)).json()).items[0].id;
  const made = await app.api.post('/api/lists', {
    data: { name: 'Favourites', mediaType: 'all', screen: 'home', source: { kind: 'tmdb', chart: 'list', ref: '1' } },
  });
  expect(made.status(), await made.text()).toBe(201);
  list = (await made.json()).id;
});
test.afterAll(async () => {
  await app?.stop();
});

const screens: [string, () => string][] = [
  ['home', () => '/'],
  ['movie grid', () => `/libraries/${movies}`],
  ['show grid', () => `/libraries/${tv}`],
  ['movie page', () => `/movies/${movie}`],
  ['person page', () => '/people/10205'],
  ['show page', () => `/shows/${show}`],
  ['season page', () => `/shows/${show}/seasons/1`],
  ['file page', () => `/files/${file}?name=Alien`],
  ['search results', () => '/search?q=a'],
  ['unmatched files', () => `/libraries/${movies}/unmatched`],
  ['settings', () => '/settings'],
  ['account', () => '/account'],
  ['activity', () => '/activity'],
  ['downloads', () => '/downloads'],
  ['lists', () => '/lists'],
  ['list page', () => `/lists/${list}`],
];

for (const colorScheme of ['dark', 'light'] as const) {
  for (const width of [360, 1280]) {
    test(`no violation on any screen, ${colorScheme}, ${width} px`, async ({ browser }) => {
      const context = await browser.newContext({ colorScheme, viewport: { width, height: 800 }, bypassCSP: true });
      const page = await context.newPage();
      await page.goto(app.base + '/signin');
      await page.getByRole('heading', { level: 1 }).waitFor();
      const found: string[] = (await violations(page)).map((v) => `sign-in › ${v}`);
      await page.setViewportSize({ width: 1280, height: 800 });
      await signIn(page, app);
      await page.setViewportSize({ width, height: 800 });
      for (const [name, path] of screens) {
        await page.goto(app.base + path());
        await page.getByRole('heading', { level: 1 }).first().waitFor();
        await page.waitForLoadState('networkidle');
        for (const v of await violations(page)) found.push(`${name} › ${v}`);
      }
      await context.close();
      expect(found).toEqual([]);
    });
  }
}

// The player over the page, paused so its controls stay in sight, and again
// with each of its menus open: its bars and buttons sit on the video's black,
// not on the page's own background. The clip has two audio tracks, so the
// Audio menu is there as well.
for (const colorScheme of ['dark', 'light'] as const) {
  for (const width of [360, 1280]) {
    test(`no violation in the open player, ${colorScheme}, ${width} px`, async ({ browser }) => {
      const context = await browser.newContext({ colorScheme, viewport: { width, height: 800 }, bypassCSP: true });
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      await signIn(page, app);
      await page.setViewportSize({ width, height: 800 });
      await page.goto(`${app.base}/libraries/${movies}`);
      await page.getByRole('grid').getByRole('link', { name: /Two Tongues/ }).click();
      await page.getByRole('button', { name: /^(Play|Resume from [\d:]+)$/ }).click();
      const player = page.getByRole('dialog', { name: /^Playing / });
      await expect.poll(() => player.getAttribute('data-position-ms').then(Number), { timeout: 30_000 }).toBeGreaterThan(500);
      await player.getByRole('button', { name: 'Pause' }).click();
      await expect(player.getByRole('button', { name: 'Play', exact: true })).toBeVisible();
      const found: string[] = (await violations(page)).map((v) => `player › ${v}`);
      for (const menu of ['Audio', 'Subtitles', 'Quality']) {
        await player.getByRole('button', { name: menu, exact: true }).click();
        await expect(player.getByRole('menu', { name: menu })).toBeVisible();
        for (const v of await violations(page)) found.push(`player, ${menu} menu › ${v}`);
        await page.keyboard.press('Escape');
        await expect(player.getByRole('menu', { name: menu })).toHaveCount(0);
      }
      await context.close();
      expect(found).toEqual([]);
    });
  }
}

// The live TV screens, against their own server with the fake tuner and
// the fake listings: the Guide (its grid on a laptop, its list of now and
// next on a phone) with a programme's dialog open, Live TV, Recordings with
// something recording, and Activity listing it.
test.describe('live TV screens', () => {
  let live: App;
  let tuner: FakeTuner;
  let listings: FakeListings;
  let folder: string;
  test.beforeAll(async () => {
    tuner = await startFakeTuner();
    listings = await startFakeListings();
    live = await startApp({ env: { ...tuner.env, ...listings.env } });
    const api = await ownerApi(live);
    expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
    await fetchListings(api);
    ({ folder } = await turnOnRecording(api));
    const channel = (await (await api.get('/api/settings/live-tv')).json()).channels.find((c: { number: string }) => c.number === '5.1').id;
    const start = new Date();
    const made = await api.post('/api/live-tv/recordings/manual', {
      data: { channelId: channel, name: 'Axe news', start: start.toISOString(), end: new Date(start.getTime() + 3600_000).toISOString(), repeat: 'once', zone: 'UTC' },
    });
    expect(made.status(), await made.text()).toBe(200);
    await api.dispose();
  });
  test.afterAll(async () => {
    await live?.stop();
    await listings?.stop();
    await tuner?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  for (const colorScheme of ['dark', 'light'] as const) {
    for (const width of [360, 1280]) {
      test(`no violation on the live TV screens, ${colorScheme}, ${width} px`, async ({ browser }) => {
        const context = await browser.newContext({ colorScheme, viewport: { width, height: 800 }, bypassCSP: true });
        const page = await context.newPage();
        await page.setViewportSize({ width: 1280, height: 800 });
        await signIn(page, live);
        await page.setViewportSize({ width, height: 800 });
        const found: string[] = [];
        for (const [name, path] of [['guide', '/guide'], ['live TV', '/live-tv'], ['recordings', '/live-tv/recordings'], ['activity', '/activity']]) {
          await page.goto(live.base + path);
          await page.getByRole('heading', { level: 1 }).first().waitFor();
          await page.waitForLoadState('networkidle');
          for (const v of await violations(page)) found.push(`${name} › ${v}`);
        }
        await page.goto(live.base + '/guide');
        await page.getByRole('group', { name: '5.1 Fake One' }).getByRole('button', { name: /\d{1,2}:\d\d(?:\s[AP]M)?–\d{1,2}:\d\d(?:\s[AP]M)?/ }).last().click();
        await expect(page.getByRole('dialog')).toBeVisible();
        for (const v of await violations(page)) found.push(`guide, programme dialog › ${v}`);
        await context.close();
        expect(found).toEqual([]);
      });
    }
  }
});
