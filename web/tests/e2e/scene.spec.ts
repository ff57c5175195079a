import type { Page } from '@playwright/test';
import { violations } from './axe';
import { expect, signIn, startClipsApp, startFakeAI, test, type ClipsApp, type FakeAI } from './support';

// A question while watching at the fake model server: paused at 7 s, "Who
// is this?" shows the frame of that second with each person numbered where
// they stand, the one the model named matched to the cast.
let fake: FakeAI;
let app: ClipsApp;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  fake = await startFakeAI();
  app = await startClipsApp({ env: { VELLUMCAST_AI_OPENAI_URL: `${fake.url}/openai/v1/` } });
  const on = await app.api.post('/api/settings/ai/on', {
    data: { features: ['scene'], key: { provider: 'openai', key: 'sk-test-123456789', model: 'gpt-6.3-astra' }, ownKeysAllowed: true },
  });
  expect(on.status(), await on.text()).toBe(200);
  const person = (n: number, x: number, name: string) => ({
    appearance: n === 1 ? 'at the console' : 'in the flight suit',
    box: { x, y: 0.1, width: 0.3, height: 0.8 },
    clues: 'The others call her by name.',
    name,
    number: n,
    story: name ? 'The ship’s warrant officer, who wants the crew kept out of quarantine.' : '',
  });
  const scripted = await fetch(`${fake.url}/_fake/script`, {
    method: 'PUT',
    body: JSON.stringify({
      answers: [
        {
          when: 'Who is in this scene?',
          form: {
            context: 'The crew argue at the airlock.',
            people: [person(2, 0.6, 'Ripley'), person(1, 0.05, '')],
            text: 'Ripley refuses to open the airlock while the others wait outside.',
            unsure: false,
          },
        },
      ],
    }),
  });
  expect(scripted.ok).toBe(true);
});
test.afterAll(async () => {
  await app?.stop();
  await fake?.stop();
});

function player(page: Page) {
  return page.locator('dialog.player');
}

test('who is this at 7 s shows the frame and names Ripley as person 2', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/movies/${app.alien.movie}`);
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  const bar = player(page).getByRole('slider', { name: 'Position' });
  await expect(bar).toBeVisible();
  await bar.fill('7');
  await expect
    .poll(async () => Number(await player(page).getAttribute('data-position-ms')), { timeout: 30_000 })
    .toBeGreaterThanOrEqual(7000);

  await player(page).getByRole('button', { name: 'Ask about this scene' }).click();
  await expect.poll(() => page.locator('video').evaluate((v: HTMLVideoElement) => v.paused)).toBe(true);
  const menu = page.getByRole('menu', { name: 'Ask about this scene' });
  await expect(menu.getByRole('menuitem')).toHaveText(['Who is this?', 'What just happened?', 'What have I missed?', 'Ask your own question']);
  const asked = page.waitForResponse((r) => r.url().endsWith('/questions') && r.request().method() === 'POST');
  await menu.getByRole('menuitem', { name: 'Who is this?' }).click();
  const answer = await (await asked).json();
  expect(answer.positionMs).toBeGreaterThanOrEqual(7000);
  expect(answer.positionMs % 1000).toBe(0);

  const dialog = page.getByRole('dialog', { name: 'About this scene' });
  const frame = dialog.getByRole('img', { name: 'The scene at the moment asked about' });
  await expect(frame).toBeVisible();
  await expect.poll(() => frame.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(320);
  await expect(dialog.getByRole('button', { name: 'Person 1', exact: true })).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Person 2: Ripley' })).toBeVisible();
  await expect(dialog).toContainText('Ripley refuses to open the airlock');
  await expect(dialog).toContainText('played by Sigourney Weaver');
  await expect(dialog).not.toContainText('Answered from the subtitles alone');

  // The model was sent the frame it points to.
  const seen = (await (await fetch(`${fake.url}/_fake/requests`)).json()) as { path: string; body: string }[];
  const call = seen.find((r) => r.path.includes('chat/completions') && r.body.includes('Who is in this scene?'));
  expect(call?.body).toContain('data:image/jpeg;base64,');
});

test('an own question goes from its field, and an answer without text shows why', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/movies/${app.alien.movie}`);
  // The first test left a place to resume from.
  await page.getByRole('button', { name: /^(Play|Start over)$/ }).first().click();
  const ask = player(page).getByRole('button', { name: 'Ask about this scene' });
  await ask.click();
  const menu = page.getByRole('menu', { name: 'Ask about this scene' });
  // Escape closes the menu and leaves the player open.
  await menu.getByRole('menuitem', { name: 'Who is this?' }).press('Escape');
  await expect(menu).toBeHidden();
  await expect(player(page)).toBeVisible();
  await ask.click();
  await menu.getByRole('menuitem', { name: 'Ask your own question' }).click();
  await player(page).getByLabel('Your question').fill('Why is the ship so quiet?');
  const asked = page.waitForResponse((r) => r.url().endsWith('/questions') && r.request().method() === 'POST');
  await player(page).getByRole('button', { name: 'Ask', exact: true }).click();
  expect((await asked).request().postDataJSON()).toMatchObject({ question: 'own', text: 'Why is the ship so quiet?' });
  const dialog = page.getByRole('dialog', { name: 'About this scene' });
  await expect(dialog).toContainText('The answer came back without what was asked for.');
});

// The player's own buttons drawn by its parts (Report a problem, Ask about
// this scene) in the light theme: on the player's black, never the page's
// pale button face under its white text.
test('in the light theme the player buttons of its parts keep their contrast', async ({ browser }) => {
  const context = await browser.newContext({ colorScheme: 'light', bypassCSP: true });
  const page = await context.newPage();
  await signIn(page, app);
  await page.goto(`${app.base}/movies/${app.alien.movie}`);
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  const dialog = player(page);
  await expect(dialog.getByRole('button', { name: 'Ask about this scene' })).toBeVisible();
  await dialog.getByRole('button', { name: 'Pause' }).click();
  const found = (await violations(page)).filter((v) => v.startsWith('color-contrast'));
  expect(found).toEqual([]);
  for (const name of ['Report a problem', 'Ask about this scene']) {
    const [fg, bg] = await dialog.getByRole('button', { name, exact: true }).evaluate((b) => {
      const s = getComputedStyle(b);
      return [s.color, s.backgroundColor];
    });
    expect(contrast(fg, bg), `${name}: ${fg} on ${bg}`).toBeGreaterThanOrEqual(4.5);
  }
  await context.close();
});

// WCAG's contrast ratio of two rgb() colours.
function contrast(a: string, b: string): number {
  const lum = (c: string) => {
    const [r, g, bl] = (c.match(/[\d.]+/g) ?? []).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
