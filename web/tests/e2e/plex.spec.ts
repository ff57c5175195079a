import { spawn, type ChildProcess } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { clipsDir, expect, ownerApi, ownerName, runSql, signIn, startApp, test, waitForLibrary, type App } from './support';
// @ts-expect-error: a plain JavaScript module shared with the build
import { buildDir } from '../../scripts/server.mjs';

// A server pointed at the fake Plex program: the admin signs in on the
// fake's own page, connects its server, maps the owner and the movie
// section, and finds the mapping again after a reload. The local library
// holds the one clip of Alien, which the fake's owner (Ada) has watched.
let fake: ChildProcess;
let app: App;
let serverUrl: string;
let media: string;
let alienId: number;
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  fake = spawn(join(buildDir(), 'bin', 'vellumcast-fake-plex'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [account, server] = await new Promise<string[]>((ok, fail) => {
    fake.once('error', fail);
    fake.once('exit', (code) => fail(new Error(`fake Plex exited with ${code}`)));
    const lines: string[] = [];
    createInterface({ input: fake.stdout! }).on('line', (l) => {
      lines.push(l.trim());
      if (lines.length === 2) ok(lines);
    });
  });
  serverUrl = server;
  app = await startApp({
    tmdb: true,
    env: {
      VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key',
      VELLUMCAST_PLEX_CLIENTS_URL: account,
      VELLUMCAST_PLEX_ACCOUNT_URL: account,
      VELLUMCAST_PLEX_SIGNIN_URL: account,
    },
  });
  const api = await ownerApi(app);
  media = mkdtempSync(join(tmpdir(), 'vc-web-plex-'));
  const films = join(media, 'films');
  mkdirSync(join(films, 'Alien (1979)'), { recursive: true });
  copyFileSync(join(clipsDir(), 'movies', 'Alien (1979)', 'Alien (1979).mp4'), join(films, 'Alien (1979)', 'Alien (1979).mp4'));
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: films } });
  expect(lib.status(), await lib.text()).toBe(201);
  const libId = (await lib.json()).id;
  await waitForLibrary(api, libId, 1);
  const items = (await (await api.get(`/api/libraries/${libId}/items`)).json()).items;
  alienId = items.find((i: { title: string }) => i.title.startsWith('Alien')).id;
});
test.afterAll(async () => {
  await app?.stop();
  fake?.kill('SIGTERM');
  if (media) rmSync(media, { recursive: true, force: true });
});

test('sign in to Plex, connect and map', async ({ page, context }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/plex');
  const plex = page.getByRole('region', { name: 'Plex' });
  await plex.getByRole('button', { name: 'Sign in to Plex' }).click();
  await expect(plex.getByText('Waiting for Plex…')).toBeVisible();
  const [approval] = await Promise.all([
    context.waitForEvent('page'),
    plex.getByRole('link', { name: 'Open Plex sign-in' }).click(),
  ]);
  await approval.getByRole('button', { name: 'Approve' }).click();
  await expect(approval.getByText('Approved')).toBeVisible();
  await approval.close();

  await expect(plex.getByRole('radiogroup', { name: 'Server' })).toBeVisible();
  await plex.getByRole('combobox', { name: 'Address' }).fill(serverUrl);
  await plex.getByRole('button', { name: 'Connect' }).click();
  await expect(plex.getByLabel('Plex connection')).toContainText('connected');

  await plex.getByRole('combobox', { name: 'Local account for Ada' }).selectOption({ label: ownerName });
  await plex.getByRole('combobox', { name: 'Local library for Movies' }).selectOption({ label: 'Films' });
  await plex.getByRole('button', { name: 'Save mappings' }).click();
  await expect(plex.getByRole('status')).toHaveText('Mappings saved.');

  await page.reload();
  const again = page.getByRole('region', { name: 'Plex' });
  await expect(again.getByRole('combobox', { name: 'Local account for Ada' }).locator('option:checked')).toHaveText(ownerName);
  await expect(again.getByRole('combobox', { name: 'Local library for Movies' }).locator('option:checked')).toHaveText('Films');
});

test('preview an import, import it and see the run complete', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/plex');
  const plex = page.getByRole('region', { name: 'Plex' });
  await plex.getByRole('button', { name: 'Preview import' }).click();
  const preview = plex.getByRole('table', { name: 'Import preview' });
  await expect(preview).toBeVisible();
  await expect(preview.getByRole('columnheader', { name: 'Will mark watched' })).toBeVisible();
  // Ada's Alien is the local clip: one mark to make.
  await expect(preview.getByRole('row', { name: /^Ada 1 0 / })).toBeVisible();
  // Its examples and the people's states read as words, never as codes.
  await expect(preview.getByRole('list', { name: 'Examples for Ada' })).toContainText('Alien (will be marked watched)');
  await expect(preview).not.toContainText(/willMark|alreadyWatched|localKept|\b[a-z]+_[a-z_]+\b/);
  await expect(plex.getByRole('table', { name: 'People on Plex' })).not.toContainText(/\b[a-z]+_[a-z_]+\b/);
  await expect(plex.getByRole('checkbox', { name: 'Keep in sync every 15 minutes' })).not.toBeChecked();
  await plex.getByRole('button', { name: 'Import', exact: true }).click();
  const runs = plex.getByRole('table', { name: 'Import runs' });
  await expect(runs.getByRole('row').nth(1)).toContainText('Complete');

  const api = await ownerApi(app);
  const list = await api.get('/api/integrations/plex/connections/1/runs');
  expect(list.status()).toBe(200);
  const run = (await list.json()).items[0];
  expect(run.status).toBe('complete');
  expect(run.counts.marked).toBe(1);
  // When it started, as a local date and time, not the answer's own text.
  const started = await page.evaluate((t) => new Date(t).toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' }), run.startedAt);
  await expect(runs.getByRole('row').nth(1).getByRole('cell').first()).toHaveText(started);
  await expect(runs).not.toContainText(run.startedAt);

  // The owner is Ada here: Alien is watched on its title page.
  await page.goto(`${app.base}/movies/${alienId}`);
  await expect(page.getByRole('button', { name: 'Mark unwatched' })).toBeVisible();
});

test('turn sending on for Ada, and off again from her own settings', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/plex');
  const sending = page.getByRole('table', { name: 'Sending watched marks' });
  const row = sending.getByRole('row', { name: new RegExp(`^${ownerName} `) });
  await expect(row).toContainText('Off');
  await row.getByRole('checkbox', { name: `Send watched marks for ${ownerName}` }).check();
  await expect(row).toContainText('On');
  await expect(row).toContainText('Ready');

  // The owner is Ada here: her own switch shows on.
  await page.goto(app.base + '/account');
  const mine = page.getByRole('region', { name: 'Plex' });
  const own = mine.getByRole('checkbox', { name: 'Send my watched marks to Plex' });
  await expect(own).toBeChecked();
  await expect(mine.getByRole('heading', { name: 'Recently sent' })).toBeVisible();
  await own.uncheck();
  await expect(own).not.toBeChecked();

  await page.goto(app.base + '/settings/plex');
  await page.reload();
  const after = page.getByRole('table', { name: 'Sending watched marks' }).getByRole('row', { name: new RegExp(`^${ownerName} `) });
  await expect(after).toContainText('Off');
  await expect(after.getByRole('checkbox', { name: `Send watched marks for ${ownerName}` })).toBeChecked();
});

test('as Ada, delete the Alien viewing: gone after a reload and after the next import', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/activity');
  await page.getByRole('tab', { name: 'Plex history' }).click();
  const history = page.getByRole('list', { name: 'Plex history' });
  await expect(history.getByRole('listitem')).toHaveCount(1);
  await expect(history.getByRole('listitem').first()).toContainText('Alien');
  await history.getByRole('button', { name: 'Delete Alien' }).click();
  await expect(page.getByText('No Plex history.')).toBeVisible();

  await page.reload();
  await page.getByRole('tab', { name: 'Plex history' }).click();
  await expect(page.getByText('No Plex history.')).toBeVisible();

  // The next import reads Ada's history again and leaves the deleted one out.
  const api = await ownerApi(app);
  const started = await api.post('/api/integrations/plex/connections/1/previews');
  expect(started.status(), await started.text()).toBe(202);
  const previewId = (await started.json()).id;
  await expect
    .poll(async () => (await (await api.get(`/api/integrations/plex/connections/1/previews/${previewId}`)).json()).status)
    .toBe('complete');
  const run = await api.post('/api/integrations/plex/connections/1/runs', { data: { previewId } });
  expect(run.status(), await run.text()).toBe(202);
  const runId = (await run.json()).id;
  await expect
    .poll(async () => (await (await api.get(`/api/integrations/plex/connections/1/runs/${runId}`)).json()).history, {
      timeout: 30_000,
    })
    .toBe('complete');
  await page.reload();
  await page.getByRole('tab', { name: 'Plex history' }).click();
  await expect(page.getByText('No Plex history.')).toBeVisible();
});

test("a connection's problem reads as its own words after its state", async ({ page }) => {
  runSql(app.dataDir, `UPDATE plex_connections SET problem = 'authorization_lost';`);
  await signIn(page, app);
  await page.goto(app.base + '/settings/plex');
  const plex = page.getByRole('region', { name: 'Plex' });
  await expect(plex.getByLabel('Plex connection')).toContainText(
    'Status: connected (Plex no longer accepts the sign-in)',
  );
  runSql(app.dataDir, `UPDATE plex_connections SET problem = '';`);
});

test('when the admin who connected Plex is gone, another admin signs in again', async ({ page, context }) => {
  const api = await ownerApi(app);
  const made = await api.post('/api/users', { data: { name: 'bea', password: 'bea password 12345' } });
  expect(made.status(), await made.text()).toBe(201);
  // The connection as one Bea made before she stopped being an admin.
  runSql(app.dataDir, `UPDATE plex_connections SET authorized_by = ${(await made.json()).id};`);
  await signIn(page, app);
  await page.goto(app.base + '/settings/plex');
  const plex = page.getByRole('region', { name: 'Plex' });
  await expect(plex.getByLabel('Plex connection')).toContainText('needs an admin to sign in again');
  await plex.getByRole('button', { name: 'Sign in to Plex' }).click();
  const [approval] = await Promise.all([
    context.waitForEvent('page'),
    plex.getByRole('link', { name: 'Open Plex sign-in' }).click(),
  ]);
  await approval.getByRole('button', { name: 'Approve' }).click();
  await expect(approval.getByText('Approved')).toBeVisible();
  await approval.close();
  await plex.getByRole('combobox', { name: 'Address' }).fill(serverUrl);
  await plex.getByRole('button', { name: 'Connect', exact: true }).click();
  await expect(plex.getByLabel('Plex connection')).toContainText('Status: connected');
  await expect(plex.getByRole('button', { name: 'Sign in to Plex' })).toHaveCount(0);
});
