import { expect, signIn, startApp, ownerApi, test, type App } from './support';

// Chromium without a network has no push service, so PushManager.subscribe
// is replaced: it gives a subscription with a real P-256 key and an
// endpoint at a public address, which is what the server checks.
let app: App;
test.beforeAll(async () => {
  app = await startApp();
  await (await ownerApi(app)).dispose();
});
test.afterAll(async () => {
  await app?.stop();
});

test('notifications are turned on in this browser and off again', async ({ page, context }) => {
  await context.grantPermissions(['notifications'], { origin: app.base });
  await page.addInitScript(() => {
    const b64 = (bytes: Uint8Array) =>
      btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    let current: unknown = null;
    PushManager.prototype.subscribe = async function () {
      const pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
      const raw = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
      const json = {
        endpoint: 'https://8.8.8.8/push/send/' + b64(crypto.getRandomValues(new Uint8Array(12))),
        expirationTime: null,
        keys: { p256dh: b64(raw), auth: b64(crypto.getRandomValues(new Uint8Array(16))) },
      };
      current = {
        endpoint: json.endpoint,
        toJSON: () => json,
        unsubscribe: async () => {
          current = null;
          return true;
        },
      };
      return current as PushSubscription;
    };
    PushManager.prototype.getSubscription = async function () {
      return current as PushSubscription | null;
    };
  });
  await signIn(page, app);
  await page.goto(app.base + '/account');
  const section = page.getByRole('region', { name: 'Notifications' });
  await section.getByRole('button', { name: 'Turn on notifications in this browser' }).click();
  const list = section.getByRole('list', { name: 'Browsers with notifications' });
  await expect(list.getByRole('listitem')).toHaveCount(1);
  await expect(list.getByText('(this browser)')).toBeVisible();
  await expect(section.getByRole('button', { name: 'Turn off notifications in this browser' })).toBeVisible();

  await list.getByRole('button', { name: /^Turn off / }).click();
  await expect(section.getByRole('list', { name: 'Browsers with notifications' })).toHaveCount(0);
  await expect(section.getByRole('button', { name: 'Turn on notifications in this browser' })).toBeVisible();
  const left = await page.request.get(app.base + '/api/web-push/subscriptions');
  expect((await left.json()).subscriptions).toEqual([]);
});
