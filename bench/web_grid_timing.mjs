// The movie grid of the benchmark catalogue (50,000 titles) in Chromium:
// how long after a change of order to Year, and after a letter jump, the
// first cards are on screen, how long the server took to answer, and the
// long tasks (over 50 ms) the page ran meanwhile. Run through
// bench/web-grid-timing, which makes the catalogue and the client first.
//   node bench/web_grid_timing.mjs DATA_DIR PASSWORD_FILE [ROUNDS]
import { createRequire } from 'node:module';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startServer } from '../web/scripts/server.mjs';

const root = resolve(new URL('.', import.meta.url).pathname, '..');
const { chromium } = createRequire(join(root, 'web', 'package.json'))('@playwright/test');

const [source, passwordFile, roundsArg] = process.argv.slice(2);
if (!source || !passwordFile) {
  console.error('usage: node bench/web_grid_timing.mjs DATA_DIR PASSWORD_FILE [ROUNDS]');
  process.exit(2);
}
// person0's password, from a file so it never shows among the processes.
const password = readFileSync(passwordFile, 'utf8').trim();
const rounds = Number(roundsArg || 5);
// What the page waits for after its first cards before the long tasks of a
// step are counted: the rest of the screen's rows and their posters.
const settleMs = 1500;

// The server writes to its data folder (sessions, plays), so each run
// starts from a copy and leaves the catalogue as it was made.
const work = mkdtempSync(join(tmpdir(), 'vc-grid-timing-'));
cpSync(source, join(work, 'data'), { recursive: true });
const server = await startServer({ dataDir: join(work, 'data') });
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const ms = (v) => `${Math.round(v)} ms`;

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${server.base}/signin`);
  await page.getByLabel('Name').fill('person0');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  const libraries = (await (await context.request.get(`${server.base}/api/libraries`)).json()).items;
  const movies = libraries.find((l) => l.type === 'movie');
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
    // When the person's click reached the page, before the app's handlers.
    document.addEventListener('click', () => (window.clickedAt = performance.now()), { capture: true });
  });
  await page.goto(`${server.base}/libraries/${movies.id}`);
  const opened = await page.waitForFunction(() => document.querySelector('[role="gridcell"] a[data-index="0"]') && performance.now(), undefined, {
    polling: 'raf',
    timeout: 60_000,
  }).catch(async (e) => {
    await page.screenshot({ path: join(work, '..', 'vc-grid-timing-failed.png') });
    throw e;
  });
  const openedAt = await opened.jsonValue();
  await page.waitForTimeout(settleMs);
  const total = await page.evaluate(() => document.querySelector('.head .muted')?.textContent);
  const loading = await page.evaluate(() => window.longTasks.map((t) => t.duration));
  console.log(
    `grid of ${total}: first cards ${ms(openedAt)} after navigation;` +
      ` long tasks while loading ${loading.length}, longest ${ms(Math.max(0, ...loading))}`,
  );

  // The long tasks from `from` on, and the server's answer to the first
  // items request asked after it.
  const step = (from) =>
    page.evaluate((from) => {
      const tasks = window.longTasks.filter((t) => t.start >= from).map((t) => t.duration);
      const answer = performance
        .getEntriesByType('resource')
        .find((r) => r.startTime >= from && /\/items\?.*offset=0/.test(r.name));
      return { tasks, server: answer ? answer.responseStart - answer.requestStart : NaN };
    }, from);

  // The first card once the order is `sort`: it links to the title the
  // server puts first in that order (many titles share a name).
  const firstLink = (sort) =>
    page.evaluate(
      async ([id, sort]) => `/movies/${(await (await fetch(`/api/libraries/${id}/items?sort=${sort}&limit=1&offset=0`)).json()).items[0].id}`,
      [movies.id, sort],
    );
  async function sortBy(sort) {
    const want = await firstLink(sort);
    const from = await page.evaluate(() => performance.now());
    await page.getByLabel('Sort').selectOption(sort);
    const done = await page.waitForFunction(
      (want) => {
        const a = document.querySelector('[role="gridcell"] a[data-index="0"]');
        return !!a && a.getAttribute('href') === want && performance.now();
      },
      want,
      { polling: 'raf', timeout: 30_000 },
    );
    const at = await done.jsonValue();
    await page.waitForTimeout(settleMs);
    return { cards: at - from, ...(await step(from)) };
  }

  async function jump(letter) {
    const button = page.getByRole('navigation', { name: 'Letters' }).getByRole('button', { name: letter, exact: true });
    const offset = await page.evaluate(
      async ([id, letter]) =>
        (await (await fetch(`/api/libraries/${id}/items?sort=title&limit=1&offset=0`)).json()).letters.find((l) => l.letter === letter).offset,
      [movies.id, letter],
    );
    await button.click();
    const done = await page.waitForFunction(
      (offset) => document.activeElement?.getAttribute('data-index') === String(offset) && performance.now(),
      offset,
      { polling: 'raf', timeout: 30_000 },
    ).catch(async (e) => {
      const active = await page.evaluate((offset) => {
        const g = document.querySelector('[role="grid"]').getBoundingClientRect();
        const card = document.querySelector(`[role="gridcell"] a[data-index="${offset}"]`);
        const idx = [...document.querySelectorAll('[role="gridcell"] a[data-index]')].map((a) => Number(a.dataset.index));
        return `${document.activeElement?.outerHTML.slice(0, 200)} at ${window.scrollY}; grid top ${g.top}; card ${card ? 'present' : 'absent'}; drawn ${Math.min(...idx)}..${Math.max(...idx)}`;
      }, offset);
      throw new Error(`jump to ${letter} (card ${offset}) never focused its card; focus on ${active}: ${e.message}`);
    });
    const from = await page.evaluate(() => window.clickedAt);
    const at = await done.jsonValue();
    await page.waitForTimeout(settleMs);
    const { tasks } = await step(from);
    return { cards: at - from, tasks, offset };
  }

  const results = { year: [], title: [], jumps: [] };
  for (let r = 0; r < rounds; r++) {
    results.year.push(await sortBy('year'));
    results.title.push(await sortBy('title'));
    // A spread of letters over the whole grid, from near the top to the end.
    const letters = await page.getByRole('navigation', { name: 'Letters' }).getByRole('button').allTextContents();
    const picks = [letters[1], letters[Math.floor(letters.length / 2)], letters[letters.length - 1], letters[0]];
    for (const l of picks) results.jumps.push({ letter: l, ...(await jump(l)) });
  }

  const summary = (name, list) => {
    const cards = list.map((x) => x.cards);
    const tasks = list.flatMap((x) => x.tasks);
    const servers = list.map((x) => x.server).filter((x) => Number.isFinite(x));
    const longest = Math.max(0, ...tasks);
    console.log(
      `${name}: first cards median ${ms(median(cards))}, slowest ${ms(Math.max(...cards))} over ${list.length}` +
        (servers.length ? `; server answer median ${ms(median(servers))}` : '') +
        `; long tasks ${tasks.length}, longest ${ms(longest)}` +
        `  [goal: cards <= 1000 ms, no long task over 50 ms: ${Math.max(...cards) <= 1000 && longest <= 50 ? 'met' : 'missed'}]`,
    );
  };
  summary('sort by year', results.year);
  summary('sort by title', results.title);
  summary('letter jump', results.jumps);
  for (const j of results.jumps.slice(0, 4)) {
    console.log(`  jump to ${j.letter} (card ${j.offset}): ${ms(j.cards)}, long tasks ${j.tasks.map(ms).join(', ') || 'none'}`);
  }
  await context.close();
} finally {
  await browser.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
