import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext, Page } from '@playwright/test';
import { clipsDir, expect, signIn, startFakeAI, startMatchingApp, test, waitForLibrary, type App, type FakeAI } from './support';

// Every screen on a 360 px phone, over files and folders with the longest
// names a file system holds in one piece: a release-style name of dots and
// dashes, and 240 letters with no break at all. A screen fits when the page
// never scrolls sideways; Find matches' AI runs tab shows a proposal that
// offers nothing for them, whose files each lead to their Fix match.
const release = 'Hv.Mn.1999.1080p.BluRay.REMUX.AVC.DTS-HD.MA.5.1-GRP';
const unbroken = 'Q'.repeat(236) + '1999';

let app: App;
let fake: FakeAI;
let media: string;
let api: APIRequestContext;
let movies: number;
const files: Record<string, number> = {};

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  test.setTimeout(120_000);
  media = mkdtempSync(join(tmpdir(), 'vc-web-narrow-'));
  const clip = join(clipsDir(), 'movies', 'Alien (1979)', 'Alien (1979).mp4');
  for (const name of [release, unbroken]) {
    mkdirSync(join(media, 'movies', name), { recursive: true });
    copyFileSync(clip, join(media, 'movies', name, `${name}.mp4`));
  }
  fake = await startFakeAI();
  ({ app, api } = await startMatchingApp(fake));
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: join(media, 'movies') } });
  expect(lib.status(), await lib.text()).toBe(201);
  movies = (await lib.json()).id;
  await waitForLibrary(api, movies, 2);
  for (const f of (await (await api.get(`/api/libraries/${movies}/files`)).json()).items) files[f.relativePath.split('/')[0]] = f.id;
  expect(Object.keys(files).sort()).toEqual([release, unbroken].sort());
  // Whatever it is asked, the model cannot tell.
  const script = await fetch(`${fake.url}/_fake/script`, {
    method: 'PUT',
    body: JSON.stringify({
      answers: [{ form: { evidence: 'Nothing in the names says.', answer: 'unsure', tmdbId: 0, files: [], searchFor: '', reason: `Neither ${release} nor the other name says which film it is.` } }],
    }),
  });
  expect(script.status).toBeLessThan(300);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await fake?.stop();
  rmSync(media, { recursive: true, force: true });
});

// How far the page reaches past the screen's right edge, and what does.
async function overflow(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth <= width) return [];
    // The deepest elements that reach past the edge name the fault.
    const over = [...document.querySelectorAll<HTMLElement>('body *')].filter((el) => el.getBoundingClientRect().right > width + 0.5);
    return over
      .filter((el) => !over.some((o) => o !== el && el.contains(o)))
      .slice(0, 5)
      .map((el) => `${el.tagName.toLowerCase()}.${el.className} ${Math.round(el.getBoundingClientRect().right)} px`);
  });
}

test('Find matches offers each file of a proposal with nothing to apply its Fix match, and fits 360 px', async ({ page }) => {
  test.setTimeout(120_000);
  await signIn(page, app);
  await page.setViewportSize({ width: 360, height: 800 });
  await page.goto(`${app.base}/libraries/${movies}/find-matches`);
  await page.getByRole('tab', { name: 'AI runs' }).click();
  const panel = page.getByRole('tabpanel', { name: 'AI runs' });
  await panel.getByLabel('Files').selectOption('unmatched');
  await panel.getByRole('button', { name: 'Estimate a run' }).click();
  const dialog = page.getByRole('dialog', { name: 'Start a Find matches run' });
  await dialog.getByRole('button', { name: 'Start run' }).click();
  await expect(dialog).toBeHidden();
  const proposals = panel.getByRole('list', { name: 'Proposals' }).getByRole('listitem').filter({ hasText: /^No proposal/ });
  await expect(proposals.first()).toBeVisible({ timeout: 30_000 });
  await expect(panel.getByText('Run progress')).toHaveCount(0, { timeout: 30_000 });

  // Every file of each such proposal is named, with its Fix match.
  const named = new Set<string>();
  for (const p of await proposals.all()) {
    const hand = p.getByRole('list', { name: 'Files to match by hand' });
    for (const link of await hand.getByRole('link').all()) {
      const name = (await link.textContent())!.trim();
      named.add(name);
      expect(await link.getAttribute('href')).toBe(`/files/${files[name.split('/')[0]]}`);
      await expect(hand.getByRole('button', { name: `Fix match: ${name}` })).toBeEnabled();
    }
  }
  expect([...named].map((n) => n.split('/')[0]).sort()).toEqual([release, unbroken].sort());
  expect(await overflow(page)).toEqual([]);
  await page.screenshot({ path: test.info().outputPath('find-matches-runs-360.png'), fullPage: true });

  // Fix match opens the hand match for that file, its name searched for.
  const first = [...named][0];
  await panel.getByRole('button', { name: `Fix match: ${first}` }).click();
  const match = page.getByRole('dialog').filter({ has: page.getByRole('searchbox').or(page.getByRole('textbox')) }).first();
  await expect(match).toBeVisible();
  expect(await overflow(page)).toEqual([]);
  await page.keyboard.press('Escape');
});

test('every screen fits 360 px with the longest names', async ({ page }) => {
  test.setTimeout(120_000);
  await signIn(page, app);
  await page.setViewportSize({ width: 360, height: 800 });
  const screens: [string, string][] = [
    ['home', '/'],
    ['library grid', `/libraries/${movies}`],
    ['unmatched files', `/libraries/${movies}/unmatched`],
    ['file page, release name', `/files/${files[release]}`],
    ['file page, unbroken name', `/files/${files[unbroken]}`],
    ['find matches, checks', `/libraries/${movies}/find-matches`],
    ['search results', `/search?q=${unbroken.slice(0, 20)}`],
    ['settings', '/settings'],
    ['library folders', '/settings/libraries'],
    ['account', '/account'],
    ['activity', '/activity'],
    ['downloads', '/downloads'],
    ['lists', '/lists'],
    ['recordings', '/live-tv/recordings'],
  ];
  const found: string[] = [];
  for (const [name, path] of screens) {
    await page.goto(app.base + path);
    await page.getByRole('heading', { level: 1 }).first().waitFor();
    await page.waitForLoadState('networkidle');
    for (const o of await overflow(page)) found.push(`${name} › ${o}`);
  }
  for (const tab of ['Changes', 'AI runs']) {
    await page.goto(`${app.base}/libraries/${movies}/find-matches`);
    await page.getByRole('tab', { name: tab }).click();
    await page.waitForLoadState('networkidle');
    for (const o of await overflow(page)) found.push(`find matches, ${tab} › ${o}`);
  }
  expect(found).toEqual([]);
});
