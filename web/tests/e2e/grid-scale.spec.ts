import { expect, signIn, startBigLibrary, test, type App } from './support';

// The grid with 50,000 titles: only the rows near the screen are in the
// document, pages arrive as the person scrolls, and the end is reachable.
const titles = 50_000;
let app: App & { library: number };
test.beforeAll(async () => {
  test.setTimeout(180_000);
  app = await startBigLibrary(titles);
});
test.afterAll(async () => {
  await app?.stop();
});

test('scrolling 50,000 titles with PageDown keeps at most 400 cards in the document', async ({ page }) => {
  test.setTimeout(240_000);
  await page.addInitScript(() => {
    const w = window as unknown as { maxCards: number; longTasks: number[] };
    w.maxCards = 0;
    w.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.longTasks.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
    new MutationObserver(() => {
      w.maxCards = Math.max(w.maxCards, document.querySelectorAll('[role="gridcell"]').length);
    }).observe(document, { childList: true, subtree: true });
  });
  await signIn(page, app);
  const started = Date.now();
  await page.goto(`${app.base}/libraries/${app.library}`);
  const grid = page.getByRole('grid', { name: 'Everything' });
  await expect(grid.getByRole('link', { name: /^Title 00000/ })).toBeVisible();
  const firstCardsMs = Date.now() - started;
  await expect(page.getByText(`${titles} movies`)).toBeVisible();

  await page.getByRole('heading', { name: 'Everything' }).click();
  let atEnd = false;
  for (let round = 0; round < 200 && !atEnd; round++) {
    for (let i = 0; i < 25; i++) await page.keyboard.press('PageDown');
    atEnd = await page.evaluate(() => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2);
    expect(await page.locator('[role="gridcell"]').count()).toBeLessThanOrEqual(400);
  }
  expect(atEnd).toBe(true);
  await expect(grid.getByRole('link', { name: new RegExp(`^Title ${titles - 1}`) })).toBeVisible({ timeout: 30_000 });

  const seen = await page.evaluate(() => {
    const w = window as unknown as { maxCards: number; longTasks: number[] };
    return { maxCards: w.maxCards, longTasks: w.longTasks };
  });
  expect(seen.maxCards).toBeGreaterThan(0);
  expect(seen.maxCards).toBeLessThanOrEqual(400);
  // Figures for the closing note; speed is judged by the bench, not here.
  const longest = Math.max(0, ...seen.longTasks);
  test.info().annotations.push(
    { type: 'first cards', description: `${firstCardsMs} ms` },
    { type: 'long tasks while scrolling', description: `${seen.longTasks.length}, longest ${Math.round(longest)} ms` },
    { type: 'most cards in the document', description: String(seen.maxCards) },
  );
  console.log(`grid: first cards ${firstCardsMs} ms; ${seen.longTasks.length} long tasks, longest ${Math.round(longest)} ms; at most ${seen.maxCards} cards`);
});
