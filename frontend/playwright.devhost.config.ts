// The whole application behind the page: the scenarios under tests/devhost
// drive the test host (tests/devhost/devhost.cc) that a C++ test started,
// one long scenario at a time. Run by that test, never on its own.
import { defineConfig } from '@playwright/test';

import { chromiumArgs, chromiumPath } from './chromium.js';

export default defineConfig({
  testDir: 'tests/devhost',
  outputDir: process.env.PLAYWRIGHT_OUTPUT ?? 'test-results',
  workers: 1,
  retries: 0,
  timeout: 180_000,
  expect: { timeout: 30_000 },
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 400, height: 629 },
    launchOptions: { executablePath: chromiumPath, args: chromiumArgs },
  },
});
