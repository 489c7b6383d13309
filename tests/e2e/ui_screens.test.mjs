// Screenshots of the board and the workflow page in both appearances, saved as test artifacts
// (tests/e2e/artifacts, not committed) for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, startBackend, openWorkbench, screenshot } from './lib/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

for (const scenario of ['fresh', 'busy']) {
  test(`board and workflow pages, light and dark (${scenario} workspace)`, async (t) => {
    const backend = await startBackend({ scenario });
    if (!backend) return t.skip('scenario not available');
    try {
      const { page, errors } = await openWorkbench(browser, backend);
      const pages = scenario === 'busy' ? ['inventory', 'paper-digest', 'orders'] : ['inventory'];
      for (const appearance of ['light', 'dark']) {
        await page.getByRole('combobox', { name: '外观' }).selectOption(appearance);
        await page.evaluate(() => navigateWorkspace('#board'));
        await page.waitForSelector('#lanes .card');
        const files = [await screenshot(page, `${scenario}-board-${appearance}`)];
        for (const id of pages) {
          await page.evaluate((id) => navigateWorkspace('#workflow/' + id), id);
          await page.waitForSelector('.flow-head tw-path, .panel tw-path');
          files.push(await screenshot(page, `${scenario}-workflow-${id}-${appearance}`));
        }
        for (const file of files) assert.ok(fs.statSync(file).size > 10000, file);
      }
      assert.deepEqual(errors, []);
    } finally {
      await backend.stop();
    }
  });
}
