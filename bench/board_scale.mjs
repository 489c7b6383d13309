// The board at scale: fills a workspace with many workflows and runs through the test-only
// driver, opens the workbench of the real program in headless Chromium, and prints what the
// page's performance marks and the browser's long-task entries say:
//   - first board: from the state answer's arrival to the painted board;
//   - a poll that changes one card: main-thread work from the page's first work on the answer
//     (its arrival when the page reads it, the state worker's message when a worker does), and
//     how many cards were rebuilt (new elements) or changed in place;
//   - each keystroke in the search and each filter change: script, style and layout of the event
//     itself; until the board is placed and painted, the event and each frame's rendering, and
//     traced, the longest main-thread task;
//   - long tasks while idle polling, and while a run's activity line ticks;
//   - the state answer's size, and the static files' sizes as sent.
//
//   node bench/board_scale.mjs [build folder] [workflows] [runs per workflow]
// TW_BINARY names the program (default: <build>/tarnwheel2). TW_BENCH_PUBLIC lists public/
// folders (comma-separated) whose scripts and style the page uses instead of the program's, one
// after the other against the same program and workspace: two versions side by side.
// Prints figures; never fails on time.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { traced, fmtGroups, median } from './lib/page_work.mjs';
import { source, ms, startProgram, launchChromium, measureVersions, benchPage, endSession } from './lib/bench_session.mjs';

const build = path.resolve(process.argv[2] || path.join(source, 'build'));
const workflows = Number(process.argv[3] || 1000);
const runsPer = Number(process.argv[4] || 20);
const binary = process.env.TW_BINARY || path.join(build, 'tarnwheel2');
// The card renamed in the poll figures: one in the middle of the board (the driver's IDs).
const middle = 'board-' + Math.floor(workflows / 2);

const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-bench-board-'));
const workspace = path.join(data, 'ws');
const env = { ...process.env, XDG_CONFIG_HOME: path.join(data, 'config'), XDG_CACHE_HOME: path.join(data, 'cache'), TW_BINARY: binary };
// Search keystrokes and filter changes apart: the median and the slowest change of each.
const byKind = (list, value) => Object.fromEntries([['search', true], ['filter', false]].map(([kind, search]) => {
  const part = list.filter((x) => x.search === search);
  const slowest = part.reduce((a, x) => (value(x) > value(a) ? x : a));
  return [kind, { median: median(part.map(value)), slowest, max: value(slowest) }];
}));
const summed = (k, more = () => '') => `median ${ms(k.median)}, slowest ${ms(k.max)} (${more(k.slowest)}${k.slowest.what})`;
const stats = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return `median ${ms(sorted[Math.floor(sorted.length / 2)])}, max ${ms(sorted[sorted.length - 1])}`;
};

let program;
let browser;
let link;
let origin;
let session = null;
try {
  const driver = path.join(build, 'tw_run_driver');
  let t = Date.now();
  execFileSync(driver, [workspace, 'board', String(workflows), String(runsPer)], { env });
  // One workflow whose code step never ends, to watch a running run.
  const endless = path.join(data, 'endless.jsonl');
  fs.writeFileSync(endless, JSON.stringify({ publish: true, workflow: { id: 'endless', name: '持续计算', trigger: 'manual', nodes: [
    { id: 'spin', name: '无尽循环', kind: 'code', code: 'function run(input) { for (;;) {} }', next: 'end' },
    { id: 'end', name: '完成', kind: 'end' }] } }) + '\n');
  execFileSync(driver, [workspace, 'drafts', endless], { env });
  console.log(`workspace: ${workflows} workflows × ${runsPer} runs, filled in ${((Date.now() - t) / 1000).toFixed(1)} s`);

  ({ program, link, origin } = await startProgram(binary, workspace, env));

  browser = await launchChromium();
  // The issue's targets, per version when several were compared.
  await measureVersions(measure, (r) => [
    [`board ${workflows}×${runsPer}, state answer → first board painted`, ms(r.firstPaint), '<= 300 ms'],
    ['board, poll renaming one card: main-thread work', `${ms(r.pollWork)} (CPU ${ms(r.pollCpu)}; cards rebuilt ${r.rebuilt}, changed in place ${r.touched})`, '<= 8 ms, that card only'],
    ...[['search keystroke', 'search'], ['filter change', 'filter']].flatMap(([label, kind]) => [
      [`board, ${label} (script + style + layout)`, summed(r.forced[kind]), '<= 16 ms each'],
      [`board, ${label} until placed and painted, untraced: the event or a frame, longest`, summed(r.followed[kind]), '<= 16 ms each'],
      [`board, ${label} until placed and painted, traced: longest task`, summed(r.traced[kind], (x) => `CPU ${ms(x.cpu)}, `), '<= 16 ms each'],
    ]),
    ['board, longest task while idle polling', `${ms(r.idleLongest)} (CPU ${ms(r.idleLongestCpu)})`, '<= 50 ms'],
    ['board, longest task while an activity line ticks', `${ms(r.tickLongest)} (CPU ${ms(r.tickLongestCpu)})`, '<= 50 ms'],
  ]);
} finally {
  await endSession({ browser, program, data });
}

async function measure(folder) {
    const { context, page } = await benchPage(browser, folder);
    // Before the page's scripts: long tasks, the page's marks, and the frame after each answer.
    await page.addInitScript(() => {
      // A search keystroke or filter change, as the page's own listeners take it.
      const change = (key, value) => {
        const el = document.querySelector(`[data-filter="${key}"]`);
        el.value = value;
        el.dispatchEvent(new Event(key === 'query' ? 'input' : 'change', { bubbles: true }));
      };
      window.__bench = { longTasks: [], applied: [], frames: [], change };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__bench.longTasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: 'longtask', buffered: true });
      let parsed = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (e.name === 'tw:state-parsed') parsed = e.startTime;
      }).observe({ type: 'mark', buffered: true });
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          if (e.name !== 'tw:state') continue;
          // read: the body's arrival and reading it; board: the state applied and the main area.
          window.__bench.applied.push({ start: e.startTime, duration: e.duration, read: parsed - e.startTime, board: e.startTime + e.duration - parsed });
          // Two frames later the board has been laid out and painted. The mark ends the traced
          // work of a poll: what follows is the bench reading its results.
          requestAnimationFrame(() => requestAnimationFrame(() => {
            performance.mark('bench:painted');
            window.__bench.frames.push(performance.now() - e.startTime);
            if (window.__bench.wake) window.__bench.wake();
          }));
        }
      }).observe({ type: 'measure', buffered: true });
    });

    // The first board, three times: the launch link, then two reloads.
    const firstPaints = [];
    const t = Date.now();
    for (let load = 0; load < 3; load++) {
      if (load) await page.reload();
      else if (session) {
        // The launch link opens one session; later pages reuse its cookie.
        await context.addCookies(session);
        await page.goto(origin + '/');
      } else {
        await page.goto(link);
        session = await context.cookies(origin);
      }
      await page.waitForSelector('#lanes .card');
      await page.waitForFunction(() => window.__bench.frames.length >= 1, null, { polling: 50 });
      const first = await page.evaluate(() => ({ ...window.__bench.applied[0], frame: window.__bench.frames[0] }));
      firstPaints.push(first.frame);
      const total = await page.evaluate(() => TW.store.data.board.workflows.length);
      await page.waitForFunction((n) => document.querySelectorAll('#lanes .card').length === n, total, { timeout: 0, polling: 100 });
      const all = await page.evaluate(() => ({ at: performance.now() - window.__bench.applied[0].start, elements: document.getElementsByTagName('*').length }));
      console.log(`first board: answer → first cards built ${ms(first.duration)} (reading the answer ${ms(first.read)}, building ${ms(first.board)}), → painted ${ms(first.frame)}; all ${total} cards (${all.elements} elements) built ${ms(all.at)} after the answer${load ? '' : ` (launch link → first board ${Date.now() - t} ms)`}`);
    }

    const sizes = await page.evaluate(async () => {
      const state = await fetch('/api/state?view=board', { cache: 'no-store' });
      const body = await state.arrayBuffer();
      const files = performance.getEntriesByType('resource').filter((r) => /\.(js|css)$/.test(r.name) || r.name.endsWith('/'));
      return {
        state: body.byteLength, stateEncoding: state.headers.get('Content-Encoding') || 'none',
        files: files.reduce((a, r) => a + r.transferSize, 0), decoded: files.reduce((a, r) => a + r.decodedBodySize, 0),
      };
    });
    const parsing = await page.evaluate(async () => {
      const text = await (await fetch('/api/state?view=board', { cache: 'no-store' })).text();
      // The median of five, after one untimed run of each.
      const time = (fn) => {
        fn();
        const runs = [];
        for (let i = 0; i < 5; i++) { const t0 = performance.now(); fn(); runs.push(performance.now() - t0); }
        return runs.sort((a, b) => a - b)[2];
      };
      const cards = JSON.parse(text).workflows;
      return { plain: time(() => JSON.parse(text)), keys: time(() => cards.map((c) => JSON.stringify(c))), reused: time(() => TW.parseState(text)) };
    });
    await page.evaluate(() => { window.__benchOwnReads = performance.now(); });
    console.log(`reading a state answer on the page: JSON.parse ${ms(parsing.plain)} (+ ${ms(parsing.keys)} to tell changed cards by their JSON text); the card-reusing reader, every card unchanged ${ms(parsing.reused)}`);
    console.log(`state answer: ${(sizes.state / 1024).toFixed(0)} KB (${sizes.stateEncoding}); static files: ${(sizes.files / 1024).toFixed(0)} KB sent for ${(sizes.decoded / 1024).toFixed(0)} KB`);

    // Search keystrokes and filter changes (typing "订单工作" and deleting it, then each filter and
    // back): the work done by the event, then the layout it causes, one right after the other.
    const tagValue = await page.evaluate(() => document.querySelector('[data-filter="tag"] option:nth-child(4)').value);
    const changes = [
      ...['订', '订单', '订单工', '订单工作', '订单工', '订单', '订', ''].map((text) => ['query', text]),
      ['status', 'idle'], ['status', 'needs'], ['status', ''], ['trigger', 'manual'], ['trigger', ''], ['tag', tagValue], ['tag', ''],
    ].map(([key, value]) => ({ what: key === 'query' ? `"${value}"` : `${key} "${value}"`, search: key === 'query', key, value }));
    const forced = await page.evaluate((changes) => changes.map(({ key, value, ...change }) => {
      const t0 = performance.now();
      window.__bench.change(key, value);
      const t1 = performance.now();
      void document.body.offsetHeight;
      return { ...change, script: t1 - t0, total: performance.now() - t0 };
    }), changes);
    for (const [kind, search] of [['search keystrokes', true], ['filter changes', false]]) {
      const part = forced.filter((x) => x.search === search);
      console.log(`${kind} (${part.length}): script ${stats(part.map((x) => x.script))}; with layout ${stats(part.map((x) => x.total))}`);
    }
    // The target holds for each one: the slowest matter as much as the median.
    console.log(`  each, with layout (ms): ${forced.map((x) => `${x.what} ${x.total.toFixed(1)}`).join(', ')}`);

    // The same changes twice more, each followed until the board is placed (cards may be shown
    // over several frames) and painted. A version whose board places at once never marks it:
    // one painted frame ends the change then.
    //   - untraced, as a user has it: the event's own task, then each frame's rendering (from its
    //     animation-frame callbacks to a message posted from them, which runs once the frame's
    //     style, layout and paint are done);
    //   - traced: every main-thread task from the event on, rendering included, and the longest
    //     (tracing itself makes them longer).
    const marksPlaced = await page.evaluate(() => performance.getEntriesByName('tw:board-placed').length > 0);
    const followed = [];
    for (const change of changes) {
      const r = await page.evaluate(([key, value, marksPlaced]) => new Promise((resolve) => {
        performance.clearMarks('tw:board-placed');
        const frames = [];
        let after = 0;
        const frame = () => requestAnimationFrame(() => {
          const start = performance.now();
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            frames.push(performance.now() - start);
            if (!marksPlaced || performance.getEntriesByName('tw:board-placed').length) after++;
            if (after >= 2) resolve({ event, frames });
            else frame();
          };
          channel.port2.postMessage(0);
        });
        const t0 = performance.now();
        window.__bench.change(key, value);
        const event = performance.now() - t0;
        frame();
      }), [change.key, change.value, marksPlaced]);
      followed.push({ ...change, event: r.event, frames: r.frames, longest: Math.max(r.event, ...r.frames) });
    }
    console.log(`  each, untraced, the event + each frame until placed and painted (ms): ${followed.map((x) => `${x.what} ${x.event.toFixed(1)} + ${x.frames.map((f) => f.toFixed(1)).join(' ')}`).join('; ')}`);
    const tracedChanges = [];
    for (const change of changes) {
      const work = await traced(browser, page, () => page.evaluate(([key, value, marksPlaced]) => new Promise((resolve) => {
        performance.clearMarks('tw:board-placed');
        performance.mark('bench:change');
        window.__bench.change(key, value);
        const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => { performance.mark('bench:settled'); resolve(); }));
        const wait = () => (!marksPlaced || performance.getEntriesByName('tw:board-placed').length ? painted() : setTimeout(wait, 4));
        wait();
      }), [change.key, change.value, marksPlaced]), 'bench:change', 'bench:settled');
      tracedChanges.push({ ...change, longest: work.longest, cpu: work.longestCpu });
    }
    console.log(`  each, traced until placed and painted, longest task (ms): ${tracedChanges.map((x) => `${x.what} ${x.longest.toFixed(1)}`).join(', ')}`);

    // The session cookie, for changes made as the workbench would make them.
    const cookie = (await context.cookies(origin)).find((c) => c.name === 'tw2_session');
    const api = async (method, p, body) => {
      const res = await fetch(origin + p, { method, headers: { Cookie: 'tw2_session=' + cookie.value, Origin: origin, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
      return res.json();
    };
    // A poll that changes one card: count the cards rebuilt, and the main-thread work.
    const onePoll = async (change) => {
      const before = await page.evaluate(() => {
        window.__added = 0;
        window.__touched = new Set();
        window.__observer = new MutationObserver((list) => {
          for (const m of list) {
            for (const n of m.addedNodes) if (n.nodeType === 1 && n.matches('article.card') && !n.__seen) { n.__seen = true; window.__added++; }
            // A card changed in place (an activity line's ticking aside).
            const at = m.target.nodeType === 1 ? m.target : m.target.parentElement;
            const card = at && !at.closest('.activity') && at.closest('article.card');
            if (card) window.__touched.add(card.dataset.flow);
          }
        });
        // Cards already built are marked; a rebuilt card is a new element.
        for (const el of document.querySelectorAll('article.card')) el.__seen = true;
        window.__observer.observe(document.getElementById('lanes'), { childList: true, subtree: true, attributes: true, characterData: true });
        return window.__bench.applied.length;
      });
      await change();
      // Woken by the frame itself: polling from here would add tasks of its own to the page's work.
      await page.evaluate((n) => new Promise((resolve) => {
        window.__bench.wake = () => { if (window.__bench.frames.length > n) resolve(); };
        window.__bench.wake();
      }), before);
      return page.evaluate((n) => {
        window.__observer.disconnect();
        const a = window.__bench.applied[n];
        const tasks = window.__bench.longTasks.filter((lt) => lt.start + lt.duration >= a.start);
        // The body's arrival over the wire, from the resource timing of that state answer.
        // (Not the bench's own reads of the state; a worker's reads are not in this list at all.)
        const answer = performance.getEntriesByType('resource').filter((r) => r.name.includes('/api/state') && r.startTime > window.__benchOwnReads && r.responseStart <= a.start + 1).pop();
        return {
          applied: a.duration, read: a.read, board: a.board, frame: window.__bench.frames[n], rebuilt: window.__added, touched: window.__touched.size,
          transfer: answer ? answer.responseEnd - answer.responseStart : NaN, longest: Math.max(0, ...tasks.map((lt) => lt.duration)),
        };
      }, before);
    };
    // A state answer the page's worker read does not show in the page's resource timing.
    const transferText = (r) => (Number.isNaN(r.transfer) ? ' in the worker' : ` of which the body's transfer ${ms(r.transfer)}`);
    // Three renames, each traced from the answer's arrival to the painted board.
    const polls = [];
    for (let i = 0; i < 3; i++) {
      const state = await api('GET', '/api/state?view=board');
      const card = state.workflows.find((w) => w.id === middle);
      let renamed;
      const work = await traced(browser, page, async () => {
        renamed = await onePoll(() => api('POST', '/api/workflows/' + middle + '/rename', { version: card.version, previous: card.name, name: card.name + '（改）' }));
      // From the page's first work on the answer (its arrival when the page reads it, the
      // worker's message when a worker does) to the frame after the one that painted it.
      }, ['tw:state-received', 'tw:state-handled'], 'bench:painted');
      polls.push({ work: work.total, cpu: work.cpu, rebuilt: renamed.rebuilt, touched: renamed.touched });
      console.log(`poll renaming one card: answer → board updated ${ms(renamed.applied)} (reading ${ms(renamed.read)}${transferText(renamed)}, board ${ms(renamed.board)}), → painted ${ms(renamed.frame)}; cards rebuilt ${renamed.rebuilt}, changed in place ${renamed.touched}; main thread from the answer to the next frame ${ms(work.total)} (CPU ${ms(work.cpu)}) in ${work.tasks} tasks (${fmtGroups(work.groups)}); to the trace's end, the bench reading its results included, ${ms(work.untilTraceEnd)}`);
    }

    // Idle polling: the longest main-thread task over five polls.
    const idle = await traced(browser, page, () => page.waitForTimeout(10000));
    console.log(`idle polling for 10 s: main thread ${ms(idle.total)} (CPU ${ms(idle.cpu)}) in ${idle.tasks} tasks, longest ${ms(idle.longest)} (CPU ${ms(idle.longestCpu)}; ${fmtGroups(idle.groups)})`);

    // A run starts (one poll with a change), then its activity line ticks.
    let run;
    const started = await onePoll(async () => { run = await api('POST', '/api/workflows/endless/run', {}); });
    console.log(`poll with a run starting: answer → board updated ${ms(started.applied)} (reading ${ms(started.read)}${transferText(started)}, board ${ms(started.board)}), → painted ${ms(started.frame)}; cards rebuilt ${started.rebuilt}, changed in place ${started.touched}; longest task ${ms(started.longest)}`);
    const ticking = await traced(browser, page, () => page.waitForTimeout(10000));
    const line = await page.evaluate(() => (document.querySelector('.card[data-flow="endless"] .activity .elapsed') || {}).textContent);
    console.log(`a run's activity line ticking for 10 s ("${line}"): main thread ${ms(ticking.total)} (CPU ${ms(ticking.cpu)}) in ${ticking.tasks} tasks, longest ${ms(ticking.longest)} (CPU ${ms(ticking.longestCpu)}; ${fmtGroups(ticking.groups)})`);
    await api('POST', `/api/runs/${run.id}/stop`, { expectedStatus: 'running' });
    // The next version starts its own run: this one must have ended.
    for (let i = 0; i < 100; i++) {
      const state = await api('GET', '/api/state?view=board');
      if (!state.workflows.find((w) => w.id === 'endless').runs.some((r) => r.status === 'running')) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await context.close();
    return {
      firstPaint: median(firstPaints), pollWork: median(polls.map((p) => p.work)), pollCpu: median(polls.map((p) => p.cpu)),
      rebuilt: Math.max(...polls.map((p) => p.rebuilt)), touched: Math.max(...polls.map((p) => p.touched)),
      forced: byKind(forced, (x) => x.total), followed: byKind(followed, (x) => x.longest), traced: byKind(tracedChanges, (x) => x.longest),
      idleLongest: idle.longest, tickLongest: ticking.longest, idleLongestCpu: idle.longestCpu, tickLongestCpu: ticking.longestCpu,
    };
}
