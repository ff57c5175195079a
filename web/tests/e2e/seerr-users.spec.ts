import { spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { expect, ownerApi, signIn, startApp, test, type App } from './support';
// @ts-expect-error: a plain JavaScript module shared with the build
import { buildDir } from '../../scripts/server.mjs';

// With Seerr connected, the owner links a person to one of Seerr's users
// under People; the link stays and can be taken away again.
let fake: ChildProcess;
let app: App;
const person = { name: 'eli', password: 'eli password 12345' };
test.beforeAll(async () => {
  fake = spawn(join(buildDir(), 'bin', 'vellumcast-fake-apps'), ['--app', 'seerr', '--key', 'k'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const seerr = await new Promise<string>((ok, fail) => {
    fake.once('error', fail);
    fake.once('exit', (code) => fail(new Error(`fake apps exited with ${code}`)));
    createInterface({ input: fake.stdout! }).once('line', (l) => ok(l.trim()));
  });
  app = await startApp();
  const api = await ownerApi(app);
  const conn = await api.post('/api/integrations', { data: { kind: 'seerr', name: 'Seerr', url: seerr, apiKey: 'k' } });
  expect(conn.status(), await conn.text()).toBe(201);
  const made = await api.post('/api/users', { data: person });
  expect(made.status(), await made.text()).toBe(201);
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  fake?.kill('SIGTERM');
});

test('the owner links a person to a Seerr user', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/people');
  const people = page.getByRole('region', { name: 'People' });
  const chooser = people.getByLabel(`Seerr user for ${person.name}`);
  await expect(chooser).toHaveValue('0');
  await expect(chooser.getByRole('option', { name: 'Alice' })).toHaveCount(1);
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/users') && r.request().method() === 'GET');
  await chooser.selectOption({ label: 'Alice' });
  await saved;
  await page.reload();
  await expect(chooser).toHaveValue('2');
  await chooser.selectOption({ label: 'Not linked' });
  await expect(chooser).toHaveValue('0');
  await page.reload();
  await expect(chooser).toHaveValue('0');
});

test('a person not linked to a Seerr user is told why they cannot request, and what to ask for', async ({ page }) => {
  await signIn(page, app, person.name, person.password);
  await page.goto(app.base + '/requests');
  const ask = page.getByRole('region', { name: 'Ask for a title' });
  await expect(ask).toContainText('Your account isn’t linked to a Seerr user, so you can’t request yet. Ask an admin to link it.');
  await expect(ask).not.toContainText("Requests aren't set up on this server.");
});

test("the Inbox's count, its Seerr line and its empty words agree", async ({ page }) => {
  await signIn(page, app);
  const got = await page.request.get(app.base + '/api/requests/inbox');
  expect(got.status()).toBe(200);
  const inbox = await got.json();
  const waiting =
    inbox.requests.filter((r: { status: string }) => r.status === 'pending').length + inbox.problems.length + (inbox.seerr?.pending ?? 0);
  await page.goto(app.base + '/requests');
  const panel = page.getByRole('region', { name: /^Inbox/ });
  await expect(panel.getByLabel(`${waiting} waiting`)).toBeVisible();
  await expect(panel.getByText('Nothing waits for you.')).toHaveCount(waiting === 0 ? 1 : 0);
  if (inbox.seerr?.pending) await expect(panel).toContainText(`${inbox.seerr.pending} request${inbox.seerr.pending === 1 ? '' : 's'} wait`);
});
