import { request, type APIRequestContext } from '@playwright/test';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// The owner makes a second account with a rating limit in the browser; that
// person then never meets the hidden title, and sees no server settings.
let app: ClipsApp;
let api: APIRequestContext;
let libraryId: number;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp();
  api = app.api;
  libraryId = app.movies;
});
test.afterAll(async () => {
  await app?.stop();
});

test('an owner adds a person with a rating limit, who never sees the title it hides', async ({ page, browser }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/people');
  const people = page.getByRole('region', { name: 'People' });
  await people.getByRole('button', { name: 'Add person' }).click();
  const form = people.getByRole('form', { name: 'Add person' });
  // The rule is in sight before it is broken.
  await expect(form.getByText('At least 8 characters.')).toBeVisible();
  await form.getByLabel('Name').fill('sam');
  await form.getByLabel('Password').fill('sam-password-1');
  await form.getByRole('button', { name: 'Save' }).click();
  await expect(people.getByRole('list', { name: 'People' }).getByText('sam', { exact: true })).toBeVisible();
  // The focus goes on to the new person's next step, not to the page.
  await expect(people.getByRole('button', { name: 'Limits for sam' })).toBeFocused();

  await people.getByRole('button', { name: 'Limits for sam' }).click();
  const limits = page.getByRole('dialog', { name: 'What sam can watch' });
  await limits.getByLabel('Highest rating').selectOption('teens');
  await limits.getByRole('button', { name: 'Save limits' }).click();
  await expect(limits.getByText(/^Saved\. sam can watch \d+ of \d+ movies?/)).toBeVisible();
  await limits.getByRole('button', { name: 'Close' }).click();
  await expect(limits).toBeHidden();
  await expect(people.getByText(/Sees \d+ movies and \d+ shows · teens/)).toBeVisible();

  // Sam in a browser of their own: the R-rated film is nowhere, the others are.
  const context = await browser.newContext();
  const samPage = await context.newPage();
  await signIn(samPage, app, 'sam', 'sam-password-1');
  await samPage.goto(`${app.base}/libraries/${libraryId}`);
  const grid = samPage.getByRole('grid');
  await expect(grid.getByRole('link', { name: /Iron Coast/ })).toBeVisible();
  await expect(grid.getByRole('link', { name: /^Alien/ })).toHaveCount(0);
  const nav = samPage.getByRole('navigation', { name: 'Main' });
  await expect(nav.getByRole('link', { name: 'Settings' })).toHaveCount(0);
  await context.close();
});

test('a limited person meets only their own things at /settings, and changes their own password', async ({ browser }) => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await signIn(page, app, 'sam', 'sam-password-1');
  await page.goto(app.base + '/settings');
  await expect(page.getByRole('heading', { name: 'Account & devices', level: 1 })).toBeVisible();
  await expect(page.getByRole('region', { name: 'People' })).toHaveCount(0);
  await expect(page.getByText(/TMDB/)).toHaveCount(0);

  const password = page.getByRole('region', { name: 'Password' });
  await test.step('a wrong current password is refused in words', async () => {
    await password.getByLabel('Current password').fill('not-my-password');
    await password.getByLabel('New password', { exact: true }).fill('sam-password-2');
    await password.getByLabel('New password again').fill('sam-password-2');
    await password.getByRole('button', { name: 'Change password' }).click();
    await expect(password.getByRole('alert')).toHaveText('The current password is wrong.');
  });
  await test.step('the right one changes it', async () => {
    await password.getByLabel('Current password').fill('sam-password-1');
    await password.getByRole('button', { name: 'Change password' }).click();
    await expect(password.getByRole('status')).toHaveText(/Your password is changed/);
  });
  await context.close();

  // The new password signs in; the old one no longer does.
  const anyone = await request.newContext({ baseURL: app.base });
  try {
    const login = (pw: string) => anyone.post('/api/auth/login', { data: { name: 'sam', password: pw } });
    expect((await login('sam-password-1')).status()).toBe(401);
    expect((await login('sam-password-2')).status()).toBeLessThan(300);
  } finally {
    await anyone.dispose();
  }
});

test('a person is removed only after the question, never oneself', async ({ page }) => {
  await signIn(page, app);
  await page.goto(app.base + '/settings/people');
  const people = page.getByRole('region', { name: 'People' });
  await expect(people.getByRole('button', { name: 'Remove owner' })).toHaveCount(0);
  await people.getByRole('button', { name: 'Remove sam' }).click();
  const ask = page.getByRole('dialog', { name: 'Remove sam?' });
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await expect(people.getByText('sam', { exact: true })).toBeVisible();
  await people.getByRole('button', { name: 'Remove sam' }).click();
  await ask.getByRole('button', { name: 'Remove' }).click();
  await expect(people.getByText('sam', { exact: true })).toHaveCount(0);
  const users = (await (await api.get('/api/users')).json()).items.map((u: { name: string }) => u.name);
  expect(users).toEqual(['owner']);
});

test('the People list shows the new counts as soon as a change of limits is saved', async ({ page }) => {
  const made = await api.post('/api/users', { data: { name: 'kim', password: 'kim-password-1', isAdmin: false } });
  expect(made.status(), await made.text()).toBeLessThan(300);
  const kim = (await made.json()).id;
  const state = await (await api.get(`/api/users/${kim}/limits`)).json();
  const set = await api.put(`/api/users/${kim}/limits`, {
    data: { allFolders: true, folderIds: [], ratingBand: 'teens', hideUnrated: false, titles: [], version: state.limits?.version ?? 0 },
  });
  expect(set.status(), await set.text()).toBe(200);

  await signIn(page, app);
  await page.goto(app.base + '/settings/people');
  const people = page.getByRole('region', { name: 'People' });
  const row = people.getByRole('listitem').filter({ hasText: 'kim' });
  await expect(row).toContainText('· teens');
  await people.getByRole('button', { name: 'Limits for kim' }).click();
  const limits = page.getByRole('dialog', { name: 'What kim can watch' });
  await limits.getByLabel('Highest rating').selectOption('littleKids');
  await limits.getByLabel('Hide unrated titles').check();
  await limits.getByRole('button', { name: 'Save limits' }).click();
  await expect(limits.getByText(/^Saved\. kim can watch/)).toBeVisible();
  // What the server now says of kim, word for word in the row.
  const counts = (await (await api.get('/api/users')).json()).items.find((u: { id: number }) => u.id === kim).limits;
  const summary = `Sees ${counts.movies} movie${counts.movies === 1 ? '' : 's'} and ${counts.shows} show${counts.shows === 1 ? '' : 's'} · little kids · no unrated titles`;
  await expect(row).toContainText(summary);
  await limits.getByRole('button', { name: 'Close' }).click();
  await expect(limits).toBeHidden();
  await expect(row).toContainText(summary);
});
