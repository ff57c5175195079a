import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { expect, ownerApi, signIn, startApp, test, type App } from './support';
// @ts-expect-error: a plain JavaScript module shared with the build
import { buildDir } from '../../scripts/server.mjs';

// A person asks for Alien (found through the fake TMDB), the owner approves
// it in the Inbox, the empty fake Radarr gets the movie added, and the
// person's own list shows it approved.
let fake: ChildProcess;
let radarr: string;
let app: App;
let media: string | undefined;
const person = { name: 'ripley', password: 'ripley password 12345' };
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  fake = spawn(join(buildDir(), 'bin', 'vellumcast-fake-apps'), ['--app', 'radarr', '--key', 'k', '--empty'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  radarr = await new Promise<string>((ok, fail) => {
    fake.once('error', fail);
    fake.once('exit', (code) => fail(new Error(`fake apps exited with ${code}`)));
    createInterface({ input: fake.stdout! }).once('line', (l) => ok(l.trim()));
  });
  app = await startApp({ tmdb: true, env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key' } });
  const api = await ownerApi(app);
  media = mkdtempSync(join(tmpdir(), 'vc-web-requests-'));
  const films = join(media, 'movies');
  mkdirSync(films, { recursive: true });
  const lib = await api.post('/api/libraries', { data: { type: 'movie', name: 'Films', path: films } });
  expect(lib.status(), await lib.text()).toBe(201);
  const libraryId = (await lib.json()).id;
  const conn = await api.post('/api/integrations', {
    data: {
      kind: 'radarr',
      name: 'Radarr',
      url: radarr,
      apiKey: 'k',
      targets: [{ libraryId, rootFolder: '/movies', qualityProfileId: 1 }],
    },
  });
  expect(conn.status(), await conn.text()).toBe(201);
  const made = await api.post('/api/users', { data: person });
  expect(made.status(), await made.text()).toBe(201);
});
test.afterAll(async () => {
  await app?.stop();
  fake?.kill('SIGTERM');
  if (media) rmSync(media, { recursive: true, force: true });
});

test('a person requests a movie and the owner approves it', async ({ page, browser }) => {
  await signIn(page, app, person.name, person.password);
  await page.goto(app.base + '/requests');
  await page.getByLabel('Search titles to request').fill('Alien');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByRole('button', { name: /^Alien \(1979\)/ }).click();
  const ask = page.getByRole('form', { name: 'Request Alien' });
  await ask.getByRole('button', { name: 'Request' }).click();
  await expect(ask.getByRole('status')).toHaveText('Requested: Waiting for approval.');
  const mine = page.getByRole('region', { name: 'My requests' });
  await expect(mine.getByRole('listitem', { name: 'My request for Alien' })).toContainText('Waiting for approval');

  const owner = await (await browser.newContext()).newPage();
  await signIn(owner, app);
  await owner.goto(app.base + '/requests');
  const inbox = owner.getByRole('region', { name: /^Inbox/ });
  await expect(inbox.getByLabel('1 waiting')).toBeVisible();
  const item = inbox.getByRole('listitem', { name: 'Request for Alien' });
  await item.getByRole('button', { name: 'Approve' }).click();
  await expect(item).toContainText('Approved');

  const seen = await (await fetch(`${radarr}/fake/requests`)).json();
  const calls = (seen as { method: string; path: string }[]).map((r) => `${r.method} ${r.path}`);
  expect(calls).toContain('GET /api/v3/movie/lookup/tmdb');
  expect(calls).toContain('POST /api/v3/movie');

  await page.reload();
  await expect(mine.getByRole('listitem', { name: 'My request for Alien' })).toContainText('Approved');
});
