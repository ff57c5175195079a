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

test('scrolling 50,000 titles by PageDown, then a screen a frame, keeps at most 400 cards in the document', async ({ page }) => {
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
  const atBottom = () => page.evaluate(() => window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2);
  // The keyboard for the first few thousand titles; each press is a round
  // trip to the browser, which a loaded machine makes slow, so the rest of
  // the way goes by a screen each frame from the page itself (as a wheel or
  // a held key does), through the same pages of titles.
  let atEnd = false;
  for (let round = 0; round < 12 && !atEnd; round++) {
    for (let i = 0; i < 25; i++) await page.keyboard.press('PageDown');
    atEnd = await atBottom();
    expect(await page.locator('[role="gridcell"]').count()).toBeLessThanOrEqual(400);
  }
  while (!atEnd) {
    const most = await page.evaluate(async () => {
      let most = 0;
      for (let i = 0; i < 200; i++) {
        window.scrollBy({ top: window.innerHeight * 0.9, behavior: 'instant' });
        await new Promise(requestAnimationFrame);
        most = Math.max(most, document.querySelectorAll('[role="gridcell"]').length);
      }
      return most;
    });
    expect(most).toBeLessThanOrEqual(400);
    atEnd = await atBottom();
  }
  expect(atEnd).toBe(true);
  await expect(grid.getByRole('link', { name: new RegExp(`^Title ${titles - 1}`) })).toBeVisible({ timeout: 30_000 });
  // Once the scrolling stops, every card on screen shows its own title's
  // poster: an element reused for another title never keeps the old one.
  await expect
    .poll(() =>
      page.evaluate(() => {
        const onScreen = [...document.querySelectorAll('[role="gridcell"] a')].filter((a) => {
          const r = a.getBoundingClientRect();
          return r.bottom > 0 && r.top < window.innerHeight;
        });
        const wrong = onScreen.filter((a) => {
          const img = a.querySelector('img');
          const n = a.textContent?.match(/Title (\d{5})/)?.[1];
          return !img || !img.complete || img.naturalWidth === 0 || img.getAttribute('src') !== `/api/images/w185/p${n}.jpg`;
        });
        return onScreen.length > 0 ? wrong.map((a) => a.textContent) : ['no cards on screen'];
      }),
    )
    .toEqual([]);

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

test('focus stays with its own title while the grid reuses its elements', async ({ page }) => {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${app.library}`);
  const grid = page.getByRole('grid', { name: 'Everything' });
  const focused = () => page.evaluate(() => document.activeElement?.closest('[role="gridcell"]')?.textContent ?? '');
  await grid.getByRole('link', { name: /^Title 00000/ }).focus();
  // Its row leaves the window, by a few rows and by a jump to the end (as
  // dragging the scroll bar does): whatever element shows the titles that
  // come in, the focus is never on a card of another title.
  for (let i = 0; i < 5; i++) await page.keyboard.press('PageDown');
  await expect(grid.getByRole('link', { name: /^Title 00000/ })).toHaveCount(0);
  expect(await focused()).not.toMatch(/Title (?!00000)/);
  // The jump lands on titles already fetched, so the cards are reused in
  // place rather than replaced by placeholders first.
  const jump = (to: 'top' | 'end') =>
    page.evaluate((to) => window.scrollTo({ top: to === 'top' ? 0 : document.documentElement.scrollHeight, behavior: 'instant' }), to);
  const last = grid.getByRole('link', { name: new RegExp(`^Title ${titles - 1}`) });
  await jump('end');
  await expect(last).toBeVisible();
  await jump('top');
  await grid.getByRole('link', { name: /^Title 00000/ }).focus();
  await jump('end');
  await expect(last).toBeVisible();
  expect(await focused()).not.toMatch(/Title (?!00000)/);
  // Arrow keys and Ctrl+End/Home move the focus across far rows.
  const nth = page.locator('[role="gridcell"] a').filter({ hasText: /Title/ }).nth(30);
  await expect(nth).toBeVisible();
  const index = Number(await nth.getAttribute('data-index'));
  // The card of that index itself: the grid may still settle after the
  // jump, and the thirtieth card then be another one by the time it is
  // focused.
  const middle = page.locator(`[role="gridcell"] a[data-index="${index}"]`);
  await middle.focus();
  await page.keyboard.press('ArrowRight');
  expect(await focused()).toMatch(new RegExp(`Title ${String(index + 1).padStart(5, '0')}`));
  await page.keyboard.press('Control+End');
  await expect.poll(focused).toMatch(new RegExp(`Title ${titles - 1}`));
  await page.keyboard.press('ArrowLeft');
  expect(await focused()).toMatch(new RegExp(`Title ${titles - 2}`));
  await page.keyboard.press('Control+Home');
  await expect.poll(focused).toMatch(/Title 00000/);
});
