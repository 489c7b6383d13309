// Helpers shared by the browser benchmarks.
//   - serveFrom: a page reads the workbench's scripts and style from another public/ folder
//     (to compare two versions side by side against one program and one workspace);
//   - traced: the renderer main thread's work while a step runs, from a Chromium trace: the
//     sum of its tasks, the longest task, and where the time went (script, style, layout, paint).
import fs from 'node:fs';
import path from 'node:path';

const TYPES = { '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// Routed for the whole context: a page's workers (the state reader) load their scripts there too.
// A file the folder lacks comes from the program.
export async function serveFrom(page, folder) {
  if (!folder) return;
  await page.context().route((url) => /^\/(js\/[\w.-]+\.js|style\.css)$/.test(url.pathname), (route) => {
    const name = new URL(route.request().url()).pathname.slice(1);
    const file = path.join(folder, name);
    if (!fs.existsSync(file)) return route.continue();
    return route.fulfill({ status: 200, headers: { 'Content-Type': TYPES[path.extname(name)], 'Cache-Control': 'no-cache' }, body: fs.readFileSync(file) });
  });
}

// The trace's event names, grouped; an event inside another of another group counts in both.
const GROUPS = {
  script: ['FunctionCall', 'EvaluateScript', 'TimerFire', 'FireAnimationFrame', 'EventDispatch', 'RunMicrotasks', 'V8.Execute'],
  parse: ['v8.parseOnBackground', 'ParseHTML', 'v8.compile'],
  style: ['UpdateLayoutTree', 'RecalculateStyles', 'ScheduleStyleRecalculation'],
  layout: ['Layout'],
  paint: ['Paint', 'PrePaint', 'Layerize', 'UpdateLayer', 'Commit', 'CompositeLayers'],
  gc: ['MinorGC', 'MajorGC', 'V8.GCScavenger', 'V8.GCFinalizeMC', 'BlinkGC.AtomicPhase'],
};
const CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel', 'v8', 'blink.user_timing'].join(',');

// Runs `step` under a trace; `from` names a user-timing mark, or several: work before the last
// occurrence of any is left out. `to` names a mark too: work after its first occurrence past that
// point is left out (the bench's own reading of results, for instance). Returns { total, cpu,
// longest, longestCpu, tasks, groups, untilTraceEnd } in ms.
export async function traced(browser, page, step, from, to) {
  await browser.startTracing(page, { categories: CATEGORIES.split(',') });
  let trace;
  try {
    await step();
  } finally {
    trace = JSON.parse((await browser.stopTracing()).toString());
  }
  const events = trace.traceEvents || trace;
  // The renderer's main thread: the CrRendererMain with the most tasks.
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => e.pid + ':' + e.tid));
  const count = new Map();
  for (const e of events) if (e.name === 'RunTask' && mains.has(e.pid + ':' + e.tid)) count.set(e.pid + ':' + e.tid, (count.get(e.pid + ':' + e.tid) || 0) + 1);
  const main = [...count.entries()].sort((a, b) => b[1] - a[1])[0];
  if (!main) return { total: 0, cpu: 0, longest: 0, longestCpu: 0, tasks: 0, groups: {} };
  const onMain = events.filter((e) => e.pid + ':' + e.tid === main[0]);
  let start = 0;
  const marks = [].concat(from || []);
  const isMark = (e, names) => names.includes(e.name) && e.cat && e.cat.includes('user_timing');
  for (const e of events) if (isMark(e, marks)) start = Math.max(start, e.ts);
  let end = Infinity;
  for (const e of events) if (to && isMark(e, [to]) && e.ts >= start) end = Math.min(end, e.ts);
  // Each task as far as it lies between start and end.
  const begun = onMain.filter((e) => e.name === 'RunTask' && e.ph === 'X' && e.ts + e.dur >= start);
  // Everything from the start to the trace's end, for comparison with the bounded figure.
  const untilTraceEnd = begun.reduce((a, e) => a + (e.ts + e.dur - Math.max(e.ts, start)), 0) / 1000;
  const tasks = begun.filter((e) => e.ts < end)
    .map((e) => {
      if (e.ts + e.dur <= end) return e;
      const part = (end - e.ts) / e.dur;
      return { ...e, dur: end - e.ts, tdur: e.tdur === undefined ? undefined : e.tdur * part };
    });
  const groups = {};
  for (const [group, names] of Object.entries(GROUPS)) {
    // Nested events of one group count once.
    const spans = onMain.filter((e) => e.ph === 'X' && names.includes(e.name) && e.ts >= start && e.ts < end).sort((a, b) => a.ts - b.ts);
    let sum = 0;
    let covered = -Infinity;
    for (const e of spans) {
      const until = Math.min(e.ts + (e.dur || 0), end);
      if (until <= covered) continue;
      sum += until - Math.max(e.ts, covered);
      covered = until;
    }
    groups[group] = sum / 1000;
  }
  // Work that began before the mark counts from the mark.
  const total = tasks.reduce((a, e) => a + (e.ts + e.dur - Math.max(e.ts, start)), 0) / 1000;
  const longest = Math.max(0, ...tasks.map((e) => e.dur)) / 1000;
  // The CPU time of the longest task: on a machine busy with other work a task can take far
  // longer than it works.
  const top = tasks.reduce((a, e) => (!a || e.dur > a.dur ? e : a), null);
  const longestCpu = top ? (top.tdur || 0) / 1000 : 0;
  // The thread's own CPU time in those tasks: what a busy machine inflates least.
  const cpu = tasks.reduce((a, e) => a + (e.tdur || 0), 0) / 1000;
  if (process.env.TW_BENCH_TRACE_TOP) {
    // Where the CPU time went, by event name (nested events overlap): for looking into a figure.
    const by = new Map();
    for (const e of onMain) if (e.ph === 'X' && e.ts >= start && e.ts < end && e.name !== 'RunTask') by.set(e.name, (by.get(e.name) || 0) + (e.tdur || 0));
    const top = [...by.entries()].sort((a, b) => b[1] - a[1]).slice(0, 14).map(([n, d]) => `${n} ${(d / 1000).toFixed(1)}`).join(', ');
    const long = tasks.filter((e) => e.dur > 20000).map((e) => {
      const inner = onMain.filter((x) => x.ph === 'X' && x.ts >= e.ts && x.ts < e.ts + e.dur && x.name !== 'RunTask' && x.dur > 2000).map((x) => `${x.name} ${(x.dur / 1000).toFixed(1)}${x.args && x.args.data && x.args.data.functionName ? ' ' + x.args.data.functionName : ''}${x.args && x.args.data && x.args.data.url ? ' ' + x.args.data.url.split('/').pop() + ':' + x.args.data.lineNumber : ''}`);
      return `[task ${(e.dur / 1000).toFixed(1)}: ${inner.slice(0, 8).join('; ')}]`;
    });
    console.log(`   trace: ${top}\n   ${long.join('\n   ')}`);
  }
  return { total, cpu, longest, longestCpu, tasks: tasks.length, groups, untilTraceEnd };
}

export const fmtGroups = (g) => Object.entries(g).filter(([, v]) => v >= 0.05).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ');

export function median(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
}
