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
