import { request, type APIRequestContext, type Page } from '@playwright/test';
import { expect, keepServerLog, ownerApi, signIn, startApp, startFakeTuner, test, type App, type FakeTuner, liveStartWait } from './support';

// Channel changes in a two-tuner household whose other tuner someone else
// is watching, on a tuner that goes on counting a closed stream for half a
// second: the new channel can only have the tuner the old one gave back,
// and every change still plays, with no "All tuners are busy" on the way.
// Both channels send H.264 the server only repackages: what is tested is
// the tuner handed back, and two 1080p conversions at once (the other
// person's and each new start's) miss a start's 20 s on a busy machine.
let app: App;
let tuner: FakeTuner;
let api: APIRequestContext;
let lodger: APIRequestContext;
let theirs: string;
let beat: ReturnType<typeof setInterval> | undefined;
const channels: Record<string, string> = {};

async function sessionState(id: string): Promise<string> {
  return (await (await lodger.get(`/api/live-tv/sessions/${id}`)).json()).state;
}

test.beforeAll(async () => {
  tuner = await startFakeTuner({ tuners: 2, releaseHoldMs: 500, streams: { '5.1': 'h264-720p', '7.1': 'h264-720p' } });
  app = await startApp({ env: tuner.env });
  api = await ownerApi(app);
  expect((await api.post('/api/settings/live-tv/sources', { data: { address: tuner.address } })).status()).toBe(200);
  for (const c of (await (await api.get('/api/settings/live-tv')).json()).channels) channels[c.number] = c.id;
  const made = await api.post('/api/users', { data: { name: 'lodger', password: 'lodger password 12345' } });
  expect(made.status(), await made.text()).toBe(201);
  expect((await api.put('/api/settings/live-tv', { data: { access: 'everyone' } })).status()).toBe(204);

  // The other person watches 7.1 on a tuner of their own, their player's
  // heartbeats keeping it for the whole test.
  lodger = await request.newContext({ baseURL: app.base });
  const signedIn = await lodger.post('/api/auth/login', { data: { name: 'lodger', password: 'lodger password 12345' } });
  expect(signedIn.status(), await signedIn.text()).toBe(200);
  const started = await lodger.post('/api/live-tv/sessions', {
    data: { channelId: channels['7.1'], requestId: 'e2e-lodger', clientName: 'Den TV' },
  });
  expect(started.status(), await started.text()).toBe(200);
  theirs = (await started.json()).id;
  await expect.poll(() => sessionState(theirs), { timeout: 60_000 }).toBe('playing');
  beat = setInterval(() => {
    void lodger.put(`/api/live-tv/sessions/${theirs}`, { data: { paused: false } }).catch(() => undefined);
  }, 5_000);
});
keepServerLog(() => app);
test.afterAll(async () => {
  if (beat) clearInterval(beat);
  await lodger?.dispose();
  await api?.dispose();
  await app?.stop();
  await tuner?.stop();
});

// Seconds the page's video plays forward from now, counted from its time
// updates (a new channel's stream starts its clock again, and a jump to the
// live edge is no playing), once `enough` have played or `ms` have passed.
function playedFor(page: Page, enough: number, ms: number): Promise<number> {
  return page.evaluate(
    ([enough, ms]) =>
      new Promise<number>((done) => {
        let played = 0;
        let last: number | undefined;
        let element: HTMLVideoElement | null = null;
        const tick = setInterval(() => {
          const v = document.querySelector('video');
          if (v !== element) {
            element = v;
            last = undefined;
          }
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

test('five channel changes while another person holds the other tuner each play, none finding the tuners busy', async ({ page }) => {
  test.setTimeout(420_000);
  // Whatever the page shows at any moment, from its first load on.
  await page.addInitScript(() => {
    const w = window as unknown as { busySeen: boolean };
    w.busySeen = false;
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver(() => {
        if (document.body.textContent?.includes('All tuners are busy')) w.busySeen = true;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  });
  const busySeen = () => page.evaluate(() => (window as unknown as { busySeen: boolean }).busySeen);
  await signIn(page, app);
  await page.goto(app.base + '/live-tv');
  const names: Record<string, string> = { '5.1': '5.1 Fake One', '7.1': '7.1 Fake Seven' };
  const order = ['5.1', '7.1', '5.1', '7.1', '5.1', '7.1'];
  for (const [i, number] of order.entries()) {
    const what = i === 0 ? `the first channel, ${number}` : `change ${i}, to ${number}`;
    await page.getByRole('button', { name: `Watch ${names[number]}` }).click();
    await expect(page.getByRole('status').filter({ hasText: `Playing ${names[number]}` }), what).toBeVisible({ timeout: liveStartWait });
    expect(await playedFor(page, 2, 60_000), `${what}: seconds played`).toBeGreaterThanOrEqual(2);
    expect(await busySeen(), `${what}: "All tuners are busy" shown`).toBe(false);
    await expect(page.getByRole('alert'), what).toHaveCount(0);
  }
  // Once the last change has settled, the person watches its channel alone,
  // and the other person's viewing was never touched.
  await expect
    .poll(async () => ((await (await api.get('/api/live-tv/activity')).json()).items as { channel: { number: string } }[]).map((v) => v.channel.number).sort(), {
      timeout: 45_000,
    })
    .toEqual(['7.1', '7.1']);
  expect(await sessionState(theirs)).toBe('playing');
});
