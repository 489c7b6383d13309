// Run windows at size: a published 50-step workflow run once and a one-step workflow run 40
// times, then in headless Chromium against the real program, from the page's performance marks:
//   - the run record of the 50-step run: from the run in hand to its first paint;
//   - the history panel with 20 runs per page: from the page's answer to its first paint.
//
//   node bench/windows_scale.mjs [build folder]
// TW_BINARY names the program (default: <build>/tarnwheel2). TW_BENCH_PUBLIC lists public/
// folders (comma-separated) whose scripts and style the page uses instead of the program's, one
// after the other: two versions side by side. Prints figures; never fails on time.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { traced, fmtGroups, median } from './lib/page_work.mjs';
import { source, ms, startProgram, launchChromium, measureVersions, benchPage, endSession } from './lib/bench_session.mjs';

const build = path.resolve(process.argv[2] || path.join(source, 'build'));
const binary = process.env.TW_BINARY || path.join(build, 'tarnwheel2');

const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-bench-windows-'));
const workspace = path.join(data, 'ws');
const env = { ...process.env, XDG_CONFIG_HOME: path.join(data, 'config'), XDG_CACHE_HOME: path.join(data, 'cache'), HOME: data, TW_BINARY: binary };
const stats = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return `median ${ms(sorted[Math.floor(sorted.length / 2)])}, max ${ms(sorted[sorted.length - 1])} (${list.length} times)`;
};

let program;
let browser;
let link;
let origin;
let session = null;
let long = null;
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

  ({ program, link, origin } = await startProgram(binary, workspace, env));
  browser = await launchChromium();
  await measureVersions(measure, (r) => [
    [`run record of a ${r.steps}-entry run, data → first paint (median)`, ms(r.record) + ` (main-thread CPU ${ms(r.recordCpu)})`, '<= 50 ms'],
    [`history page of ${r.rows} runs, answer → first paint (median)`, ms(r.history), '<= 30 ms'],
  ]);
} finally {
  await endSession({ browser, program, data });
}

async function measure(folder) {
    const { context, page } = await benchPage(browser, folder);
    await page.addInitScript(() => {
      window.__measures = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__measures.push({ name: e.name, duration: e.duration });
      }).observe({ type: 'measure', buffered: true });
    });
    if (session) {
      // The launch link opens one session; later pages reuse its cookie.
      await context.addCookies(session);
      await page.goto(origin + '/');
    } else {
      await page.goto(link);
      session = await context.cookies(origin);
    }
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

    if (!long) {
      long = await settled((await api('POST', '/api/workflows/long/run', {})).id);
      for (let i = 0; i < 40; i++) await settled((await api('POST', '/api/workflows/tiny/run', {})).id);
    }
    const taken = (name) => page.evaluate((n) => window.__measures.filter((m) => m.name === n).map((m) => m.duration), name);

    // The record: opened from the workflow page ten times. Waiting polls on a timer, not every frame,
    // so the wait adds no work to the frames being measured.
    await page.evaluate(() => TW.shell.navigate('#workflow/long'));
    await page.waitForSelector('.flow-head');
    for (let i = 0; i < 10; i++) {
      const before = (await taken('tw:record')).length;
      await page.evaluate((run) => TW.windows.showRecord(run, 'long'), long);
      await page.waitForFunction((n) => window.__measures.filter((m) => m.name === 'tw:record').length > n, before, { polling: 50 });
      await page.keyboard.press('Escape');
      // Closing repaints the page beneath; let that frame be drawn, so it is not counted as the
      // next record's first paint (a person does not open a record in the frame that closed one).
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    }
    if (process.env.TW_BENCH_DETAIL) {
      const parts = await page.evaluate((run) => {
        const out = { elementsBeneath: document.querySelectorAll('main *').length };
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
        void getComputedStyle(document.body).color;
        document.body.getBoundingClientRect();
        out.style = performance.now() - t;
        t = performance.now();
        document.body.getBoundingClientRect();
        void document.getElementById('dialog').offsetHeight;
        out.layout = performance.now() - t;
        return out;
      }, long);
      console.log(parts);
      await page.keyboard.press('Escape');
    }
    const records = await taken('tw:record');
    console.log(`run record of a ${long.steps.length}-entry run (${long.status}), run in hand → first paint: ${stats(records)}`);
    // Five more, each opening traced alone: where the main thread's time goes from the data to
    // the first paint (CPU time, which a busy machine inflates least).
    const opened = [];
    const traceCount = Number(process.env.TW_BENCH_TRACED) || 5;
    for (let i = 0; i < traceCount; i++) {
      const before = (await taken('tw:record')).length;
      opened.push(await traced(browser, page, async () => {
        await page.evaluate((run) => TW.windows.showRecord(run, 'long'), long);
        await page.waitForFunction((n) => window.__measures.filter((m) => m.name === 'tw:record').length > n, before, { polling: 50 });
      }, 'tw:record-data'));
      await page.keyboard.press('Escape');
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    }
    const groups = {};
    for (const w of opened) for (const [k, v] of Object.entries(w.groups)) groups[k] = (groups[k] || 0) + v / opened.length;
    const recordCpu = median(opened.map((w) => w.cpu));
    console.log(`run record opening, traced ${opened.length} times: main-thread CPU median ${ms(recordCpu)} (mean by kind: ${fmtGroups(groups)})`);

    // History: 40 runs, 20 to a page; paging back and forth.
    await page.evaluate(() => TW.shell.navigate('#workflow/tiny'));
    await page.waitForSelector('.history-run');
    for (let i = 0; i < 10; i++) {
      const before = (await taken('tw:history')).length;
      await page.locator(i % 2 ? '[data-key="history-prev"]' : '[data-key="history-next"]').click();
      await page.waitForFunction((n) => window.__measures.filter((m) => m.name === 'tw:history').length > n, before, { polling: 50 });
    }
    const rows = await page.locator('.history-run').count();
    const pages = await taken('tw:history');
    console.log(`history page of ${rows} runs, answer → first paint: ${stats(pages)}`);
    await context.close();
    return { record: median(records), recordCpu, history: median(pages), steps: long.steps.length, rows };
}
