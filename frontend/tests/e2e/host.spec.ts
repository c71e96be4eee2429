import { test, expect, origin } from './fixture';

// The transport as the window injects it: window.morvanexHost.post with the
// JSON text of a call, answers and events through window.morvanexReceive.
test('the page speaks to an injected host', async ({ app, page }) => {
  await app.serve();
  await page.addInitScript(() => {
    const w = window as unknown as { posted: string[]; morvanexHost: unknown; morvanexReceive: (m: unknown) => void };
    w.posted = [];
    const results: Record<string, unknown> = { CheckVersion: true, IsLogin: false };
    w.morvanexHost = {
      post(text: string) {
        w.posted.push(text);
        const call = JSON.parse(text);
        setTimeout(() => {
          // Events as objects, answers as text: the page takes both.
          if (call.method === 'runtime.Emit') w.morvanexReceive({ name: call.args[0], value: call.args[1] });
          w.morvanexReceive(JSON.stringify({ id: call.id, result: results[call.method] ?? null }));
        }, 0);
      },
    };
  });
  await page.goto(`${origin}/`);
  await expect(page.getByTestId('login-screen')).toBeVisible();
  const posted = () => page.evaluate(() => (window as unknown as { posted: string[] }).posted.map((t) => JSON.parse(t)));
  // SetTray follows the page's own event, which came back through the host.
  await expect.poll(async () => (await posted()).map((c) => c.method)).toContain('SetTray');
  const calls = await posted();
  expect(calls[0]).toEqual({ id: 1, method: 'CheckVersion', args: [] });
  expect(calls).toContainEqual(expect.objectContaining({ method: 'runtime.Emit', args: ['DidLoginSuccess', false] }));
  expect(calls).toContainEqual(expect.objectContaining({ method: 'SetTray', args: [false] }));
  expect(new Set(calls.map((c) => c.id)).size).toBe(calls.length);
});

test('opened as /index.html, the page starts on the login screen', async ({ app, page }) => {
  await app.serve();
  await page.addInitScript(() => {
    window.morvanexFake = {};
  });
  await page.goto(`${origin}/index.html`);
  await expect(page.getByTestId('login-screen')).toBeVisible();
  await expect(page).toHaveURL(`${origin}/`);
});
