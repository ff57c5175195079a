import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { APIRequestContext, Page } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// The player's subtitle and quality menus on a Matroska film carrying a
// SubRip and an ASS stream.
let app: App;
let media: string;
let api: APIRequestContext;
let library: number;

const srt = '1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n2\n00:00:04,000 --> 00:00:05,000\nSecond line\n\n';
const ass = [
  '[Script Info]',
  'ScriptType: v4.00+',
  '',
  '[V4+ Styles]',
  'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding',
  'Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1',
  '',
  '[Events]',
  'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
  'Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Styled words',
  '',
].join('\n');

// FFmpeg makes no PGS: a small .sup (one display set, a white 200×40 bar,
// shown from 1 s to 6 s on a 1280×720 screen) that it muxes by copy.
function pgsSup(): Buffer {
  const parts: Buffer[] = [];
  const segment = (pts: number, type: number, data: number[]) => {
    const head = Buffer.alloc(13);
    head.write('PG', 0, 'latin1');
    head.writeUInt32BE(pts, 2);
    head.writeUInt32BE(0, 6);
    head.writeUInt8(type, 10);
    head.writeUInt16BE(data.length, 11);
    parts.push(head, Buffer.from(data));
  };
  const u16 = (v: number) => [v >> 8, v & 0xff];
  const [w, h, x, y] = [200, 40, 540, 600];
  const window = [1, 0, ...u16(x), ...u16(y), ...u16(w), ...u16(h)];
  const show = 90_000;
  segment(show, 0x16, [...u16(1280), ...u16(720), 0x10, ...u16(0), 0x80, 0, 0, 1, ...u16(0), 0, 0, ...u16(x), ...u16(y)]);
  segment(show, 0x17, window);
  segment(show, 0x14, [0, 0, 0, 16, 128, 128, 0, 1, 235, 128, 128, 255]);
  const rle: number[] = [];
  for (let line = 0; line < h; line++) rle.push(0, 0xc0 | (w >> 8), w & 0xff, 1, 0, 0);
  const size = rle.length + 4;
  segment(show, 0x15, [...u16(0), 0, 0xc0, (size >> 16) & 0xff, (size >> 8) & 0xff, size & 0xff, ...u16(w), ...u16(h), ...rle]);
  segment(show, 0x80, []);
  const hide = 6 * 90_000;
  segment(hide, 0x16, [...u16(1280), ...u16(720), 0x10, ...u16(1), 0x00, 0, 0, 0]);
  segment(hide, 0x17, window);
  segment(hide, 0x80, []);
  return Buffer.concat(parts);
}

test.describe.configure({ mode: 'serial' });
test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-subs-'));
  const dir = join(media, 'movies', 'Alien (1979)');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(media, 'in.srt'), srt);
  writeFileSync(join(media, 'in.ass'), ass);
  writeFileSync(join(media, 'in.sup'), pgsSup());
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=24:duration=20'];
  args.push('-f', 'lavfi', '-i', 'sine=duration=20', '-i', join(media, 'in.srt'), '-i', join(media, 'in.ass'), '-f', 'sup', '-i', join(media, 'in.sup'));
  args.push('-map', '0', '-map', '1', '-map', '2', '-map', '3', '-map', '4', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '48');
  args.push('-c:a', 'aac', '-c:s:0', 'srt', '-c:s:1', 'ass', '-c:s:2', 'copy', '-metadata:s:s:0', 'language=eng', '-metadata:s:s:1', 'language=fre', '-metadata:s:s:1', 'title=Signs');
  args.push('-metadata:s:s:2', 'language=ger');
  args.push(join(dir, 'Alien (1979).mkv'));
  const res = spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] });
  if (res.status !== 0) throw new Error('ffmpeg failed');
  const env = { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key', VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0' };
  app = await startApp({ tmdb: true, env });
  api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, 1);
});
test.afterAll(async () => {
  await api?.dispose();
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

async function play(page: Page) {
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: /^Alien/ }).click();
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  // A later test finds the play the earlier one left part way.
  await page.getByRole('button', { name: /^(Play|Resume|Start over)$/ }).first().click();
  return (await decision).json();
}

test('"Subtitles" offers Off and the tracks by name, and English shows its cue at 1.5 s', async ({ page }) => {
  const first = await play(page);
  expect(first.subtitles.map((t: { id: string }) => t.id)).toEqual(['s2', 's3', 's4']);
  await page.getByRole('button', { name: 'Subtitles' }).click();
  const items = page.getByRole('menuitemradio');
  await expect(items).toHaveText(['Off', 'English', 'Signs', 'German']);
  await expect(page.getByRole('menuitemradio', { name: 'Off' })).toHaveAttribute('aria-checked', 'true');
  await page.getByRole('menuitemradio', { name: 'English' }).click();
  const video = page.locator('video');
  await expect(video.locator('track')).toHaveAttribute('label', 'English');
  await video.evaluate((v: HTMLVideoElement) => {
    v.pause();
    v.currentTime = 1.5;
  });
  await expect
    .poll(
      () =>
        video.evaluate((v: HTMLVideoElement) =>
          Array.from(v.textTracks)
            .filter((t) => t.mode === 'showing')
            .flatMap((t) => Array.from(t.activeCues ?? []).map((c) => (c as VTTCue).text)),
        ),
      { timeout: 20_000 },
    )
    .toEqual(['Hello there']);
  // Off again takes it away without a new decision.
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await page.getByRole('menuitemradio', { name: 'Off' }).click();
  await expect(video.locator('track')).toHaveCount(0);
});

test('"Quality" asks a new decision capped at the step, keeping the subtitle choice', async ({ page }) => {
  const first = await play(page);
  expect(first.adaptive).toBeUndefined();
  await page.getByRole('button', { name: 'Subtitles' }).click();
  await page.getByRole('menuitemradio', { name: 'English' }).click();
  await page.getByRole('button', { name: 'Quality' }).click();
  // The steps below the 720-line source.
  await expect(page.getByRole('menuitemradio')).toHaveText(['Auto', 'Original', '480p', '360p']);
  const asked = page.waitForRequest((r) => r.url().endsWith('/playback') && r.method() === 'POST');
  await page.getByRole('menuitemradio', { name: '480p' }).click();
  const body = (await asked).postDataJSON();
  expect([body.quality, body.profile.maxHeight, body.adaptive]).toEqual(['480', 480, undefined]);
  expect(body.playId).toBe(first.playId);
  await expect(page.locator('video track')).toHaveAttribute('label', 'English');
  await page.getByRole('button', { name: 'Quality' }).click();
  await expect(page.getByRole('menuitemradio', { name: '480p' })).toHaveAttribute('aria-checked', 'true');
});

test('the PGS track asks a new decision with its subtitleId, and playback goes on', async ({ page }) => {
  const first = await play(page);
  const pgs = first.subtitles.find((t: { id: string }) => t.id === 's4');
  expect(pgs.format).toBe('image');
  const video = page.locator('video');
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(0.5);
  await page.getByRole('button', { name: 'Subtitles' }).click();
  const asked = page.waitForRequest((r) => r.url().endsWith('/playback') && r.method() === 'POST');
  const answered = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('menuitemradio', { name: 'German' }).click();
  const body = (await asked).postDataJSON();
  expect(body.subtitleId).toBe('s4');
  expect(body.playId).toBe(first.playId);
  const again = await (await answered).json();
  expect(again.burnIn?.id).toBe('s4');
  // The new session plays on with the picture drawn in.
  const at = await video.evaluate((v: HTMLVideoElement) => v.currentTime);
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 30_000 }).toBeGreaterThan(at + 1);
  await expect(page.getByRole('dialog', { name: /^Playing / }).getByRole('alert')).toHaveCount(0);
});
