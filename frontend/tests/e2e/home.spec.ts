import { test, expect, loginInfo, site, type App } from './fixture';

const assets = JSON.stringify({
  background: { jp: 'jp_background.png', us: 'us_background.png' },
  button: { jp: { title: '日本', url: 'jp_button.png' }, us: { title: '美国', url: 'us_button.png' } },
});

// Logged in automatically, on the home screen.
async function home(app: App, answers: Record<string, unknown> = {}) {
  await app.start({
    answers: {
      IsLogin: true,
      Login: loginInfo(0, { ExpiredDate: '2027/05/01' }),
      GetAssets: assets,
      GetExpiredDate: '2027/05/01',
      GetCurrentRegion: 'JP',
      ...answers,
    },
  });
  await expect(app.page.getByTestId('home-screen')).toBeVisible();
  await expect(app.page.getByTestId('region-title')).toHaveText('日本');
  await expect(app.page.getByTestId('nav-bar')).toBeVisible();
}

function backgroundOf(app: App) {
  return app.page.getByTestId('home-screen').evaluate((e) => getComputedStyle(e).backgroundImage);
}

test.describe('home screen', () => {
  test('the button switches at once and sets the region background', async ({ app, page }) => {
    await home(app, { GetUserStatus: 1 });
    const power = page.getByTestId('power');
    await expect(power).toHaveText('开启链接');
    expect(await backgroundOf(app)).toBe('none');
    await power.click();
    await expect(power).toHaveText('关闭链接');
    expect(await app.waitFor('UpdateVpnStatus')).toEqual([[true]]);
    expect(await backgroundOf(app)).toContain('jp_background.png');
    await power.click();
    await expect(power).toHaveText('开启链接');
    expect(await app.waitFor('UpdateVpnStatus', 2)).toEqual([[true], [false]]);
    expect(await backgroundOf(app)).toBe('none');
  });

  test('the button does not wait for the switch', async ({ app, page }) => {
    await app.start({
      answers: { IsLogin: true, Login: loginInfo(0), GetUserStatus: 1 },
      held: ['UpdateVpnStatus'],
    });
    const power = page.getByTestId('power');
    await power.click();
    await expect(power).toHaveText('关闭链接');
    await power.click();
    await expect(power).toHaveText('开启链接');
    expect(await app.callsOf('UpdateVpnStatus')).toEqual([[true], [false]]);
  });

  test('user status 2 shows the renew dialog and never switches', async ({ app, page }) => {
    await home(app, { GetUserStatus: 2 });
    const power = page.getByTestId('power');
    await power.click();
    const dialog = app.dialog('订阅过期，请续费');
    await expect(dialog).toContainText('提示');
    await dialog.getByRole('button', { name: '返回' }).click();
    await power.click();
    await app.dialog('订阅过期，请续费').getByRole('button', { name: '前往订阅' }).click();
    expect(await app.waitFor('runtime.OpenURL')).toEqual([[`${site}#/renew_subscription`]]);
    await expect(power).toHaveText('开启链接');
    expect(await app.callsOf('GetUserStatus')).toHaveLength(2);
    expect(await app.methods()).not.toContain('UpdateVpnStatus');
  });

  test('a vpnStatus event flips the button and the background', async ({ app, page }) => {
    await home(app);
    await app.emit('vpnStatus', true);
    await expect(page.getByTestId('power')).toHaveText('关闭链接');
    expect(await backgroundOf(app)).toContain('jp_background.png');
    expect(await app.waitFor('runtime.LogPrint')).toEqual([['vpnStatusEvent: true']]);
    await app.emit('vpnStatus', false);
    await expect(page.getByTestId('power')).toHaveText('开启链接');
    expect(await backgroundOf(app)).toBe('none');
    expect(await app.methods()).not.toContain('UpdateVpnStatus');
  });

  test('InitAssets goes to the debug log', async ({ app }) => {
    await home(app);
    await app.emit('InitAssets', '{"background":{}}');
    await expect.poll(async () => (await app.callsOf('runtime.LogDebug')).map((a) => a[0])).toContain(
      '{"background":{}}',
    );
  });

  test('a drawer click sends the upper-case code', async ({ app, page }) => {
    await home(app);
    await page.getByTestId('region-box').click();
    await expect(page.getByTestId('drawer')).toBeVisible();
    await expect(page.getByTestId('back')).toBeVisible();
    await expect(page.getByTestId('drawer').locator('.region-title')).toHaveText(['日本', '美国']);
    await page.getByTestId('region-us').click();
    expect(await app.waitFor('SetCurrentRegion')).toEqual([['US']]);
    await expect(page.getByTestId('drawer')).toHaveCount(0);
    await expect(page.getByTestId('back')).toHaveCount(0);
    await expect(page.getByTestId('region-title')).toHaveText('美国');
    await app.emit('vpnStatus', true);
    await expect.poll(() => backgroundOf(app)).toContain('us_background.png');
  });

  test('the back button closes the drawer', async ({ app, page }) => {
    await home(app);
    await page.getByTestId('region-box').click();
    await page.getByTestId('back').click();
    await expect(page.getByTestId('drawer')).toHaveCount(0);
    await expect(page.getByTestId('back')).toHaveCount(0);
    expect(await app.methods()).not.toContain('SetCurrentRegion');
  });

  test('without pictures the grid is empty and the title stays', async ({ app, page }) => {
    await app.start({ answers: { IsLogin: true, Login: loginInfo(0), GetAssets: '', GetCurrentRegion: 'JP' } });
    await expect(page.getByTestId('home-screen')).toBeVisible();
    await app.waitFor('GetCurrentRegion');
    await expect(page.getByTestId('region-title')).toHaveText('美国');
    await page.getByTestId('region-box').click();
    await expect(page.getByTestId('drawer').locator('.region')).toHaveCount(0);
  });

  test('the expiry box opens the bare host name', async ({ app, page }) => {
    await home(app);
    await page.getByTestId('expiry-box').click();
    expect(await app.waitFor('runtime.OpenURL')).toEqual([[new URL(site).host]]);
  });

  test('closing hides the window when logged in', async ({ app, page }) => {
    await home(app);
    await app.waitFor('SetTray', 2);
    await page.getByTestId('close').click();
    await app.waitFor('runtime.Hide');
    expect(await app.methods()).not.toContain('runtime.Quit');
  });
});

test.describe('navigation bar', () => {
  test('the menu opens the pages and shows the version', async ({ app, page }) => {
    await home(app);
    await page.getByTestId('menu').click();
    const menu = page.getByTestId('dropdown');
    await expect(page.getByTestId('version')).toHaveText('Version:1.4.2');
    await menu.getByRole('button', { name: '设备管理' }).click();
    await expect(menu).toHaveCount(0);
    await page.getByTestId('menu').click();
    await menu.getByRole('button', { name: '软件下载' }).click();
    await page.getByTestId('menu').click();
    await menu.getByRole('button', { name: '联系客服' }).click();
    const opened = await app.waitFor('runtime.OpenURL', 3);
    expect(opened.slice(0, 2)).toEqual([[`${site}#/login`], [`${site}#/home`]]);
    expect(String(opened[2][0])).toMatch(/^https:\/\//);
    // A click elsewhere closes the menu.
    await page.getByTestId('menu').click();
    await expect(menu).toBeVisible();
    await page.mouse.click(10, 160);
    await expect(menu).toHaveCount(0);
  });

  test('logout goes to "/" and calls Logout', async ({ app, page }) => {
    // The store no longer holds a login after Logout.
    await home(app, { IsLogin: { sequence: [true, false] } });
    await page.getByTestId('menu').click();
    await page.getByRole('button', { name: '退出登录' }).click();
    const dialog = app.dialog('是否退出账号');
    await expect(dialog.getByRole('button')).toHaveText(['取消', '仍然退出']);
    await dialog.getByRole('button', { name: '取消' }).click();
    expect(await app.methods()).not.toContain('Logout');
    await page.getByTestId('menu').click();
    await page.getByRole('button', { name: '退出登录' }).click();
    await app.dialog('是否退出账号').getByRole('button', { name: '仍然退出' }).click();
    await app.waitFor('Logout');
    await expect(page).toHaveURL(/\/$/);
    await expect(page.getByTestId('login-screen')).toBeVisible();
    await expect(page.getByTestId('nav-bar')).toHaveCount(0);
    // Logged out again: the title bar quits on close.
    await expect.poll(async () => (await app.callsOf('SetTray')).at(-1)).toEqual([false]);
    await page.getByTestId('close').click();
    await app.waitFor('runtime.Quit');
  });
});
