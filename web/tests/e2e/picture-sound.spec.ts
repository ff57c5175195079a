import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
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
// A Matroska film with three B-frames and 4 s GOPs that the web client
// plays as an event: runs of 10 s that copy the picture, each beginning on
// a keyframe after a discontinuity.
const eventFilm = {
  title: 'Tallow Creek',
  file: 'Tallow Creek (2008)/Tallow Creek (2008).mkv',
  video: ['-c:v', 'libx264', '-preset', 'veryfast', '-bf', '3', '-g', '96', '-keyint_min', '96', '-sc_threshold', '0', '-pix_fmt', 'yuv420p'],
};
// One AAC frame at 48 kHz: the sound is cut on its own frames.
const soundFrame = 1024 / 48000;
let app: App;
let media: string;
let library: number;

test.beforeAll(async () => {
  // Each film is 80 s encoded here, then scanned: on a busy machine that
  // takes longer than a test's 90 s.
  test.setTimeout(300_000);
  media = mkdtempSync(join(tmpdir(), 'vc-web-picture-sound-'));
  for (const film of [...films, eventFilm]) {
    const path = join(media, 'movies', film.file);
    mkdirSync(join(path, '..'), { recursive: true });
    const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=24', '-f', 'lavfi'];
    args.push('-i', 'sine=frequency=440:sample_rate=48000', '-t', '80', ...film.video, '-c:a', 'aac', '-b:a', '64k', path);
    expect(spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] }).status).toBe(0);
  }
  app = await startApp({
    env: {
      VELLUMCAST_MOVIES_PATH: join(media, 'movies'),
      VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0',
      VELLUMCAST_TRANSCODE_EVENT_AHEAD: '10s',
      VELLUMCAST_TRANSCODE_EVENT_KEEP_BEHIND: '0s',
    },
  });
  const api = await ownerApi(app);
  library = (await (await api.get('/api/libraries')).json()).items[0].id;
  await waitForLibrary(api, library, films.length + 1, { matched: false });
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

// Packets of one stream type as FFprobe reads a file or playlist: each
// one's presentation time, decode time (NaN when not given), duration and
// whether it is a keyframe, in presentation order.
type Packet = { pts: number; dts: number; duration: number; key: boolean };
function ffprobePackets(input: string, type: 'v' | 'a'): Packet[] {
  const args = ['-v', 'error', '-select_streams', type, '-show_entries', 'packet=pts_time,dts_time,duration_time,flags', '-of', 'csv=p=0', input];
  const run = spawnSync('ffprobe', args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  expect(run.status, run.stderr).toBe(0);
  const out = run.stdout
    .split('\n')
    .map((line) => line.split(','))
    .filter((f) => f.length >= 4 && f[0] !== 'N/A')
    .map((f) => ({ pts: Number(f[0]), dts: f[1] === 'N/A' ? NaN : Number(f[1]), duration: Number(f[2]), key: f[3].startsWith('K') }));
  return out.sort((a, b) => a.pts - b.pts);
}

test('an event play of copied B-frame video keeps picture and sound together in hls.js and in FFmpeg, run by run', async ({ page }) => {
  await recordSourceBuffers(page);
  await signIn(page, app);
  await page.goto(`${app.base}/libraries/${library}`);
  await page.getByRole('grid').getByRole('link', { name: new RegExp(eventFilm.title) }).click();
  const decision = page.waitForResponse((r) => r.url().endsWith('/playback') && r.request().method() === 'POST');
  await page.getByRole('button', { name: 'Play' }).click();
  const answer = await (await decision).json();
  expect([answer.protocol, answer.mode, answer.playlist]).toEqual(['hls', 'remux', 'event']);

  const sourceFile = join(media, 'movies', eventFilm.file);
  const source = ffprobeSpans(sourceFile);
  const sourceVideo = ffprobePackets(sourceFile, 'v');
  const sourceSound = ffprobePackets(sourceFile, 'a');
  // The reorder delay: how far a keyframe decodes before it shows.
  const delay = Math.max(...sourceVideo.filter((p) => p.key && Number.isFinite(p.dts)).map((p) => p.pts - p.dts));
  expect(delay).toBeGreaterThan(0);

  // hls.js buffers the whole play as one range from 0 (picture and sound
  // share one SourceBuffer, whose range is where both are): no hole where
  // one run joins the next.
  const video = page.locator('video');
  await expect.poll(() => position(page), { timeout: 30_000 }).toBeGreaterThan(0.5);
  await video.evaluate((v: HTMLVideoElement) => {
    v.playbackRate = 4;
  });
  await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.currentTime), { timeout: 60_000 }).toBeGreaterThan(79);
  const ranges = await page.evaluate(() => {
    const made = (window as unknown as { sourceBuffers: { type: string; sb: SourceBuffer }[] }).sourceBuffers;
    return made.map((m) => Array.from({ length: m.sb.buffered.length }, (_, i) => [m.sb.buffered.start(i), m.sb.buffered.end(i)]));
  });
  expect(ranges).toHaveLength(1);
  expect(ranges[0]).toHaveLength(1);
  expect(ranges[0][0][0]).toBeCloseTo(0, 3);
  expect(Math.abs(ranges[0][0][1] - Math.min(source.video.end, source.audio.end))).toBeLessThanOrEqual(soundFrame + 1e-3);

  // FFmpeg reads each run (the segments between two discontinuities) on a
  // clock of its own. Its first picture is a keyframe of the file: placed
  // at that keyframe's time, the run's first sound lands on a sound frame
  // of the file, no earlier than the keyframe decodes and no later than it
  // shows, and each run's sound goes on where the last one's ended.
  const url = new URL(answer.url, app.base);
  await expect
    .poll(async () => (await page.request.get(url.toString())).text(), { timeout: 30_000 })
    .toContain('#EXT-X-ENDLIST');
  const playlist = await (await page.request.get(url.toString())).text();
  const dir = mkdtempSync(join(tmpdir(), 'vc-web-event-runs-'));
  try {
    const runs: { path: string; at: number }[] = [];
    let body = '';
    let at = 0;
    let runAt = 0;
    let inf = 0;
    // The init and segments as files beside the runs' playlists.
    const fetchTo = async (uri: string, name: string) => {
      const got = await page.request.get(new URL(uri, url).toString());
      expect(got.status(), uri).toBe(200);
      writeFileSync(join(dir, name), await got.body());
      return name;
    };
    const head = playlist.split('\n').find((l) => l.startsWith('#EXT-X-MAP:')) ?? '';
    const map = await fetchTo(/URI="([^"]+)"/.exec(head)?.[1] ?? 'init.mp4', 'init.mp4');
    const close = () => {
      if (!body) return;
      const path = join(dir, `run${runs.length}.m3u8`);
      writeFileSync(path, `#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI="${map}"\n${body}#EXT-X-ENDLIST\n`);
      runs.push({ path, at: runAt });
      body = '';
    };
    for (const line of playlist.split('\n')) {
      if (line === '#EXT-X-DISCONTINUITY') close();
      if (line.startsWith('#EXTINF:')) inf = Number(line.slice(8).split(',')[0]);
      if (!line || line.startsWith('#')) continue;
      if (!body) runAt = at;
      body += `#EXTINF:${inf.toFixed(6)},\n${await fetchTo(line, `seg${Math.round(at * 1000)}.m4s`)}\n`;
      at += inf;
    }
    close();
    expect(runs.length).toBeGreaterThanOrEqual(4);
    const keyframes = sourceVideo.filter((p) => p.key).map((p) => p.pts);
    let soundEnd: number | undefined;
    for (const [i, run] of runs.entries()) {
      const picture = ffprobePackets(run.path, 'v');
      const sound = ffprobePackets(run.path, 'a');
      const key = keyframes.reduce((best, k) => (Math.abs(k - run.at) < Math.abs(best - run.at) ? k : best));
      const toFile = key - picture[0].pts;
      const firstSound = sound[0].pts + toFile;
      const where = `run ${i} at ${run.at.toFixed(3)} s, keyframe ${key}`;
      expect(firstSound, where).toBeGreaterThanOrEqual(key - delay - 1e-3);
      expect(firstSound, where).toBeLessThanOrEqual(key + 1e-3);
      expect(Math.min(...sourceSound.map((p) => Math.abs(p.pts - firstSound))), where).toBeLessThanOrEqual(1e-3);
      if (soundEnd !== undefined) expect(Math.abs(firstSound - soundEnd), where).toBeLessThanOrEqual(soundFrame / 2);
      const last = sound[sound.length - 1];
      soundEnd = last.pts + last.duration + toFile;
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  await expect(page.getByRole('dialog').getByRole('alert')).toHaveCount(0);
});
