import { defineConfig } from '@playwright/test';

// Debian's Chromium, never a downloaded browser, with nothing that reaches
// out of this machine. Playwright gives each launch a fresh profile
// (--user-data-dir of a new temporary folder).
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export default defineConfig({
  testDir: 'tests/e2e',
  outputDir: process.env.PLAYWRIGHT_OUTPUT ?? 'test-results',
  fullyParallel: true,
  workers: 2,
  retries: 0,
  timeout: 20_000,
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 400, height: 629 },
    launchOptions: { executablePath: chromiumPath, args: chromiumArgs },
  },
});
