import { expect, signIn, startClipsApp, startFakeAI, test, type ClipsApp, type FakeAI } from './support';

// A show's recap at the fake model server: made up to the episode the
// owner finished, shown as the story so far, and thrown away on a report.
let fake: FakeAI;
let app: ClipsApp;
let show = 0;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  fake = await startFakeAI();
  app = await startClipsApp({ tv: true, env: { VELLUMCAST_AI_OPENAI_URL: `${fake.url}/openai/v1/` } });
  const on = await app.api.post('/api/settings/ai/on', {
    data: { features: ['ask', 'recap'], key: { provider: 'openai', key: 'sk-test-123456789', model: 'gpt-6.3-astra' }, ownKeysAllowed: true },
  });
  expect(on.status(), await on.text()).toBe(200);
  show = (await (await app.api.get(`/api/libraries/${app.tv}/shows`)).json()).items[0].id;
  const season = await (await app.api.get(`/api/shows/${show}/seasons/1`)).json();
  const marked = await app.api.post(`/api/watch/episode/${season.episodes[0].id}/watched`);
  expect(marked.ok(), await marked.text()).toBe(true);
  const scripted = await fetch(`${fake.url}/_fake/script`, {
    method: 'PUT',
    body: JSON.stringify({
      answers: [{ when: 'previously on', form: { notes: 'S1E1: the snow.', lastTime: 'They met in the snow.', story: 'It began in winter.' } }],
    }),
  });
  expect(scripted.ok).toBe(true);
});
test.afterAll(async () => {
  await app?.stop();
  await fake?.stop();
});

test('the recap tells the story so far and a report throws it away', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/shows/${show}`);
  await page.getByRole('button', { name: 'Recap' }).click();
  const dialog = page.getByRole('dialog', { name: 'Story so far' });
  await expect(dialog).toContainText('They met in the snow.');
  await expect(dialog).toContainText('It began in winter.');
  await dialog.getByRole('button', { name: 'Report a spoiler' }).click();
  await expect(dialog.getByRole('status')).toContainText('thrown away');
  const after = await (await app.api.get(`/api/shows/${show}/recap`)).json();
  expect(after.state).toBe('none');
});
