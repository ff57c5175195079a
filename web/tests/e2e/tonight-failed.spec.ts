import { expect, signIn, startTonightApp, test, type ClipsApp, type FakeAI } from './support';

// A Tonight day the model server could not make: Home still draws the
// Tonight row, with no cards, saying why today's picks are missing and
// what happens next.
let fake: FakeAI;
let app: ClipsApp;

test.beforeAll(async () => {
  ({ fake, app } = await startTonightApp([{ when: 'Shortlist:', status: 500, body: '{"error":{}}' }]));
});
test.afterAll(async () => {
  await app?.stop();
  await fake?.stop();
});

test('a failed day shows the Tonight row with why and no cards', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/');
  await page.getByRole('region', { name: 'Tonight' }).getByRole('button', { name: 'Turn on Tonight' }).click();

  const row = page.getByRole('region', { name: 'Tonight' });
  await expect(row.getByRole('note')).toHaveText("Today's picks couldn't be made. OpenAI is busy.");
  // What happens next, and no counts of a try that made nothing.
  await expect(row.getByText('VellumCast will try again in a few minutes.')).toBeVisible();
  await expect(row.getByText(/Picked by AI from/)).toHaveCount(0);
  await expect(row.getByRole('heading', { name: 'Tonight' })).toBeVisible();
  await expect(row.getByRole('link')).toHaveCount(0);
  await expect(row.getByRole('button', { name: 'Turn on Tonight' })).toBeHidden();
});
