// Helpers for the tests of the workbench's windows: the open dialog, themes and screenshots.
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS } from './browser.mjs';

// The one dialog: waits for a window title, reads its body.
export function dialog(page) {
  const body = page.locator('#dialog-body');
  return {
    body,
    async title(text) {
      await page.waitForFunction((t) => {
        const d = document.getElementById('dialog');
        return d.open && document.getElementById('dialog-title').textContent === t;
      }, text, { timeout: 10000 });
    },
    open: () => page.evaluate(() => document.getElementById('dialog').open),
  };
}

export async function setTheme(page, theme) {
  await page.evaluate((t) => window.setAppearance(t), theme);
}

// A picture of the page as it is, in the light and the dark theme (the light one stays).
export async function shootBoth(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${theme}.png`) });
  }
}
