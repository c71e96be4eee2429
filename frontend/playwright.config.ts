import { defineConfig } from '@playwright/test';

import { chromiumArgs, chromiumPath } from './chromium.js';

export default defineConfig({
  testDir: 'tests/e2e',
  outputDir: process.env.PLAYWRIGHT_OUTPUT ?? 'test-results',
  fullyParallel: true,
  workers: 2,
  retries: 0,
  // Generous: ctest runs this beside the other interop tests on a loaded machine.
  timeout: 60_000,
  expect: { timeout: 10_000 },
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 400, height: 629 },
    launchOptions: { executablePath: chromiumPath, args: chromiumArgs },
  },
});
