// Size and start-up figures of the built page (dist/): gzip sizes of the
// script and the stylesheet, and the time to first render of "/" in
// Debian's Chromium (the login form on screen, and first contentful paint),
// over fresh pages with the in-page fake host.
//   node bench/first-render.mjs [runs]   (after scripts/build-frontend)
import { chromium } from '@playwright/test';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { chromiumArgs, chromiumPath } from '../chromium.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const dist = path.join(root, 'dist');
const runs = Number(process.argv[2] ?? 30);

let total = 0;
for (const name of (await readdir(path.join(dist, 'assets'))).sort()) {
  const bytes = await readFile(path.join(dist, 'assets', name));
  const gz = gzipSync(bytes, { level: 9 }).length;
  total += gz;
  console.log(`${name}: ${(bytes.length / 1024).toFixed(1)} KiB, gzip ${(gz / 1024).toFixed(1)} KiB`);
}
console.log(`script + stylesheet, gzip: ${(total / 1024).toFixed(1)} KiB (goal <= 200 KiB)`);

const types = { '.js': 'text/javascript', '.css': 'text/css' };
const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, headless: true });
const rendered = [];
const paints = [];
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 400, height: 629 } });
    const page = await context.newPage();
    await page.route('http://morvanex.test/**', async (route) => {
      const p = new URL(route.request().url()).pathname;
      if (p.startsWith('/assets/'))
        return route.fulfill({ body: await readFile(path.join(dist, p)), contentType: types[path.extname(p)] });
      return route.fulfill({ body: await readFile(path.join(dist, 'index.html')), contentType: 'text/html' });
    });
    await page.addInitScript(() => {
      window.morvanexFake = {};
      new MutationObserver((_, observer) => {
        if (document.querySelector('[data-testid=login-screen]')) {
          window.renderedAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto('http://morvanex.test/');
    await page.getByTestId('login-screen').waitFor();
    await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
    const [at, fcp] = await page.evaluate(() => [
      window.renderedAt,
      performance.getEntriesByName('first-contentful-paint')[0].startTime,
    ]);
    rendered.push(at);
    paints.push(fcp);
    await context.close();
  }
} finally {
  await browser.close();
}

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const show = (xs) => `median ${pct(xs, 50).toFixed(0)} ms, p90 ${pct(xs, 90).toFixed(0)} ms`;
console.log(`login screen in the DOM after navigation start, ${runs} runs: ${show(rendered)}`);
console.log(`first contentful paint, ${runs} runs: ${show(paints)}`);
