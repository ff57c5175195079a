import { request } from '@playwright/test';
import { expect, ownerApi, ownerName, ownerPassword, startApp, test, type App } from './support';

// Passkeys need a name, not an IP address: the server is opened at
// http://localhost:<port>, and Chromium's virtual authenticator stands in
// for the person's device.
let app: App;
let base: string;
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startApp();
  await (await ownerApi(app)).dispose();
  base = app.base.replace('127.0.0.1', 'localhost');
});
test.afterAll(async () => {
  await app?.stop();
});

test('a passkey added through the confirm dialog signs the owner in', async ({ page }) => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });

  await page.goto(base + '/signin');
  // Nobody has a passkey here yet.
  await expect(page.getByRole('button', { name: 'Sign in', exact: true })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Sign in with a passkey' })).toHaveCount(0);
  await page.getByLabel('Name').fill(ownerName);
  await page.getByLabel('Password').fill(ownerPassword);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Account & devices' }).click();

  await page.getByLabel('Passkey name').fill('Test laptop');
  await page.getByRole('button', { name: 'Add a passkey' }).click();
  const dialog = page.getByRole('dialog', { name: "Confirm it's you" });
  await expect(dialog).toBeVisible();
  await dialog.getByLabel('Password').fill(ownerPassword);
  await dialog.getByRole('button', { name: 'Confirm' }).click();
  const item = page.getByRole('listitem').filter({ hasText: 'Test laptop' });
  await expect(item).toBeVisible();
  await expect(item.getByText('Works here')).toBeVisible();
  await expect(item.getByText('localhost', { exact: true })).toBeVisible();

  // Account & devices lists the owner's other sign-ins with their own
  // "Sign out <name>" buttons: this is the page's own.
  await page.getByRole('button', { name: 'Sign out', exact: true }).click();
  await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
  expect((await page.request.get(base + '/api/auth/passkeys')).status()).toBe(200);
});

test('a device started over HTTP is approved on /link and claims its token once', async ({ page }) => {
  const tv = await request.newContext({ baseURL: app.base });
  const start = await tv.post('/api/auth/pair', { data: { client: { deviceId: 'tv1', name: 'Living room TV', product: 'Test TV' } } });
  expect(start.status(), await start.text()).toBe(200);
  const { code, secret, linkPath } = await start.json();
  expect((await (await tv.post('/api/auth/pair/claim', { data: { secret } })).json()).status).toBe('pending');

  await page.goto(base + '/signin');
  await page.getByLabel('Name').fill(ownerName);
  await page.getByLabel('Password').fill(ownerPassword);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
  await page.goto(base + linkPath);
  await expect(page.getByLabel('Code')).toHaveValue(code);
  const device = page.getByRole('definition').filter({ hasText: 'Living room TV' });
  await expect(device).toBeVisible();
  await expect(page.getByText('Test TV')).toBeVisible();
  await page.getByRole('button', { name: 'Link device' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Living room TV is linked' })).toBeVisible();

  const claimed = await (await tv.post('/api/auth/pair/claim', { data: { secret } })).json();
  expect(claimed.status).toBe('approved');
  expect(claimed.user.name).toBe(ownerName);
  expect((await tv.post('/api/auth/pair/claim', { data: { secret } })).status()).toBe(404);
  const signedIn = await tv.get('/api/auth/passkeys', { headers: { Authorization: `Bearer ${claimed.token}` } });
  expect(signedIn.status()).toBe(200);

  // A wrong code shows the server's own sentence.
  await page.goto(base + '/link?code=ZZZZZZ');
  await expect(page.getByRole('alert')).toHaveText(/that code is not waiting to be linked/i);
  await tv.dispose();
});
