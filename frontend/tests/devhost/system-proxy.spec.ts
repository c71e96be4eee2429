// System-proxy mode on loopback, the whole application behind the page:
// first start and login, the notice of an automatic login once, the tray
// set to system-proxy-only, the switch on and off with the core's mixed port
// and the system proxy settings following, a region change while on, logout,
// and a newer version ending the application.
import { test, expect } from '@playwright/test';
import {
  accepts,
  curlStatus,
  getJSON,
  hostAlive,
  nginxPort,
  origin,
  pageURL,
  proxySettings,
  sessions,
  setScenario,
  tray,
} from './host';

const mixed = 15715;
const viaMixed = `http://127.0.0.1:${mixed}`;
const direct = `http://127.0.0.1:${nginxPort}/index.html`;
// "localhost" is in the proxied applications' rule list: through "balance".
const balanced = `http://localhost:${nginxPort}/index.html`;

test('system-proxy mode on loopback', async ({ page, request }) => {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));

  // First start: the form; its login shows no notice.
  await page.goto(pageURL);
  await page.getByTestId('email').fill('user@example.com');
  await page.getByTestId('password').fill('secret');
  await page.getByTestId('login').click();
  await expect(page.getByTestId('home-screen')).toBeVisible();
  await expect(page.getByTestId('expiry')).toHaveText('2027-01-31');
  await expect(page.getByRole('dialog')).toHaveCount(0);

  // The next start logs in by itself and shows the notice, once.
  await page.goto(pageURL);
  await expect(page.getByTestId('home-screen')).toBeVisible();
  const notice = page.getByRole('dialog').filter({ hasText: '周末维护' });
  await expect(notice).toHaveCount(1);
  await notice.getByRole('button', { name: '我知道了' }).click();
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await page.goto(pageURL);
  await expect(page.getByTestId('home-screen')).toBeVisible();
  await expect(page.getByTestId('region-title')).toHaveText('美国');
  await page.waitForTimeout(500);
  await expect(page.getByRole('dialog')).toHaveCount(0);

  // The tray: system-proxy-only mode.
  const items = await tray(request, 'sysproxyonly');
  expect(items.find((i) => i.text === '仅使用系统代理')).toMatchObject({ mark: 'selected' });
  expect((await getJSON(request, '/test/state')).onlySysProxy).toBe(true);

  // On: the settings point at the mixed port, which accepts; a LAN address
  // goes direct, a proxied name through our server of the region.
  await page.getByTestId('power').click();
  await expect(page.getByTestId('power')).toHaveText('关闭链接');
  await expect.poll(() => proxySettings()).toMatchObject({ ProxyEnable: 1, ProxyServer: 'http://127.0.0.1:15715' });
  await expect.poll(() => accepts(mixed)).toBe(true);
  await expect.poll(async () => (await getJSON(request, '/test/state')).isStart).toBe(true);
  expect(curlStatus(viaMixed, direct)).toBe('200');
  expect(sessions()).toEqual({ us: 0, jp: 0 });
  expect(curlStatus(viaMixed, balanced)).toBe('200');
  await expect.poll(() => sessions().us).toBeGreaterThan(0);
  expect(sessions().jp).toBe(0);
  expect((await tray(request)).find((i) => i.text === '智能分流')).toMatchObject({ mark: 'selected' });

  // Another region while on: the core takes its servers, the old one sees
  // no new connection.
  await page.getByTestId('region-box').click();
  await page.getByTestId('region-jp').click();
  await expect(page.getByTestId('region-title')).toHaveText('日本');
  await expect.poll(async () => (await getJSON(request, '/test/store')).Region).toBe('JP');
  const us = sessions().us;
  await expect.poll(() => curlStatus(viaMixed, balanced) === '200' && sessions().jp > 0).toBe(true);
  expect(sessions().us).toBe(us);

  // Off: the settings off, the port closed.
  await page.getByTestId('power').click();
  await expect(page.getByTestId('power')).toHaveText('开启链接');
  await expect.poll(() => proxySettings().ProxyEnable).toBe(0);
  await expect.poll(() => accepts(mixed)).toBe(false);

  // Logout: the seven records gone, the page back at "/".
  await page.getByTestId('menu').click();
  await page.getByRole('button', { name: '退出登录' }).click();
  await page.getByRole('dialog').filter({ hasText: '是否退出账号' }).getByRole('button', { name: '仍然退出' }).click();
  await expect(page).toHaveURL(`${origin}/`);
  await expect(page.getByTestId('login-screen')).toBeVisible();
  expect(await getJSON(request, '/test/store')).toEqual({
    ExpiredDate: '',
    LoginStatus: 5,
    Email: '',
    Region: '',
    Config: '',
    UserStatus: 5,
    VPNMode: 5,
  });

  // A newer version published: the dialog, and its button ends the
  // application (the C++ test checks the journal it printed).
  setScenario({ version: { body: { v: '9.0.0' } } });
  await page.goto(pageURL);
  const update = page.getByRole('dialog').filter({ hasText: '发现新版本' });
  await expect(update).toHaveCount(1);
  await update.getByRole('button', { name: process.env.UPDATE_BUTTON ?? '前往下载' }).click();
  await expect.poll(() => hostAlive()).toBe(false);
  expect(errors, 'uncaught errors in the page').toEqual([]);
});
