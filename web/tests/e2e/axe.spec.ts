import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext, Page } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// axe (WCAG 2.1 A and AA) over every screen, in both themes, on a phone and
// on a laptop. The script is injected, so the page's own policy is set
// aside for these runs only.
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
let app: App;
let media: string;
let api: APIRequestContext;
let movies: number;
let tv: number;
let movie: number;
let show: number;
let file: number;

test.describe.configure({ mode: 'serial' });
test.use({ bypassCSP: true });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-axe-')));
  app = await startApp({
    tmdb: true,
    env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' },
  });
  api = await ownerApi(app);
  movies = (await (await api.get('/api/libraries')).json()).items[0].id;
  const made = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(made.status(), await made.text()).toBe(201);
  tv = (await made.json()).id;
  await waitForLibrary(api, movies, 3);
  await waitForLibrary(api, tv, 1);
  const items = (await (await api.get(`/api/libraries/${movies}/items`)).json()).items;
  movie = items.find((i: { title: string }) => i.title.startsWith('Alien')).id;
  file = (await (await api.get(`/api/movies/${movie}`)).json()).files[0].id;
  show = (await (await api.get(`/api/libraries/${tv}/shows`)).json()).items[0].id;
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

async function violations(page: Page): Promise<string[]> {
  await page.addScriptTag({ path: axePath });
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (c: unknown, o: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const r = await axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

const screens: [string, () => string][] = [
  ['home', () => '/'],
  ['movie grid', () => `/libraries/${movies}`],
  ['show grid', () => `/libraries/${tv}`],
  ['movie page', () => `/movies/${movie}`],
  ['show page', () => `/shows/${show}`],
  ['season page', () => `/shows/${show}/seasons/1`],
  ['file page', () => `/files/${file}?name=Alien`],
  ['search results', () => '/search?q=a'],
  ['unmatched files', () => `/libraries/${movies}/unmatched`],
  ['settings', () => '/settings'],
  ['account', () => '/account'],
  ['activity', () => '/activity'],
  ['downloads', () => '/downloads'],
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
