import { expect, signIn, startBigLibrary, test, type App } from './support';

// Letter jumps over a grid far longer than the screen: wherever the letter's
// titles are, and whether or not their page was fetched before, the first
// of them comes on screen and takes the focus.
const titles = 5_000;
let app: App & { library: number };
test.beforeAll(async () => {
  test.setTimeout(120_000);
  app = await startBigLibrary(titles, { lettered: true });
});
test.afterAll(async () => {
  await app?.stop();
});

test('a letter jump focuses the first title of its letter, fetched before or not', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${app.library}`);
  const letters = page.getByRole('navigation', { name: 'Letters' });
  await expect(letters.getByRole('button')).toHaveCount(26);
  const first = (letter: string) => {
    const i = Math.ceil((titles * (letter.charCodeAt(0) - 65)) / 26);
    return `${letter} ${String(i).padStart(5, '0')}`;
  };
  // Z and M are far from the top and not fetched yet; the way back to A,
  // then Z again, lands on pages already kept, whose rows are not drawn.
  // The last press comes in the same frame as a scroll back up to the
  // letters, with the grid's first row in sight under them, as a click does
  // when the browser first scrolls its button into view: the grid has not
  // seen that scroll yet when the press arrives.
  const pressAtTop = (letter: string) =>
    page.evaluate((letter) => {
      const grid = document.querySelector('[role="grid"]')!;
      window.scrollTo({ top: grid.getBoundingClientRect().top + window.scrollY - 200, behavior: 'instant' });
      const nav = document.querySelector('nav[aria-label="Letters"]')!;
      [...nav.querySelectorAll('button')].find((b) => b.textContent === letter)!.click();
    }, letter);
  const steps: [string, 'click' | 'at top'][] = [['Z', 'click'], ['A', 'click'], ['M', 'click'], ['Z', 'click'], ['A', 'at top']];
  for (const [letter, how] of steps) {
    await test.step(`jump to ${letter}, ${how}`, async () => {
      if (how === 'click') await letters.getByRole('button', { name: letter, exact: true }).click();
      else await pressAtTop(letter);
      const focused = page.locator('[role="gridcell"] a:focus');
      await expect(focused).toHaveAccessibleName(new RegExp(`^${first(letter)}`));
      await expect(focused).toBeInViewport();
    });
  }
});
