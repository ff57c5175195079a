import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { expect, startApp, test, type App } from './support';

// A fake of the provider's siteverify endpoint and of the release list, on
// 127.0.0.1; the provider's script is routed to a stub widget, so nothing
// leaves the machine.
const passToken = 'pass-token-' + 'x'.repeat(30);
const failToken = 'fail-token-' + 'x'.repeat(30);

let fake: Server;
let fakeUrl = '';
let app: App;

const stubWidget = `
window.turnstile = {
  render(el, opts) {
    for (const [label, token] of [['Pass the check', '${passToken}'], ['Fail the check', '${failToken}']]) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.onclick = () => opts.callback(token);
      el.appendChild(b);
    }
    return 'w1';
  },
  reset() { window.__resets = (window.__resets || 0) + 1; },
  remove() {},
};`;

test.beforeAll(async () => {
  fake = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      res.setHeader('Content-Type', 'application/json');
      if (req.method === 'POST' && req.url === '/siteverify') {
        const form = new URLSearchParams(body);
        const ok = form.get('response') === passToken || form.get('response') === 'XXXX.DUMMY.TOKEN.XXXX';
        res.end(JSON.stringify(ok ? { success: true } : { success: false, 'error-codes': ['invalid-input-response'] }));
        return;
      }
      if (req.url === '/releases.json') {
        res.end(JSON.stringify({ releases: [{ version: '9.9.9', date: '2026-12-01', notes: '- faster start', assets: { 'linux-amd64': { url: fakeUrl + '/vellumcast-9.9.9', size: 10 } } }] }));
        return;
      }
      res.statusCode = 404;
      res.end('{}');
    });
  });
  await new Promise<void>((ok) => fake.listen(0, '127.0.0.1', () => ok()));
  fakeUrl = `http://127.0.0.1:${(fake.address() as AddressInfo).port}`;
  app = await startApp({
    env: {
      VELLUMCAST_AUTH_TURNSTILE_SITE_KEY: '0x4AAAAAAAAAAAAAAAAAAAAA',
      VELLUMCAST_AUTH_TURNSTILE_SECRET_KEY: '0x4AAAAAAAAAAAAAAAAAAAAAsecret',
      VELLUMCAST_AUTH_TURNSTILE_VERIFY_URL: fakeUrl + '/siteverify',
      VELLUMCAST_UPDATES_ENABLED: 'true',
      VELLUMCAST_UPDATES_URL: fakeUrl + '/releases.json',
    },
  });
});
test.afterAll(async () => {
  await app?.stop();
  await new Promise((ok) => fake?.close(ok));
});

test('set-up and sign-in pass only with the check, and Settings checks for updates and backs up', async ({ page }) => {
  await page.route('https://challenges.cloudflare.com/**', (r) =>
    r.fulfill({ contentType: 'text/javascript', body: stubWidget }),
  );
  await page.goto(app.base + '/');
  await expect(page.getByRole('heading', { name: 'Welcome to VellumCast' })).toBeVisible();
  await page.getByLabel('Name').fill('owner');
  await page.getByLabel('Password').fill('correct horse battery staple');
  await page.getByRole('button', { name: 'Pass the check' }).click();
  await page.getByRole('button', { name: 'Create account' }).click();
  await expect(page.getByRole('heading', { name: 'Settings' })).toBeVisible();

  // Sign out, then a refused check shows its sentence and a passing one signs in.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.goto(app.base + '/signin');
  await page.getByLabel('Name').fill('owner');
  await page.getByLabel('Password').fill('correct horse battery staple');
  await page.getByRole('button', { name: 'Fail the check' }).click();
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await expect(page.getByRole('alert')).toHaveText('The check that you are not a bot did not pass; try it again.');
  expect(await page.evaluate(() => (window as unknown as { __resets?: number }).__resets)).toBeGreaterThan(0);
  await page.getByRole('button', { name: 'Pass the check' }).click();
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();

  await page.goto(app.base + '/settings/sign-in-protection');
  const protection = page.getByRole('region', { name: 'Sign-in protection' });
  await expect(protection.getByText('set in config.yaml or the environment')).toBeVisible();

  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Updates', exact: true }).click();
  const updates = page.getByRole('region', { name: 'Updates' });
  await updates.getByRole('button', { name: 'Check for updates' }).click();
  await expect(updates.getByText('Version 9.9.9 is available')).toBeVisible();
  await expect(updates.getByText('- faster start')).toBeVisible();
  await expect(updates.getByRole('link', { name: 'Download 9.9.9' })).toHaveAttribute('href', fakeUrl + '/vellumcast-9.9.9');

  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Backups', exact: true }).click();
  const backups = page.getByRole('region', { name: 'Backups' });
  await backups.getByRole('button', { name: 'Back up now' }).click();
  await expect(backups.getByRole('status')).toContainText('Backed up as vellumcast-backup-');
  await expect(backups.getByRole('cell', { name: /^vellumcast-backup-.*\.tar\.gz$/ })).toHaveCount(1);
});
