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
  workers: Number(process.env.VC_WEB_TEST_WORKERS || 3),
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
