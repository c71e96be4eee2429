// The built page (dist/) served to Chromium by request interception, with
// the in-page fake host in place of the window. No server, no port.
import { test as base, expect, type Page } from '@playwright/test';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { FakeScript } from '../../src/bridge';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');
export const origin = 'http://morvanex.test';
// The build's default web site (settings.ts).
export const site = 'https://www.morvanex.example/';

const types: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};
// A 1 x 1 picture for the region pictures the file loader would serve.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

export interface Call {
  method: string;
  args: unknown[];
}

export class App {
  constructor(readonly page: Page) {}

  async start(script: FakeScript = {}): Promise<void> {
    await this.serve();
    await this.page.addInitScript((s) => {
      window.morvanexFake = s;
    }, script);
    await this.page.goto(`${origin}/`);
  }

  async serve(): Promise<void> {
    await this.page.route(`${origin}/**`, async (route) => {
      const url = new URL(route.request().url());
      if (url.pathname.startsWith('/assets/')) {
        const file = path.join(dist, path.normalize(url.pathname));
        return route.fulfill({ body: await readFile(file), contentType: types[path.extname(file)] });
      }
      if (url.pathname.endsWith('.png')) return route.fulfill({ body: png, contentType: 'image/png' });
      // Every other path is a screen of the page.
      return route.fulfill({ body: await readFile(path.join(dist, 'index.html')), contentType: 'text/html' });
    });
  }

  calls(): Promise<Call[]> {
    return this.page.evaluate(() => JSON.parse(JSON.stringify(window.morvanexFake?.calls ?? [])));
  }

  async methods(): Promise<string[]> {
    return (await this.calls()).map((c) => c.method);
  }

  async callsOf(method: string): Promise<unknown[][]> {
    return (await this.calls()).filter((c) => c.method === method).map((c) => c.args);
  }

  // Waits until the page has made the call, then gives every call of it.
  async waitFor(method: string, count = 1): Promise<unknown[][]> {
    await expect.poll(async () => (await this.callsOf(method)).length).toBeGreaterThanOrEqual(count);
    return this.callsOf(method);
  }

  emit(name: string, value: unknown): Promise<void> {
    return this.page.evaluate(([n, v]) => window.morvanexFake?.emit?.(n as string, v as never), [name, value]);
  }

  release(method: string): Promise<void> {
    return this.page.evaluate((m) => window.morvanexFake?.release?.(m), method);
  }

  dialog(text: string) {
    return this.page.getByRole('dialog').filter({ hasText: text });
  }
}

export const test = base.extend<{ app: App }>({
  app: async ({ page }, use) => {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await use(new App(page));
    expect(errors, 'uncaught errors in the page').toEqual([]);
  },
});

export { expect };

export function loginInfo(status: number, fields: Partial<Record<string, unknown>> = {}) {
  return {
    LoginStatus: status,
    LoginMsg: '',
    UserStatus: 0,
    UserMsg: '',
    ExpiredDate: '',
    NotificationMsg: '',
    ...fields,
  };
}
