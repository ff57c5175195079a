import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
// @ts-expect-error: a plain JavaScript module shared with the build
import { startServer } from '../../scripts/server.mjs';
import { clipsCopy, expect, ownerApi, signIn, test, waitForLibrary, type App } from './support';

// The server goes away and comes back: the page says so, keeps its place,
// and its live updates resume on the new stream.
let media: string;
let dataDir: string;
test.afterAll(() => {
  rmSync(media, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

test('a restarted server is shown as unreachable, then live updates resume without a reload', async ({ page }) => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-media-')));
  dataDir = mkdtempSync(join(tmpdir(), 'vc-web-data-'));
  const env = { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_SCAN_STABLE_FOR: '0s' };
  let server = await startServer({ env, dataDir });
  const app = server as unknown as App;
  const api = await ownerApi(app);
  const library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 3, { matched: false });
  await api.dispose();

  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  const grid = page.getByRole('grid');
  await expect(grid.getByRole('link', { name: /Iron Coast/ })).toBeVisible();
  const marker = await page.evaluate(() => ((window as unknown as { marker: number }).marker = Math.random()));

  await server.stop();
  await expect(page.getByRole('status').filter({ hasText: 'The server cannot be reached' })).toBeVisible();
  server = await startServer({ env, dataDir, port: server.port });
  try {
    await expect(page.getByText('The server cannot be reached')).toHaveCount(0, { timeout: 45_000 });
    mkdirSync(join(media, 'movies', 'After Restart (2021)'));
    copyFileSync(
      join(media, 'movies', 'Two Tongues (2010)', 'Two Tongues (2010).mkv'),
      join(media, 'movies', 'After Restart (2021)', 'After Restart (2021).mkv'),
    );
    await expect(grid.getByRole('link', { name: /After Restart/ })).toBeVisible({ timeout: 45_000 });
    expect(await page.evaluate(() => (window as unknown as { marker: number }).marker)).toBe(marker);
  } finally {
    await server.stop();
  }
});
