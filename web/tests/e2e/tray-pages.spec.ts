import { expect, ownerApi, ownerName, ownerPassword, startApp, test, type App } from './support';

// The pages the tray opens, each cold in a new browser page as the desktop
// hands it the address: set-up on a fresh server, then the others signed
// out, through the sign-in and back to the page asked for.
let app: App;
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startApp();
});
test.afterAll(async () => {
  await app?.stop();
});

test('a fresh server opens the set-up page', async ({ browser }) => {
  const page = await browser.newPage();
  await page.goto(app.base + '/setup');
  await expect(page.getByRole('heading', { name: 'Welcome to VellumCast' })).toBeVisible();
  await page.close();
});

test('every other page opens signed out, after the sign-in', async ({ browser }) => {
  await (await ownerApi(app)).dispose();
  for (const { path, heading } of [
    { path: '/', heading: null },
    { path: '/activity', heading: 'Activity' },
    { path: '/settings', heading: 'Settings' },
    { path: '/settings/libraries', heading: 'Libraries' },
  ]) {
    await test.step(path, async () => {
      const page = await browser.newPage({ viewport: { width: 1000, height: 500 } });
      await page.goto(app.base + path);
      await page.getByLabel('Name').fill(ownerName);
      await page.getByLabel('Password').fill(ownerPassword);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
      expect(new URL(page.url()).pathname).toBe(path);
      if (heading) {
        const h = page.getByRole('heading', { name: heading, exact: true });
        await expect(h).toBeVisible();
        // The libraries' link lands on their section: scrolled to it, where
        // Settings itself opens at its top.
        const scrolled = () => page.evaluate(() => window.scrollY);
        if (path === '/settings') expect(await scrolled()).toBe(0);
        if (path === '/settings/libraries') {
          await expect.poll(scrolled).toBeGreaterThan(0);
          await expect(h).toBeInViewport();
        }
      }
      await page.close();
    });
  }
});
