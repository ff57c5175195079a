import os from 'node:os';

import { defineConfig } from '@playwright/test';

// The browser tests drive the machine's own Chromium against the real server
// binary; each spec file starts its servers itself (tests/e2e/support.ts).
//
// The specs that play streams made in real time (transcodes, remuxes, live
// TV) stall when the browsers and their servers take every core, so they
// keep a pool of their own: a third of the cores, 3 to 5. The other specs
// only draw pages and run beside them on the remaining workers.
//
// Playwright hands out the files of each project in name order, the
// projects in the order below. A long spec started last is the whole run's
// tail, so the longest of each kind have a project of their own ahead of
// the rest; the long streaming specs take two of the pool's places.
//
// The recording playback spec goes first of all, on a place of its own
// beside the pool: two of its plays each wait about a minute for a
// recording made in real time from the fake tuner's stream (a copy, which
// keeps no core busy), two and a half minutes for the file. Handed out in
// name order among the streaming specs, it began two thirds of the way in
// and ended a minute and a half after the rest.
const cores = os.cpus().length;
const streams = Math.min(5, Math.max(3, Math.floor(cores / 3)));
const longStreams = Math.max(1, Math.floor((streams * 2) / 5));
const spec = (names: string[]) => names.map((n) => `**/${n}.spec.ts`);
const recordings = spec(['recording-playback']);
const longStreaming = spec(['live-tv-automatic', 'picture-sound', 'play', 'player', 'transcode-runs']);
const streaming = spec([
  'download',
  'edit-list-start',
  'guide',
  'ladder',
  'live-tv-change',
  'live-tv-crowded',
  'live-tv-guide',
  'live-tv-listings',
  'live-tv-quick-change',
  'live-tv-settings',
  'live-tv',
  'online-subtitles',
  'packaged',
  'play-start',
  'recordings',
  'resume',
  'scene',
  'seek',
  'segments',
  'subtitles',
  'unmatched',
  'up-next',
  'watchlist',
]);
const longPages = spec(['axe', 'grid-scale', 'settings-sections']);

export default defineConfig({
  testDir: 'tests/e2e',
  globalSetup: './tests/e2e/global-setup.ts',
  timeout: 90_000,
  expect: { timeout: 15_000 },
  fullyParallel: false,
  // One retry on the clean-clone runs: a media element's first frame depends
  // on the browser's own scheduling, and a failure that passes on its retry
  // is still reported as flaky in the list.
  retries: process.env.CI ? 1 : 0,
  // The streaming pool and three more for the recordings and the pages: on
  // 15 cores 8, which pass in about 3 minutes at load 20 (5 shared by every
  // spec took 5).
  workers: Number(process.env.VC_WEB_TEST_WORKERS || Math.min(streams + 3, Math.max(4, Math.round(cores / 2)))),
  projects: [
    { name: 'recordings', testMatch: recordings, workers: 1 },
    { name: 'long streaming', testMatch: longStreaming, workers: longStreams },
    { name: 'streaming', testMatch: streaming, workers: streams - longStreams },
    { name: 'long pages', testMatch: longPages },
    { name: 'pages', testIgnore: [...recordings, ...longStreaming, ...streaming, ...longPages] },
  ],
  reporter: process.env.CI ? [['list']] : [['list']],
  use: {
    viewport: { width: 1280, height: 800 },
    launchOptions: {
      executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
      args: ['--autoplay-policy=no-user-gesture-required', '--no-sandbox'],
    },
    trace: 'off',
  },
});
