import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// A list made from the Lists page's dialog after a preview: its row on
// Home, and its See all page sorted by title and by release.
let app: ClipsApp;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp();
});
test.afterAll(async () => {
  await app?.stop();
});

test('a pasted list longer than an import reads says the rest was not read', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/lists`);
  await page.getByRole('button', { name: 'New list' }).click();
  const dialog = page.getByRole('dialog', { name: 'New list' });
  await dialog.getByLabel('Name').fill('Long paste');
  await dialog.getByLabel('Source').selectOption('import');
  // 260 links to a title the library holds, so none is looked up on TMDB.
  await dialog
    .getByLabel('Paste titles or an export')
    .fill(Array(260).fill('https://www.themoviedb.org/movie/348').join('\n'));
  await dialog.getByRole('button', { name: 'Preview' }).click();
  const preview = dialog.getByRole('region', { name: 'Preview' });
  await expect(preview.getByRole('status')).toHaveText(
    'Only the first 250 titles were read; the rest of the list was not.',
  );
  await dialog.getByRole('button', { name: 'Cancel' }).click();
});

test('a TMDB list made after a preview shows on Home and sorts on its See all page', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/lists`);
  await expect(page.getByRole('heading', { name: 'Lists', level: 1 })).toBeVisible();
  await page.getByRole('button', { name: 'New list' }).click();
  const dialog = page.getByRole('dialog', { name: 'New list' });
  await dialog.getByLabel('Name').fill('Top picks');
  await expect(dialog.getByLabel('Source')).toHaveValue('tmdb');
  await dialog.getByLabel('Chart').selectOption('list');

  // A refusal in the server's words, then the preview of TMDB list 1: of
  // its two titles with a media type the library has Alien.
  await dialog.getByRole('button', { name: 'Preview' }).click();
  await expect(dialog.getByRole('alert')).toHaveText("Enter the TMDB list's ID or link.");
  await dialog.getByLabel('TMDB list or collection').fill('1');
  await dialog.getByRole('button', { name: 'Preview' }).click();
  const preview = dialog.getByRole('region', { name: 'Preview' });
  await expect(preview.getByText('1 of 2 in your library')).toBeVisible();
  await expect(preview.getByRole('listitem')).toHaveText([/^Alien \(1979\)/, 'Dragon Throne (2011)']);
  await expect(dialog.getByLabel('Show on')).toHaveValue('home');
  await dialog.getByRole('button', { name: 'Make list' }).click();
  await expect(dialog).toBeHidden();
  const mine = page.getByRole('region', { name: 'Your lists' });
  await expect(mine.getByRole('listitem')).toHaveText([/^Top picks\s*2 titles · From TMDB/]);

  await page.getByRole('link', { name: 'VellumCast' }).click();
  const row = page.getByRole('region', { name: 'Top picks' });
  await expect(row.getByRole('paragraph')).toHaveText('1 of 2 · From TMDB');
  await row.getByRole('link', { name: 'See all: Top picks' }).click();

  await expect(page.getByRole('heading', { name: 'Top picks', level: 1 })).toBeVisible();
  const titles = page.getByRole('list', { name: 'Titles' }).getByRole('listitem');
  await expect(titles).toHaveCount(2);
  await expect(titles.nth(1)).toContainText('Not in your library');
  await page.getByLabel('Sort by').selectOption('released');
  await expect(titles.first()).toContainText('Dragon Throne');
  await page.getByLabel('Sort by').selectOption('title');
  await expect(titles.first()).toContainText(/Alien/);
  await expect(titles.last()).toContainText('Dragon Throne');
  await page.getByLabel('Show').selectOption('tv');
  await expect(titles).toHaveCount(1);
  await expect(page.getByText('0 of 1 in your library')).toBeVisible();

  // Fetched again, renamed, shared with the household, then deleted.
  await page.getByRole('button', { name: 'Fetch again' }).click();
  await expect(page.getByRole('alert')).toBeHidden();
  await page.getByRole('button', { name: 'Rename' }).click();
  await page.getByLabel('New name').fill('Best picks');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('heading', { name: 'Best picks', level: 1 })).toBeVisible();
  await page.getByRole('button', { name: 'Share with everyone' }).click();
  await expect(page.getByRole('button', { name: 'Share with everyone' })).toBeHidden();
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByRole('heading', { name: 'Lists', level: 1 })).toBeVisible();
  await expect(page.getByRole('region', { name: "The household's lists" }).getByText('None yet.')).toBeVisible();
  await expect(page.getByRole('region', { name: 'Your lists' }).getByText('None yet.')).toBeVisible();
});
