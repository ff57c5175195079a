import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, test, type App } from './support';

// No server here runs as the system service, so the folder check answers
// with the service's recorded answer for a folder closed to its account
// (for the folder asked about), which the route tests check is the route's
// own (server/api/share_routes_test.cpp).
const answers = JSON.parse(readFileSync(join(import.meta.dirname, 'fixtures', 'folder-access.json'), 'utf8'));

let app: App;
let api: APIRequestContext;
let media: string;
let folder: string;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-access-'));
  folder = join(media, "Ann's films");
  mkdirSync(folder);
  app = await startApp();
  api = await ownerApi(app);
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: folder } });
  expect(lib.status(), await lib.text()).toBe(201);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('a folder this server reads needs nothing', async ({ page }) => {
  const checked = page.waitForResponse((r) => r.url().endsWith('/api/settings/check-path'));
  await signIn(page, app);
  await page.goto(app.base + '/settings/libraries');
  expect(await (await checked).json()).toMatchObject({ path: folder, readable: true });
  await expect(page.getByRole('button', { name: `Remove folder ${folder}` })).toBeVisible();
  await expect(page.getByText("The server can't read this folder")).toHaveCount(0);
});

test('as the service: a folder it cannot read shows the setfacl command, and it copies', async ({ page, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.route('**/api/settings/check-path', async (route) => {
    const { path } = route.request().postDataJSON();
    return route.fulfill({ json: { ...answers.closed, path } });
  });
  await signIn(page, app);
  await page.goto(app.base + '/settings/libraries');
  const group = page.getByRole('group', { name: `Access to ${folder}` });
  await expect(group.getByText("The server can't read this folder")).toBeVisible();
  const command = `sudo setfacl -R -m u:vellumcast:rX,d:u:vellumcast:rX '${media}/Ann'\\''s films'`;
  await expect(group.locator('code')).toHaveText(command);
  await group.getByRole('button', { name: 'Copy command' }).click();
  await expect(group.getByRole('status')).toHaveText('Copied');
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(command);
});
