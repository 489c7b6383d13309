// Browser side of the workbench tests: headless Chromium through playwright-core, a backend to
// talk to, console and CSP error collection, screenshots.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { startFakeApi, sampleCard, busyCards } from './fake_api.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.TW_SOURCE_DIR || path.resolve(here, '../../..');
export const ARTIFACTS = path.join(SOURCE_DIR, 'tests/e2e/artifacts');
const require = createRequire(path.join(SOURCE_DIR, 'tools/js/package.json'));
const { chromium } = require('playwright-core');

export const CHROMIUM = process.env.TW_CHROMIUM || '/usr/bin/chromium';

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1360, height: 900 },
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    // Closes the test's tabs, so they never linger in the background of the next test. One blank
    // tab stays: closing the last window would end the browser session and its session cookie.
    async closePages() {
      const keep = await context.newPage();
      for (const page of context.pages()) if (page !== keep) await page.close();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The backend the page talks to. The stand-in server is the default; TW_UI_BACKEND=real starts
// the program itself (TW_BINARY) on a temporary workspace.
export async function startBackend({ scenario = 'fresh' } = {}) {
  if (process.env.TW_UI_BACKEND === 'real') return startRealBackend(scenario);
  const cards = scenario === 'busy' ? busyCards() : [sampleCard()];
  const fake = await startFakeApi({ publicDir: path.join(SOURCE_DIR, 'public'), cards });
  return {
    kind: 'fake',
    origin: fake.origin,
    launchUrl: () => fake.launchUrl(),
    // Store changes as agents or runs would make them.
    saveDraft: async (card) => fake.change((list) => list.push(card)),
    change: async (fn) => fake.change(fn),
    restart: async () => fake.restart(),
    stateRequests: () => fake.stateRequests(),
    quitCalls: () => fake.quitCalls,
    // The next full state answer is held back this long.
    delayNextState: (ms) => { fake.stateDelay = ms; },
    // The next workspace unlock fails with this message (empty: succeeds).
    failUnlock: (message) => { fake.unlockError = message; },
    stop: () => fake.stop(),
  };
}

async function startRealBackend(scenario) {
  // A fresh workspace holds only the sample workflow; richer boards need the stand-in.
  if (scenario !== 'fresh') return null;
  const { start } = await import('./program.mjs');
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ui-data-'));
  const program = start(['--data', data]);
  const { link, host } = await program.ready();
  const unsupported = async () => { throw new Error('not available against the real program'); };
  return {
    kind: 'real',
    origin: 'http://' + host,
    launchUrl: () => link,
    saveDraft: unsupported,
    change: unsupported,
    restart: unsupported,
    stateRequests: () => [],
    quitCalls: () => 0,
    failUnlock: unsupported,
    delayNextState: unsupported,
    stop: async () => {
      if (program.child.exitCode === null) await program.stop();
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

// Collects console errors, uncaught exceptions and CSP reports of a page.
export function watchErrors(page) {
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  return errors;
}

// Opens the workbench through the launch link (once per browser session: the link is good for
// one use, and the session cookie serves every later tab) and waits for the first board.
export async function openWorkbench(browser, backend) {
  const page = await browser.context.newPage();
  const errors = watchErrors(page);
  // Cookies ignore the port, so remember per backend which browser sessions went through its link.
  backend.entered = backend.entered || new Set();
  const entered = backend.entered.has(browser.context);
  backend.entered.add(browser.context);
  await page.goto(entered ? backend.origin + '/' : backend.launchUrl());
  // A workbench that answers shows the board, not the session-lost panel.
  await page.waitForSelector('#lanes');
  return { page, errors };
}

// A second tab of the same browser session (the cookie is shared).
export async function openTab(browser, backend) {
  const page = await browser.context.newPage();
  const errors = watchErrors(page);
  await page.goto(backend.origin + '/');
  await page.waitForSelector('#lanes');
  return { page, errors };
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  // The page scrolls inside its own area: grow the window to the content for a full picture.
  const size = page.viewportSize();
  const height = await page.evaluate(() => {
    const scroller = document.getElementById('scroller');
    return Math.ceil(scroller.getBoundingClientRect().top + scroller.scrollHeight);
  });
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.waitForTimeout(100);
  await page.screenshot({ path: file });
  await page.setViewportSize(size);
  return file;
}

export function lane(page, title) {
  return page.locator('section.lane', { has: page.locator('h2', { hasText: title }) });
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
