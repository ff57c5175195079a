// Click to first frame in Chromium for the three ways a film plays: as it is
// (an MP4 the browser reads), remuxed (a Matroska file whose streams the
// browser can decode) and transcoded (HEVC 10-bit). Each round opens the
// title page, presses Play and times from the click to the first frame the
// video element presents (requestVideoFrameCallback); the median of the
// rounds is printed per kind (goals on the reference machine: direct
// ≤ 450 ms, remux ≤ 650 ms, transcode ≤ 1.2 s). The films are made with
// lavfi, so nothing is shipped.
//   node bench/web_first_frame.mjs [ROUNDS]       (default 5)
// Environment: VC_BUILD_DIR (default build), CHROMIUM_PATH.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startServer } from '../web/scripts/server.mjs';

const root = resolve(new URL('.', import.meta.url).pathname, '..');
const { chromium } = createRequire(join(root, 'web', 'package.json'))('@playwright/test');
const rounds = Number(process.argv[2] || 5);
const name = 'bench';
const password = 'first frame bench password';

const media = mkdtempSync(join(tmpdir(), 'vc-first-frame-'));
function film(file, video, out) {
  const path = join(media, 'movies', file);
  mkdirSync(join(path, '..'), { recursive: true });
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=24:duration=120',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=120', '-map', '0:v', '-map', '1:a', ...video, '-c:a', 'aac', '-b:a', '128k', ...out, path];
  if (spawnSync('ffmpeg', args, { stdio: ['ignore', 'inherit', 'inherit'] }).status !== 0) throw new Error(`ffmpeg could not make ${file}`);
}
const h264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '48'];
film('Direct Film (2001)/Direct Film (2001).mp4', h264, ['-movflags', '+faststart']);
film('Remux Film (2002)/Remux Film (2002).mkv', h264, []);
film('Transcode Film (2003)/Transcode Film (2003).mkv', ['-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p10le', '-x265-params', 'log-level=error'], []);

const server = await startServer({ env: { VELLUMCAST_MOVIES_PATH: join(media, 'movies'), VELLUMCAST_SCAN_STABLE_FOR: '0s', VELLUMCAST_TRANSCODE_MIN_FREE_BYTES: '0' } });
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const api = context.request;
  const made = await api.post(`${server.base}/api/setup`, { data: { name, password } });
  if (made.status() !== 201) throw new Error(`setup answered ${made.status()}`);
  const library = (await (await api.get(`${server.base}/api/libraries`)).json()).items[0];
  // The three files scanned and probed (nothing matches them: no TMDB).
  let ready = false;
  for (let i = 0; i < 600 && !ready; i++) {
    const l = await (await api.get(`${server.base}/api/libraries/${library.id}`)).json();
    ready = l.fileCount >= 3 && !l.scanning;
    if (!ready) await new Promise((r) => setTimeout(r, 100));
  }
  if (!ready) throw new Error('the library did not scan its three films');
  const page = await context.newPage();
  await page.goto(`${server.base}/signin`);
  await page.getByLabel('Name').fill(name);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  await page.addInitScript(() => {
    document.addEventListener('click', () => (window.clickedAt = performance.now()), { capture: true });
  });
  for (const [kind, pattern] of [['direct', /^Direct Film/], ['remux', /^Remux Film/], ['transcode', /^Transcode Film/]]) {
    const times = [];
    for (let r = 0; r < rounds; r++) {
      await page.goto(`${server.base}/libraries/${library.id}`);
      await page.getByRole('grid').getByRole('link', { name: pattern }).click();
      await page.getByRole('button', { name: /^(Play|Start over)$/ }).first().click();
      const ms = await page.evaluate(
        () =>
          new Promise((ok) => {
            const look = () => {
              const v = document.querySelector('video');
              if (!v) return requestAnimationFrame(look);
              v.requestVideoFrameCallback(() => ok(performance.now() - window.clickedAt));
            };
            look();
          }),
      );
      times.push(ms);
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: /^Playing / }).waitFor({ state: 'detached' });
    }
    console.log(`${kind}: median ${Math.round(median(times))} ms over ${rounds} (${times.map((t) => Math.round(t)).join(', ')})`);
  }
} finally {
  await browser.close();
  await server.stop();
  rmSync(media, { recursive: true, force: true });
}
