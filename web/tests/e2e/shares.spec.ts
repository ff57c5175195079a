import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, ownerApi, signIn, startApp, test, type App } from './support';

// No server here is a Windows service, so the form is driven with the
// answers the service-mode route tests check are the routes' own
// (server/api/share_routes_test.cpp).
const answers = JSON.parse(readFileSync(join(import.meta.dirname, 'fixtures', 'share-sign-ins.json'), 'utf8'));

let app: App;
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startApp();
  await (await ownerApi(app)).dispose();
});
test.afterAll(async () => {
  await app?.stop();
});

test('on this server Settings has no network sign-ins', async ({ page }) => {
  const listed = page.waitForResponse((r) => r.url().endsWith('/api/settings/share-sign-ins'));
  await signIn(page, app);
  await page.goto(app.base + '/settings/libraries');
  expect(await (await listed).json()).toEqual({ service: false, signIns: [] });
  await expect(page.getByRole('heading', { name: 'Libraries' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Network sign-ins' })).toHaveCount(0);
});

test('as a service: a refused sign-in shows why, a taken one is listed and can be forgotten', async ({ page }) => {
  let kept = false;
  let tries = 0;
  const sent: unknown[] = [];
  await page.route('**/api/settings/share-sign-ins**', async (route) => {
    const req = route.request();
    if (req.method() === 'GET') return route.fulfill({ json: kept ? answers.listed : answers.empty });
    if (req.method() === 'PUT') {
      sent.push(req.postDataJSON());
      kept = ++tries > 1;
      return route.fulfill({ json: kept ? answers.saved : answers.refused });
    }
    if (req.method() === 'DELETE' && req.url().endsWith('/nas')) {
      kept = false;
      return route.fulfill({ status: 204 });
    }
    return route.fulfill({ status: 404, json: { detail: 'no sign-in for that computer' } });
  });
  await signIn(page, app);
  await page.goto(app.base + '/settings/libraries');
  const panel = page.getByRole('region', { name: 'Network sign-ins' });
  await expect(panel).toBeVisible();
  await expect(panel.getByText('NT SERVICE\\VellumCast')).toBeVisible();

  await panel.getByLabel('Share path').fill('\\\\nas\\media');
  await panel.getByLabel('User name').fill('bob');
  await panel.getByLabel('Password').fill('wrong');
  await panel.getByRole('button', { name: 'Sign in' }).click();
  await expect(panel.getByRole('alert')).toHaveText("nas refused bob's password");
  await expect(panel.getByRole('button', { name: 'Forget nas' })).toHaveCount(0);

  await panel.getByLabel('Password').fill('right');
  await panel.getByRole('button', { name: 'Sign in' }).click();
  await expect(panel.getByRole('status')).toHaveText('The server signs in to nas as bob.');
  await expect(panel.getByLabel('Password')).toHaveValue('');
  const row = panel.getByRole('listitem').filter({ hasText: 'nas' });
  await expect(row).toContainText('as bob');
  await expect(row).toContainText('Films');
  expect(sent).toEqual([
    { path: '\\\\nas\\media', user: 'bob', password: 'wrong' },
    { path: '\\\\nas\\media', user: 'bob', password: 'right' },
  ]);

  await row.getByRole('button', { name: 'Forget nas' }).click();
  await expect(panel.getByRole('button', { name: 'Forget nas' })).toHaveCount(0);
});
