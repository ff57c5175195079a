import { expect, startApp, test, type App } from './support';

let app: App;
test.beforeAll(async () => {
  app = await startApp();
});
test.afterAll(async () => {
  await app?.stop();
});

test('first run creates the owner through the set-up form', async ({ page }) => {
  await page.goto(app.base + '/');
  await expect(page.getByRole('heading', { name: 'Welcome to VellumCast' })).toBeVisible();
  await page.getByLabel('Name').fill('owner');
  await expect(page.getByLabel('Password')).toHaveAccessibleDescription('At least 8 characters.');
  await page.getByLabel('Password').fill('correct horse battery staple');
  await page.getByRole('button', { name: 'Create account' }).click();

  // The owner lands in the first-run administration, signed in.
  await expect(page.getByRole('heading', { name: 'Settings' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();

  // The server has its owner: set-up is not offered again, and the session
  // is the cookie, never a token kept by the page.
  const info = await (await page.request.get(app.base + '/api/server')).json();
  expect(info.setupRequired).toBe(false);
  await page.goto(app.base + '/setup');
  await expect(page.getByRole('heading', { name: 'Libraries' })).toBeVisible();
  // Home leads a new owner through what is left.
  const start = page.getByRole('region', { name: 'Getting started' });
  await expect(start.getByText('3 steps left.')).toBeVisible();
  await expect(start.getByRole('link', { name: /Enter a TMDB API key/ })).toHaveAttribute('href', '/settings');
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(stored).not.toMatch(/token/i);
  const cookies = await page.context().cookies();
  expect(cookies.length).toBeGreaterThan(0);
  expect(cookies.every((c) => c.httpOnly)).toBe(true);
});

test('dark by default, light when the system asks for it, and usable on a phone', async ({ browser }) => {
  const background = async (colorScheme: 'dark' | 'light') => {
    const page = await browser.newPage({ colorScheme, viewport: { width: 360, height: 740 } });
    await page.goto(app.base + '/signin');
    await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    // Nothing is wider than the phone's screen.
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(360);
    await page.close();
    const [r, g, b] = bg.match(/\d+/g)!.map(Number);
    return (r + g + b) / 3;
  };
  expect(await background('dark')).toBeLessThan(64);
  expect(await background('light')).toBeGreaterThan(192);
});
