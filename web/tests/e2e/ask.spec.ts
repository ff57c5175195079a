import { expect, signIn, startClipsApp, startFakeAI, test, type ClipsApp, type FakeAI } from './support';

// Ask the library at the fake model server: a question read as Horror
// finds Alien, and taking the chip off runs the rest without a model.
let fake: FakeAI;
let app: ClipsApp;

const form = {
  reading: 'Something scary.',
  kind: 'any',
  genres: ['Horror'],
  yearFrom: 0,
  yearTo: 0,
  runtimeMin: 0,
  runtimeMax: 0,
  contentRatings: [],
  people: [],
  watched: 'any',
  sort: 'rating',
  order: 'default',
  titles: [],
  suggest: [],
  understood: true,
};

async function modelCalls(): Promise<number> {
  const seen = (await (await fetch(`${fake.url}/_fake/requests`)).json()) as { path: string }[];
  return seen.filter((r) => r.path.includes('chat/completions')).length;
}

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  fake = await startFakeAI();
  app = await startClipsApp({ env: { VELLUMCAST_AI_OPENAI_URL: `${fake.url}/openai/v1/` } });
  const on = await app.api.post('/api/settings/ai/on', {
    data: { features: ['ask', 'recap'], key: { provider: 'openai', key: 'sk-test-123456789', model: 'gpt-6.3-astra' }, ownKeysAllowed: true },
  });
  expect(on.status(), await on.text()).toBe(200);
  const scripted = await fetch(`${fake.url}/_fake/script`, {
    method: 'PUT',
    body: JSON.stringify({ answers: [{ when: 'scary films', form }] }),
  });
  expect(scripted.ok).toBe(true);
});
test.afterAll(async () => {
  await app?.stop();
  await fake?.stop();
});

test('a question read as Horror finds Alien, and its chip comes off without a model', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/');
  const ask = page.getByRole('region', { name: 'Ask the library' });
  await ask.getByRole('searchbox', { name: 'Ask the library' }).fill('scary films');
  await ask.getByRole('button', { name: 'Ask' }).click();
  await expect(ask.getByRole('link', { name: /^Alien/ })).toBeVisible();
  const chip = ask.getByRole('button', { name: 'Remove Genre: Horror' });
  await expect(chip).toBeVisible();
  const calls = await modelCalls();
  expect(calls).toBe(1);
  await chip.click();
  await expect(chip).toBeHidden();
  await expect(ask.getByRole('button', { name: 'Remove Sorted by: Highest rated' })).toBeVisible();
  await expect(ask.getByRole('link', { name: /^Alien/ })).toBeVisible();
  expect(await modelCalls()).toBe(calls);
});

test('the Ask button says "Asking…" while the model reads the question', async ({ page }) => {
  await signIn(page, app);
  let release: () => void = () => undefined;
  const held = new Promise<void>((ok) => (release = ok));
  await page.route('**/api/ask', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(app.base + '/');
  const ask = page.getByRole('region', { name: 'Ask the library' });
  await ask.getByRole('searchbox', { name: 'Ask the library' }).fill('scary films');
  await ask.getByRole('button', { name: 'Ask', exact: true }).click();
  await expect(ask.getByRole('button', { name: 'Asking…', exact: true })).toBeDisabled();
  release();
  await expect(ask.getByRole('link', { name: /^Alien/ })).toBeVisible();
  await expect(ask.getByRole('button', { name: 'Ask', exact: true })).toBeEnabled();
});

test('a person without Ask the library is told why where its box would be', async ({ page }) => {
  const made = await app.api.post('/api/users', { data: { name: 'noor', password: 'noor-password-1' } });
  expect(made.status(), await made.text()).toBe(201);
  const noor = (await made.json()).id;
  await signIn(page, app, 'noor', 'noor-password-1');
  for (const [access, words] of [
    ['none', 'owner hasn’t turned on AI features for you, so you can’t ask the library in your own words.'],
    ['own', 'owner hasn’t shared the server’s AI key with you: add a key of your own under Account & devices to ask the library in your own words.'],
  ]) {
    await test.step(access, async () => {
      const set = await app.api.put(`/api/users/${noor}/ai`, { data: { access } });
      expect(set.status(), await set.text()).toBe(200);
      await page.goto(app.base + '/');
      await expect(page.getByText(words)).toBeVisible();
      await expect(page.getByRole('searchbox', { name: 'Ask the library' })).toHaveCount(0);
      // Their own AI settings say it too.
      if (access === 'none') {
        await page.goto(app.base + '/account');
        await expect(page.getByRole('region', { name: 'My AI' })).toContainText('An admin hasn’t turned on AI features for you');
      }
    });
  }
});
