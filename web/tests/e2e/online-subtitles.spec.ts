import { spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { expect, ownerApi, signIn, startApp, test, type App } from './support';
// @ts-expect-error: a plain JavaScript module shared with the build
import { buildDir } from '../../scripts/server.mjs';

// A server with an OpenSubtitles key pointed at the fake program (account
// vellum / secret): the admin's Settings › Subtitles.
let fake: ChildProcess;
let app: App;
test.describe.configure({ mode: 'serial' });
test.use({ allowStatuses: [422] });
test.beforeAll(async () => {
  fake = spawn(join(buildDir(), 'bin', 'vellumcast-fake-opensubtitles'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise<string>((ok, fail) => {
    fake.once('error', fail);
    fake.once('exit', (code) => fail(new Error(`fake OpenSubtitles exited with ${code}`)));
    createInterface({ input: fake.stdout! }).once('line', (l) => ok(l.trim()));
  });
  app = await startApp({
    env: { VELLUMCAST_OPENSUBTITLES_API_KEY: 'test', VELLUMCAST_OPENSUBTITLES_BASE_URL: url },
  });
  await (await ownerApi(app)).dispose();
});
test.afterAll(async () => {
  await app?.stop();
  if (fake && fake.exitCode === null) {
    const gone = new Promise((r) => fake.once('exit', r));
    fake.kill('SIGTERM');
    await gone;
  }
});

test('the admin signs the server in to OpenSubtitles; the password is never shown back', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Subtitles' });
  await expect(panel.getByText("No OpenSubtitles account: downloads count against this server's address.")).toBeVisible();

  await panel.getByLabel('OpenSubtitles username').fill('vellum');
  await panel.getByLabel('OpenSubtitles password').fill('wrong');
  await panel.getByRole('button', { name: 'Save subtitle settings' }).click();
  await expect(panel.getByRole('alert')).toHaveText('OpenSubtitles refused that username and password.');

  await panel.getByLabel('OpenSubtitles password').fill('secret');
  await panel.getByLabel('Subtitle languages').fill('EN, pt-BR, english');
  await panel.getByRole('radio', { name: 'Admins only' }).check();
  await panel.getByRole('button', { name: 'Save subtitle settings' }).click();
  await expect(panel.getByText('Signed in to OpenSubtitles as vellum (Sub leecher).')).toBeVisible();
  await expect(panel.getByLabel('OpenSubtitles password')).toHaveValue('');
  await expect(panel.getByLabel('Subtitle languages')).toHaveValue('en, pt-br');

  await page.reload();
  await expect(panel.getByLabel('OpenSubtitles username')).toHaveValue('vellum');
  await expect(panel.getByLabel('OpenSubtitles password')).toHaveValue('');
  await expect(panel.getByRole('radio', { name: 'Admins only' })).toBeChecked();
});
