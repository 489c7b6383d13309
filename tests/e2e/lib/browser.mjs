// Browser side of the workbench tests: headless Chromium through playwright-core, a backend to
// talk to, console and CSP error collection, screenshots.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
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
//
// Scenarios: `fresh` (only the sample workflow), `catalog` (several workflows with tags and
// short IDs up to #31; the stand-in adds timers, webhooks and runs), `busy` (runs in every
// state: stand-in only, startBackend answers null for the real program), `endless` (the
// sample and a workflow whose code step never ends) and `chain` (the sample and a published
// ten-step chain with a long name); the last two for the real program only.
// A test that needs nothing only the stand-in has passes `real: true` to use the program always.
// `drafts` (the real program only): more lines for the test driver, { workflow, publish, trash }.
// `env` (the real program only): more environment for the program (a private Secret Service).
export async function startBackend({ scenario = 'fresh', real = false, drafts = null, env = null } = {}) {
  if (real || process.env.TW_UI_BACKEND === 'real') return startRealBackend(scenario, drafts, env);
  if (scenario === 'endless' || scenario === 'chain') return null;
  const cards = scenario === 'fresh' ? [sampleCard()] : busyCards();
  const fake = await startFakeApi({ publicDir: path.join(SOURCE_DIR, 'public'), cards });
  return {
    kind: 'fake',
    origin: fake.origin,
    launchUrl: () => fake.launchUrl(),
    // Store changes as agents or runs would make them.
    saveDraft: async (card) => fake.change((list) => list.push(card)),
    change: async (fn) => fake.change(fn),
    renameWorkflow: async (id, name) => fake.change((list) => {
      const card = list.find((c) => c.id === id);
      card.name = name;
      if (card.draft) card.draft.name = name;
    }),
    restart: async () => fake.restart(),
    stateRequests: () => fake.stateRequests(),
    quitCalls: () => fake.quitCalls,
    folderOpens: () => fake.folderOpens,
    // After a confirmed quit: the backend was asked once (the program: it exited with status 0).
    shutDown: async () => assert.equal(fake.quitCalls, 1),
    // The next full state answer is held back this long.
    delayNextState: (ms) => { fake.stateDelay = ms; },
    // The quit answer is held back this long.
    delayQuit: (ms) => { fake.quitDelay = ms; },
    stop: () => fake.stop(),
  };
}

// The definitions behind the real `catalog` board: the names, tags and short IDs of the
// stand-in's lived-in board. Workflows #4 to #30 go to the trash so that #31 exists.
function catalogDrafts() {
  const steps = (path) => [
    { id: 'work', name: '整理数据', kind: 'code', code: 'function run(input) { return input; }', next: 'save' },
    { id: 'save', name: '保存结果', kind: 'write_json', path, next: 'end' },
    { id: 'end', name: '完成', kind: 'end' },
  ];
  const flow = (id, name, description, tags, file) => ({ id, name, description, tags, trigger: 'manual', nodes: steps(file) });
  const lines = [
    { workflow: flow('paper-digest', '论文周报', '每周检索 arXiv 新论文，由模型评分后整理成周报并发送给团队。', ['研究'], 'digest.json'), publish: true },
    { workflow: flow('orders', '订单汇总', '收到 Webhook 时读取订单接口并保存汇总。', ['电商'], 'orders.json'), publish: true },
  ];
  for (let n = 4; n <= 30; n++) lines.push({ workflow: flow('filler-' + n, '占位 ' + n, '', [], 'filler.json'), trash: true });
  lines.push({ workflow: flow('folder-sizes', 'Downloads 清理建议', '列出所选目录中的大文件。', [], 'sizes.json'), publish: true });
  lines.push({ workflow: flow('feed', '公开数据同步', '同步公开数据源。', ['数据'], 'feed.json'), publish: true });
  // A later draft of a published workflow: it needs review.
  lines.push({ workflow: { ...flow('feed', '公开数据同步', '同步公开数据源。', ['数据'], 'feed.json'), description: '同步公开数据源，并保存快照。' } });
  return lines;
}

// A published workflow whose code step never ends, so that a test can watch a run while it runs.
function endlessDrafts() {
  return [{ publish: true, workflow: { id: 'endless', name: '持续计算', description: '一个不会自行结束的计算。', trigger: 'manual', nodes: [
    { id: 'spin', name: '无尽循环', kind: 'code', code: 'function run(input) { for (;;) {} }', next: 'end' },
    { id: 'end', name: '完成', kind: 'end' },
  ] } }];
}

// A published ten-step chain with a long name: the graph must fold, and titles must cut.
export const CHAIN_NAME = '十个步骤的长流程：读取、整理、汇总并保存每日报表';
function chainDrafts() {
  const nodes = Array.from({ length: 10 }, (_, i) => (i < 9
    ? { id: 's' + i, name: '第 ' + (i + 1) + ' 步', kind: 'code', code: 'function run(input) { return input; }', next: 's' + (i + 1) }
    : { id: 's9', name: '完成', kind: 'end' }));
  return [{ publish: true, workflow: { id: 'chain', name: CHAIN_NAME, description: '一条很长的直线流程。', trigger: 'manual', nodes } }];
}

async function startRealBackend(scenario, extraDrafts, extraEnv) {
  // Runs in every state need the network, model and timer steps; only the stand-in has them.
  if (scenario === 'busy') return null;
  const { start, binary } = await import('./program.mjs');
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ui-data-'));
  const workspace = path.join(data, 'ws');
  const known = { catalog: catalogDrafts, endless: endlessDrafts, chain: chainDrafts }[scenario];
  const lines = [...(known ? known() : []), ...(extraDrafts || [])];
  if (lines.length) {
    // Saved as an agent would, before the program holds the workspace.
    const file = path.join(data, 'drafts.jsonl');
    fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    execFileSync(path.join(path.dirname(binary), 'tw_run_driver'), [workspace, 'drafts', file], { env: { ...process.env, TW_BINARY: binary } });
    fs.rmSync(file);
  }
  // The desktop opener is a script that notes what it was asked to open.
  const bin = path.join(data, 'bin');
  const opened = path.join(data, 'opened.txt');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const env = { ...(extraEnv || {}), PATH: bin + ':' + process.env.PATH };
  let program = start(['--data', workspace], { env });
  const { link, host, port } = await program.ready();
  const origin = 'http://' + host;
  const unsupported = async () => { throw new Error('not available against the real program'); };
  const backend = {
    kind: 'real',
    origin,
    launchUrl: () => link,
    // Workbench calls with the browser session's cookie (the browser went through the link).
    async api(method, pathname, body) {
      const cookies = await backend.context.cookies(origin);
      const session = cookies.find((c) => c.name === 'tw2_session');
      const headers = { Cookie: 'tw2_session=' + session.value, Origin: origin };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      const res = await fetch(origin + pathname, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${pathname}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    // Saves a draft through the agent REST API, with the token a user would hand an agent.
    async agentDraft(workflow) {
      const { token } = await backend.api('GET', '/api/agent/config');
      const res = await fetch(origin + '/agent/workflows', {
        method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }, body: JSON.stringify(workflow),
      });
      const text = await res.text();
      if (res.status !== 201) throw new Error('agent draft: ' + res.status + ' ' + text);
      return JSON.parse(text);
    },
    async renameWorkflow(id, name) {
      const { workflows } = await backend.api('GET', '/api/state?view=board');
      const card = workflows.find((c) => c.id === id);
      await backend.api('POST', `/api/workflows/${id}/rename`, { version: card.version, previous: card.name, name });
    },
    async restoreFromTrash(id) {
      const item = (await backend.api('GET', '/api/trash')).find((t) => t.id === id);
      await backend.api('POST', `/api/trash/${id}/restore`, { trashedAt: item.trashedAt });
    },
    // The program stops and starts again on the same port and workspace, with a new session.
    async restart() {
      await program.stop();
      program = start(['--data', workspace, '--port', String(port)], { env });
      await program.ready();
    },
    saveDraft: unsupported,
    change: unsupported,
    delayNextState: unsupported,
    stateRequests: () => [],
    quitCalls: () => (program.exited ? 1 : 0),
    folderOpens: () => backend.openedFolders().length,
    openedFolders: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    async shutDown() {
      const { code } = await program.wait();
      assert.equal(code, 0);
    },
    stop: async () => {
      if (program.child.exitCode === null && !program.exited) await program.stop();
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
  return backend;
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
  backend.context = browser.context;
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

// Counts the state answers the page has finished handling, so a test can wait for "the next
// poll" as an event instead of a stretch of time. Each entry: { status, slow } (`slow`: the
// stand-in held this answer back), in the order the answers arrived. The answers are seen on the
// network (the page reads the state in a worker, whose requests Playwright reports too); an
// answer counts once the page has also handled as many answers (TW.shell.answers()).
export async function trackStateAnswers(page) {
  if (page.__stateAnswers) return page.__stateAnswers;
  const seen = [];
  let wake = [];
  page.on('response', (response) => {
    if (!response.url().includes('/api/state')) return;
    seen.push({ status: response.status(), slow: 'x-stand-in-held' in response.headers() });
    for (const fn of wake.splice(0)) fn();
  });
  const base = await page.evaluate(() => TW.shell.answers());
  const handled = async (n) => {
    const deadline = Date.now() + 30000;
    while (seen.length < n) {
      if (Date.now() > deadline) throw new Error(`waited 30 s for state answer ${n}; ${seen.length} seen`);
      await new Promise((resolve) => {
        wake.push(resolve);
        setTimeout(resolve, 250);
      });
    }
    await page.waitForFunction((n) => TW.shell.answers() >= n, base + n, { polling: 50 });
    return seen.slice();
  };
  page.__stateAnswers = {
    count: async () => Math.min(seen.length, (await page.evaluate(() => TW.shell.answers())) - base),
    // Waits until the page has handled `n` answers in all; resolves with all of them.
    waitFor: (n) => handled(n),
    // Waits until the page has handled the answer that the stand-in held back; resolves with all.
    async waitForHeld() {
      const deadline = Date.now() + 30000;
      while (!seen.some((a) => a.slow)) {
        if (Date.now() > deadline) throw new Error('waited 30 s for the held state answer');
        await new Promise((resolve) => {
          wake.push(resolve);
          setTimeout(resolve, 250);
        });
      }
      return handled(seen.findIndex((a) => a.slow) + 1);
    },
  };
  return page.__stateAnswers;
}
