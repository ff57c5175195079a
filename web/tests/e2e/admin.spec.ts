import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, sep } from 'node:path';
import { clipsCopy, expect, ownerApi, ownerName, ownerPassword, signIn, startApp, test, type App } from './support';

// A server started without configured folders, with the fake TMDB: the
// owner's first-run administration in the browser.
let app: App;
let media: string;
test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-media-')));
  app = await startApp({ tmdb: true });
  await (await ownerApi(app)).dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

test('the owner enters the TMDB key, adds a Movies library by browsing, and sees the scan and the titles', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Server', exact: true }).click();

  // A wrong setting is refused in words beside its field (typed once the
  // stored settings are in the form, so their arrival cannot replace it).
  await expect(page.getByLabel('Scan every (minutes)')).not.toHaveValue('0');
  await page.getByLabel('Scan every (minutes)').fill('-5');
  await page.getByRole('button', { name: 'Save server settings' }).click();
  await expect(page.getByText('Must be 5 or more.', { exact: true })).toBeVisible();

  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Metadata', exact: true }).click();
  await page.getByLabel('TMDB API key').fill('fake-tmdb-key');
  await page.getByRole('button', { name: 'Test and save key' }).click();
  await expect(page.getByText('TMDB accepted the key. The key is saved.')).toBeVisible();
  await expect(page.getByText('A TMDB key is set')).toBeVisible();

  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: 'Libraries', exact: true }).click();
  await page.getByRole('button', { name: 'Add library' }).click();
  await expect(page.getByLabel('Library name')).toBeFocused();
  await page.getByLabel('Library name').fill('Films');
  await page.getByRole('radio', { name: 'Movies' }).check();
  await expect(page.getByRole('radio', { name: 'TV shows' })).not.toBeChecked();
  // Down from the filesystem's root, one folder button at a time.
  const picker = page.getByRole('group', { name: 'Folder' });
  await picker.getByRole('button', { name: '/', exact: true }).click();
  for (const part of join(media, 'movies').split(sep).filter(Boolean)) {
    await picker.getByRole('button', { name: part, exact: true }).click();
  }
  // Looking around chooses nothing; the button does, and the focus stayed
  // in the list at every step.
  await expect(picker.getByText('Chosen: none')).toBeVisible();
  await expect(picker.locator('button:focus')).toHaveCount(1);
  await picker.getByRole('button', { name: 'Select this folder' }).click();
  await expect(picker.getByText(join(media, 'movies'), { exact: true })).toBeVisible();
  await expect(picker.getByLabel('Folder path')).toHaveValue(join(media, 'movies'));
  await page.getByRole('button', { name: 'Save', exact: true }).click();

  // The scan's progress arrives from the event stream, then its end.
  const films = page.getByRole('listitem').filter({ hasText: 'Films' });
  await expect(films.getByRole('status')).toHaveText(/Scanning|Scan finished|Matching/);
  await expect(films.getByRole('status')).toHaveText(/finished/, { timeout: 60_000 });
  // With what it did in numbers.
  await expect(films.getByRole('status')).toHaveText(/finished: \d+ (new|matched)/);

  await films.getByRole('link', { name: 'Films' }).click();
  const grid = page.getByRole('grid', { name: 'Films' });
  await expect(grid.getByRole('link', { name: /^Alien/ })).toBeVisible();
  await expect(grid.getByRole('link', { name: /Iron Coast/ })).toBeVisible();
  await expect(grid.getByRole('link', { name: /Two Tongues/ })).toBeVisible();

  // Key, library and scan done: Home has no more steps to show.
  await page.goto(app.base + '/');
  await expect(page.getByRole('heading', { name: 'Libraries' })).toBeVisible();
  await expect(page.getByRole('region', { name: 'Getting started' })).toHaveCount(0);
});

test('sign out, a wrong password is refused in words, sign in returns to the page', async ({ page }) => {
  await signIn(page, app);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
  // The session is gone from the server, not only from the page.
  expect((await page.request.get(app.base + '/api/libraries')).status()).toBe(401);

  await page.getByLabel('Name').fill(ownerName);
  await page.getByLabel('Password').fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('alert')).toHaveText('That name and password do not match an account.');

  // A page opened without a session asks for sign-in and comes back to it.
  await page.goto(app.base + '/settings');
  await expect(page).toHaveURL(/\/signin\?next=%2Fsettings/);
  await page.getByLabel('Name').fill(ownerName);
  await page.getByLabel('Password').fill(ownerPassword);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page).toHaveURL(app.base + '/settings');
  await expect(page.getByRole('heading', { name: 'Settings' })).toBeVisible();
});
