import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, tabTo, test, waitForLibrary, type App } from './support';

// The player's own controls, by keyboard alone, and its clock against the
// frame on screen after seeks in a direct, a remuxed (event) and a
// transcoded play. Each clip carries its frame number in its top rows: 20
// blocks of 16×16 pixels, block i white when bit i of the frame number is
// set, so the page reads the frame's own time back from a canvas.
let app: App;
let media: string;
let library: number;

const seconds = 40;
const fps = 24;
const frameCode =
  `testsrc2=size=320x180:rate=${fps}:duration=${seconds},format=yuv420p,` +
  "geq=lum='if(lt(Y,16),if(bitand(N,pow(2,trunc(X/16))),235,16),lum(X,Y))':cb='if(lt(Y,8),128,cb(X,Y))':cr='if(lt(Y,8),128,cr(X,Y))'";

function clip(file: string, video: string[], tones: number[], out: string[]) {
  const path = join(media, 'movies', file);
  mkdirSync(join(path, '..'), { recursive: true });
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', frameCode];
  for (const f of tones) args.push('-f', 'lavfi', '-i', `sine=frequency=${f}:duration=${seconds}`);
  args.push('-map', '0:v');
  tones.forEach((_, i) => args.push('-map', `${i + 1}:a`));
  args.push(...video, '-c:a', 'aac', '-b:a', '64k', ...out, path);
  const res = spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] });
  if (res.status !== 0) throw new Error(`ffmpeg failed for ${file}`);
}

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  // Four 40 s clips drawn frame by frame and encoded (one in 10-bit HEVC),
  // then scanned: on a busy machine that takes longer than a test's 90 s.
  test.setTimeout(300_000);
  media = mkdtempSync(join(tmpdir(), 'vc-web-player-'));
  const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '48'];
  clip('Alien (1979)/Alien (1979).mp4', h264, [440], ['-movflags', '+faststart']);
  // Two tones, one a track: 440 Hz in English, 880 Hz in French.
  clip('Two Tongues (2010)/Two Tongues (2010).mkv', h264, [440, 880], ['-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=fre']);
  // Keyframes 10 s apart: a remux's first segment begins well before the
  // place asked for, so the clock must come from where the stream starts.
  clip('Long Takes (2011)/Long Takes (2011).mkv', ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '240', '-keyint_min', '240', '-sc_threshold', '0'], [440], []);
  clip('Iron Coast (2004)/Iron Coast (2004).mkv', ['-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p10le', '-x265-params', 'log-level=error'], [440], []);
  app = await startApp({ env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0' } });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 4, { matched: false });
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

async function openTitle(page: Page, name: RegExp) {
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name }).click();
}

const player = (page: Page) => page.getByRole('dialog', { name: /^Playing / });

// The position the player shows, in seconds of the file.
async function shown(page: Page): Promise<number> {
  return Number((await player(page).getAttribute('data-position-ms')) ?? 0) / 1000;
}

// The time of the frame on screen, read from its code.
function frameTime(video: Locator): Promise<number> {
  return video.evaluate((v: HTMLVideoElement, fps: number) => {
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true })!;
    g.drawImage(v, 0, 0);
    const sx = v.videoWidth / 320;
    const sy = v.videoHeight / 180;
    let n = 0;
    for (let i = 0; i < 20; i++) {
      const [r, gr, b] = g.getImageData(Math.round((16 * i + 8) * sx), Math.round(8 * sy), 1, 1).data;
      if ((r + gr + b) / 3 > 128) n |= 1 << i;
    }
    return n / fps;
  }, fps);
}

// The clock and the frame agree within half a second once the video has
// settled at the place sought.
async function expectClockOnFrame(page: Page) {
  const video = page.locator('video');
  await expect
    .poll(
      async () => {
        const [frame, clock] = [await frameTime(video), await shown(page)];
        return Math.abs(frame - clock);
      },
      { timeout: 20_000, message: 'the clock shows the frame on screen' },
    )
    .toBeLessThan(0.5);
}

async function playingPast(page: Page, s: number) {
  await expect.poll(() => shown(page), { timeout: 30_000 }).toBeGreaterThan(s);
}

async function pause(page: Page) {
  await player(page).getByRole('button', { name: 'Pause' }).click();
  await expect.poll(() => page.locator('video').evaluate((v: HTMLVideoElement) => v.paused)).toBe(true);
}

for (const [name, mode] of [
  [/^Alien/, 'direct'],
  [/Two Tongues/, 'remux'],
  [/Long Takes/, 'remux'],
  [/Iron Coast/, 'transcode'],
] as const) {
  test(`the clock shows the frame's time after seeks in a ${mode} play of ${name.source}`, async ({ page }) => {
    await signIn(page, app);
    await openTitle(page, name);
    const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    expect((await (await decision).json()).mode).toBe(mode);
    await playingPast(page, 1);
    const bar = player(page).getByRole('slider', { name: 'Position' });
    // Ahead (past what an event session has made), back before its start,
    // and a step with the keyboard.
    for (const [to, label] of [
      [25, 'a seek ahead'],
      [6, 'a seek back'],
    ] as const) {
      await test.step(label, async () => {
        await bar.fill(String(to));
        await playingPast(page, to + 0.5);
        await pause(page);
        await expectClockOnFrame(page);
        // Played again, it goes on from there: an event session far ahead
        // of the paused playhead is no live edge to jump to.
        const at = await shown(page);
        await player(page).getByRole('button', { name: 'Play', exact: true }).click();
        await playingPast(page, at + 1);
        expect(await shown(page)).toBeLessThan(at + 3);
      });
    }
    await test.step('back 10 seconds, forward 30', async () => {
      for (const [button, by] of [
        ['Back 10 seconds', -10],
        ['Forward 30 seconds', 30],
      ] as const) {
        const from = await shown(page);
        const to = Math.min(seconds, Math.max(0, from + by));
        await player(page).getByRole('button', { name: button }).click();
        await expect.poll(async () => Math.abs((await shown(page)) - to), { timeout: 30_000 }).toBeLessThan(1.5);
      }
      await pause(page);
      await expectClockOnFrame(page);
    });
    // Before where a converted play's session now starts, so it is made
    // anew: the new stream must not start playing by itself.
    await test.step('a seek while paused stays paused', async () => {
      await bar.fill('2');
      await expect.poll(() => shown(page), { timeout: 30_000 }).toBeLessThan(3);
      await expectClockOnFrame(page);
      expect(await page.locator('video').evaluate((v: HTMLVideoElement) => v.paused)).toBe(true);
      await expect(player(page).getByRole('button', { name: 'Play', exact: true })).toBeVisible();
    });
  });
}

// The loudest frequency the page hears from the video, in Hz.
async function listen(page: Page): Promise<number> {
  return page.evaluate(async () => {
    const w = window as unknown as { vcAnalyser?: AnalyserNode; vcAudio?: AudioContext };
    const v = document.querySelector('video') as HTMLVideoElement & { captureStream(): MediaStream };
    if (!w.vcAnalyser) {
      w.vcAudio = new AudioContext();
      w.vcAnalyser = w.vcAudio.createAnalyser();
      w.vcAnalyser.fftSize = 4096;
    }
    const stream = v.captureStream();
    // Between two streams (a new decision) there is nothing to hear yet.
    if (stream.getAudioTracks().length === 0) return 0;
    const src = w.vcAudio!.createMediaStreamSource(stream);
    src.connect(w.vcAnalyser);
    await new Promise((r) => setTimeout(r, 300));
    const bins = new Float32Array(w.vcAnalyser.frequencyBinCount);
    w.vcAnalyser.getFloatFrequencyData(bins);
    src.disconnect();
    let best = 0;
    for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
    return (best * w.vcAudio!.sampleRate) / w.vcAnalyser.fftSize;
  });
}

test('the player by keyboard alone: open, pause, steps, mute, full screen, audio, Escape', async ({ page }) => {
  await signIn(page, app);
  await openTitle(page, /Two Tongues/);
  const opener = page.getByRole('button', { name: 'Play', exact: true });
  await tabTo(page, opener);
  await page.keyboard.press('Enter');
  const dialog = player(page);
  await expect(dialog).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Pause' })).toBeFocused();
  await playingPast(page, 2);

  await test.step('the controls fade while it plays untouched and come back on a key', async () => {
    const controls = dialog.locator('.controls');
    await expect(controls).toHaveCSS('opacity', '0', { timeout: 10_000 });
    await page.keyboard.press('Shift');
    await expect(controls).toHaveCSS('opacity', '1');
  });

  await test.step('K pauses and plays', async () => {
    await page.keyboard.press('k');
    await expect(dialog.getByRole('button', { name: 'Play', exact: true })).toBeVisible();
    await page.keyboard.press('k');
    await expect(dialog.getByRole('button', { name: 'Pause' })).toBeVisible();
  });

  await test.step('L forward 30 seconds, J back 10', async () => {
    const at = await shown(page);
    await page.keyboard.press('l');
    await expect.poll(() => shown(page), { timeout: 30_000 }).toBeGreaterThan(at + 29);
    await page.keyboard.press('j');
    await expect.poll(() => shown(page), { timeout: 30_000 }).toBeLessThan(at + 23);
    await expect.poll(() => shown(page)).toBeGreaterThan(at + 19);
  });

  await test.step('M mutes, F fills the screen', async () => {
    await page.keyboard.press('m');
    await expect(dialog.getByRole('button', { name: 'Mute' })).toHaveAttribute('aria-pressed', 'true');
    expect(await page.locator('video').evaluate((v: HTMLVideoElement) => v.muted)).toBe(true);
    await page.keyboard.press('m');
    await expect(dialog.getByRole('button', { name: 'Mute' })).toHaveAttribute('aria-pressed', 'false');
    await page.keyboard.press('f');
    await expect(dialog.getByRole('button', { name: 'Full screen' })).toHaveAttribute('aria-pressed', 'true');
    expect(await page.evaluate(() => document.fullscreenElement?.closest('dialog')?.getAttribute('aria-label'))).toMatch(/^Playing /);
    await page.keyboard.press('f');
    await expect(dialog.getByRole('button', { name: 'Full screen' })).toHaveAttribute('aria-pressed', 'false');
  });

  await test.step('Tab stays inside the player', async () => {
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => !!document.activeElement?.closest('dialog'))).toBe(true);
    }
  });

  await test.step('Audio: the other track plays from the same place', async () => {
    // English: 440 Hz.
    await expect.poll(() => listen(page)).toBeGreaterThan(300);
    expect(await listen(page)).toBeLessThan(600);
    await tabTo(page, dialog.getByRole('button', { name: 'Audio' }));
    await page.keyboard.press('Enter');
    await expect(page.getByRole('menuitemradio', { name: /English/ })).toBeFocused();
    const at = await shown(page);
    const asked = page.waitForRequest((r) => r.url().endsWith('/playback') && r.method() === 'POST');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    expect((await asked).postDataJSON().audioIndex).toBe(2);
    // The new stream plays on from where the old one was.
    await expect.poll(() => page.locator('video').evaluate((v: HTMLVideoElement) => !v.paused && v.readyState >= 3), { timeout: 30_000 }).toBe(true);
    expect(Math.abs((await shown(page)) - at)).toBeLessThan(2);
    // French: 880 Hz.
    await expect.poll(() => listen(page), { timeout: 20_000 }).toBeGreaterThan(700);
  });

  await test.step('Escape closes the player and gives focus back', async () => {
    // The choice gave focus back to the menu's button.
    await expect(dialog.getByRole('button', { name: 'Audio' })).toBeFocused();
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole('button', { name: /^(Play|Resume from)/ }).first()).toBeFocused();
  });
});

test('Escape with the position bar focused after arrow keys closes the player cleanly', async ({ page }) => {
  await signIn(page, app);
  await openTitle(page, /^Alien/);
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  await playingPast(page, 1);
  const bar = player(page).getByRole('slider', { name: 'Position' });
  await bar.focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Escape');
  await expect(player(page)).toHaveCount(0);
  // The fixture fails the test on the page error the teardown used to throw.
});

for (const size of [
  { width: 360, height: 740 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
]) {
  test(`the player's menus open within the window at ${size.width}×${size.height}`, async ({ page }) => {
    await signIn(page, app);
    await page.setViewportSize(size);
    await openTitle(page, /Two Tongues/);
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await playingPast(page, 0.5);
    // The control bar stays a few rows high, even on a phone.
    const rows = await player(page)
      .getByRole('button', { name: 'Full screen' })
      .evaluate((b) => new Set([...b.parentElement!.children].filter((c) => (c as HTMLElement).offsetParent).map((c) => Math.round((c as HTMLElement).getBoundingClientRect().top))).size);
    expect(rows).toBeLessThanOrEqual(3);
    for (const label of ['Audio', 'Subtitles', 'Quality']) {
      await test.step(label, async () => {
        const dialog = player(page);
        await dialog.getByRole('button', { name: label, exact: true }).click();
        const menu = page.getByRole('menu', { name: label });
        await expect(menu).toBeVisible();
        const box = (await menu.boundingBox())!;
        expect(box.y, 'top inside the window').toBeGreaterThanOrEqual(0);
        expect(box.y + box.height, 'bottom inside the window').toBeLessThanOrEqual(size.height);
        expect(box.x).toBeGreaterThanOrEqual(0);
        expect(box.x + box.width).toBeLessThanOrEqual(size.width);
        // Every choice can be seen, and the player did not scroll its
        // top bar away.
        for (const item of await menu.getByRole('menuitemradio').all()) await expect(item).toBeInViewport();
        await expect(dialog.getByRole('button', { name: 'Close player' })).toBeInViewport();
        await page.keyboard.press('Escape');
        await expect(menu).toHaveCount(0);
      });
    }
  });
}

// An admin's stop reaches the viewer through the play's next report: the
// picture stops and the admin's words are shown, for a file played as it is
// (nothing fails on its own there) and for a stream the server ends.
for (const [name, mode] of [
  [/^Alien/, 'direct'],
  [/Two Tongues/, 'remux'],
] as const) {
  test(`an admin's stop with a message ends a ${mode} play on the viewer's screen`, async ({ page }) => {
    await signIn(page, app);
    await openTitle(page, name);
    const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    const { playId } = await (await decision).json();
    await playingPast(page, 1);
    const admin = await ownerApi(app);
    try {
      const stop = await admin.post(`/api/activity/${playId}/stop`, { data: { message: 'Bed time!' } });
      expect(stop.status()).toBeLessThan(300);
    } finally {
      await admin.dispose();
    }
    await expect(player(page).getByRole('alert')).toHaveText('Bed time!', { timeout: 25_000 });
    expect(await page.locator('video').evaluate((v: HTMLVideoElement) => v.paused)).toBe(true);
    // Nothing plays on from the buffer: the element holds no media at all.
    expect(await page.locator('video').evaluate((v: HTMLVideoElement) => v.readyState)).toBe(0);
  });
}
