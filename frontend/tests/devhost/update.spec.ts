// A newer version published: the dialog on the page's start, and the
// button UPDATE_BUTTON ends the application (the C++ test checks what the
// host journaled on its way out).
import { test, expect } from '@playwright/test';
import { hostAlive, pageURL } from './host';

test('a newer version ends the application', async ({ page }) => {
  await page.goto(pageURL);
  const update = page.getByRole('dialog').filter({ hasText: '发现新版本' });
  await expect(update).toHaveCount(1);
  await update.getByRole('button', { name: process.env.UPDATE_BUTTON ?? '取消' }).click();
  await expect.poll(() => hostAlive()).toBe(false);
});
