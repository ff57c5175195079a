import { request, type APIRequestContext } from '@playwright/test';
import { createHash, createSign, generateKeyPairSync } from 'node:crypto';
import { expect, ownerApi, ownerName, ownerPassword, signIn, startApp, test, type App } from './support';

// The phone app's restore key, made here: a P-256 key pair whose replies
// this test signs itself, as the app's Credential Manager would.
const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
const credentialId = Buffer.from('pixel-restore-key');
const appOrigin = 'android:apk-key-hash:' + Buffer.alloc(32, 7).toString('base64url');

function reply(options: { publicKey: { challenge: string; rpId: string } }) {
  const clientData = Buffer.from(
    JSON.stringify({ type: 'webauthn.get', challenge: options.publicKey.challenge, origin: appOrigin }),
  );
  const authData = Buffer.concat([
    createHash('sha256').update(options.publicKey.rpId).digest(),
    Buffer.from([0x01, 0, 0, 0, 0]),
  ]);
  const signed = Buffer.concat([authData, createHash('sha256').update(clientData).digest()]);
  const signature = createSign('SHA256').update(signed).sign(privateKey);
  return {
    id: credentialId.toString('base64url'),
    rawId: credentialId.toString('base64url'),
    type: 'public-key',
    response: {
      clientDataJSON: clientData.toString('base64url'),
      authenticatorData: authData.toString('base64url'),
      signature: signature.toString('base64url'),
    },
  };
}

let app: App;
test.beforeAll(async () => {
  app = await startApp();
  await (await ownerApi(app)).dispose();
});
test.afterAll(async () => {
  await app?.stop();
});

async function restoreSignIn(api: APIRequestContext): Promise<number> {
  const options = await (await api.post('/api/auth/restore-key/options')).json();
  const r = await api.post('/api/auth/restore-key/login', {
    data: { ceremony: options.ceremony, credential: reply(options), client: { deviceId: 'new-phone', name: 'New phone' } },
  });
  return r.status();
}

test('a phone’s restore key shows on its sign-in until it is removed', async ({ page }) => {
  const phone = await request.newContext({ baseURL: app.base });
  const login = await phone.post('/api/auth/login', {
    data: { name: ownerName, password: ownerPassword, client: { deviceId: 'pixel-1', name: 'Pixel 9' } },
  });
  expect(login.status(), await login.text()).toBe(200);
  const headers = { Authorization: 'Bearer ' + (await login.json()).token };
  const options = await (await phone.post('/api/auth/restore-keys/options', { headers })).json();
  const enrolled = await phone.post('/api/auth/restore-keys', {
    headers,
    data: {
      ceremony: options.ceremony,
      publicKey: publicKey.export({ type: 'spki', format: 'der' }).toString('base64url'),
      publicKeyAlgorithm: -7,
      credential: reply(options),
    },
  });
  expect(enrolled.status(), await enrolled.text()).toBe(204);

  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Account & devices' }).click();
  const devices = page.getByRole('region', { name: 'Signed-in devices' });
  const pixel = devices.getByRole('listitem').filter({ hasText: 'Pixel 9' });
  await expect(pixel.getByText('Restore key', { exact: true })).toBeVisible();
  await expect(devices.getByText('This device')).toBeVisible();
  await pixel.getByRole('button', { name: 'Remove restore key' }).click();
  await expect(pixel.getByText('Restore key', { exact: true })).toHaveCount(0);
  await expect(pixel).toBeVisible();  // the phone stays signed in

  expect(await restoreSignIn(phone)).toBe(401);
  expect((await phone.get('/api/auth/me', { headers })).status()).toBe(200);
  await phone.dispose();
});
