import type { Page } from '@playwright/test';
import { expect, signIn, startClipsApp, test, type ClipsApp } from './support';

// The "Edit rows" dialog of Home: a row hidden and a row moved are saved at
// once, stay so after a reload, and another open page of the same person
// follows without one.
let app: ClipsApp;

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  app = await startClipsApp({ tv: true });
});
test.afterAll(async () => {
  await app?.stop();
});

const added = 'Movies · Recently added';

async function openEditor(page: Page) {
  await page.getByRole('button', { name: 'Edit rows' }).click();
  const dialog = page.getByRole('dialog', { name: 'Edit rows' });
  await expect(dialog).toBeVisible();
  return dialog;
}

// The titles of Home's rows of cards, top to bottom.
async function sections(page: Page): Promise<string[]> {
  return page.locator('section.card-row').evaluateAll((s) => s.map((e) => e.getAttribute('aria-label') ?? ''));
}

async function titles(page: Page): Promise<string[]> {
  return page.getByRole('dialog', { name: 'Edit rows' }).locator('li .title').allInnerTexts();
}

test('a hidden and a moved row are kept, and another page follows', async ({ page, context }) => {
  await signIn(page, app);
  const other = await context.newPage();
  await other.goto(app.base + '/');
  const otherDialog = await openEditor(other);
  await expect(otherDialog.getByRole('listitem', { name: 'Continue watching' })).toBeVisible();

  await page.goto(app.base + '/');
  await expect.poll(() => sections(page)).toContain(added);
  expect((await sections(page))[0]).not.toBe(added);
  const dialog = await openEditor(page);
  const cont = dialog.getByRole('listitem', { name: 'Continue watching' });
  await cont.getByRole('switch', { name: 'Show' }).uncheck();
  await expect(cont.getByRole('switch', { name: 'Show' })).not.toBeChecked();
  await expect(dialog.getByRole('tab', { name: 'Household default' })).toBeVisible();

  const row = dialog.getByRole('listitem', { name: added });
  await expect(row.getByRole('radio', { name: 'Posters' })).toBeChecked();
  await expect(row.getByRole('radio', { name: 'Wide cards' })).not.toBeChecked();
  while ((await titles(page))[0] !== added) {
    const before = (await titles(page)).indexOf(added);
    await row.getByRole('button', { name: 'Move up' }).click();
    await expect.poll(async () => (await titles(page)).indexOf(added)).toBe(before - 1);
  }
  await expect(row.getByRole('button', { name: 'Move up' })).toBeDisabled();
  await dialog.getByRole('button', { name: 'Done' }).click();
  await expect(dialog).toBeHidden();

  await expect.poll(async () => (await sections(page))[0]).toBe(added);

  // The other page redrew on rows.changed: its dialog and its Home.
  await expect.poll(async () => (await titles(other))[0]).toBe(added);
  await expect(otherDialog.getByRole('listitem', { name: 'Continue watching' }).getByRole('switch')).not.toBeChecked();

  await otherDialog.getByRole('button', { name: 'Done' }).click();
  await expect.poll(async () => (await sections(other))[0]).toBe(added);

  await page.reload();
  await expect.poll(async () => (await sections(page))[0]).toBe(added);
  const again = await openEditor(page);
  // The dialog reads the layout when it opens.
  await expect.poll(async () => (await titles(page))[0]).toBe(added);
  await expect(again.getByRole('listitem', { name: 'Continue watching' }).getByRole('switch')).not.toBeChecked();

  await again.getByRole('button', { name: 'Reset to household order' }).click();
  await expect.poll(async () => (await titles(page))[0]).toBe('Continue watching');
  await expect(again.getByRole('listitem', { name: 'Continue watching' }).getByRole('switch')).toBeChecked();

  // Escape closes it and gives the focus back to its button.
  await page.keyboard.press('Escape');
  await expect(again).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Edit rows' })).toBeFocused();
});
