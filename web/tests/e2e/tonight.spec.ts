import { expect, signIn, startTonightApp, test, type ClipsApp, type FakeAI } from './support';

// Tonight on Home at the fake model server: the offer row's "Turn on
// Tonight" brings the row with the Alien card and its reason, without a
// reload, once the picks arrive with tonight.changed.
let fake: FakeAI;
let app: ClipsApp;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  // Every shortlist number gets a reason of its own, so the card's reason
  // is known once the request shows where Alien stood.
  const picks = Array.from({ length: 12 }, (_, i) => ({ number: i + 1, reason: `Reason number ${i + 1}` }));
  ({ fake, app } = await startTonightApp([{ when: 'Shortlist:', form: { taste: 'Scary.', picks } }]));
});
test.afterAll(async () => {
  await app?.stop();
  await fake?.stop();
});

test('Turn on Tonight shows the row with the Alien card and its reason', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/');
  const offer = page.getByRole('region', { name: 'Tonight' });
  await expect(offer.getByRole('button', { name: 'Not now' })).toBeVisible();
  await offer.getByRole('button', { name: 'Turn on Tonight' }).click();

  const row = page.getByRole('region', { name: 'Tonight' });
  const alien = row.getByRole('link', { name: /^Alien/ });
  await expect(alien).toBeVisible();
  await expect(row.getByText(/^Picked by AI from \d+ titles? you could watch/)).toBeVisible();
  const seen = (await (await fetch(`${fake.url}/_fake/requests`)).json()) as { path: string; body: string }[];
  const asked = seen.filter((r) => r.path.includes('chat/completions'));
  expect(asked.length).toBe(1);
  const input = JSON.stringify(JSON.parse(asked[0].body));
  const number = /\\n(\d+)\. Alien/.exec(input)?.[1];
  expect(number, input).toBeTruthy();
  await expect(alien).toContainText(`Reason number ${number}`);
  await expect(row.getByRole('button', { name: 'Turn on Tonight' })).toBeHidden();
});
