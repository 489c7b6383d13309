// Screenshots of the board and the workflow page in both appearances, saved as test artifacts
// (tests/e2e/artifacts, not committed) for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, startBackend, openWorkbench, screenshot } from './lib/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The stand-in shows runs in every state; the real program a catalogue whose sample has run.
const real = process.env.TW_UI_BACKEND === 'real';
for (const scenario of real ? ['fresh', 'catalog'] : ['fresh', 'busy']) {
  test(`board and workflow pages, light and dark (${scenario} workspace)`, async () => {
    const backend = await startBackend({ scenario });
    const prefix = (real ? 'real-' : '') + scenario;
    try {
      const { page, errors } = await openWorkbench(browser, backend);
      const pages = scenario === 'fresh' ? ['inventory'] : ['inventory', 'paper-digest'];
      if (scenario === 'busy') pages.push('orders');
      if (scenario === 'catalog') {
        await backend.api('POST', '/api/workflows/inventory/publish', { version: 1 });
        const run = await backend.api('POST', '/api/workflows/inventory/run', {});
        await page.waitForFunction((id) => TW.store.data.board.workflows.some((w) => w.runs.some((r) => r.id === id && r.status === 'succeeded')), run.id);
      }
      for (const appearance of ['light', 'dark']) {
        await page.getByRole('combobox', { name: '外观' }).selectOption(appearance);
        await page.evaluate(() => TW.shell.navigate('#board'));
        await page.waitForSelector('#lanes .card');
        const files = [await screenshot(page, `${prefix}-board-${appearance}`)];
        for (const id of pages) {
          await page.evaluate((id) => TW.shell.navigate('#workflow/' + id), id);
          await page.waitForSelector('.flow-head tw-path, .panel tw-path');
          files.push(await screenshot(page, `${prefix}-workflow-${id}-${appearance}`));
        }
        for (const file of files) assert.ok(fs.statSync(file).size > 10000, file);
      }
      assert.deepEqual(errors, []);
    } finally {
      await backend.stop();
    }
  });
}
