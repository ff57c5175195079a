import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, ownerApi, signIn, startApp, test, type App } from './support';

// A library's last failed scan is shown where the admin looks after their
// libraries, from the library's own record: opened later, the page still
// says why.
let app: App;
test.beforeAll(async () => {
  app = await startApp();
});
test.afterAll(async () => {
  await app?.stop();
});

test('a library whose last scan failed says why in the libraries settings', async ({ page }) => {
  const api = await ownerApi(app);
  const folder = mkdtempSync(join(tmpdir(), 'vc-web-away-'));
  const made = await api.post('/api/libraries', { data: { type: 'movie', name: 'Away', path: folder } });
  expect(made.status(), await made.text()).toBe(201);
  const id = (await made.json()).id;
  // The folder goes, as an unplugged disk's does.
  rmSync(folder, { recursive: true, force: true });
  const asked = await api.post(`/api/libraries/${id}/scan`);
  expect(asked.status(), await asked.text()).toBe(202);
  await expect
    .poll(async () => (await (await api.get(`/api/libraries/${id}`)).json()).lastScanError ?? '', { timeout: 30_000 })
    .toContain('not accessible');
  await api.dispose();

  await signIn(page, app);
  await page.goto(app.base + '/settings/libraries');
  await expect(page.getByText(/^The last scan failed: library root is not accessible/)).toBeVisible();
});
