import type { APIRequestContext, Page, Response } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, startFakeAI, test, type App, type FakeAI } from './support';

// The admin turns AI on with an OpenAI key at the fake model server, and
// another person adds a Google key of their own; neither key ever comes
// back to the browser.
const serverKey = 'sk-test-123456789';
const ownKey = 'AIza-second-person-key-4321';
let fake: FakeAI;
let app: App;
let api: APIRequestContext;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  fake = await startFakeAI();
  app = await startApp({
    env: {
      VELLUMCAST_AI_OPENAI_URL: `${fake.url}/openai/v1/`,
      VELLUMCAST_AI_GOOGLE_URL: `${fake.url}/google/v1beta/`,
    },
  });
  api = await ownerApi(app);
  const made = await api.post('/api/users', { data: { name: 'second', password: 'second password 12345' } });
  expect(made.status(), await made.text()).toBe(201);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await fake?.stop();
});

// Every reply body the page receives, to look for the keys in.
function recordReplies(page: Page): string[] {
  const bodies: string[] = [];
  page.on('response', (r: Response) => {
    void r.text().then(
      (t) => bodies.push(`${r.url()} ${t}`),
      () => {},
    );
  });
  return bodies;
}

async function expectNoKey(page: Page, bodies: string[]) {
  const dom = await page.evaluate(() => document.documentElement.outerHTML + document.body.innerText);
  for (const k of [serverKey, ownKey]) {
    expect(dom).not.toContain(k);
    for (const b of bodies) expect(b).not.toContain(k);
  }
}

test('the admin turns AI on with an OpenAI key', async ({ page }) => {
  const bodies = recordReplies(page);
  await signIn(page, app);
  await page.goto(`${app.base}/settings/ai`);
  const panel = page.getByRole('region', { name: 'AI features' });
  await expect(panel).toContainText('AI features are off on this server');
  await panel.getByRole('button', { name: 'Turn on AI features' }).click();
  const dialog = page.getByRole('dialog', { name: 'Turn on AI features' });
  await dialog.getByRole('checkbox', { name: 'Ask the library' }).check();
  await dialog.getByRole('checkbox', { name: 'Recap' }).uncheck();
  await dialog.getByRole('radio', { name: 'OpenAI' }).check();
  await dialog.getByLabel('Key', { exact: true }).fill(serverKey);
  await dialog.getByRole('button', { name: 'Check key' }).click();
  await expect(dialog.getByRole('group', { name: 'Model' })).toBeVisible();
  await dialog.getByRole('radio', { name: /GPT-6\.3 Astra/ }).check();
  await expect(dialog.getByRole('checkbox', { name: 'Let people use their own keys' })).toBeChecked();
  await dialog.getByRole('button', { name: 'Turn on' }).click();
  await expect(dialog).toBeHidden();
  await expect(panel).toContainText('GPT-6.3 Astra');
  await expect(panel).toContainText('…6789');
  await expect(panel.getByRole('switch', { name: 'Ask the library' })).toBeChecked();
  await expect(panel.getByRole('switch', { name: 'Recap' })).not.toBeChecked();
  await expect(panel.getByRole('table', { name: 'People' })).toContainText('second');
  await expectNoKey(page, bodies);
});

test('a second person adds a Google key of their own', async ({ page }) => {
  const bodies = recordReplies(page);
  await signIn(page, app, 'second', 'second password 12345');
  await page.goto(`${app.base}/account`);
  const mine = page.getByRole('region', { name: 'My AI' });
  await expect(mine.getByRole('switch', { name: 'Ask the library' })).toBeChecked();
  await expect(mine).toContainText("Sends your question, and this server's genres and ratings.");
  await mine.getByRole('button', { name: 'Add your key' }).click();
  await mine.getByRole('radio', { name: 'Google' }).check();
  await mine.getByLabel('Key', { exact: true }).fill(ownKey);
  await mine.getByRole('button', { name: 'Check key' }).click();
  await mine.getByRole('radio', { name: /Gemini 4 Carbon/ }).check();
  await mine.getByRole('button', { name: 'Save key' }).click();
  await expect(mine).toContainText('Gemini 4 Carbon');
  await expect(mine).toContainText('…4321');
  await expect(mine.getByRole('button', { name: 'Remove my key' })).toBeVisible();
  await expectNoKey(page, bodies);
  const admin = await (await api.get('/api/settings/ai')).text();
  expect(admin).not.toContain(ownKey);
  expect(admin).not.toContain(serverKey);
});
