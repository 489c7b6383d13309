// The workbench at every window width, against the program itself, light and dark: the header
// keeps its navigation names and stays inside the window, nothing scrolls sideways, the back link
// stays on one line, and the path graph folds into its panel whether the window grew or shrank.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openWorkbench, screenshot, CHAIN_NAME } from './lib/browser.mjs';

const WIDTHS = [360, 375, 768, 800, 900, 1280, 1920, 2560];
const NAV = ['工作流看板', '凭证管理', 'Agent 连接'];

let browser;
let backend;
let page;
let errors;
before(async () => {
  browser = await launchBrowser();
  backend = await startBackend({ scenario: 'chain', real: true });
  ({ page, errors } = await openWorkbench(browser, backend));
});
after(async () => {
  await backend.stop();
  await browser.close();
});

// What overflows: the page, the scrolling area, the header and anything inside it.
function frameFacts() {
  return page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const bar = document.querySelector('.topbar');
    const scroller = document.getElementById('scroller');
    const outside = Array.from(bar.querySelectorAll('*')).filter((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 1 && (r.right > vw + 0.5 || r.left < -0.5);
    }).map((el) => el.className.baseVal ?? el.className);
    return {
      page: document.documentElement.scrollWidth - vw,
      scroller: scroller.scrollWidth - scroller.clientWidth,
      header: bar.scrollWidth - bar.clientWidth,
      outside,
      barHeight: Math.round(bar.getBoundingClientRect().height),
      linkHeights: Array.from(document.querySelectorAll('.sections a')).map((a) => Math.round(a.getBoundingClientRect().height)),
    };
  });
}

async function checkFrame(width, what) {
  const f = await frameFacts();
  const at = `${what} at ${width} px: ${JSON.stringify(f)}`;
  assert.ok(f.page <= 0 && f.scroller <= 0, 'no sideways scrolling, ' + at);
  assert.ok(f.header <= 0 && f.outside.length === 0, 'header inside the window, ' + at);
  assert.ok(f.linkHeights.every((h) => h <= 40), 'navigation links on one line, ' + at);
  assert.ok(f.barHeight <= (width > 760 ? 64 : 112), 'header height, ' + at);
  const nav = page.getByRole('navigation', { name: '工作空间导航' });
  for (const name of NAV) assert.equal(await nav.getByRole('link', { name, exact: true }).isVisible(), true, `link "${name}", ${at}`);
}

// Contrast of a separator against the background it sits on (WCAG relative luminance).
function contrast(selector, backgroundSelector) {
  return page.evaluate(([sel, bg]) => {
    const lum = (css) => {
      const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
        const c = Number(v) / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const a = lum(getComputedStyle(document.querySelector(sel)).color);
    const b = lum(getComputedStyle(document.querySelector(bg)).backgroundColor);
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }, [selector, backgroundSelector]);
}

for (const appearance of ['light', 'dark']) {
  test(`every width from 360 to 2560 px, ${appearance}: board, header, back link and a folding path graph`, async () => {
    await page.getByRole('combobox', { name: '外观' }).selectOption(appearance);

    // The board, each width fresh.
    await page.evaluate(() => TW.shell.navigate('#board'));
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForSelector('#lanes .card');
      await checkFrame(width, 'board');
      const name = page.locator('.card[data-flow="chain"] .card-name');
      assert.equal(await name.getAttribute('title'), CHAIN_NAME, 'the full name on hover');
      if (width <= 375) {
        assert.ok(await name.evaluate((el) => el.scrollWidth > el.clientWidth), 'a long name is cut to fit');
        await screenshot(page, `real-viewport-board-${width}-${appearance}`);
      }
    }

    // The workflow page, the window growing and then shrinking across every width (and the
    // 980 px breakpoint) without a new page: the graph must follow.
    await page.setViewportSize({ width: WIDTHS[0], height: 900 });
    await page.evaluate(() => TW.shell.navigate('#workflow/chain'));
    await page.waitForSelector('.flow-head tw-path, .panel tw-path');
    const sequence = [...WIDTHS, ...WIDTHS.slice(0, -1).reverse()];
    for (const [i, width] of sequence.entries()) {
      const how = i < WIDTHS.length ? 'grown' : 'shrunk';
      await page.setViewportSize({ width, height: 900 });
      // The graph redraws once its observer has seen the new width.
      await page.waitForFunction((w) => document.documentElement.clientWidth === w
        && (() => { const el = document.querySelector('.panel tw-path'); return el.drawnWidth === el.clientWidth; })(), width);
      await checkFrame(width, `workflow page (${how})`);
      const fit = await page.evaluate(() => {
        const box = document.querySelector('.panel .graph-full');
        const svg = box.querySelector('svg');
        const panel = box.closest('.panel').getBoundingClientRect();
        return {
          overflow: box.scrollWidth - box.clientWidth,
          svgRight: svg.getBoundingClientRect().right, panelRight: panel.right,
          vw: document.documentElement.clientWidth,
        };
      });
      assert.ok(fit.overflow <= 0 && fit.svgRight <= fit.panelRight && fit.panelRight <= fit.vw,
        `graph inside its panel (${how} to ${width} px): ${JSON.stringify(fit)}`);
      const back = await page.evaluate(() => {
        const label = document.getElementById('back-label');
        return { height: label.getBoundingClientRect().height, line: parseFloat(getComputedStyle(label).lineHeight) };
      });
      assert.ok(back.height < 1.5 * back.line, `back link on one line at ${width} px: ${JSON.stringify(back)}`);
      if (how === 'shrunk' && (width === 375 || width === 768)) await screenshot(page, `real-viewport-workflow-${width}-${appearance}`);
    }

    // The sample's graph branches, so it cannot fold and is drawn vertically: two arms side by
    // side are a little wider than a phone's panel, and the graph is drawn smaller to fit.
    await page.evaluate(() => TW.shell.navigate('#workflow/inventory'));
    for (const width of [360, 375]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForFunction((w) => document.documentElement.clientWidth === w && location.hash === '#workflow/inventory'
        && (() => { const el = document.querySelector('.panel tw-path'); return !!el && el.drawnWidth === el.clientWidth; })(), width);
      const fit = await page.evaluate(() => {
        const box = document.querySelector('.panel .graph-full');
        const svg = box.querySelector('svg');
        return { overflow: box.scrollWidth - box.clientWidth, drawn: svg.getBoundingClientRect().width, units: svg.viewBox.baseVal.width };
      });
      assert.ok(fit.overflow <= 0 && fit.drawn >= 0.8 * fit.units, `the branched graph fits its panel at ${width} px: ${JSON.stringify(fit)}`);
      // Its review window: the title on one line, the buttons under it, nothing past the window.
      await page.getByRole('button', { name: '审阅草稿' }).first().click();
      await page.locator('#dialog-publish').waitFor();
      const head = await page.evaluate(() => {
        const title = document.getElementById('dialog-title');
        const dialog = document.getElementById('dialog').getBoundingClientRect();
        const right = Math.max(...Array.from(document.querySelectorAll('.dialog-head button')).map((b) => b.getBoundingClientRect().right));
        return { height: title.getBoundingClientRect().height, line: parseFloat(getComputedStyle(title).lineHeight), right, dialogRight: dialog.right };
      });
      assert.ok(head.height < 1.5 * head.line && head.right <= head.dialogRight, `review window's head at ${width} px: ${JSON.stringify(head)}`);
      await page.getByRole('button', { name: '关闭弹窗' }).click();
    }

    // The separators read against their backgrounds.
    assert.ok(await contrast('.crumb-sep', '.contextbar') >= 3, 'the "/" of the context bar');
    assert.ok(await contrast('.eyebrow .sep', '.flow-head') >= 3, 'the "·" of the eyebrow');
    assert.deepEqual(errors, []);
  });
}
