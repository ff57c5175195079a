import type { Page } from '@playwright/test';
import { violations } from './axe';
import { expect, signIn, startClipsApp, startFakeTuner, test, type ClipsApp, type FakeTuner } from './support';

// Settings is one screen of sections, each at its own address: on a phone
// the list of sections, then one section alone; on a wide screen the list
// beside the section. No section is wider than a phone. The fake tuner is
// there so the live TV sections have something to show.
let app: ClipsApp;
let tuner: FakeTuner;

const settingsSections: [string, string][] = [
  ['metadata', 'Metadata'],
  ['libraries', 'Libraries'],
  ['subtitles', 'Subtitles'],
  ['ratings', 'Ratings'],
  ['seek-thumbnails', 'Seek thumbnails'],
  ['trailers', 'Trailers'],
  ['people', 'People'],
  ['sign-in-protection', 'Sign-in protection'],
  ['phones', 'Phones'],
  ['live-tv', 'Live TV'],
  ['live-tv-viewers', 'Live TV viewers'],
  ['recording', 'Recording'],
  ['plex', 'Plex'],
  ['integrations', 'Integrations'],
  ['requests', 'Requests'],
  ['ai', 'AI features'],
  ['server', 'Server'],
  ['downloads', 'Downloads'],
  ['updates', 'Updates'],
  ['backups', 'Backups'],
];

test.describe.configure({ mode: 'serial' });
test.use({ bypassCSP: true });
test.beforeAll(async () => {
  tuner = await startFakeTuner();
  app = await startClipsApp({ tv: true, env: tuner.env });
  const added = await app.api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } });
  expect(added.status(), await added.text()).toBe(200);
});
test.afterAll(async () => {
  await app?.stop();
  await tuner?.stop();
});

// How far the page runs past the window's right edge, and the controls in
// the page's main part smaller than `min` px either way.
async function fit(page: Page, min: number): Promise<{ overflow: number; small: string[] }> {
  return page.evaluate((min) => {
    const overflow = document.documentElement.scrollWidth - document.documentElement.clientWidth;
    const small: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>('main button, main a, main select, main input, main summary')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      // A link inside running text is sized by its words.
      if (el instanceof HTMLAnchorElement && el.closest('p, li:not(nav li), td, dd') && !el.closest('nav')) continue;
      if (el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio')) continue;
      if (r.height < min || r.width < min) small.push(`${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}" ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
    return { overflow, small };
  }, min);
}

test('on a phone Settings is a list of sections, each one alone at its own address and no wider than the phone', async ({ browser }) => {
  const context = await browser.newContext({ viewport: { width: 390, height: 800 } });
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await signIn(page, app);
  await page.setViewportSize({ width: 390, height: 800 });
  await page.goto(app.base + '/settings');
  const list = page.getByRole('navigation', { name: 'Settings sections' });
  await expect(list).toBeVisible();
  // The list alone: no section yet.
  await expect(page.getByRole('heading', { name: 'Metadata' })).toHaveCount(0);
  // The sections are the main touch targets: 44 px high.
  for (const h of await list.getByRole('link').evaluateAll((as) => as.map((a) => a.getBoundingClientRect().height))) {
    expect(h).toBeGreaterThanOrEqual(44);
  }
  expect((await fit(page, 24)).overflow).toBe(0);

  // What the page shown does wrong at 390 and 360 px: too wide, or a target too small.
  const problems: string[] = [];
  const measure = async (name: string) => {
    await page.waitForLoadState('networkidle');
    for (const width of [390, 360]) {
      await page.setViewportSize({ width, height: 800 });
      const { overflow, small } = await fit(page, 24);
      if (overflow > 0) problems.push(`${name} at ${width} px: ${overflow} px too wide`);
      for (const s of small) problems.push(`${name} at ${width} px: ${s}`);
    }
    await page.setViewportSize({ width: 390, height: 800 });
  };
  for (const [id, heading] of settingsSections) {
    await test.step(id, async () => {
      await page.goto(`${app.base}/settings/${id}`);
      await expect(page.getByRole('heading', { name: heading, exact: true, level: 2 }).first()).toBeVisible();
      // The list is left behind; the way back is one link.
      await expect(list).toBeHidden();
      const back = page.getByRole('link', { name: 'All settings' });
      await expect(back).toBeVisible();
      // The way back is a target of its own, though it stands in a paragraph.
      const box = (await back.boundingBox())!;
      if (box.height < 24) problems.push(`${id}: the All settings link is ${Math.round(box.height)} px high`);
      await measure(id);
    });
  }
  // A person's own things, apart on Account & devices, fit the phone too.
  await page.goto(`${app.base}/account`);
  await expect(page.getByRole('heading', { name: 'Account & devices', level: 1 })).toBeVisible();
  await measure('account');
  expect(problems).toEqual([]);

  await page.goto(`${app.base}/settings/libraries`);
  // The back link leads to the list, where a section opens by its link.
  await page.getByRole('link', { name: 'All settings' }).click();
  await expect(page).toHaveURL(`${app.base}/settings`);
  await list.getByRole('link', { name: 'Plex' }).click();
  await expect(page).toHaveURL(`${app.base}/settings/plex`);
  await expect(page.getByRole('heading', { name: 'Plex', level: 2 })).toBeVisible();
  await context.close();
});

test('on a wide screen the list of sections stands beside the section it shows', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings');
  const list = page.getByRole('navigation', { name: 'Settings sections' });
  // Settings opens at its first section, marked in the list.
  await expect(page.getByRole('heading', { name: 'Metadata', level: 2 })).toBeVisible();
  await expect(list.getByRole('link', { name: 'Metadata' })).toHaveAttribute('aria-current', 'page');
  await list.getByRole('link', { name: 'People', exact: true }).click();
  await expect(page).toHaveURL(`${app.base}/settings/people`);
  await expect(page.getByRole('region', { name: 'People' })).toBeVisible();
  await expect(list.getByRole('link', { name: 'People', exact: true })).toHaveAttribute('aria-current', 'page');
  await expect(page.getByRole('heading', { name: 'Metadata' })).toHaveCount(0);
  // Side by side: the list's right edge is left of the section.
  const listBox = (await list.boundingBox())!;
  const sectionBox = (await page.getByRole('region', { name: 'People' }).boundingBox())!;
  expect(listBox.x + listBox.width).toBeLessThanOrEqual(sectionBox.x);
  // The household's sections and a person's own are apart.
  await expect(list.getByRole('list', { name: 'Your own' }).getByRole('link', { name: 'Account & devices' })).toBeVisible();
  await expect(list.getByRole('list', { name: 'Your own' }).getByRole('link')).toHaveCount(1);
  // Back and forth through the browser's history.
  await page.goBack();
  await expect(page.getByRole('heading', { name: 'Metadata', level: 2 })).toBeVisible();
  // An address that names no section says so.
  await page.goto(app.base + '/settings/nothing-here');
  await expect(page.getByRole('alert')).toHaveText('There is no section of that name. Choose one from the list.');
});

// axe over every section, in both themes, on a phone and on a laptop.
for (const colorScheme of ['dark', 'light'] as const) {
  for (const width of [360, 1280]) {
    test(`no violation in any settings section, ${colorScheme}, ${width} px`, async ({ browser }) => {
      const context = await browser.newContext({ colorScheme, viewport: { width, height: 800 }, bypassCSP: true });
      const page = await context.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      await signIn(page, app);
      await page.setViewportSize({ width, height: 800 });
      const found: string[] = [];
      for (const path of ['', ...settingsSections.map(([id]) => `/${id}`)]) {
        await page.goto(`${app.base}/settings${path}`);
        await page.getByRole('heading', { level: 1 }).first().waitFor();
        await page.waitForLoadState('networkidle');
        for (const v of await violations(page)) found.push(`settings${path} › ${v}`);
      }
      await context.close();
      expect(found).toEqual([]);
    });
  }
}
