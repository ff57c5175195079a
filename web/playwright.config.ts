import os from 'node:os';

import { defineConfig } from '@playwright/test';

// The browser tests drive the machine's own Chromium against the real server
// binary; each spec file starts its servers itself (tests/e2e/support.ts).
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
  // A third of the cores, 3 to 5: the live TV and transcode specs play
  // streams made in real time, which stall when the browsers and their
  // servers take every core (on 15 cores 5 workers pass in about 4 minutes
  // beside the naming pass, 3 take 6).
  workers: Number(
    process.env.VC_WEB_TEST_WORKERS || Math.min(5, Math.max(3, Math.floor(os.cpus().length / 3))),
  ),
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
