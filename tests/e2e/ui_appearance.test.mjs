// Light and dark appearance: the colour tokens, the stored choice, and other tabs following it.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startBackend, openWorkbench, openTab, SOURCE_DIR } from './lib/browser.mjs';

const TOKENS = [
  ['page', '#f1f4fc', '#171d35'], ['panel', '#fff', '#242e4a'], ['ink', '#222c43', '#eff2ff'],
  ['muted', '#53627a', '#bbc6de'], ['quiet', '#606e85', '#a6b4cf'], ['line', '#cdd5e6', '#455474'],
  ['soft', '#e8edff', '#333d65'], ['brand', '#4f56a9', '#b9c5ff'], ['brand-hover', '#41478d', '#cbd4ff'],
  ['on-brand', '#fff', '#202a54'], ['button-depth', '#343a7a', '#6675bb'], ['wash', '#f5f7fc', '#1d2740'],
  ['wire', '#96a6c1', '#7183a8'], ['dot', '#c7d1e4', '#3e4b6a'], ['green', '#276858', '#96d5bd'],
  ['amber', '#865a22', '#f0c887'], ['red', '#a04446', '#ffaeb4'], ['blue', '#3f56c4', '#a4b5ff'],
  ['focus', '#6376cd', '#abbcff'], ['violet', '#7562cd', '#b8a6ff'], ['warning-bg', '#faf3e5', '#383347'],
  ['error-bg', '#fbecef', '#472e40'], ['success-bg', '#e9f4ee', '#254039'], ['raised', '#e9edf6', '#2d3955'],
];

function rgb(hex) {
  let v = hex.slice(1);
  if (v.length === 3) v = v.split('').map((c) => c + c).join('');
  const n = parseInt(v, 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

let browser;
let backend;
before(async () => {
  browser = await launchBrowser();
  backend = await startBackend();
});
afterEach(async () => { await browser.closePages(); });
after(async () => {
  await backend.stop();
  await browser.close();
});

test('every colour token has its light and dark value, chosen by the appearance', async () => {
  const css = fs.readFileSync(path.join(SOURCE_DIR, 'public/style.css'), 'utf8');
  for (const [name, light, dark] of TOKENS) {
    assert.ok(css.includes(`--${name}: light-dark(${light}, ${dark});`), 'token ' + name);
  }
  const { page, errors } = await openWorkbench(browser, backend);
  const resolved = (scheme) => page.evaluate(({ names, scheme }) => {
    document.documentElement.setAttribute('data-appearance', scheme);
    const probe = document.createElement('div');
    document.body.append(probe);
    const out = names.map((n) => {
      probe.style.color = `var(--${n})`;
      return getComputedStyle(probe).color;
    });
    probe.remove();
    return out;
  }, { names: TOKENS.map((t) => t[0]), scheme });
  assert.deepEqual(await resolved('light'), TOKENS.map((t) => rgb(t[1])));
  assert.deepEqual(await resolved('dark'), TOKENS.map((t) => rgb(t[2])));
  assert.deepEqual(errors, []);
});

test('the chosen appearance survives a reload and switches other open tabs at once', async () => {
  const first = await openWorkbench(browser, backend);
  const second = await openTab(browser, backend);
  const pageColour = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const choice = (page) => page.evaluate(() => document.documentElement.getAttribute('data-appearance'));

  const selector = first.page.getByRole('combobox', { name: '外观' });
  assert.deepEqual(await selector.locator('option').allInnerTexts(), ['跟随系统', '雾白靛蓝 · 浅色', '午夜靛蓝 · 深色']);
  await selector.selectOption({ label: '午夜靛蓝 · 深色' });
  assert.equal(await pageColour(first.page), rgb('#171d35'));
  assert.equal(await first.page.evaluate(() => localStorage.getItem('tarnwheel.appearance')), 'dark');
  await second.page.waitForFunction(() => document.documentElement.getAttribute('data-appearance') === 'dark');
  assert.equal(await pageColour(second.page), rgb('#171d35'));
  assert.equal(await second.page.getByRole('combobox', { name: '外观' }).inputValue(), 'dark');

  await first.page.reload();
  await first.page.waitForSelector('#lanes');
  assert.equal(await choice(first.page), 'dark');
  assert.equal(await first.page.getByRole('combobox', { name: '外观' }).inputValue(), 'dark');
  assert.equal(await pageColour(first.page), rgb('#171d35'));

  await second.page.getByRole('combobox', { name: '外观' }).selectOption('light');
  await first.page.waitForFunction(() => document.documentElement.getAttribute('data-appearance') === 'light');
  assert.equal(await pageColour(first.page), rgb('#f1f4fc'));

  // Cleared storage, or a value that is not one of the three, means "system".
  await first.page.evaluate(() => localStorage.clear());
  await second.page.waitForFunction(() => document.documentElement.getAttribute('data-appearance') === 'system');
  await first.page.evaluate(() => localStorage.setItem('tarnwheel.appearance', 'sepia'));
  await first.page.reload();
  await first.page.waitForSelector('#lanes');
  assert.equal(await choice(first.page), 'system');
  assert.deepEqual([...first.errors, ...second.errors], []);
});

test('"system" follows the operating system scheme', async () => {
  const { page } = await openWorkbench(browser, backend);
  await page.getByRole('combobox', { name: '外观' }).selectOption('system');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), rgb('#171d35'));
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), rgb('#f1f4fc'));
});
