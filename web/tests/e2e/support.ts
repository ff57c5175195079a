// What the browser tests share: the clips (made once with ffmpeg and kept
// under the build folder), servers on free ports with their own data folders,
// the fake TMDB program, and a page fixture that fails a test on any console
// error or content-security-policy violation.
import { test as base, expect, type Locator, type Page, type APIRequestContext, request } from '@playwright/test';
import { execFileSync, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
// @ts-expect-error: a plain JavaScript module shared with the build
import { buildDir, repoRoot, startServer } from '../../scripts/server.mjs';

export const ownerName = 'owner';
export const ownerPassword = 'correct horse battery staple';
// How long a test waits for a live channel to show it plays: the servers
// the tests start give a live start two minutes (scripts/server.mjs), since a
// machine busy with other work converts slower than a viewer's 20 s allows.
export const liveStartWait = 130_000;

// Clip recipes: [path under the clips folder, ffmpeg output arguments].
const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '48'];
const aac = ['-c:a', 'aac', '-b:a', '64k'];
const recipes: { file: string; video: string[]; audio: number; out: string[] }[] = [
  { file: 'movies/Alien (1979)/Alien (1979).mp4', video: h264, audio: 1, out: [...aac, '-movflags', '+faststart'] },
  {
    file: 'movies/Iron Coast (2004)/Iron Coast (2004).mkv',
    video: ['-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p10le', '-x265-params', 'log-level=error'],
    audio: 1,
    out: aac,
  },
  { file: 'movies/Two Tongues (2010)/Two Tongues (2010).mkv', video: h264, audio: 2, out: aac },
  { file: 'tv/Dragon Throne {tmdb-1399}/Season 01/Dragon Throne - S01E01.mp4', video: h264, audio: 1, out: [...aac, '-movflags', '+faststart'] },
];
const recipeStamp = JSON.stringify(recipes);

// The clips folder, made on first use: 20 s H.264/AAC clips, one HEVC 10-bit
// clip, one with two audio tracks. The global set-up makes it before any
// worker starts; should two processes still make it at once, each writes
// its own folder and renames it into place, so no one ever copies a clip
// another ffmpeg is still writing.
export function clipsDir(): string {
  const dir = join(buildDir(), 'web-clips');
  const stamp = join(dir, '.recipes');
  if (existsSync(stamp) && readFileSync(stamp, 'utf8') === recipeStamp) return dir;
  const work = `${dir}.making-${process.pid}`;
  rmSync(work, { recursive: true, force: true });
  for (const r of recipes) {
    const out = join(work, r.file);
    mkdirSync(join(out, '..'), { recursive: true });
    const args = ['-hide_banner', '-loglevel', 'error', '-y'];
    args.push('-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=24:duration=20');
    for (let a = 0; a < r.audio; a++) args.push('-f', 'lavfi', '-i', `sine=frequency=${440 + 220 * a}:duration=20`);
    args.push('-map', '0:v');
    for (let a = 0; a < r.audio; a++) args.push('-map', `${a + 1}:a`);
    args.push(...r.video, ...r.out, '-t', '20', out);
    const res = spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] });
    if (res.status !== 0) throw new Error(`ffmpeg failed for ${r.file}`);
  }
  writeFileSync(join(work, '.recipes'), recipeStamp);
  if (existsSync(stamp) && readFileSync(stamp, 'utf8') === recipeStamp) {
    rmSync(work, { recursive: true, force: true }); // another process finished first
    return dir;
  }
  const old = `${dir}.old-${process.pid}`;
  if (existsSync(dir)) renameSync(dir, old);
  renameSync(work, dir);
  rmSync(old, { recursive: true, force: true });
  return dir;
}

// A copy of the clips for one server, so a test may add files to it.
export function clipsCopy(into: string): string {
  const src = clipsDir();
  for (const r of recipes) {
    const to = join(into, r.file);
    mkdirSync(join(to, '..'), { recursive: true });
    copyFileSync(join(src, r.file), to);
  }
  return into;
}

// One of the fake programs in the build folder, started with its first
// line of output (where it listens, or what the server needs to reach it),
// and stopped with SIGTERM. The media a fake makes (the tuner's clips) is
// made once for the whole run in a shared folder and copied from there.
async function startFakeProgram(program: string, label: string, args: string[] = []): Promise<{ line: string; stop(): Promise<void> }> {
  const child: ChildProcess = spawn(join(buildDir(), 'bin', program), args, {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, VC_TEST_SHARED_DIR: join(buildDir(), 'web-tools', 'shared') },
  });
  const line = await new Promise<string>((ok, fail) => {
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`${label} exited with ${code}`)));
    createInterface({ input: child.stdout! }).once('line', (l) => ok(l.trim()));
  });
  return {
    line,
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

// A reply the fake TMDB gives for a path, or for a path's search text.
export interface TmdbFixture {
  path: string;
  query?: string;
  body: object;
}

export interface FakeTmdb {
  url: string;
  // Titles of the test's own beside the built-in ones, answered from now on.
  give(fixtures: TmdbFixture[]): Promise<void>;
  stop(): Promise<void>;
}

export async function startFakeTmdb(): Promise<FakeTmdb> {
  const fake = await startFakeProgram('vellumcast-fake-tmdb', 'fake TMDB');
  const url = fake.line;
  return {
    url,
    async give(fixtures) {
      const r = await fetch(url.replace(/\/3$/, '/_fake/fixtures'), { method: 'PUT', body: JSON.stringify(fixtures) });
      expect(r.status, await r.text()).toBe(204);
    },
    stop: fake.stop,
  };
}

export interface FakeAI {
  url: string; // the fake model server's base address
  stop(): Promise<void>;
}

// The fake model server, speaking every provider's format under its base address.
export async function startFakeAI(): Promise<FakeAI> {
  const fake = await startFakeProgram('vellumcast-fake-ai', 'fake model server');
  const url = fake.line;
  return {
    url,
    stop: fake.stop,
  };
}

// The clips app with AI on for Tonight at the fake model server, answering
// chat requests as `answers` script them (the fake's script answers).
export async function startTonightApp(answers: object[]): Promise<{ fake: FakeAI; app: ClipsApp }> {
  const fake = await startFakeAI();
  const app = await startClipsApp({ env: { VELLUMCAST_AI_OPENAI_URL: `${fake.url}/openai/v1/` } });
  const on = await app.api.post('/api/settings/ai/on', {
    data: { features: ['tonight'], key: { provider: 'openai', key: 'sk-test-123456789', model: 'gpt-6.3-astra' }, ownKeysAllowed: true },
  });
  expect(on.status(), await on.text()).toBe(200);
  const scripted = await fetch(`${fake.url}/_fake/script`, { method: 'PUT', body: JSON.stringify({ answers }) });
  expect(scripted.ok).toBe(true);
  return { fake, app };
}

export interface FakeTuner {
  // What the server needs to reach the fake: VELLUMCAST_LIVE_TV_CONNECT_TO.
  env: Record<string, string>;
  address: string;
  stop(): Promise<void>;
}

// The fake tuner's channels: 5.1 and 7.1 send MPEG-2 1080i (which the
// server converts for a browser), 9.1 is copy-protected.
const tunerChannels = [
  { GuideNumber: '5.1', GuideName: 'Fake One' },
  { GuideNumber: '7.1', GuideName: 'Fake Seven' },
  { GuideNumber: '9.1', GuideName: 'Fake Nine', DRM: 1 },
];

// The fake network tuner at 192.168.77.2, reached through the server's
// start-up redirect it prints first; two tuners unless told. With
// `releaseHoldMs` it goes on counting a closed stream against its tuners for
// that long, as a real device does for a moment. `streams` names what a
// channel sends instead of MPEG-2 ("h264-720p": H.264 a browser plays as
// it comes, so the server only repackages it).
export async function startFakeTuner(
  opts: { tuners?: number; releaseHoldMs?: number; streams?: Record<string, string> } = {},
): Promise<FakeTuner> {
  const args = opts.tuners ? ['--tuners', String(opts.tuners)] : [];
  if (opts.releaseHoldMs) args.push('--release-hold-ms', String(opts.releaseHoldMs));
  let lineupDir: string | undefined;
  if (opts.streams) {
    const lineup = tunerChannels.map((c) => ({
      ...c,
      URL: `http://192.168.77.2:5004/auto/v${c.GuideNumber}`,
      ...(opts.streams![c.GuideNumber] ? { FakeStream: opts.streams![c.GuideNumber] } : {}),
    }));
    lineupDir = mkdtempSync(join(tmpdir(), 'vc-web-lineup-'));
    writeFileSync(join(lineupDir, 'lineup.json'), JSON.stringify(lineup));
    args.push('--lineup', join(lineupDir, 'lineup.json'));
  }
  const fake = await startFakeProgram('vellumcast-fake-tuner', 'fake tuner', args);
  const line = fake.line;
  const eq = line.indexOf('=');
  return {
    env: { [line.slice(0, eq)]: line.slice(eq + 1) },
    address: '192.168.77.2',
    async stop() {
      await fake.stop();
      if (lineupDir) rmSync(lineupDir, { recursive: true, force: true });
    },
  };
}

export interface FakeListings {
  // What the server needs to fetch its listings and their pictures from the fake.
  env: Record<string, string>;
  url: string;
  stop(): Promise<void>;
}

// The fake listings service; its feed names the fake tuner's channels.
export async function startFakeListings(): Promise<FakeListings> {
  const fake = await startFakeProgram('vellumcast-fake-listings', 'fake listings');
  const url = fake.line;
  return {
    url,
    env: { VELLUMCAST_LIVE_TV_LISTINGS_BASE_URL: url, VELLUMCAST_LIVE_TV_LISTINGS_PICTURE_BASE_URL: url },
    stop: fake.stop,
  };
}

// Listings turned on (TMDB matching only when asked) and fetched from the
// fake listings service, returning once they are in.
export async function fetchListings(api: APIRequestContext, tmdb = false): Promise<void> {
  let r = await api.put('/api/settings/live-tv/guide', { data: { enabled: true, tmdb } });
  expect(r.status(), await r.text()).toBe(200);
  r = await api.post('/api/settings/live-tv/guide/refresh');
  expect(r.status(), await r.text()).toBe(202);
  await expect
    .poll(async () => (await (await api.get('/api/settings/live-tv/guide')).json()).status.state, { timeout: 30_000 })
    .toBe('ok');
}

// Recording turned on for admins into a new TV library in a temporary
// folder, with no padding; `over` changes any of the settings sent. The
// caller removes the folder.
export async function turnOnRecording(
  api: APIRequestContext,
  over: Record<string, unknown> = {},
): Promise<{ settings: Record<string, unknown>; folder: string }> {
  const folder = mkdtempSync(join(tmpdir(), 'vc-web-recordings-'));
  const tv = join(folder, 'TV');
  mkdirSync(tv, { recursive: true });
  const lib = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: tv } });
  expect(lib.status(), await lib.text()).toBe(201);
  const settings = {
    enabled: true,
    access: 'admins',
    tvLibraryId: (await lib.json()).id,
    tvPath: tv,
    padBefore: 0,
    padAfter: 0,
    minFreeBytes: 0,
    warningSeconds: 120,
    findAds: false,
    tunersReserved: 0,
    ...over,
  };
  const set = await api.put('/api/settings/live-tv/recordings', { data: settings });
  expect(set.status(), await set.text()).toBe(200);
  return { settings, folder };
}

export interface App {
  base: string;
  dataDir: string;
  tmdb?: FakeTmdb;
  log(): string;
  stop(): Promise<void>;
}

// A server; with `tmdb` it gets the fake TMDB and a key for it.
export async function startApp(opts: { env?: Record<string, string>; tmdb?: boolean } = {}): Promise<App> {
  const tmdb = opts.tmdb ? await startFakeTmdb() : undefined;
  // Files copied in just now are scanned at once rather than left for later.
  const env: Record<string, string> = { VELLUMCAST_SCAN_STABLE_FOR: '0s', ...opts.env };
  if (tmdb) {
    env.VELLUMCAST_TMDB_BASE_URL = tmdb.url;
    // The fake's pictures: its address with /t/p in place of the API's /3.
    env.VELLUMCAST_TMDB_IMAGE_BASE_URL = tmdb.url.replace(/\/3$/, '/t/p');
  }
  const server = await startServer({ env });
  return {
    base: server.base,
    dataDir: server.dataDir,
    tmdb,
    log: server.log,
    async stop() {
      await server.stop();
      await tmdb?.stop();
    },
  };
}

// On a failed try, the server's log goes with the test: attached whole, and
// the lines a spec names printed (by default the live TV ones: sessions, the
// worker, the encoder, the tuner), so a failure on a busy machine shows why
// the stream stopped. `app` is read after the test, as the spec's own set-up
// made it.
export function keepServerLog(app: () => App | undefined, lines = /live|tuner|capture|encoder|stall/i): void {
  test.afterEach(async ({}, info) => {
    const server = app();
    if (!server || info.status === info.expectedStatus) return;
    const log = server.log();
    await info.attach('server log', { body: log, contentType: 'text/plain' });
    const kept = log.split('\n').filter((l) => lines.test(l));
    process.stderr.write(`--- server log, lines matching ${lines} (${info.title}, try ${info.retry + 1}) ---\n${kept.join('\n')}\n---\n`);
  });
}

// An API client signed in as the owner (made on first use).
export async function ownerApi(app: App): Promise<APIRequestContext> {
  const ctx = await request.newContext({ baseURL: app.base });
  const info = await (await ctx.get('/api/server')).json();
  if (info.setupRequired) {
    const r = await ctx.post('/api/setup', { data: { name: ownerName, password: ownerPassword } });
    expect(r.status(), await r.text()).toBe(201);
  } else {
    const r = await ctx.post('/api/auth/login', { data: { name: ownerName, password: ownerPassword } });
    expect(r.status(), await r.text()).toBe(200);
  }
  return ctx;
}

// A server with the TMDB stand-in and Find matches' model answered by the
// fake model server, and the owner's API, as the Find matches specs use it.
export async function startMatchingApp(fake: FakeAI): Promise<{ app: App; api: APIRequestContext }> {
  const app = await startApp({
    tmdb: true,
    env: { VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key', VELLUMCAST_AI_OPENAI_URL: `${fake.url}/openai/v1/` },
  });
  const api = await ownerApi(app);
  const on = await api.post('/api/settings/ai/on', {
    data: { features: ['match'], key: { provider: 'openai', key: 'sk-test-123456789', model: 'gpt-6.3-astra' } },
  });
  expect(on.status(), await on.text()).toBe(200);
  return { app, api };
}

// Waits until the library's scan (and, where TMDB is set up, its matching)
// has settled with at least `files` files.
export async function waitForLibrary(
  api: APIRequestContext,
  id: number,
  files: number,
  { matched = true } = {},
): Promise<void> {
  await expect
    .poll(
      async () => {
        const lib = await (await api.get(`/api/libraries/${id}`)).json();
        return lib.fileCount >= files && (!matched || lib.pendingCount === 0) && !lib.scan && !lib.match;
      },
      { timeout: 60_000 },
    )
    .toBe(true);
}

// A server over a copy of the clips, matched by the fake TMDB: the movie
// library the server makes from VELLUMCAST_MOVIES_PATH, and with `tv` a
// Shows library of the episode too, both settled before it returns. `stop`
// also signs the owner's client out and removes the copy.
export interface ClipsApp extends App {
  api: APIRequestContext;
  media: string;
  movies: number;
  tv?: number;
  // The direct-play movie, its first file and its title as matched.
  alien: { movie: number; file: number; title: string };
}

export async function startClipsApp(opts: { tv?: boolean; env?: Record<string, string> } = {}): Promise<ClipsApp> {
  const media = clipsCopy(mkdtempSync(join(tmpdir(), 'vc-web-clips-')));
  let app: App | undefined;
  let api: APIRequestContext | undefined;
  try {
    app = await startApp({
      tmdb: true,
      env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_TMDB_API_KEY: 'fake-tmdb-key', ...opts.env },
    });
    api = await ownerApi(app);
    const movies = (await (await api.get('/api/libraries')).json()).items[0].id as number;
    let tv: number | undefined;
    if (opts.tv) {
      const made = await api.post('/api/libraries', { data: { type: 'tv', name: 'Shows', path: join(media, 'tv') } });
      expect(made.status(), await made.text()).toBe(201);
      tv = (await made.json()).id as number;
    }
    await waitForLibrary(api, movies, 3);
    if (tv !== undefined) await waitForLibrary(api, tv, 1);
    const items = (await (await api.get(`/api/libraries/${movies}/items`)).json()).items;
    const found = items.find((i: { title: string }) => i.title.startsWith('Alien'));
    expect(found, JSON.stringify(items)).toBeTruthy();
    const file = (await (await api.get(`/api/movies/${found.id}`)).json()).files[0].id as number;
    const server = app;
    const client = api;
    return {
      ...server,
      api: client,
      media,
      movies,
      tv,
      alien: { movie: found.id, file, title: found.title },
      async stop() {
        await client.dispose();
        await server.stop();
        rmSync(media, { recursive: true, force: true });
      },
    };
  } catch (e) {
    await api?.dispose();
    await app?.stop();
    rmSync(media, { recursive: true, force: true });
    throw e;
  }
}

export async function signIn(page: Page, app: App, name = ownerName, password = ownerPassword): Promise<void> {
  await page.goto(app.base + '/signin');
  await page.getByLabel('Name').fill(name);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('button', { name: 'Sign out' })).toBeVisible();
}

// Failed requests the page expected (a refused sign-in) are logged by
// Chromium as console errors too; those with a 4xx status are answers the
// app handles and shows, everything else fails the test.
// A spec whose page meets another status on purpose (a 503 for a service
// the server lacks) says so with test.use({ allowStatuses: [503] }).
function expectedNetworkLog(text: string, allowed: number[]): boolean {
  const m = /^Failed to load resource: the server responded with a status of (\d{3})/.exec(text);
  return !!m && (m[1].startsWith('4') || allowed.includes(Number(m[1])));
}

// Every test gets this fixture, so none can forget it.
export const test = base.extend<{ problems: string[]; allowStatuses: number[] }>({
  allowStatuses: [[], { option: true }],
  problems: [
    async ({ page, allowStatuses }, use) => {
      const problems: string[] = [];
      page.on('console', (m) => {
        if (m.type() === 'error' && !expectedNetworkLog(m.text(), allowStatuses)) problems.push(`console: ${m.text()}`);
      });
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      await page.addInitScript(() => {
        document.addEventListener('securitypolicyviolation', (e) => {
          console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
        });
      });
      await use(problems);
      expect(problems, 'console errors or policy violations').toEqual([]);
    },
    { auto: true },
  ],
});

export { expect };

// A program that runs SQL with the server's own SQLite build, made once.
// Each worker links under a name of its own and moves the program into
// place whole: a worker that found it half-written ran a file still open
// for writing (ETXTBSY).
function sqlExec(): string {
  const bin = join(buildDir(), 'web-tools', 'sql-exec');
  if (existsSync(bin)) return bin;
  mkdirSync(join(bin, '..'), { recursive: true });
  const work = `${bin}.making-${process.pid}`;
  const sqlite = join(repoRoot, 'deps', 'sqlite3');
  const defines = ['THREADSAFE=1', 'DQS=0', 'ENABLE_FTS5', 'DEFAULT_FOREIGN_KEYS=1', 'MAX_EXPR_DEPTH=0'];
  const res = spawnSync(
    'cc',
    ['-O1', ...defines.map((d) => `-DSQLITE_${d}`), `-I${sqlite}`, '-o', work,
      join(import.meta.dirname, 'fixtures', 'sql_exec.c'), join(sqlite, 'sqlite3.c'), '-lpthread', '-lm'],
    { stdio: 'inherit' },
  );
  if (res.status !== 0) throw new Error('could not build sql-exec');
  renameSync(work, bin);
  return bin;
}

// Runs SQL on a server's database with the server's own SQLite build (the
// server may be running: SQLite's locks keep the two apart).
export function runSql(dataDir: string, sql: string): void {
  execFileSync(sqlExec(), [join(dataDir, 'vellumcast.db')], { input: sql });
}

// A poster-shaped JPEG made once with ffmpeg, for the big library's pictures.
function placeholderPoster(): string {
  const file = join(buildDir(), 'web-tools', 'poster-w185.jpg');
  if (existsSync(file)) return file;
  mkdirSync(join(file, '..'), { recursive: true });
  const work = `${file}.making-${process.pid}.jpg`;
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x2c3e66:s=185x278', '-frames:v', '1', work];
  const res = spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] });
  if (res.status !== 0) throw new Error('ffmpeg could not make the placeholder poster');
  renameSync(work, file);
  return file;
}

// A server whose one movie library holds `count` titles, written straight
// into its database while it is stopped: the catalogue a large household
// has, without probing that many files. The library's folder is real and
// empty, and no scan runs while the test does, so the rows stay present.
// Every title has a poster of its own name, already in the server's
// picture cache (one file, hard-linked under each name, in the w185 size
// the grid asks for on a standard screen), so the grid's pictures are real
// requests the server answers from disk without any outside service.
// With `lettered`, the titles spread evenly over the letters A to Z
// ("A 00000", …, "Z 49999"), so the grid offers a letter for each.
export async function startBigLibrary(count: number, { lettered = false } = {}): Promise<App & { library: number }> {
  const dir = mkdtempSync(join(tmpdir(), 'vc-web-big-'));
  const folder = join(dir, 'films');
  mkdirSync(folder);
  const env = {};
  let server = await startServer({ dataDir: join(dir, 'data'), env });
  const app: App = { base: server.base, dataDir: server.dataDir, log: server.log, stop: server.stop };
  const api = await ownerApi(app);
  const made = await api.post('/api/libraries', { data: { type: 'movie', name: 'Everything', path: folder } });
  expect(made.status(), await made.text()).toBe(201);
  const library = (await made.json()).id as number;
  await waitForLibrary(api, library, 0, { matched: false });
  await api.dispose();
  await server.stop();
  const name = lettered ? `char(65 + i * 26 / ${count})` : `'Title'`;
  const sql = `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1})
INSERT INTO movies (library_id, tmdb_id, title, sort_title, year, overview, poster_path)
SELECT ${library}, 100000 + i, printf('%s %05d', ${name}, i), lower(printf('%s %05d', ${name}, i)), 1950 + i % 76, 'An overview.',
  printf('/p%05d.jpg', i) FROM n;
INSERT INTO media_files (library_id, path, size, mtime, status, movie_id, match_status, added_at, seen_in_scan)
SELECT ${library}, '${folder}/' || id || '.mkv', 1000, '2024-01-01T00:00:00Z', 'present', id, 'matched',
  '2024-01-01T00:00:00Z', 1 FROM movies;
COMMIT;`;
  execFileSync(sqlExec(), [join(dir, 'data', 'vellumcast.db')], { input: sql });
  const poster = placeholderPoster();
  const pictures = join(dir, 'data', 'images', 'w185');
  mkdirSync(pictures, { recursive: true });
  for (let i = 0; i < count; i++) linkSync(poster, join(pictures, `p${String(i).padStart(5, '0')}.jpg`));
  server = await startServer({ dataDir: join(dir, 'data'), env });
  return {
    base: server.base,
    dataDir: server.dataDir,
    log: server.log,
    library,
    async stop() {
      await server.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Moves focus with the keyboard alone until `target` has it: Tab through the
// page, and `within` (an arrow key) once inside a grid.
export async function tabTo(page: Page, target: Locator, within = 'Tab'): Promise<void> {
  for (let i = 0; i < 40; i++) {
    if (await target.evaluate((el) => el === document.activeElement).catch(() => false)) return;
    const inGrid = await page.evaluate(() => !!document.activeElement?.closest('[role="grid"]'));
    await page.keyboard.press(inGrid ? within : 'Tab');
  }
  await expect(target).toBeFocused();
}
