import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, ownerApi, signIn, startApp, test, waitForLibrary, type App } from './support';

// Picture and sound of a play with B-frames keep the source's relation in
// every reader: hls.js in Chromium (each track in a SourceBuffer of its own)
// and FFmpeg reading the served playlist. The films' pictures and sounds
// both start at 0; the plays copy the picture, cut by the server itself
// (MP4, Matroska) or by FFmpeg's runs (MPEG-TS, which the server does not
// cut), or convert it in FFmpeg's runs, and carry the sound as a rendition
// of its own. (The plays serve
// the sound's first, priming frame, which the files' edit lists hide: one
// sound frame is the bound.)
const h264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-bf', '2', '-g', '48', '-keyint_min', '48', '-sc_threshold', '0', '-pix_fmt', 'yuv420p'];
const films = [
  { kind: 'packaged MP4', title: 'Copper Field', file: 'Copper Field (2004)/Copper Field (2004).mp4', video: h264, mode: 'remux', runs: false },
  { kind: 'packaged Matroska', title: 'Amber Well', file: 'Amber Well (2005)/Amber Well (2005).mkv', video: h264, mode: 'remux', runs: false },
  { kind: 'run-made MPEG-TS', title: 'Slate Ridge', file: 'Slate Ridge (2006)/Slate Ridge (2006).ts', video: h264, mode: 'remux', runs: true },
  // MPEG-4 Part 2, which the browser cannot play: converted to H.264 with
  // the encoder's B-frames.
  { kind: 'converted Matroska', title: 'Flint Hollow', file: 'Flint Hollow (2007)/Flint Hollow (2007).mkv', video: ['-c:v', 'mpeg4', '-q:v', '5', '-g', '48'], mode: 'transcode', runs: true },
];
// One AAC frame at 48 kHz: the sound is cut on its own frames.
const soundFrame = 1024 / 48000;
let app: App;
let media: string;
let library: number;

test.beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), 'vc-web-picture-sound-'));
  for (const film of films) {
    const path = join(media, 'movies', film.file);
    mkdirSync(join(path, '..'), { recursive: true });
    const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=24', '-f', 'lavfi'];
    args.push('-i', 'sine=frequency=440:sample_rate=48000', '-t', '80', ...film.video, '-c:a', 'aac', '-b:a', '64k', path);
    expect(spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] }).status).toBe(0);
  }
  app = await startApp({ env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0' } });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, films.length, { matched: false });
  await api.dispose();
});
test.afterAll(async () => {
  await app?.stop();
  rmSync(media, { recursive: true, force: true });
});

// Every SourceBuffer the page makes, with its MIME type.
async function recordSourceBuffers(page: Page) {
  await page.addInitScript(() => {
    const made: { type: string; sb: SourceBuffer }[] = [];
    (window as unknown as { sourceBuffers: typeof made }).sourceBuffers = made;
    const add = MediaSource.prototype.addSourceBuffer;
    MediaSource.prototype.addSourceBuffer = function (this: MediaSource, type: string) {
      const sb = add.call(this, type);
      made.push({ type, sb });
      return sb;
    };
  });
}
// The first buffered range of the picture's and of the sound's SourceBuffer,
// as [start, end].
async function firstRanges(page: Page): Promise<{ video: number[]; audio: number[] }> {
  return page.evaluate(() => {
    const made = (window as unknown as { sourceBuffers: { type: string; sb: SourceBuffer }[] }).sourceBuffers;
    const first = (kind: string) => {
      const b = made.find((m) => m.type.startsWith(kind))?.sb.buffered;
      return b && b.length ? [b.start(0), b.end(0)] : [];
    };
    return { video: first('video/'), audio: first('audio/') };
  });
}
async function position(page: Page): Promise<number> {
  return Number((await page.getByRole('dialog').getAttribute('data-position-ms')) ?? 0) / 1000;
}
// Where each stream of a file or playlist starts and ends as FFmpeg reads
// it, by type: its start time, and its last packet's end.
type Span = { start: number; end: number };
function ffprobeSpans(input: string, cookie = ''): Record<string, Span> {
  const args = ['-v', 'error'];
  if (cookie) args.push('-headers', `Cookie: ${cookie}\r\n`);
  args.push('-show_entries', 'stream=index,codec_type,start_time:packet=stream_index,pts_time,duration_time', '-of', 'json', input);
  const run = spawnSync('ffprobe', args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  expect(run.status, run.stderr).toBe(0);
  const got = JSON.parse(run.stdout) as {
    streams: { index: number; codec_type: string; start_time: string }[];
    packets: { stream_index: number; pts_time: string; duration_time: string }[];
  };
  const out: Record<string, Span> = {};
  for (const s of got.streams) {
    // A packet without a duration (Matroska may leave it out) lasts until
    // the next one; the last as long as the one before it.
    const ps = got.packets.filter((p) => p.stream_index === s.index).map((p) => [Number(p.pts_time), Number(p.duration_time)]);
    ps.sort((a, b) => a[0] - b[0]);
    const n = ps.length;
    const last = Number.isFinite(ps[n - 1][1]) ? ps[n - 1][1] : n > 1 ? ps[n - 1][0] - ps[n - 2][0] : 0;
    out[s.codec_type] = { start: Number(s.start_time), end: ps[n - 1][0] + last };
  }
  return out;
}

for (const film of films) {
  test(`a ${film.kind} play keeps picture and sound together in hls.js and in FFmpeg`, async ({ page }) => {
    await page.route('**/playback', async (route) => {
      const req = route.request();
      if (req.method() !== 'POST') return route.continue();
      const body = req.postDataJSON();
      body.playlist = 'vod';
      body.profile = { ...body.profile, containers: ['webm'], separateAudio: true };
      await route.continue({ postData: JSON.stringify(body) });
    });
    await recordSourceBuffers(page);
    await signIn(page, app);
    // A copied VOD play needs the file's keyframes: the first ask starts
    // their scan (and plays as an event meanwhile).
    const play = async () => {
      await page.goto(`${app.base}/libraries/${library}`);
      await page.getByRole('grid').getByRole('link', { name: new RegExp(film.title) }).click();
      const first = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
      await page.getByRole('button', { name: 'Play' }).click();
      return (await first).json();
    };
    let answer = await play();
    if (answer.playlist !== 'vod') {
      const keyframes = join(app.dataDir, 'keyframes');
      await expect.poll(() => (existsSync(keyframes) ? readdirSync(keyframes, { recursive: true }).length : 0), { timeout: 30_000 }).toBeGreaterThan(0);
      answer = await play();
    }
    expect([answer.protocol, answer.mode, answer.playlist]).toEqual(['hls', film.mode, 'vod']);

    // The source's picture against its sound, as FFmpeg reads the file.
    const source = ffprobeSpans(join(media, 'movies', film.file));

    // hls.js buffers each track from the play's start, the picture's
    // keyframe where the playlist starts, and ends them as the source does
    // relative to each other, within one sound frame.
    await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(1);
    await expect
      .poll(async () => {
        const r = await firstRanges(page);
        return Math.min(r.video[1] ?? 0, r.audio[1] ?? 0);
      }, { timeout: 30_000 })
      .toBeGreaterThan(79);
    const buffered = await firstRanges(page);
    expect(buffered.video[0]).toBeCloseTo(0, 3);
    expect(buffered.audio[0]).toBeCloseTo(0, 3);
    const bufferedLag = buffered.video[1] - buffered.audio[1];
    expect(Math.abs(bufferedLag - (source.video.end - source.audio.end))).toBeLessThanOrEqual(soundFrame + 1e-3);

    // FFmpeg reading the served playlist starts the picture after the sound
    // as the file does, within one sound frame.
    const cookie = (await page.context().cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
    const served = ffprobeSpans(new URL(answer.url, app.base).toString(), cookie);
    const servedLag = served.video.start - served.audio.start;
    expect(Math.abs(servedLag - (source.video.start - source.audio.start))).toBeLessThanOrEqual(soundFrame + 1e-3);

    if (film.runs) expect(app.log()).toContain('playback run started');
    else expect(app.log()).not.toContain('ffmpeg copies the play');
    await expect(page.getByRole('dialog').getByRole('alert')).toHaveCount(0);
  });
}
