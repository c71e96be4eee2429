import { test, expect, loginInfo, site } from './fixture';

test.describe('login screen', () => {
  test('a first start shows the form without the overlay', async ({ app, page }) => {
    await app.start();
    await app.waitFor('runtime.LogDebug', 2);
    await expect(page.getByPlaceholder('请输入邮箱')).toBeVisible();
    await expect(page.getByPlaceholder('请输入密码')).toHaveAttribute('type', 'password');
    await expect(page.getByTestId('overlay')).toHaveCount(0);
    await expect(page.getByTestId('nav-bar')).toHaveCount(0);
    const methods = await app.methods();
    expect(methods).not.toContain('Login');
    // The title bar hears the page's own event and passes it to the tray.
    expect(await app.callsOf('runtime.Emit')).toEqual([['DidLoginSuccess', false]]);
    expect(await app.callsOf('SetTray')).toEqual([[false]]);
    expect(await app.callsOf('runtime.LogDebug')).toEqual(
      expect.arrayContaining([['DidLoginSuccess: false'], ['isLogin: false']]),
    );
    // Logged out: the event comes before the question.
    expect(methods.indexOf('runtime.Emit')).toBeLessThan(methods.indexOf('IsLogin'));
  });

  test('a stored login shows the overlay, goes home and shows the notice once', async ({ app, page }) => {
    await app.start({
      answers: {
        IsLogin: true,
        Login: loginInfo(0, { UserStatus: 1, ExpiredDate: '2027/05/01', NotificationMsg: '周末维护' }),
        GetExpiredDate: '2027/05/01',
      },
      held: ['Login'],
    });
    await expect(page.getByTestId('overlay')).toHaveText('登录中');
    expect(await app.callsOf('Login')).toEqual([[true, '', '']]);
    await app.release('Login');
    await expect(page.getByTestId('overlay')).toHaveCount(0);
    await expect(page.getByTestId('home-screen')).toBeVisible();
    await expect(page.getByTestId('expiry')).toHaveText('2027/05/01');
    const notice = app.dialog('周末维护');
    await expect(notice).toHaveCount(1);
    await expect(notice).toContainText('通知');
    await notice.getByRole('button', { name: '我知道了' }).click();
    await expect(notice).toHaveCount(0);
    expect(await app.waitFor('CacheNotificationMsg')).toEqual([['周末维护']]);
    const debug = (await app.callsOf('runtime.LogDebug')).map((a) => a[0]);
    expect(debug).toEqual(
      expect.arrayContaining([
        'loginStatus: 0',
        'userStatus: 1',
        'loginMsg: ',
        'userMsg: ',
        'expDate: 2027/05/01',
        'notification: 周末维护',
      ]),
    );
    // Home says logged in: the close button now hides.
    expect(await app.waitFor('SetTray', 2)).toEqual([[false], [true]]);
  });

  test('the form path shows no notice', async ({ app, page }) => {
    await app.start({ answers: { Login: loginInfo(0, { NotificationMsg: '周末维护' }) } });
    await page.getByTestId('email').fill('user@example.com');
    await page.getByTestId('password').fill('secret');
    await page.getByTestId('login').click();
    await expect(page.getByTestId('home-screen')).toBeVisible();
    expect(await app.callsOf('Login')).toEqual([[false, 'user@example.com', 'secret']]);
    await expect(page.getByRole('dialog')).toHaveCount(0);
    const debug = (await app.callsOf('runtime.LogDebug')).map((a) => String(a[0]));
    expect(debug.filter((l) => l.startsWith('notification: '))).toEqual([]);
    expect(debug).toContain('loginStatus: 0');
  });

  test('a text without an address gives the toast and sends nothing', async ({ app, page }) => {
    await app.start();
    await page.getByTestId('email').fill('user.example.com');
    await page.getByTestId('login').click();
    await expect(page.getByRole('alert')).toHaveText('● 邮箱或密码错误');
    const box = await page.getByRole('alert').boundingBox();
    expect(box?.y).toBe(300);
    expect(await app.methods()).not.toContain('Login');
    // Gone after three seconds.
    await expect(page.getByRole('alert')).toHaveCount(0, { timeout: 10_000 });
  });

  test('status 2 offers the device page', async ({ app, page }) => {
    await app.start({ answers: { Login: loginInfo(2, { LoginMsg: '登录设备已达上限', UserStatus: 100 }) } });
    await page.getByTestId('email').fill('user@example.com');
    await page.getByTestId('login').click();
    const dialog = app.dialog('登录设备已达上限');
    await expect(dialog).toContainText('提示');
    const buttons = dialog.getByRole('button');
    await expect(buttons).toHaveText(['返回', '前往解绑设备']);
    await buttons.nth(1).click();
    expect(await app.waitFor('runtime.OpenURL')).toEqual([[`${site}#/equipment_management`]]);
    await expect(page.getByTestId('login-screen')).toBeVisible();
  });

  test('status 3: cancel stays, confirm quits', async ({ app, page }) => {
    await app.start({ answers: { Login: loginInfo(3, { LoginMsg: 'x' }) } });
    const text = '本设备已被另一台设备上的账号移除，为了账号安全，请勿随意分享账号给陌生人。';
    await page.getByTestId('email').fill('user@example.com');
    await page.getByTestId('login').click();
    await app.dialog(text).getByRole('button', { name: '重新登录' }).click();
    await expect(page.getByRole('dialog')).toHaveCount(0);
    expect(await app.methods()).not.toContain('runtime.Quit');
    await page.getByTestId('login').click();
    const dialog = app.dialog(text);
    await expect(dialog).toContainText('安全提示');
    await dialog.getByRole('button', { name: '退出程序' }).click();
    await app.waitFor('runtime.Quit');
    await expect(page.getByTestId('login-screen')).toBeVisible();
  });

  test('status 5 shows the network error as a toast', async ({ app, page }) => {
    await app.start();
    await page.getByTestId('email').fill('user@example.com');
    await page.getByTestId('login').click();
    await expect(page.getByRole('alert')).toHaveText('● 网络错误');
    await expect(page.getByRole('dialog')).toHaveCount(0);
  });

  test('register and forgotten password open the web site', async ({ app, page }) => {
    await app.start();
    await page.getByTestId('forgot').click();
    await page.getByTestId('register').click();
    const dialog = app.dialog('请下载移动端进行注册');
    await expect(dialog).toContainText('注册');
    await dialog.getByRole('button', { name: '下载移动端' }).click();
    expect(await app.waitFor('runtime.OpenURL', 2)).toEqual([
      [`${site}#/findPassword`],
      [`${site}#/software_download`],
    ]);
  });
});

test.describe('root view', () => {
  test('closing quits when logged out', async ({ app, page }) => {
    await app.start();
    await app.waitFor('SetTray');
    await page.getByTestId('close').click();
    await app.waitFor('runtime.Quit');
    expect(await app.methods()).not.toContain('runtime.Hide');
  });

  test('the title bar minimises and drags the window', async ({ app, page }) => {
    await app.start();
    await page.getByTestId('minimise').click();
    const bar = page.getByTestId('title-bar');
    await bar.hover({ position: { x: 20, y: 10 } });
    await page.mouse.down();
    await page.mouse.up();
    await app.waitFor('runtime.Drag');
    await app.waitFor('runtime.Minimise');
    expect(await app.callsOf('runtime.Drag')).toHaveLength(1);
  });

  for (const [button, opens] of [
    ['前往下载', [[`${site}#/software_download`]]],
    ['取消', []],
  ] as const) {
    test(`a newer version: "${button}" quits`, async ({ app, page }) => {
      await app.start({ answers: { CheckVersion: false } });
      const dialog = app.dialog('请前往官网下载');
      await expect(dialog).toContainText('发现新版本');
      await expect(dialog.getByRole('button')).toHaveText(['取消', '前往下载']);
      await dialog.getByRole('button', { name: button }).click();
      await app.waitFor('runtime.Quit');
      expect(await app.callsOf('runtime.OpenURL')).toEqual(opens);
    });
  }
});
