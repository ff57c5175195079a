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

// What the page notes for the closing figures, from its own clock (time 0
// is the navigation's start): when the first card and the first poster
// appeared, the long tasks while loading and while scrolling, and the most
// cards the document held at once.
interface Seen {
  maxCards: number;
  firstCardAt?: number;
  firstPosterAt?: number;
  scrollingFrom?: number;
  longTasks: { start: number; duration: number }[];
}

test('scrolling 50,000 titles with PageDown keeps at most 400 cards in the document', async ({ page }) => {
  test.setTimeout(240_000);
  await page.addInitScript(() => {
    const w = window as unknown as { seen: Seen };
    w.seen = { maxCards: 0, longTasks: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.seen.longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
    new MutationObserver(() => {
      const cards = document.querySelectorAll('[role="gridcell"]');
      w.seen.maxCards = Math.max(w.seen.maxCards, cards.length);
      if (w.seen.firstCardAt === undefined && document.querySelector('[role="gridcell"] a')) w.seen.firstCardAt = performance.now();
    }).observe(document, { childList: true, subtree: true });
    // Load events do not bubble: the page listens while capturing.
    document.addEventListener(
      'load',
      (e) => {
        const el = e.target as HTMLElement;
        if (el.tagName === 'IMG' && el.closest('[role="grid"]')) w.seen.firstPosterAt ??= performance.now();
      },
      { capture: true },
    );
  });
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${app.library}`);
  const grid = page.getByRole('grid', { name: 'Everything' });
  const first = grid.getByRole('link', { name: /^Title 00000/ });
  await expect(first).toBeVisible();
  await expect(page.getByText(`${titles} movies`)).toBeVisible();
  // The first title's own poster, from the server.
  await expect
    .poll(() => first.locator('img').evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth > 0).catch(() => false))
    .toBe(true);
  expect(await first.locator('img').getAttribute('src')).toBe('/api/images/w185/p00000.jpg');
  // How long the server took to answer the grid's first page of titles.
  const firstPage = await page.evaluate(() => {
    const e = performance.getEntriesByType('resource').find((r) => /\/items\?.*offset=0/.test(r.name)) as PerformanceResourceTiming | undefined;
    return e ? { asked: e.startTime, answered: e.responseStart - e.requestStart, done: e.responseEnd } : null;
  });
  expect(firstPage).not.toBeNull();

  await page.getByRole('heading', { name: 'Everything' }).click();
  await page.evaluate(() => ((window as unknown as { seen: Seen }).seen.scrollingFrom = performance.now()));
  let atEnd = false;
  for (let round = 0; round < 200 && !atEnd; round++) {
    for (let i = 0; i < 25; i++) await page.keyboard.press('PageDown');
    atEnd = await page.evaluate(() => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2);
    expect(await page.locator('[role="gridcell"]').count()).toBeLessThanOrEqual(400);
  }
  expect(atEnd).toBe(true);
  await expect(grid.getByRole('link', { name: new RegExp(`^Title ${titles - 1}`) })).toBeVisible({ timeout: 30_000 });

  const seen = await page.evaluate(() => (window as unknown as { seen: Seen }).seen);
  expect(seen.maxCards).toBeGreaterThan(0);
  expect(seen.maxCards).toBeLessThanOrEqual(400);
  // Figures for the closing note; speed is judged by the bench, not here.
  const tasks = (from: number, to: number) => {
    const list = seen.longTasks.filter((t) => t.start >= from && t.start < to).map((t) => t.duration);
    return `${list.length}, longest ${Math.round(Math.max(0, ...list))} ms`;
  };
  const ms = (v?: number) => (v === undefined ? 'never' : `${Math.round(v)} ms`);
  const figures = [
    { type: 'first cards', description: `${ms(seen.firstCardAt)} after navigation` },
    { type: 'first posters', description: `${ms(seen.firstPosterAt)} after navigation` },
    {
      type: "server's answer to the first page of titles",
      description: `${ms(firstPage!.answered)} (asked at ${ms(firstPage!.asked)}, read by ${ms(firstPage!.done)})`,
    },
    { type: 'long tasks while loading', description: tasks(0, seen.scrollingFrom!) },
    { type: 'long tasks while scrolling', description: tasks(seen.scrollingFrom!, Infinity) },
    { type: 'most cards in the document', description: String(seen.maxCards) },
  ];
  test.info().annotations.push(...figures);
  console.log(`grid: ${figures.map((f) => `${f.type}: ${f.description}`).join('; ')}`);
});
