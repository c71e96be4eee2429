// TUN mode, the host in namespace A and everything else in B (FAR, port
// WEB_PORT: nginx; our server behind "balance"): the page's switch opens the
// adapter "Morvanex" with its routes and rules, applications' DNS gets fake
// addresses, traffic to B goes through the adapter; off removes them while
// the DNS listener answers on; the tray's quit ends the host.
import { test, expect } from '@playwright/test';
import { execSync } from 'node:child_process';
import { hostAlive, pageURL, sessions, tray } from './host';

const far = process.env.FAR ?? '';
const webPort = process.env.WEB_PORT ?? '';

// A shell command's output, '' when it failed.
function sh(command: string): string {
  try {
    return execSync(command, { env: { PATH: process.env.PATH ?? '/usr/sbin:/usr/bin:/sbin:/bin' }, timeout: 30_000 })
      .toString()
      .trim();
  } catch {
    return '';
  }
}

const dig = (args: string) => sh(`dig +short +time=3 +tries=1 ${args} A example.test`);
const curl = (args: string) => sh(`curl -sf --noproxy '*' --max-time 15 ${args}`);
const adapter = () => sh('ip -o link show Morvanex');
// Our policy rules and the routes of our table.
const rulesAndRoutes = () =>
  sh(
    "{ ip -4 rule; ip -6 rule; } | grep -v -e 'lookup local' -e 'lookup main' -e 'lookup default'; " +
      'ip -4 route show table 2022 2>/dev/null; ip -6 route show table 2022 2>/dev/null; true',
  );

test('TUN mode in namespaces', async ({ page, request }) => {
  expect(far).not.toBe('');
  await page.goto(pageURL);
  await page.getByTestId('email').fill('user@example.com');
  await page.getByTestId('password').fill('secret');
  await page.getByTestId('login').click();
  await expect(page.getByTestId('home-screen')).toBeVisible();
  expect(adapter()).toBe('');

  // On: the adapter with its routes and rules.
  await page.getByTestId('power').click();
  await expect(page.getByTestId('power')).toHaveText('关闭链接');
  await expect.poll(adapter).toContain('Morvanex');
  await expect.poll(rulesAndRoutes).toContain('2022');
  expect(sh('ip -4 route show table 2022')).toContain('Morvanex');

  // An application's DNS, to any server, gets fake addresses.
  await expect.poll(() => dig('@192.0.2.1')).toMatch(/^198\.18\./);
  // B's address directly through the adapter, a proxied name through our
  // server, which fetches it from B's loopback.
  const web = `http://${far}:${webPort}/index.html`;
  expect(curl(`'${web}'`)).toBe('served on far');
  expect(sessions().b).toBe(0);
  expect(curl(`-H 'Host: localhost:${webPort}' '${web}'`)).toBe('served on lo');
  await expect.poll(() => sessions().b).toBeGreaterThan(0);

  // Off: adapter, routes and rules gone; the DNS listener answers on.
  await page.getByTestId('power').click();
  await expect(page.getByTestId('power')).toHaveText('开启链接');
  await expect.poll(adapter).toBe('');
  await expect.poll(rulesAndRoutes).toBe('');
  expect(dig('@127.0.0.1 -p 1053')).toMatch(/^198\.18\./);

  // The tray's quit ends the host.
  await tray(request, 'quit').catch(() => []);
  await expect.poll(() => hostAlive()).toBe(false);
});
