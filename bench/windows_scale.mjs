// Run windows at size: a published 50-step workflow run once and a one-step workflow run 40
// times, then in headless Chromium against the real program, from the page's performance marks:
//   - the run record of the 50-step run: from the run in hand to its first paint;
//   - the history panel with 20 runs per page: from the page's answer to its first paint.
//
//   node bench/windows_scale.mjs [build folder]
// TW_BINARY names the program (default: <build>/tarnwheel2). Prints figures; never fails on time.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '..');
const build = path.resolve(process.argv[2] || path.join(source, 'build'));
const binary = process.env.TW_BINARY || path.join(build, 'tarnwheel2');
const require = createRequire(path.join(source, 'tools/js/package.json'));
const { chromium } = require('playwright-core');

const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-bench-windows-'));
const workspace = path.join(data, 'ws');
const env = { ...process.env, XDG_CONFIG_HOME: path.join(data, 'config'), HOME: data, TW_BINARY: binary };
const ms = (v) => v.toFixed(1) + ' ms';
const stats = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return `median ${ms(sorted[Math.floor(sorted.length / 2)])}, max ${ms(sorted[sorted.length - 1])} (${list.length} times)`;
};

let program;
let browser;
try {
  const nodes = Array.from({ length: 50 }, (_, i) => (i < 49
    ? { id: 's' + i, name: '第 ' + (i + 1) + ' 步', kind: 'code', code: 'function run(input) { return { step: ' + i + ' }; }', next: 's' + (i + 1) }
    : { id: 's49', name: '完成', kind: 'end' }));
  const drafts = path.join(data, 'drafts.jsonl');
  fs.writeFileSync(drafts, [
    { publish: true, workflow: { id: 'long', name: '五十步', description: '', trigger: 'manual', nodes } },
    { publish: true, workflow: { id: 'tiny', name: '一步', description: '', trigger: 'manual', nodes: [{ id: 'end', name: '完成', kind: 'end' }] } },
  ].map((l) => JSON.stringify(l)).join('\n') + '\n');
  execFileSync(path.join(build, 'tw_run_driver'), [workspace, 'drafts', drafts], { env });

  program = spawn(binary, ['--data', workspace, '--port', '0', '--no-open'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const link = await new Promise((resolve, reject) => {
    let out = '';
    program.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/\S+\/open\/[0-9a-f]+/.exec(out);
      if (m) resolve(m[0]);
    });
    program.on('exit', (code) => reject(new Error('program exited ' + code)));
  });
  const origin = new URL(link).origin;
  browser = await chromium.launch({
    executablePath: process.env.TW_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__measures = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__measures.push({ name: e.name, duration: e.duration });
    }).observe({ type: 'measure', buffered: true });
  });
  await page.goto(link);
  await page.waitForSelector('#lanes .card');
  const cookie = (await context.cookies(origin)).find((c) => c.name === 'tw2_session');
  const api = async (method, p, body) => {
    const res = await fetch(origin + p, { method, headers: { Cookie: 'tw2_session=' + cookie.value, Origin: origin, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
    return res.json();
  };
  const settled = async (id) => {
    for (;;) {
      const run = await api('GET', '/api/runs/' + id);
      if (run.status !== 'running') return run;
      await new Promise((r) => setTimeout(r, 200));
    }
  };

  const long = await settled((await api('POST', '/api/workflows/long/run', {})).id);
  for (let i = 0; i < 40; i++) await settled((await api('POST', '/api/workflows/tiny/run', {})).id);
  const taken = (name) => page.evaluate((n) => window.__measures.filter((m) => m.name === n).map((m) => m.duration), name);

  // The record: opened from the workflow page ten times.
  await page.evaluate(() => TW.shell.navigate('#workflow/long'));
  await page.waitForSelector('.flow-head');
  for (let i = 0; i < 10; i++) {
    const before = (await taken('tw:record')).length;
    await page.evaluate((run) => TW.windows.showRecord(run, 'long'), long);
    await page.waitForFunction((n) => window.__measures.filter((m) => m.name === 'tw:record').length > n, before);
    await page.keyboard.press('Escape');
  }
  if (process.env.TW_BENCH_NOBLUR) await page.addStyleTag({ content: '.dialog::backdrop { backdrop-filter: none; }' });
  if (process.env.TW_BENCH_DETAIL) {
    const parts = await page.evaluate((run) => {
      const out = {};
      let t = performance.now();
      const g = TW.graph.panel({ steps: run.nodes, run, scope: 'run', upto: null, workflowId: 'long' });
      out.graphPanel = performance.now() - t;
      const holder = document.createElement('div');
      holder.style.width = '600px';
      document.body.append(holder);
      t = performance.now();
      holder.append(g);
      out.graphDraw = performance.now() - t;
      holder.remove();
      t = performance.now();
      TW.windows.showRecord(run, 'long');
      out.showRecordSync = performance.now() - t;
      t = performance.now();
      document.body.getBoundingClientRect();
      void document.getElementById('dialog').offsetHeight;
      out.layout = performance.now() - t;
      return out;
    }, long);
    console.log(parts);
    await page.keyboard.press('Escape');
  }
  console.log(`run record of a ${long.steps.length}-entry run (${long.status}), run in hand → first paint: ${stats(await taken('tw:record'))}`);

  // History: 40 runs, 20 to a page; paging back and forth.
  await page.evaluate(() => TW.shell.navigate('#workflow/tiny'));
  await page.waitForSelector('.history-run');
  for (let i = 0; i < 10; i++) {
    const before = (await taken('tw:history')).length;
    await page.locator(i % 2 ? '[data-key="history-prev"]' : '[data-key="history-next"]').click();
    await page.waitForFunction((n) => window.__measures.filter((m) => m.name === 'tw:history').length > n, before);
  }
  const rows = await page.locator('.history-run').count();
  console.log(`history page of ${rows} runs, answer → first paint: ${stats(await taken('tw:history'))}`);
} finally {
  if (browser) await browser.close();
  if (program && program.exitCode === null) {
    program.kill('SIGINT');
    await new Promise((resolve) => program.on('exit', resolve));
  }
  fs.rmSync(data, { recursive: true, force: true });
}
