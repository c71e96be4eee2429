// Debian's Chromium, never a downloaded browser, with nothing that reaches
// out of this machine. Playwright gives each launch a fresh profile
// (--user-data-dir of a new temporary folder). Shared by the Playwright
// tests and the start-up benchmark.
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
