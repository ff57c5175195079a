import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { APIRequestContext } from '@playwright/test';
import { buildDir } from '../../scripts/server.mjs';
import { clipsCopy, expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// Review scores from the fake MDBList (key "demo") behind the real server.
let fake: ChildProcess;
let app: App;
let media: string;
let api: APIRequestContext;
let movies: number;

async function startFakeMdblist(): Promise<{ child: ChildProcess; url: string }> {
  const child = spawn(join(buildDir(), 'bin', 'vellumcast-fake-mdblist'), ['--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise<string>((ok, fail) => {
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`fake MDBList exited with ${code}`)));
    createInterface({ input: child.stdout! }).once('line', (l) => ok(l.trim()));
  });
  return { child, url };
}

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  const started = await startFakeMdblist();
  fake = started.child;
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-ratings-')));
  app = await startApp({
    tmdb: true,
    env: {
      VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
      VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key',
      VELLUMCAST_MDBLIST_BASE_URL: started.url,
    },
  });
  api = await ownerApi(app);
  movies = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, movies, 3);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  if (fake && fake.exitCode === null) {
    const gone = new Promise((r) => fake.once('exit', r));
    fake.kill('SIGTERM');
    await gone;
  }
  rmSync(media, { recursive: true, force: true });
});

test('an admin adds the key, turns scores on and puts IMDb first; the movie page lists it first', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/settings/ratings`);
  const panel = page.getByRole('region', { name: 'Ratings' });
  await panel.getByLabel('MDBList API key').fill('demo');
  await panel.getByLabel('Show review scores').check();
  await expect(panel.getByRole('checkbox', { name: 'IMDb' })).toBeChecked();
  await panel.getByRole('button', { name: 'Move up: IMDb' }).click();
  await panel.getByRole('button', { name: 'Move up: IMDb' }).click();
  await expect(panel.getByRole('button', { name: 'Move up: IMDb' })).toBeDisabled();
  await panel.getByRole('button', { name: 'Save ratings settings' }).click();
  await expect(panel.getByRole('status')).toHaveText('Saved.');
  // Write-only: the field is empty again and the key shows nowhere.
  await expect(panel.getByLabel('MDBList API key')).toHaveValue('');

  await page.goto(`${app.base}/libraries/${movies}`);
  await page.getByRole('grid', { name: 'Movies' }).getByRole('link', { name: /^Alien/ }).click();
  await expect(page.getByRole('heading', { name: 'Alien', level: 1 })).toBeVisible();
  // The first view queues the title; the scores follow within seconds.
  const scores = page.getByRole('list', { name: 'Review scores' });
  await expect(scores.getByRole('listitem').first()).toHaveAccessibleName('IMDb, 9.8 out of 10', { timeout: 45_000 });
  await expect(scores.getByRole('link', { name: 'IMDb page' })).toHaveAttribute('href', 'https://www.imdb.com/title/tt348/');
  await expect(scores.getByRole('listitem').nth(1)).toHaveAccessibleName(/^Rotten Tomatoes, \d+ percent$/);

  // Scores off: a refresh says what to do.
  const off = await api.put('/api/settings', { data: { ratingsEnabled: false } });
  expect(off.status(), await off.text()).toBe(200);
  await page.getByRole('button', { name: 'Fetch review scores again' }).click();
  await expect(page.getByRole('alert')).toHaveText('Review scores are off. Turn them on in Settings › Server › Ratings.');
});
