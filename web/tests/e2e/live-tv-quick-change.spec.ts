import type { APIRequestContext, Page } from '@playwright/test';
import { expect, keepServerLog, ownerApi, signIn, startApp, startFakeTuner, test, type App, type FakeTuner, liveStartWait } from './support';

// A second channel press while the first change is still tuning, on a
// server with room for one conversion: the first change ended the channel
// on screen before it started, and its new session holds the conversion
// while it tunes. The second press replaces that change: its channel
// plays, nothing is shown of the sessions left, and no request goes to a
// session once the server has ended it.
let app: App;
let tuner: FakeTuner;
let api: APIRequestContext;

test.beforeAll(async () => {
  tuner = await startFakeTuner({ tuners: 2 });
  app = await startApp({ env: { ...tuner.env, VELLUMCAST_TRANSCODE_MAX_SESSIONS: '1' } });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
});
keepServerLog(() => app);
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  await tuner?.stop();
});

async function viewers(): Promise<{ id: string; channel: { number: string } }[]> {
  return (await (await api.get('/api/live-tv/activity')).json()).items;
}

// Seconds the page's video plays forward from now, once `enough` have
// played or `ms` have passed.
function playedFor(page: Page, enough: number, ms: number): Promise<number> {
  return page.evaluate(
    ([enough, ms]) =>
      new Promise<number>((done) => {
        let played = 0;
        let last: number | undefined;
        const tick = setInterval(() => {
          const v = document.querySelector('video');
          if (!v) return;
          const at = v.currentTime;
          if (last !== undefined && at > last && at - last < 1) played += at - last;
          last = at;
          if (played >= enough) finish();
        }, 100);
        const limit = setTimeout(finish, ms);
        function finish() {
          clearInterval(tick);
          clearTimeout(limit);
          done(played);
        }
      }),
    [enough, ms],
  );
}

test('a press while a change still tunes replaces it, and its channel plays', async ({ page }) => {
  test.setTimeout(420_000);
  // Every alert the page shows, from its first load on.
  await page.addInitScript(() => {
    const w = window as unknown as { alerts: string[] };
    w.alerts = [];
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver(() => {
        for (const a of document.querySelectorAll('[role=alert]')) {
          const text = a.textContent ?? '';
          if (text && !w.alerts.includes(text)) w.alerts.push(text);
        }
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  });
  const alerts = () => page.evaluate(() => (window as unknown as { alerts: string[] }).alerts);
  // Every session request whose session had ended.
  const gone: string[] = [];
  page.on('response', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/api/live-tv/sessions/') && r.status() === 404) gone.push(`${r.request().method()} ${path}`);
  });
  // Every session request, with when the page made it.
  const asked: { at: number; what: string }[] = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/api/live-tv/sessions/')) asked.push({ at: Date.now(), what: `${r.method()} ${path}` });
  });
  // What was asked of a session from a moment on.
  const askedOf = (id: string, from: number) => asked.filter((a) => a.at >= from && a.what.includes(`/sessions/${id}`)).map((a) => a.what);
  const started = () =>
    page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/live-tv/sessions');

  await signIn(page, app);
  await page.goto(app.base + '/live-tv');
  // A light conversion, so that each change's start is the machine's only one.
  await page.getByLabel('Quality').selectOption('360');
  await page.getByRole('button', { name: 'Watch 5.1 Fake One' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Playing 5.1 Fake One' })).toBeVisible({ timeout: liveStartWait });
  expect(await playedFor(page, 2, 60_000), 'the first channel: seconds played').toBeGreaterThanOrEqual(2);

  const pairs = 3;
  let played = 0;
  for (let i = 0; i < pairs; i++) {
    const what = `pair ${i + 1}`;
    // Channel up; once the server has answered (the new channel still
    // tuning), Channel down again.
    const [watched] = await viewers();
    const up = started();
    const pressedUp = Date.now();
    await page.getByRole('button', { name: 'Channel up' }).click();
    const pending = await (await up).json();
    expect(pending.channel.number, what).toBe('7.1');
    expect(pending.state, what).toBe('starting');
    await expect(page.getByRole('status').filter({ hasText: 'Starting…' }), what).toBeVisible();
    const down = started();
    const pressedDown = Date.now();
    await page.getByRole('button', { name: 'Channel down' }).click();
    expect((await down).status(), what).toBe(200);
    await expect(page.getByRole('status').filter({ hasText: 'Playing 5.1 Fake One' }), what).toBeVisible({ timeout: liveStartWait });
    const seconds = await playedFor(page, 2, 60_000);
    expect(seconds, `${what}: seconds played`).toBeGreaterThanOrEqual(2);
    if (seconds >= 2) played++;
    await expect.poll(async () => (await viewers()).map((v) => v.channel.number), { timeout: 30_000, message: what }).toEqual(['5.1']);
    // With room for one conversion the channel on screen never plays on
    // beside a change: from the first press on nothing more is asked of
    // it, nor of the pending change from the second.
    expect(askedOf(watched.id, pressedUp), `${what}: asked of the channel left`).toEqual([]);
    expect(askedOf(pending.id, pressedDown), `${what}: asked of the change replaced`).toEqual([]);
  }
  expect(played, `second presses played of ${pairs}`).toBe(pairs);
  expect(await alerts()).toEqual([]);
  expect(gone).toEqual([]);

  await page.getByRole('button', { name: 'Stop' }).click();
  await expect.poll(viewers).toHaveLength(0);
  expect(await alerts()).toEqual([]);
  expect(gone).toEqual([]);
});
