import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { expect, ownerApi, signIn, startApp, test, type App } from './support';
// @ts-expect-error: a plain JavaScript module shared with the build
import { buildDir } from '../../scripts/server.mjs';

// The fake Radarr connected from Settings: its root folder mapped onto the
// movie library with the suggestion, the webhook set up at this server's
// address, and the app's events showing on the list.
let fake: ChildProcess;
let radarr: string;
let app: App;
let media: string | undefined;
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  fake = spawn(join(buildDir(), 'bin', 'vellumcast-fake-apps'), ['--app', 'radarr', '--key', 'k'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  radarr = await new Promise<string>((ok, fail) => {
    fake.once('error', fail);
    fake.once('exit', (code) => fail(new Error(`fake apps exited with ${code}`)));
    createInterface({ input: fake.stdout! }).once('line', (l) => ok(l.trim()));
  });
  app = await startApp();
  const api = await ownerApi(app);
  // A folder named as the app's root, holding folders of its movies: the
  // suggestion maps the root onto it.
  media = mkdtempSync(join(tmpdir(), 'vc-web-arr-'));
  const films = join(media, 'movies');
  for (const f of ['Alien (1979)', 'Blade Runner (1982)']) mkdirSync(join(films, f), { recursive: true });
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: films } });
  expect(lib.status(), await lib.text()).toBe(201);
});
test.afterAll(async () => {
  await app?.stop();
  fake?.kill('SIGTERM');
  if (media) rmSync(media, { recursive: true, force: true });
});

test('connect Radarr, map its root and set up the webhook', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/integrations');
  const panel = page.getByRole('region', { name: 'Integrations' });
  await panel.getByRole('button', { name: 'Add Radarr, Sonarr or Seerr' }).click();
  const dialog = page.getByRole('dialog', { name: 'Connect an app' });
  await dialog.getByLabel('Kind').selectOption('radarr');
  await dialog.getByLabel('Name').fill('Radarr');
  await dialog.getByLabel('Address').fill(radarr);
  await dialog.getByLabel('API key').fill('k');
  await dialog.getByRole('button', { name: 'Test' }).click();
  await expect(dialog.getByRole('status')).toHaveText(/^Radarr 5\./);
  await dialog.getByRole('button', { name: 'Connect' }).click();
  const list = panel.getByRole('list', { name: 'Connections' });
  await expect(list).toContainText('Connected');

  await list.getByRole('button', { name: 'Radarr' }).click();
  const card = panel.getByRole('article', { name: 'Connection Radarr' });
  await card.getByRole('button', { name: 'Use suggestion' }).first().click();
  await expect(card.getByText('Not in a library')).toHaveCount(0);
  await expect(card.getByText('→ Films')).toBeVisible();

  await card.getByLabel("This server's address").fill(app.base);
  await card.getByRole('button', { name: 'Set up webhook' }).click();
  await expect(panel.getByRole('status')).toHaveText('Webhook set up.');

  const sent = await fetch(`${radarr}/fake/event`, { method: 'POST', body: JSON.stringify({ eventType: 'Test' }) });
  expect((await sent.json()).status).toBe(204);
  await page.reload();
  await expect(page.getByRole('list', { name: 'Connections' })).toContainText('Last event');
});
