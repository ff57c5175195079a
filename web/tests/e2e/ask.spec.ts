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
