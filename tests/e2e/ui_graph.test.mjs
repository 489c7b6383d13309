// The path graph: columns, folding into bands, skip wires, vertical layout, run states, titles
// and completion beats, checked on the drawing code as the page loads it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openWorkbench } from './lib/browser.mjs';
import { sampleCard } from './lib/fake_api.mjs';

let browser;
let backend;
let page;
before(async () => {
  browser = await launchBrowser();
  // The drawing code as the program serves it, with a ten-step chain to fold.
  backend = await startBackend({ scenario: 'chain', real: true });
  ({ page } = await openWorkbench(browser, backend));
});
after(async () => {
  await backend.stop();
  await browser.close();
});

const straight = ['s1', 's2', 's3', 's4', 's5'].map((id, i, all) => (
  i < all.length - 1 ? { id, name: '步骤' + (i + 1), kind: 'code', next: all[i + 1] } : { id, name: '结束', kind: 'end' }));
const sample = sampleCard().nodes;
const skip = [
  { id: 'a', name: 'A', kind: 'branch', whenTrue: 'b', whenFalse: 'c' },
  { id: 'b', name: 'B', kind: 'code', next: 'c' },
  { id: 'c', name: 'C', kind: 'end' },
];
const wideFork = [
  { id: 'a', name: 'A', kind: 'branch', whenTrue: 'b', whenFalse: 'c' },
  { id: 'b', name: 'B', kind: 'code', next: 'd' },
  { id: 'c', name: 'C', kind: 'code', next: 'f' },
  { id: 'd', name: 'D', kind: 'code', next: 'e' },
  { id: 'e', name: 'E', kind: 'code', next: 'f' },
  { id: 'f', name: 'F', kind: 'end' },
];
// Width at which exactly n full boxes fit: n × (136 + 32) − 32 + 2 × 14.
const fits = (n) => n * 168 - 4;

function layout(steps, width) {
  return page.evaluate(({ steps, width }) => {
    const L = TW.graph.layout(steps, width, false);
    const wire = (a, b) => TW.graph.wirePoints(L, a, b, L.structure.column[b] - L.structure.column[a] > 1);
    return {
      vertical: L.vertical, folded: L.folded, width: L.width, height: L.height, pos: L.pos,
      columns: L.structure.column,
      wires: steps.map((_, i) => L.structure.dests[i].map(([t]) => wire(i, L.structure.index.get(t)))),
    };
  }, { steps, width });
}

test('a straight path fits one row when wide, and folds into a serpentine when narrow', async () => {
  const wide = await layout(straight, 1200);
  assert.equal(wide.folded, false);
  assert.equal(new Set(wide.pos.map((p) => p.y)).size, 1);
  assert.deepEqual(wide.pos.map((p) => p.x), [14, 182, 350, 518, 686]);
  assert.equal(wide.width, fits(5));

  const narrow = await layout(straight, fits(3));
  assert.equal(narrow.folded, true);
  assert.equal(narrow.vertical, false);
  assert.deepEqual(narrow.pos.map((p) => p.band), [0, 0, 0, 1, 1]);
  assert.ok(narrow.pos[3].x > narrow.pos[4].x, 'second band runs right to left');
  assert.equal(narrow.pos[3].x, narrow.pos[2].x);
  const between = narrow.wires[2][0];
  assert.equal(between[0][1], narrow.pos[2].y + 47, 'leaves the bottom of the step above');
  assert.equal(between[between.length - 1][1], narrow.pos[3].y, 'enters the top of the step below');
  const back = narrow.wires[3][0];
  assert.ok(back[0][0] < narrow.pos[3].x + 1 && back[back.length - 1][0] === narrow.pos[4].x + 136, 'right-to-left wire');
});

test('a branch whose arms rejoin: arms share a column, the join is one further, no fold between', async () => {
  const wide = await layout(sample, 1200);
  assert.deepEqual(wide.columns, [0, 1, 2, 3, 3, 4]);
  assert.equal(wide.pos[3].x, wide.pos[4].x);
  assert.notEqual(wide.pos[3].y, wide.pos[4].y);
  const narrow = await layout(sample, fits(3));
  assert.equal(narrow.folded, true);
  const bands = narrow.pos.map((p) => p.band);
  assert.equal(new Set(bands.slice(2)).size, 1, 'fork, arms and join in one band: ' + bands);
});

test('a transition that skips a column runs along the skip level below the boxes', async () => {
  const L = await layout(skip, 1200);
  assert.deepEqual(L.columns, [0, 1, 2]);
  const around = L.wires[0][1];
  const boxBottom = Math.max(...L.pos.map((p) => p.y)) + 47;
  const lowest = Math.max(...around.map(([, y]) => y));
  assert.equal(lowest, boxBottom + 29);
  assert.equal(L.height, lowest + 14);
  assert.equal(L.wires[0][0].length, 2, 'the plain transition is a straight line');
});

test('a fork wider than the space available is drawn vertically', async () => {
  const L = await layout(wideFork, fits(2));
  assert.equal(L.vertical, true);
  assert.ok(L.height > L.width);
  assert.deepEqual(L.pos.map((p) => p.y), [14, 93, 93, 172, 251, 330]);
  const skipWire = L.wires[2][0];
  assert.equal(Math.max(...skipWire.map(([x]) => x)), L.width - 14, 'skip wire along the right edge');
});

function draw(steps, run, upto) {
  return page.evaluate(({ steps, run, upto }) => {
    const svg = TW.graph.build({ steps, run, upto, scope: 'run', mini: false }, 2000);
    if (svg.tagName === 'P') return { text: svg.textContent };
    const nodes = {};
    for (const g of svg.querySelectorAll('[data-node]')) {
      nodes[g.getAttribute('data-node')] = { cls: g.getAttribute('class'), label: g.getAttribute('aria-label'), kind: g.querySelector('.g-kind').textContent };
    }
    return { nodes, taken: svg.querySelectorAll('.g-wire.taken').length };
  }, { steps, run, upto });
}

const through = (status, log, extra = {}) => ({
  id: 'r1', workflowId: 'inventory', status, current: extra.current || '', needsUnlock: !!extra.needsUnlock,
  steps: log.map(([nodeId, st]) => ({ nodeId, status: st || 'succeeded' })),
});

test('run states: taken route, branch not taken, stops, and replay before the end', async () => {
  const ok = through('succeeded', [['read'], ['filter'], ['check'], ['write'], ['done']]);
  let g = await draw(sample, ok);
  assert.equal(g.taken, 4);
  assert.match(g.nodes.clear.cls, /nottaken/);
  assert.equal(g.nodes.clear.label, '查看步骤 保存空清单，未走此分支');
  assert.match(g.nodes.write.cls, /completed/);
  g = await draw(sample, ok, 2);
  assert.doesNotMatch(g.nodes.clear.cls, /nottaken/);

  const cases = [
    [through('failed', [['read'], ['filter', 'failed']], { current: 'filter' }), 'filter', /broken/, '失败'],
    [through('interrupted', [['read']], { current: 'filter' }), 'filter', /interrupted/, '已中断'],
    [through('interrupted', [['read']], { current: 'filter', needsUnlock: true }), 'filter', /interrupted/, '待解锁'],
    [through('running', [['read']], { current: 'filter' }), 'filter', /working/, '正在执行'],
    [through('succeeded', [['read'], ['filter', 'skipped'], ['check'], ['clear'], ['done']]), 'filter', /skipped/, '已跳过'],
  ];
  for (const [run, node, cls, label] of cases) {
    g = await draw(sample, run);
    assert.match(g.nodes[node].cls, cls, run.status + ' ' + label);
    assert.equal(g.nodes[node].label, '查看步骤 筛选低库存，' + label);
    if (label === '失败' || label === '已中断' || label === '待解锁') assert.equal(g.nodes[node].kind, label);
  }
  assert.deepEqual(await draw([], null), { text: '此版本没有步骤。' });
});

test('titles longer than eight characters are cut to seven and an ellipsis', async () => {
  const titles = await page.evaluate(() => [
    TW.graph.title({ name: '一二三四五六七八九' }), TW.graph.title({ name: '一二三四五六七八' }),
    TW.graph.title({ name: '😀'.repeat(9) }), TW.graph.title({ id: 'only-id' }),
  ]);
  assert.deepEqual(titles, ['一二三四五六七…', '一二三四五六七八', '😀'.repeat(7) + '…', 'only-id']);
});

test('new completions get staggered beats, none with reduced motion', async () => {
  const beats = (reduce) => page.evaluate((reduce) => {
    TW.graph.beats.clear();
    const run = (n) => ({ id: 'b1', status: 'running', steps: Array.from({ length: n }, (_, i) => ({ nodeId: 'n' + i, status: 'succeeded' })) });
    const now = Date.now();
    TW.graph.recordBeats({ workflows: [{ runs: [run(1)] }] }, { workflows: [{ runs: [run(12)] }] });
    const times = Array.from((TW.graph.beats.get('b1') || new Map()).entries()).sort((a, b) => a[0] - b[0]).map(([i, t]) => [i, t - now]);
    return { reduce, times };
  }, reduce);
  const normal = await beats(false);
  assert.deepEqual(normal.times.map(([i]) => i), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
  for (let i = 1; i < normal.times.length; i++) {
    const step = normal.times[i][1] - normal.times[i - 1][1];
    assert.ok(step > 0 && step <= 240.5, 'spacing ' + step);
  }
  assert.ok(normal.times[0][1] >= -5 && normal.times[normal.times.length - 1][1] <= 2205);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.deepEqual((await beats(true)).times, []);
  await page.emulateMedia({ reducedMotion: 'no-preference' });
});

test('the drawing follows its width and keeps the focused step', async () => {
  const wide = await page.evaluate((steps) => {
    const host = document.createElement('div');
    host.id = 'graph-host';
    host.style.width = '1200px';
    document.body.append(host);
    host.append(TW.graph.panel({ steps, scope: 'flow' }));
    const el = host.querySelector('tw-path');
    el.querySelector('[data-node="s2"]').focus();
    const height = el.querySelector('svg').getAttribute('height');
    host.style.width = '500px';
    return height;
  }, straight);
  // The element redraws when its observer sees the new width.
  await page.waitForFunction((wide) => document.querySelector('#graph-host svg').getAttribute('height') !== wide, wide);
  const result = await page.evaluate(() => {
    const out = { narrow: document.querySelector('#graph-host svg').getAttribute('height'), focused: document.activeElement.getAttribute('data-node') };
    document.getElementById('graph-host').remove();
    return out;
  });
  assert.ok(Number(result.narrow) > Number(wide), JSON.stringify({ wide, ...result }));
  assert.equal(result.focused, 's2');
});

test('the workflow page\'s graph refolds when the window shrinks across the 980 px breakpoint, and unfolds again', async () => {
  const drawn = async (width) => {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForFunction((w) => {
      const el = document.querySelector('.panel tw-path');
      return document.documentElement.clientWidth === w && el.drawnWidth === el.clientWidth;
    }, width);
    return page.evaluate(() => {
      const box = document.querySelector('.panel .graph-full');
      const svg = box.querySelector('svg');
      return {
        width: Number(svg.getAttribute('width')), height: Number(svg.getAttribute('height')), room: box.clientWidth,
        inside: box.getBoundingClientRect().right <= document.documentElement.clientWidth,
      };
    });
  };
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.evaluate(() => TW.shell.navigate('#workflow/chain'));
  await page.waitForSelector('.panel tw-path svg');
  const wide = await drawn(1280);
  const narrow = await drawn(900);
  const phone = await drawn(375);
  const again = await drawn(1280);
  for (const g of [wide, narrow, phone, again]) assert.ok(g.width <= g.room && g.inside, JSON.stringify(g));
  assert.ok(narrow.room < wide.room, 'the single column is narrower than the page at 1280 px');
  assert.ok(phone.height > narrow.height && narrow.height >= wide.height, JSON.stringify({ wide, narrow, phone }));
  assert.deepEqual(again, wide);
  await page.setViewportSize({ width: 1360, height: 900 });
});

test('labels, times, notes and timer summaries read as the workbench words them', async () => {
  const out = await page.evaluate(() => {
    const run = (extra) => ({
      id: 'r', status: 'failed', current: 'm', steps: [], updatedAt: '',
      nodes: [{ id: 'm', name: '模型评分', kind: 'model_json' }, { id: 'c', name: '', kind: 'code' }], ...extra,
    });
    const past = new Date(Date.now() - 120000).toISOString();
    return {
      labels: [TW.statusLabel('waiting_credentials'), TW.statusTone('interrupted'), TW.kindLabel('read_arxiv'), TW.kindLabel('mystery_kind'), TW.versionLabel(3), TW.versionLabel(0)],
      times: [TW.formatTime('2026-03-05T01:02:03.123456789Z'), TW.formatTime('不是时间'), TW.formatClock('2026-03-05T01:02:03Z')],
      activity: ['connecting', 'waiting', 'responding', ''].map((p) => TW.activityText(run({ status: 'running', modelPhase: p })))
        .concat([TW.activityText(run({ status: 'running', current: 'c' }))]),
      notes: [
        TW.lastNote(run({ status: 'interrupted', needsWorkspaceUnlock: true })),
        TW.lastNote(run({ status: 'interrupted', error: '系统凭证存储不可用，请解锁登录钥匙串或重新授权 Tarnwheel' })),
        TW.lastNote(run({ status: 'waiting_credentials', missingCredentials: ['a', 'b'] })),
        TW.lastNote(run({ error: '出错了' })),
        TW.lastNote(run({ status: 'succeeded', current: '', steps: [{ nodeId: 'm', status: 'succeeded', message: '流程执行完成' }] })),
        TW.lastNote(run({ status: 'ended' })),
      ],
      timers: [
        TW.timers.summary({ mode: 'weekly', weekdays: [0, 1], time: '09:00', timezone: 'UTC' }, false),
        TW.timers.summary({ mode: 'interval', minutes: 30 }, true),
        TW.timers.summary({ mode: 'monthly', monthDay: 31, time: '07:15', timezone: 'Asia/Shanghai', paused: true }, false),
        TW.timers.summary({ mode: 'monthly', monthDay: 31, time: '07:15', timezone: 'Asia/Shanghai', paused: true }, true),
        TW.timers.summary({ mode: 'once', date: '2026-01-02', time: '08:00', timezone: 'UTC', onceAt: past }, true),
        TW.timers.summary({ mode: 'once', date: '2026-01-02', time: '08:00', timezone: 'UTC', lastKey: '2026-01-02' }, true),
        TW.timers.summary({ mode: 'daily', time: '09:00', timezone: 'UTC', issue: '缺少参数' }, true),
        TW.timers.summary(null, false),
      ],
    };
  });
  assert.deepEqual(out.labels, ['等待凭证', 'warn', '检索 arXiv', 'mystery_kind', 'v3', '—']);
  assert.deepEqual(out.times, ['3/5 09:02', '不是时间', '09:02:03']);
  assert.deepEqual(out.activity, [
    '正在连接模型服务 · 模型评分', '请求已发送，等待模型响应 · 模型评分', '模型服务已开始响应 · 模型评分',
    '正在准备模型请求 · 模型评分', '正在执行 · c']);
  assert.deepEqual(out.notes, [
    '「模型评分」已暂停。解锁后会从这里继续，已完成的步骤会保留。',
    '「模型评分」已暂停。解锁后会从这里继续，已完成的步骤会保留。',
    '等待补充凭证 · a、b', '出错了', '流程执行完成', '已结束']);
  assert.deepEqual(out.timers, [
    '每周一、日 09:00（UTC）', '每隔 30 分钟', '每月 31 日 07:15（Asia/Shanghai） · 已暂停', '每月 31 日 07:15',
    '仅一次 · 2026-01-02 08:00 · 已错过', '仅一次 · 2026-01-02 08:00 · 已触发', '每天 09:00 · 需要更新参数', '未设置定时']);
});

test('the state reader keeps the objects of unchanged cards and reads tricky text as JSON does', async () => {
  const out = await page.evaluate(() => {
    const tricky = [
      { workflows: [{ id: 'a', name: 'q"}]\\', runs: [{ steps: [{ m: '{[' }] }] }, { id: 'b', n: [1, { c: 2 }], s: '\\\\"' }], folder: '/x"]', agentConnected: false, appleMailAvailable: true },
      { workflows: [], folder: '', agentConnected: true, appleMailAvailable: true },
      { folder: '"workflows":[', workflows: [{ id: 'z', d: '"workflows":[{' }] },
      { workflows: 'not a list' },
    ];
    const same = tricky.map((value) => {
      const text = JSON.stringify(value);
      return JSON.stringify(TW.parseState(text)) === text;
    });
    const first = TW.parseState(JSON.stringify(tricky[0]));
    const changed = structuredClone(tricky[0]);
    changed.workflows[1].n = [3];
    const second = TW.parseState(JSON.stringify(changed));
    let broken = '';
    try { TW.parseState(JSON.stringify(tricky[0]).replace('"id":"b"', '"id":b')); } catch (e) { broken = e.name; }
    return { same, keptFirst: first.workflows[0] === second.workflows[0], newSecond: first.workflows[1] !== second.workflows[1], n: second.workflows[1].n, broken };
  });
  assert.deepEqual(out, { same: [true, true, true, true], keptFirst: true, newSecond: true, n: [3], broken: 'SyntaxError' });
});
