import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext } from '@playwright/test';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// An admin changes a movie's poster: another of TMDB's, an uploaded
// picture (which the library grid open in another tab shows at once), and
// back to the match's own.
let app: App;
let media: string;
let api: APIRequestContext;
let films: number;
let picture: Buffer;

test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-media-')));
  const png = join(media, 'poster.png');
  const made = spawnSync(
    'ffmpeg',
    ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=300x450', '-frames:v', '1', '-y', png],
    { stdio: ['ignore', 'inherit', 'inherit'] },
  );
  if (made.status !== 0) throw new Error('ffmpeg failed');
  picture = readFileSync(png);
  app = await startApp({ tmdb: true, env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  api = await ownerApi(app);
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: join(media, 'movies') } });
  expect(lib.status(), await lib.text()).toBe(201);
  films = (await lib.json()).id;
  await waitForLibrary(api, films, 3);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test("Change poster: one of TMDB's, an upload, then the match's own", async ({ page, context }) => {
  await signIn(page, app);
  const grid = await context.newPage();
  await grid.goto(`${app.base}/libraries/${films}`);
  const card = grid.getByRole('grid', { name: 'Films' }).getByRole('link', { name: /^Alien\b(?!s)/ });
  await expect(card.locator('img')).toHaveAttribute('src', /\/alien\.jpg$/);

  await page.goto(`${app.base}/libraries/${films}`);
  await page.getByRole('grid', { name: 'Films' }).getByRole('link', { name: /^Alien\b(?!s)/ }).click();
  await expect(page.getByRole('heading', { level: 1, name: 'Alien' })).toBeVisible();

  await page.getByRole('button', { name: 'Change poster' }).click();
  let dialog = page.getByRole('dialog', { name: 'Choose a poster' });
  const choices = dialog.getByRole('radiogroup', { name: "TMDB's posters" });
  // English and wordless posters first, then the French one.
  await expect(choices.getByRole('radio')).toHaveCount(4);
  await expect(choices.getByRole('radio', { name: 'Poster 1 of 4, en' })).toBeVisible();
  await expect(choices.getByRole('radio', { name: 'Poster 4 of 4, fr' })).toBeVisible();
  await choices.getByRole('radio', { name: 'Poster 2 of 4' }).check();
  await dialog.getByRole('button', { name: 'Use this poster' }).click();
  await expect(dialog).toBeHidden();
  const titlePoster = page.locator('.title-page .art img');
  await expect(titlePoster).toHaveAttribute('src', /\/alien-plain\.jpg$/);

  // A link into the server's own network is refused, and the reason shown.
  await page.getByRole('button', { name: 'Change poster' }).click();
  dialog = page.getByRole('dialog', { name: 'Choose a poster' });
  await dialog.getByLabel('Picture link').fill('http://127.0.0.1:9/poster.jpg');
  await dialog.getByRole('button', { name: 'Use this poster' }).click();
  await expect(dialog.getByRole('alert')).toHaveText(
    "That link points to this network, which isn't allowed. Upload the picture instead.",
  );
  await dialog.getByLabel('Picture link').fill('');

  await dialog.getByLabel('Upload a picture').setInputFiles({ name: 'poster.png', mimeType: 'image/png', buffer: picture });
  await dialog.getByRole('button', { name: 'Use this poster' }).click();
  await expect(dialog).toBeHidden();
  await expect(titlePoster).toHaveAttribute('src', /\/c-[0-9a-f]{24}\.jpg$/);
  // The grid in the other tab heard of the change and shows the upload.
  await expect(card.locator('img')).toHaveAttribute('src', /\/c-[0-9a-f]{24}\.jpg$/);
  await expect.poll(() => card.locator('img').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);

  await page.getByRole('button', { name: 'Change poster' }).click();
  dialog = page.getByRole('dialog', { name: 'Choose a poster' });
  await dialog.getByRole('button', { name: "Back to the match's poster" }).click();
  await expect(dialog).toBeHidden();
  await expect(titlePoster).toHaveAttribute('src', /\/alien\.jpg$/);
  await expect(card.locator('img')).toHaveAttribute('src', /\/alien\.jpg$/);
  await grid.close();
});
