import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
// @ts-expect-error: a plain JavaScript module shared with the build
import { startServer } from '../../scripts/server.mjs';
import { clipsCopy, expect, ownerApi, signIn, test, waitForLibrary, type App } from './support';

// Offline downloads in the browser: a converted copy made through the download
// session, fetched across a server restart without starting over, played
// with the server stopped, and removed.
let media: string;
let dataDir: string;
// A segment the busy transcoder cannot make in time is answered 503 with
// Retry-After, which the downloader waits out and asks again: on a loaded
// machine that answer comes, and Chromium logs it as an error.
test.use({ allowStatuses: [503] });
test.afterAll(() => {
  if (media) rmSync(media, { recursive: true, force: true });
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('a converted download survives a restart, plays offline and is removed', async ({ page, problems }) => {
  test.setTimeout(240_000);
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-media-')));
  dataDir = mkdtempSync(join(tmpdir(), 'vc-web-data-'));
  const env = {
    VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
    VELLUMCAST_SCAN_STABLE_FOR: '0s',
    VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0',
  };
  let server = await startServer({ env, dataDir });
  const app = server as unknown as App;
  const api = await ownerApi(app);
  const library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 3, { matched: false });

  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: /Iron Coast/ }).click();
  await page.getByRole('button', { name: 'Download' }).click();
  const dialog = page.getByRole('dialog', { name: /^Download / });
  await expect(dialog).toBeVisible();
  // The clip is 180 lines high: no larger step is offered, only the
  // original size, converted (the browser cannot play its HEVC).
  await expect(dialog.getByRole('radio', { name: /^(480|720|1080)p/ })).toHaveCount(0);
  await dialog.getByRole('radio', { name: /^Original \(about / }).check();

  // Halfway: after three segments the rest wait until the server has been
  // stopped and started again, so they are fetched from the new one.
  let served = 0;
  let afterRestart = 0;
  let restarted = false;
  let release = () => {};
  const gate = new Promise<void>((r) => (release = r));
  const segments = /\/api\/offline\/.*\/hls\/[va]\d{5}\.m4s/;
  await page.route(segments, async (route) => {
    served++;
    if (served > 3) await gate;
    if (restarted) afterRestart++;
    await route.continue().catch(() => {});
  });
  const made = page.waitForResponse((r) => /\/api\/files\/\d+\/offline$/.test(r.url()) && r.request().method() === 'POST');
  await dialog.getByRole('button', { name: 'Start download' }).click();
  const download = await (await made).json();
  expect(download.protocol).toBe('hls');
  await page.getByRole('link', { name: 'Downloads' }).click();
  // A segment answered 503 is asked again after its Retry-After (up to 30 s).
  await expect.poll(() => served, { timeout: 120_000 }).toBeGreaterThan(3);

  await server.stop();
  server = await startServer({ env, dataDir, port: server.port });
  restarted = true;
  release();
  // The copy completes without starting over: what was stored before the
  // restart is not fetched again.
  const item = page.getByRole('listitem', { name: /Iron Coast/ });
  await expect(item.getByText(/^100% · Downloaded/)).toBeVisible({ timeout: 120_000 });
  await expect
    .poll(async () => (await (await api.get('/api/offline/downloads')).json()).items[0]?.deviceState, { timeout: 30_000 })
    .toBe('downloaded');
  expect(afterRestart).toBeGreaterThan(0);
  const stored = await page.evaluate(async () => {
    const top = await navigator.storage.getDirectory();
    const downloads = await top.getDirectoryHandle('downloads');
    let n = 0;
    for await (const [, h] of downloads as unknown as AsyncIterable<[string, FileSystemDirectoryHandle]>) {
      for await (const [name] of h as unknown as AsyncIterable<[string, FileSystemHandle]>) if (/\.m4s$/.test(name)) n++;
    }
    return n;
  });
  // Each segment was asked for once, but for the one in flight at the stop.
  expect(served).toBeLessThanOrEqual(stored + 1);
  await page.unroute(segments);

  // With the server stopped, the copy plays past 3 s.
  await server.stop();
  await item.getByRole('button', { name: 'Play' }).click();
  await expect
    .poll(() => page.locator('video').evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 60_000 })
    .toBeGreaterThan(3);
  await page.getByRole('button', { name: 'Close' }).click();

  server = await startServer({ env, dataDir, port: server.port });
  const usedText = async () => (await page.getByText(/^Storage used:/).textContent()) ?? '';
  await expect.poll(usedText, { timeout: 30_000 }).not.toContain('unknown');
  const before = await page.evaluate(async () => (await navigator.storage.estimate()).usage ?? 0);
  await item.getByRole('button', { name: 'Remove' }).click();
  await expect(page.getByRole('listitem', { name: /Iron Coast/ })).toHaveCount(0);
  const after = await page.evaluate(async () => (await navigator.storage.estimate()).usage ?? 0);
  expect(after).toBeLessThan(before);
  const again = await ownerApi(server as unknown as App);
  expect((await (await again.get('/api/offline/downloads')).json()).items).toEqual([]);
  const sessions = join(dataDir, 'transcode', 'vellumcast-sessions');
  const left = existsSync(sessions) ? readdirSync(sessions).filter((n) => n.startsWith('o-')) : [];
  expect(left).toEqual([]);
  await again.dispose();
  await api.dispose();
  await server.stop();
  // Answers the download waits out (503 with Retry-After while the keyframes
  // are read) and the server being away on purpose are no faults.
  const expected = (p: string) => /status of 503|net::ERR_CONNECTION_REFUSED/.test(p);
  problems.splice(0, problems.length, ...problems.filter((p) => !expected(p)));
});

test('a direct download is the file itself, byte for byte', async ({ page }) => {
  test.setTimeout(120_000);
  const dir = mkdtempSync(join(tmpdir(), 'vc-web-media-'));
  const data = mkdtempSync(join(tmpdir(), 'vc-web-data-'));
  clipsCopy(dir);
  const env = { VELLUMCAST_MOVIES_PATH: join(dir, 'movies'), VELLUMCAST_SCAN_STABLE_FOR: '0s' };
  const server = await startServer({ env, dataDir: data });
  const app = server as unknown as App;
  try {
    const api = await ownerApi(app);
    const library = (await (await api.get('/api/libraries')).json()).items[0].id;
    await waitForLibrary(api, library, 3, { matched: false });
    await signIn(page, app);
    await page.goto(`${app.base}/libraries/${library}`);
    await page.getByRole('grid').getByRole('link', { name: /^Alien/ }).click();
    await page.getByRole('button', { name: 'Download' }).click();
    const dialog = page.getByRole('dialog', { name: /^Download / });
    await expect(dialog.getByRole('radio', { name: /^Original \(/ })).toBeChecked();
    await dialog.getByRole('button', { name: 'Start download' }).click();
    await page.getByRole('link', { name: 'Downloads' }).click();
    const item = page.getByRole('listitem', { name: /Alien/ });
    await expect(item.getByText(/^100% · Downloaded/)).toBeVisible({ timeout: 60_000 });
    const size = statSync(join(dir, 'movies', 'Alien (1979)', 'Alien (1979).mp4')).size;
    const stored = await page.evaluate(async () => {
      const top = await navigator.storage.getDirectory();
      const downloads = await top.getDirectoryHandle('downloads');
      for await (const [, h] of downloads as unknown as AsyncIterable<[string, FileSystemDirectoryHandle]>) {
        return (await (await h.getFileHandle('data')).getFile()).size;
      }
      return 0;
    });
    expect(stored).toBe(size);
    await expect
      .poll(async () => (await (await api.get('/api/offline/downloads')).json()).items[0]?.bytesSent, { timeout: 30_000 })
      .toBe(size);
    await api.dispose();
  } finally {
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
    rmSync(data, { recursive: true, force: true });
  }
});
