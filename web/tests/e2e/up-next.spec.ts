import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// Two episodes of a show: at the end of the first the player offers the
// next, and plays it in the same player.
let app: App;
let media: string;

test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-up-next-')));
  const season = join(media, 'tv', 'Dragon Throne {tmdb-1399}', 'Season 01');
  copyFileSync(join(season, 'Dragon Throne - S01E01.mp4'), join(season, 'Dragon Throne - S01E02.mp4'));
  app = await startApp({ tmdb: true, env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  const api = await ownerApi(app);
  const tv = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
  expect(tv.status(), await tv.text()).toBe(201);
  await waitForLibrary(api, (await tv.json()).id, 2);
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('at the end of an episode "Up next" plays the next one in the same player', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('link', { name: 'Shows', exact: true }).click();
  await page.getByRole('grid', { name: 'Shows' }).getByRole('link', { name: /Dragon Throne/ }).click();
  await page.getByRole('link', { name: 'Season 1' }).click();
  const first = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('listitem').filter({ hasText: 'Winter' }).getByRole('button', { name: 'Play', exact: true }).click();
  const d = await (await first).json();
  expect(d.nextEpisode?.title).toBe('The Road');
  const player = page.getByRole('dialog', { name: 'Playing Dragon Throne: Winter' });
  await expect(player.getByText('Season 1, episode 1')).toBeVisible();
  await expect(player.getByRole('region', { name: 'Up next' })).toHaveCount(0);

  await player.getByRole('slider', { name: 'Position' }).fill('19');
  const upNext = player.getByRole('region', { name: 'Up next' });
  await expect(upNext).toContainText('Up next: Dragon Throne, season 1, episode 2: The Road', { timeout: 30_000 });
  const next = page.waitForRequest((r) => r.url().endsWith(`/api/files/${d.nextEpisode.fileId}/playback`) && r.method() === 'POST');
  await upNext.getByRole('button', { name: 'Play next episode' }).click();
  expect((await next).postDataJSON().startMs).toBe(0);
  await expect(page.getByRole('dialog', { name: 'Playing Dragon Throne: The Road' })).toBeVisible();
  await expect(page.getByRole('dialog').getByText('Season 1, episode 2')).toBeVisible();
  await expect.poll(async () => Number(await page.getByRole('dialog').getAttribute('data-position-ms')), { timeout: 30_000 }).toBeGreaterThan(500);
});

test('a step past the end ends the episode there, and with autoplay on the next one starts after a countdown', async ({ page }) => {
  const api = await ownerApi(app);
  try {
    expect((await api.put('/api/me/preferences', { data: { autoplayNext: true } })).status()).toBe(200);
  } finally {
    await api.dispose();
  }
  await signIn(page, app);
  await page.getByRole('link', { name: 'Shows', exact: true }).click();
  await page.getByRole('grid', { name: 'Shows' }).getByRole('link', { name: /Dragon Throne/ }).click();
  await page.getByRole('link', { name: 'Season 1' }).click();
  const first = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('listitem').filter({ hasText: 'Winter' }).getByRole('button', { name: /^(Play|Resume from|Start over)/ }).first().click();
  const d = await (await first).json();
  const player = page.getByRole('dialog', { name: 'Playing Dragon Throne: Winter' });
  await expect.poll(async () => Number(await player.getAttribute('data-position-ms')), { timeout: 30_000 }).toBeGreaterThan(500);

  // Every play asked for from here on: none may start at the file's end.
  const asked: { url: string; startMs: number }[] = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/playback') && r.method() === 'POST') asked.push({ url: r.url(), startMs: r.postDataJSON()?.startMs ?? 0 });
  });
  const next = page.waitForRequest((r) => r.url().endsWith(`/api/files/${d.nextEpisode.fileId}/playback`) && r.method() === 'POST', { timeout: 30_000 });
  await player.getByRole('button', { name: 'Forward 30 seconds' }).click();
  const upNext = player.getByRole('region', { name: 'Up next' });
  await expect(upNext.getByRole('status')).toHaveText(/^Next episode in \d+ s$/);
  expect(await page.locator('video').evaluate((v: HTMLVideoElement) => v.paused)).toBe(true);
  expect((await next).postDataJSON().startMs).toBe(0);
  await expect(page.getByRole('dialog', { name: 'Playing Dragon Throne: The Road' })).toBeVisible();
  expect(asked.filter((a) => !a.url.endsWith(`/api/files/${d.nextEpisode.fileId}/playback`))).toEqual([]);
});

test('Forward 30 near the end leaves the episode watched when the next one starts', async ({ page }) => {
  const api = await ownerApi(app);
  const show = (await (await api.get('/api/libraries')).json()).items.find((l: { type: string }) => l.type === 'tv');
  const showId = (await (await api.get(`/api/libraries/${show.id}/shows`)).json()).items[0].id;
  const seasonPath = `/api/shows/${showId}/seasons/1`;
  const winter = async () =>
    (await (await api.get(seasonPath)).json()).episodes.find((e: { title: string }) => e.title === 'Winter');
  try {
    expect((await api.put('/api/me/preferences', { data: { autoplayNext: true } })).status()).toBe(200);
    // The earlier plays left it watched: it starts this one unwatched.
    expect((await api.delete(`/api/watch/episode/${(await winter()).id}/watched`)).status()).toBeLessThan(300);
    expect((await winter()).watch?.completed ?? false).toBe(false);

    await signIn(page, app);
    await page.goto(`${app.base}/shows/${showId}/seasons/1`);
    await page.getByRole('listitem').filter({ hasText: 'Winter' }).getByRole('button', { name: /^(Play|Resume from|Start over)/ }).first().click();
    const player = page.getByRole('dialog', { name: 'Playing Dragon Throne: Winter' });
    // Some way in, short of the end by less than a step.
    await expect.poll(async () => Number(await player.getAttribute('data-position-ms')), { timeout: 30_000 }).toBeGreaterThan(500);
    await player.getByRole('slider', { name: 'Position' }).fill('12');
    await expect.poll(async () => Number(await player.getAttribute('data-position-ms')), { timeout: 30_000 }).toBeGreaterThan(11_000);
    await player.getByRole('button', { name: 'Forward 30 seconds' }).click();
    await expect(page.getByRole('dialog', { name: 'Playing Dragon Throne: The Road' })).toBeVisible({ timeout: 30_000 });
    await expect.poll(async () => Number(await page.getByRole('dialog').getAttribute('data-position-ms')), { timeout: 30_000 }).toBeGreaterThan(500);

    // The move on to the next episode keeps the first one's end.
    const watch = (await winter()).watch;
    expect(watch?.completed).toBe(true);
    await page.getByRole('dialog').getByRole('button', { name: 'Close player' }).click();
    const row = page.getByRole('listitem').filter({ hasText: 'Winter' });
    await expect(row.getByRole('button', { name: /^Resume from/ })).toHaveCount(0);
  } finally {
    await api.dispose();
  }
});
