import { spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';
// @ts-expect-error: a plain JavaScript module shared with the build
import { buildDir } from '../../scripts/server.mjs';

// Alien is held by a fake Radarr over the library's own movies folder: the
// Delete dialog shows Radarr's plan, Radarr deletes the movie's folder, and
// the movie leaves the library once the folder is gone.
let fake: ChildProcess;
let app: ClipsApp;
let radarr: string;
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp();
  fake = spawn(join(buildDir(), 'bin', 'vellumcast-fake-apps'), ['--app', 'radarr', '--key', 'k', '--root', join(app.media, 'movies')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  radarr = await new Promise<string>((ok, fail) => {
    fake.once('error', fail);
    fake.once('exit', (code) => fail(new Error(`fake apps exited with ${code}`)));
    createInterface({ input: fake.stdout! }).once('line', (l) => ok(l.trim()));
  });
  const conn = await app.api.post('/api/integrations', { data: { kind: 'radarr', name: 'Radarr', url: radarr, apiKey: 'k' } });
  expect(conn.status(), await conn.text()).toBe(201);
});
test.afterAll(async () => {
  await app?.stop();
  fake?.kill('SIGTERM');
});

test.describe('replacing', () => {
  // Radarr lists another file as the movie's: the refusal is its answer.
  test.use({ allowStatuses: [422] });
  test("a file Radarr doesn't list as the movie's is not replaced", async ({ page }) => {
    await signIn(page, app);
    await page.goto(`${app.base}/movies/${app.alien.movie}`);
    await page.getByRole('button', { name: 'Replace file…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Replace this file?' });
    await expect(dialog).toContainText('Radarr marks the release');
    await dialog.getByRole('button', { name: 'Replace', exact: true }).click();
    await expect(dialog.getByRole('alert')).toHaveText("Radarr doesn't list this file as the movie's, so it can't replace it.");
    await dialog.getByRole('button', { name: 'Cancel' }).click();
  });
});

test('a movie held by Radarr is deleted through it and leaves the library', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/movies/${app.alien.movie}`);
  await page.getByRole('button', { name: 'Delete…' }).click();
  const dialog = page.getByRole('dialog', { name: /^Delete Alien/ });
  const plan = dialog.getByRole('listitem').filter({ hasText: 'Radarr' });
  await expect(plan).toContainText('1 file');
  await expect(plan).toContainText('moves to /recycle');
  await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
  await expect(dialog.getByRole('status')).toHaveText('Deleted 1 file.');

  const titles = async () => {
    const items = (await (await app.api.get(`/api/libraries/${app.movies}/items`)).json()).items as { title: string }[];
    return items.map((i) => i.title);
  };
  await expect.poll(titles, { timeout: 30_000 }).not.toContain(app.alien.title);
  const seen = (await (await fetch(`${radarr}/fake/requests`)).json()) as { method: string; path: string; query: string }[];
  const calls = seen.map((r) => `${r.method} ${r.path}${r.query ? `?${r.query}` : ''}`);
  expect(calls).toContain('PUT /api/v3/movie/editor');
  expect(calls).toContain('DELETE /api/v3/movie/1?addImportExclusion=false&deleteFiles=true');
});
