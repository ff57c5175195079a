import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// A person reports a problem from the player and another from the season
// page; each waits in the owner's Inbox under the episode's title with what
// the person wrote, and leaves it once marked resolved.
let app: ClipsApp;
const person = { name: 'dana', password: 'dana password 12345' };
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp({ tv: true });
  const made = await app.api.post('/api/users', { data: person });
  expect(made.status(), await made.text()).toBe(201);
});
test.afterAll(async () => {
  await app?.stop();
});

test('problems reported in the player and on an episode reach the Inbox', async ({ page, browser }) => {
  await signIn(page, app, person.name, person.password);
  await page.getByRole('link', { name: 'Shows', exact: true }).click();
  await page.getByRole('grid', { name: 'Shows' }).getByRole('link', { name: /Dragon Throne/ }).click();
  await page.getByRole('link', { name: 'Season 1' }).click();
  const episode = page.getByRole('listitem').filter({ hasText: 'Winter' });
  await episode.getByRole('button', { name: 'Play', exact: true }).click();

  const player = page.getByRole('dialog', { name: 'Playing Dragon Throne: Winter' });
  await player.getByRole('button', { name: 'Report a problem' }).click();
  const inPlayer = player.getByRole('form', { name: 'Report a problem' });
  await inPlayer.getByLabel('What is wrong').selectOption('audio');
  await inPlayer.getByLabel('Note').fill('The sound runs <b>late</b>');
  await inPlayer.getByRole('button', { name: 'Send' }).click();
  await expect(player.getByRole('status').filter({ hasText: 'Thanks' })).toHaveText('Thanks: an admin will look at it.');
  await player.getByRole('button', { name: 'Close player' }).click();

  await episode.getByRole('button', { name: 'Report a problem' }).click();
  const onPage = episode.getByRole('form', { name: 'Report a problem' });
  await onPage.getByLabel('Note').fill('Blocks in the picture');
  await onPage.getByRole('button', { name: 'Send' }).click();
  await expect(episode.getByRole('status')).toHaveText('Thanks: an admin will look at it.');

  const owner = await (await browser.newContext()).newPage();
  await signIn(owner, app);
  await owner.goto(app.base + '/requests');
  const inbox = owner.getByRole('region', { name: /^Inbox/ });
  await expect(inbox.getByLabel('2 waiting')).toBeVisible();
  const reports = inbox.getByRole('listitem', { name: 'Problem with Dragon Throne · S01E01 · Winter' });
  await expect(reports).toHaveCount(2);
  // What the person wrote is shown as text, never as markup.
  const sound = reports.filter({ hasText: 'The sound runs <b>late</b>' });
  await expect(sound).toContainText('audio');
  await expect(sound).toContainText(`reported by ${person.name}`);
  await expect(reports.filter({ hasText: 'Blocks in the picture' })).toContainText('video');
  await sound.getByRole('button', { name: 'Mark resolved' }).click();
  await expect(reports).toHaveCount(1);
  await expect(inbox.getByLabel('1 waiting')).toBeVisible();
});
