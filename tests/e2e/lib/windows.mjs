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

// A picture of the open window (else the page) in the dark and the light theme; the light one
// stays. Only the window is taken: a full page under the blurred backdrop is slow to draw.
export async function shootBoth(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const open = await page.evaluate(() => document.getElementById('dialog').open);
  const target = open ? page.locator('#dialog') : page;
  // The blurred backdrop is costly to draw in software; the picture is of the window alone.
  await page.evaluate(() => document.documentElement.classList.add('tw-shot'));
  if (!(await page.evaluate(() => !!document.getElementById('tw-shot-style')))) {
    await page.addStyleTag({ content: '.tw-shot .dialog::backdrop { backdrop-filter: none; }' }).then((el) => el.evaluate((n) => { n.id = 'tw-shot-style'; }));
  }
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    await target.screenshot({ path: path.join(ARTIFACTS, `${name}-${theme}.png`), animations: 'disabled', caret: 'initial' });
  }
  await page.evaluate(() => document.documentElement.classList.remove('tw-shot'));
}
