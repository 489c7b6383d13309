// Board, filters, workflow page, polling and losing the session, in a real browser under the CSP.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openWorkbench, lane, trackStateAnswers } from './lib/browser.mjs';
import { sampleCard } from './lib/fake_api.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
afterEach(async () => { await browser.closePages(); });
after(async () => { await browser.close(); });

function laterCard(id, name, shortId) {
  const card = sampleCard();
  Object.assign(card, { id, name, shortId });
  Object.assign(card.draft, { id, name, shortId });
  return card;
}

test('the sample workflow waits in 需要处理 on a fresh workspace, with no console errors', async () => {
  const backend = await startBackend();
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const needs = lane(page, '需要处理');
    await needs.getByRole('button', { name: '库存补货清单' }).waitFor();
    assert.equal(await page.locator('section.lane').count(), 1);
    const card = needs.locator('.card');
    assert.match(await card.innerText(), /审阅草稿 v1/);
    assert.match(await card.innerText(), /草稿版本/);
    assert.match(await card.innerText(), /尚无运行记录/);
    assert.match(await page.locator('.summary').innerText(), /1\s*个工作流\s*1\s*个需要处理\s*0\s*个运行中/);
    assert.equal(await page.locator('#service-text').innerText(), '本地服务已连接');
    assert.notEqual(await page.locator('#folder-path').innerText(), '—');
    assert.equal(await page.locator('#btn-quit').isDisabled(), false);
    assert.equal(await page.title(), 'Tarnwheel Ⅱ · 工作流看板');
    // Accessible names of the frame's controls.
    await page.getByRole('button', { name: 'Tarnwheel Ⅱ 工作流看板' }).waitFor();
    await page.getByRole('navigation', { name: '工作空间导航' }).getByRole('link', { name: '凭证管理' }).waitFor();
    await page.getByRole('combobox', { name: '外观' }).waitFor();
    await card.getByRole('button', { name: '复制工作流短 ID' }).waitFor();
    await card.getByRole('button', { name: '重命名' }).waitFor();
    // The server's policy is in force (no eval), and nothing complained.
    const blocked = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inline = true';
      document.head.append(s);
      setTimeout(() => resolve(window.__inline ? 'ran' : 'silent'), 500);
    }));
    assert.match(blocked, /^script-src/);
    errors.length = 0; // the report of that probe
    // A poll later, still nothing complained.
    const answers = await trackStateAnswers(page);
    await answers.waitFor(1);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('filters: search, "#3" versus "#31", status, trigger and tag, and clearing them', async () => {
  const backend = await startBackend({ scenario: 'catalog' });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    // Filtered-out cards stay built but hidden; the status filter puts the other lanes out of sight whole.
    const names = async () => (await page.locator('.lane:not([aria-hidden]) .card:not([hidden]) .card-name').allTextContents()).sort();
    const search = page.getByRole('searchbox', { name: '搜索工作流' });
    const cases = [
      ['#3', ['订单汇总']],
      ['#31', ['Downloads 清理建议']],
      ['周报', ['论文周报']],
      ['DOWNLOADS', ['Downloads 清理建议']],
      ['研究', ['论文周报']],
      ['没有这个', []],
    ];
    for (const [term, want] of cases) {
      await search.fill(term);
      assert.deepEqual(await names(), want.sort(), 'search ' + term);
    }
    assert.equal(await page.locator('.empty').innerText(), '没有符合筛选条件的工作流。');
    // The emptied lanes keep their cards on the page, but neither they nor their headings show.
    assert.equal(await page.locator('section.lane:visible').count(), 0);
    for (const name of ['需要处理', '工作流库']) {
      assert.equal(await page.getByRole('region', { name }).count(), 0, name);
      assert.equal(await page.getByRole('heading', { name }).count(), 0, name);
    }
    await page.getByRole('button', { name: '清除筛选' }).click();
    assert.equal(await search.inputValue(), '');
    assert.equal((await names()).length, 5);
    assert.equal(await page.getByRole('button', { name: '清除筛选' }).isVisible(), false);

    const tagOptions = await page.getByRole('combobox', { name: '标签' }).locator('option').allInnerTexts();
    assert.deepEqual(tagOptions.slice(0, 2), ['全部标签', '无标签']);
    const sorted = tagOptions.slice(2).slice().sort(new Intl.Collator('zh-CN').compare);
    assert.deepEqual(tagOptions.slice(2), sorted);
    await page.getByRole('combobox', { name: '标签' }).selectOption('-');
    // The real sample carries no tags; the stand-in's lived-in one does.
    const untagged = backend.kind === 'real' ? ['Downloads 清理建议', '库存补货清单'] : ['Downloads 清理建议'];
    assert.deepEqual(await names(), untagged.sort());
    await page.getByRole('combobox', { name: '标签' }).selectOption({ label: '研究' });
    assert.deepEqual(await names(), ['论文周报']);
    await page.getByRole('button', { name: '清除筛选' }).click();

    if (backend.kind === 'real') {
      // The unpublished sample and the published workflow with a newer draft need review.
      const lanesShown = () => page.locator('section.lane:visible').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')));
      await page.getByRole('combobox', { name: '状态' }).selectOption('needs');
      assert.deepEqual(await names(), ['公开数据同步', '库存补货清单'].sort());
      assert.deepEqual(await lanesShown(), ['需要处理']);
      // A lane out of sight is not read out, nor are its cards.
      assert.equal(await page.getByRole('region', { name: '工作流库' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: '订单汇总' }).count(), 0);
      await page.getByRole('combobox', { name: '状态' }).selectOption('idle');
      assert.deepEqual(await names(), ['Downloads 清理建议', '订单汇总', '论文周报'].sort());
      assert.deepEqual(await lanesShown(), ['工作流库']);
      await page.getByRole('combobox', { name: '状态' }).selectOption('');
      assert.deepEqual(await lanesShown(), ['需要处理', '工作流库']);
      assert.deepEqual(errors, []);
      return;
    }

    // Timers, webhooks and running runs: the stand-in's board has them.
    await page.getByRole('combobox', { name: '触发方式' }).selectOption('webhook');
    assert.deepEqual(await names(), ['库存补货清单']);
    await page.getByRole('combobox', { name: '触发方式' }).selectOption('schedule');
    assert.deepEqual(await names(), ['库存补货清单', '论文周报'].sort());
    await page.getByRole('combobox', { name: '触发方式' }).selectOption('');

    // A workflow with a draft and a running run sits once, in 需要处理; 运行中 finds it too.
    await backend.change((cards) => {
      const feed = cards.find((c) => c.id === 'feed');
      const digest = cards.find((c) => c.id === 'paper-digest');
      feed.runs = [{ ...structuredClone(digest.runs[0]), id: 'feedrun', workflowId: 'feed', version: 2, nodes: feed.nodes, current: 'b', steps: [] }];
    });
    await page.waitForSelector('.lane-needs .card[data-flow="feed"] .activity');
    assert.equal(await page.locator('.card[data-flow="feed"]').count(), 1);
    await page.getByRole('combobox', { name: '状态' }).selectOption('live');
    assert.deepEqual(await names(), ['公开数据同步', '论文周报'].sort());
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('a card opens its workflow page; the back link returns to the board and its card', async () => {
  const backend = await startBackend();
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    await page.locator('.card').click({ position: { x: 200, y: 140 } });
    await page.waitForSelector('.flow-head');
    assert.equal(new URL(page.url()).hash, '#workflow/inventory');
    assert.equal(await page.title(), '库存补货清单 · Tarnwheel Ⅱ');
    assert.equal(await page.locator('.flow-head h1').innerText(), '库存补货清单');
    assert.match(await page.locator('.flow-head .eyebrow').innerText(), /#1\s*手动触发\s*·\s*v1\s*·\s*草稿/);
    assert.match(await page.locator('.banner.review').innerText(), /这个草稿等待发布[\s\S]*发布前可以检查执行步骤和所需权限。/);
    const execution = page.getByRole('region', { name: '执行路径' });
    assert.match(await execution.locator('.panel-head').innerText(), /执行路径\s*6 个步骤/);
    const graph = page.getByRole('group', { name: '工作流执行路径' });
    assert.equal(await graph.getByRole('button').count(), 6);
    await graph.getByRole('button', { name: '查看步骤 需要补货？' }).waitFor();
    assert.match(await page.getByRole('region', { name: '运行权限' }).innerText(), /读取文件\s*inventory\.json[\s\S]*写入文件\s*restock\.json/);
    assert.equal(await page.locator('#contextbar').isVisible(), true);

    await page.getByRole('link', { name: '返回工作流看板' }).click();
    await page.waitForSelector('#lanes');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '库存补货清单');
    assert.equal(await page.locator('#contextbar').isVisible(), false);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('unchanged polls get 304 and repaint nothing; the next poll after a change shows it', async () => {
  const backend = await startBackend();
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const answers = await trackStateAnswers(page);
    await page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((list) => { window.__mutations += list.length; })
        .observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
    });
    const polls = await answers.waitFor(2);
    assert.deepEqual(polls.map((a) => a.status), [304, 304]);
    assert.equal(await page.evaluate(() => window.__mutations), 0);

    await backend.renameWorkflow('inventory', '每日补货清单');
    // Polls go on by themselves; the first full answer after the change repaints the card.
    let seen = polls.length;
    for (;;) {
      const all = await answers.waitFor(seen + 1);
      seen = all.length;
      if (all[all.length - 1].status === 200) break;
    }
    assert.equal(await lane(page, '需要处理').getByRole('button', { name: '每日补货清单' }).count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('a workflow page for an unknown ID shows the board until that workflow appears', async () => {
  const backend = await startBackend({ scenario: 'catalog' });
  // The real program brings a workflow back from the trash; the stand-in saves one as an agent.
  const [id, name, appear] = backend.kind === 'real'
    ? ['filler-4', '占位 4', () => backend.restoreFromTrash('filler-4')]
    : ['later', '稍后出现的工作流', () => backend.saveDraft(laterCard('later', '稍后出现的工作流', '#9'))];
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    await page.goto(backend.origin + '/#workflow/' + id);
    await page.waitForSelector('#lanes');
    assert.equal(await page.locator('.flow-head').count(), 0);
    await appear();
    await page.waitForSelector('.flow-head');
    assert.equal(await page.locator('.flow-head h1').innerText(), name);
    assert.deepEqual(errors.filter((e) => !/ERR_ABORTED/.test(e)), []);
  } finally {
    await backend.stop();
  }
});

test('running step: the activity line ticks, and says so when the connection drops', async (t) => {
  const backend = await startBackend({ scenario: 'busy' });
  if (!backend) return t.skip('needs a running workflow');
  try {
    const { page } = await openWorkbench(browser, backend);
    const line = page.locator('.card[data-flow="paper-digest"] .activity');
    assert.equal(await line.locator('.text').innerText(), '请求已发送，等待模型响应 · 模型评分');
    const first = await line.locator('.elapsed').innerText();
    assert.match(first, /^已用 1 分 \d+ 秒$/);
    // The line ticks every second; a loaded machine may be late, so wait for the change.
    await page.waitForFunction((f) => document.querySelector('.card[data-flow="paper-digest"] .activity .elapsed').textContent !== f, first);
    await backend.stop();
    await page.waitForFunction(() => document.querySelector('#service-text').textContent === '连接已断开');
    // The next tick of the line says so.
    await page.waitForFunction(() => document.querySelector('.card[data-flow="paper-digest"] .activity .text').textContent === '连接中断，正在重新确认运行状态');
    assert.equal(await line.locator('.elapsed').innerText(), '');
    // What was shown stays.
    assert.equal(await page.locator('.card').count(), 5);
  } finally {
    await backend.stop();
  }
});

test('after the program restarts, the page says the session is gone', async () => {
  const backend = await startBackend();
  try {
    const { page } = await openWorkbench(browser, backend);
    await backend.restart();
    await page.waitForSelector('.gone');
    assert.equal(await page.locator('.gone h1').innerText(), '无法连接本地工作台');
    assert.equal(await page.locator('.gone p').innerText(), '请从应用重新打开工作台。');
    assert.equal(await page.locator('#service-text').innerText(), '连接已断开');
    assert.equal(await page.locator('#folder-path').innerText(), '—');
    for (const id of ['#btn-quit', '#btn-open-folder', '#btn-copy-folder']) assert.equal(await page.locator(id).isDisabled(), true);
    await page.getByRole('button', { name: '重新连接' }).waitFor();
  } finally {
    await backend.stop();
  }
});

test('no repaint while the user selects text on the board; the change shows once the selection ends', async () => {
  const backend = await startBackend();
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.querySelector('.card-desc'));
      getSelection().addRange(range);
    });
    const answers = await trackStateAnswers(page);
    await backend.renameWorkflow('inventory', '每日补货清单');
    await page.waitForFunction(() => TW.store.data.board.workflows[0].name === '每日补货清单');
    // One more poll (304) would repaint a main area still marked dirty: it must wait too.
    await answers.waitFor((await answers.count()) + 1);
    assert.equal(await page.locator('.card-name').innerText(), '库存补货清单', 'selection kept, nothing repainted');
    assert.equal(await page.evaluate(() => getSelection().toString()), await page.locator('.card-desc').innerText());
    await page.evaluate(() => getSelection().removeAllRanges());
    await page.locator('.card-name', { hasText: '每日补货清单' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('the section links show the management area with its heading focused, and back', async () => {
  const backend = await startBackend();
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const nav = page.getByRole('navigation', { name: '工作空间导航' });
    for (const [link, heading] of [['凭证管理', '凭证管理'], ['Agent 连接', 'Agent 连接']]) {
      await nav.getByRole('link', { name: link }).click();
      await page.locator('#manage-heading', { hasText: heading }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'manage-heading');
      assert.equal(await page.locator('#main').isVisible(), false);
      assert.equal(await nav.getByRole('link', { name: link }).getAttribute('aria-current'), 'page');
    }
    await page.getByRole('button', { name: 'Tarnwheel Ⅱ 工作流看板' }).click();
    await page.waitForSelector('#lanes');
    assert.equal(new URL(page.url()).hash, '#board');
    assert.equal(await page.locator('#manage').isVisible(), false);
    assert.equal(await nav.getByRole('link', { name: '工作流看板' }).getAttribute('aria-current'), 'page');
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('a slow poll answer that arrives after a newer forced refresh is dropped', async (t) => {
  const backend = await startBackend();
  if (backend.kind !== 'fake') { await backend.stop(); return t.skip('needs a controllable server'); }
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const answers = await trackStateAnswers(page);
    backend.delayNextState(1000);
    const slowSent = page.waitForRequest((r) => r.url().includes('/api/state'));
    await backend.change((cards) => { cards[0].name = '旧名称'; });
    await slowSent;
    await backend.change((cards) => { cards[0].name = '新名称'; });
    await page.evaluate(() => TW.shell.refresh(true));
    await page.locator('.card-name', { hasText: '新名称' }).waitFor();
    // That exact held answer (carrying 旧名称) has now been read by the page, and dropped.
    const handled = (await answers.waitForHeld()).map((a) => a.slow);
    assert.deepEqual(handled.slice(-2), [false, true], 'the forced answer first, then the held one');
    assert.equal(await page.locator('.card-name').innerText(), '新名称');
    assert.equal(await page.evaluate(() => TW.store.data.board.workflows[0].name), '新名称');
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('keyboard: every control of the board is reachable with Tab, and Enter opens a workflow', async () => {
  const backend = await startBackend();
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    await page.locator('body').focus();
    const names = [];
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('Tab');
      names.push(await page.evaluate(() => {
        const el = document.activeElement;
        return el.getAttribute('aria-label') || el.textContent.trim();
      }));
    }
    for (const want of ['Tarnwheel Ⅱ 工作流看板', '工作流看板', '凭证管理', 'Agent 连接', '外观', '搜索工作流',
      '状态', '触发方式', '标签', '库存补货清单', '复制工作流短 ID', '打开文件夹', '复制路径', '退出应用']) {
      assert.ok(names.includes(want), want + ' in ' + names.join(' | '));
    }
    await page.locator('[data-key="name:inventory"]').focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('.flow-head');
    const step = page.getByRole('button', { name: '查看步骤 读取库存' });
    await step.focus();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-node')), 'read');
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('every control\'s route is served; a control is ready exactly when its route is', async () => {
  const backend = await startBackend({ scenario: 'catalog' });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const actions = await page.evaluate(() => TW.actions.names()
      .map((name) => ({ name, route: TW.actions.route(name), ready: TW.actions.ready(name), served: TW.routes.has(TW.actions.route(name)) })));
    assert.deepEqual(actions.filter((a) => a.route && !a.served).map((a) => a.name), []);
    for (const a of actions) assert.equal(a.ready, !a.route || a.served, a.name);
    // A published card's webhook switch works (the other cases: ui_runs).
    assert.equal(await page.locator('.card[data-flow="paper-digest"] [data-action="webhook-toggle"]').isDisabled(), false);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('cards are built once: the first load paints the board once, filtering and a change elsewhere rebuild no card', async () => {
  const backend = await startBackend({ scenario: 'catalog' });
  try {
    const page = await browser.context.newPage();
    // Before the page's scripts: every distinct card element that ever enters the page.
    await page.addInitScript(() => {
      window.__built = new WeakSet();
      window.__cardsBuilt = 0;
      new MutationObserver((list) => {
        for (const m of list) {
          for (const n of m.addedNodes) {
            const cards = n.nodeType === 1 ? [...(n.matches('article.card') ? [n] : []), ...n.querySelectorAll('article.card')] : [];
            for (const c of cards) if (!window.__built.has(c)) { window.__built.add(c); window.__cardsBuilt++; }
          }
        }
      }).observe(document, { childList: true, subtree: true });
    });
    backend.entered = backend.entered || new Set();
    await page.goto(backend.entered.has(browser.context) ? backend.origin + '/' : backend.launchUrl());
    backend.entered.add(browser.context);
    backend.context = browser.context;
    await page.waitForSelector('#lanes .card');
    const built = () => page.evaluate(() => window.__cardsBuilt);
    const shown = await page.locator('.card').count();
    assert.equal(await built(), shown, 'each card built once on the first load');

    for (const [label, value] of [['状态', 'idle'], ['状态', ''], ['标签', '-'], ['标签', '']]) {
      await page.getByRole('combobox', { name: label }).selectOption(value);
    }
    await page.getByRole('searchbox', { name: '搜索工作流' }).fill('周报');
    await page.getByRole('searchbox', { name: '搜索工作流' }).fill('');
    assert.equal(await page.locator('.card').count(), shown);
    assert.equal(await built(), shown, 'filtering shows and hides the built cards');

    // A rename changes one card: that card alone changes (in place: a new element would make
    // the browser lay out the whole lane again); every other card is the same element, still in
    // the page, and untouched (the running steps' activity lines aside, which tick).
    const others = await page.evaluateHandle(() => Array.from(document.querySelectorAll('article.card:not([data-flow="orders"])')));
    await page.evaluate(() => {
      window.__touched = new Set();
      new MutationObserver((list) => {
        for (const m of list) {
          const at = m.target.nodeType === 1 ? m.target : m.target.parentElement;
          if (at.closest('.activity')) continue;
          const card = at.closest('article.card');
          const moved = [...m.addedNodes, ...m.removedNodes].filter((n) => n.nodeType === 1 && n.matches('article.card'));
          for (const c of card ? [card] : moved) window.__touched.add(c.dataset.flow);
        }
      }).observe(document.getElementById('lanes'), { childList: true, subtree: true, attributes: true, characterData: true });
    });
    const answers = await trackStateAnswers(page);
    const seen = await answers.count();
    await backend.renameWorkflow('orders', '订单汇总（新）');
    await page.locator('.card-name', { hasText: '订单汇总（新）' }).waitFor();
    await answers.waitFor(seen + 1);
    assert.equal(await built(), shown, 'no card element was built again');
    assert.deepEqual(await page.evaluate(() => [...window.__touched]), ['orders'], 'only the renamed card changed');
    assert.equal(await others.evaluate((els) => els.length > 0 && els.every((el) => el.isConnected
      && el === document.querySelector(`article.card[data-flow="${CSS.escape(el.dataset.flow)}"]`))), true, 'the other cards kept their elements');
  } finally {
    await backend.stop();
  }
});

test('the state is read off the page, and still on the page without a worker: a change rebuilds its card only, then 304', async () => {
  const backend = await startBackend({ scenario: 'catalog' });
  // [case, what runs before the page's scripts, whether a worker reads the state]
  const cases = [
    ['a worker', null, true],
    ['no Worker in this browser', () => { delete window.Worker; }, false],
    ['the worker script fails to load', () => {
      const Real = window.Worker;
      window.Worker = class extends Real { constructor() { super('/js/no-such-worker.js'); } };
    }, false],
  ];
  try {
    let n = 0;
    for (const [label, setup, inWorker] of cases) {
      const page = await browser.context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(String(err)));
      page.on('console', (msg) => { if (msg.type() === 'error' && !/404/.test(msg.text())) errors.push(msg.text()); });
      if (setup) await page.addInitScript(setup);
      backend.entered = backend.entered || new Set();
      await page.goto(backend.entered.has(browser.context) ? backend.origin + '/' : backend.launchUrl());
      backend.entered.add(browser.context);
      backend.context = browser.context;
      await page.waitForSelector('#lanes .card');
      const answers = await trackStateAnswers(page);
      const others = await page.evaluateHandle(() => Array.from(document.querySelectorAll('article.card:not([data-flow="orders"])')));
      const name = '订单汇总 ' + ++n;
      await backend.renameWorkflow('orders', name);
      await page.locator('.card-name', { hasText: name }).waitFor();
      const seen = await answers.count();
      const all = await answers.waitFor(seen + 1);
      assert.equal(all[all.length - 1].status, 304, label + ': the poll after the change');
      assert.equal(await others.evaluate((els) => els.length > 0 && els.every((el) => el.isConnected
        && el === document.querySelector(`article.card[data-flow="${CSS.escape(el.dataset.flow)}"]`))), true, label + ': the other cards kept their elements');
      assert.equal(await page.locator('.card-name', { hasText: name }).count(), 1, label);
      // The page's own requests: none for the state while the worker reads it.
      const onPage = await page.evaluate(() => performance.getEntriesByType('resource').filter((r) => r.name.includes('/api/state')).length);
      assert.equal(onPage === 0, inWorker, `${label}: ${onPage} state requests made by the page`);
      assert.deepEqual(errors, [], label);
      await page.close();
    }
  } finally {
    await backend.stop();
  }
});

test('a change places its card alone: a rename moves it to its place by name, a search it leaves hides it, the counts follow', async () => {
  const backend = await startBackend({ scenario: 'catalog' });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    // Every lane: its cards in name order (zh-CN, then ID), and its count the cards shown.
    const lanes = () => page.evaluate(() => {
      const collator = new Intl.Collator('zh-CN');
      return Array.from(document.querySelectorAll('section.lane')).map((section) => {
        const cards = Array.from(section.querySelectorAll('article.card'))
          .map((c) => ({ name: c.querySelector('.card-name').textContent, id: c.dataset.flow, hidden: c.hidden }));
        const sorted = cards.slice().sort((a, b) => collator.compare(a.name, b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
        return {
          lane: section.getAttribute('aria-label'), ids: cards.map((c) => c.id), sorted: sorted.map((c) => c.id),
          count: Number(section.querySelector('.lane-count').textContent), shown: cards.filter((c) => !c.hidden).length,
        };
      });
    });
    const search = page.getByRole('searchbox', { name: '搜索工作流' });
    const orders = page.locator('#lanes article.card[data-flow="orders"]');
    // [rename 'orders' to, search term, whether the card is shown]
    const cases = [
      ['Aaa 订单', '', true],
      ['订单汇总', '', true],
      ['zz 订单', 'zz', true],
      ['订单汇总', 'zz', false],
      ['Zz 汇总', 'zz', true],
      ['订单汇总', '', true],
    ];
    for (const [name, term, shown] of cases) {
      await search.fill(term);
      const others = await page.evaluateHandle(() => Array.from(document.querySelectorAll('article.card:not([data-flow="orders"])')));
      await backend.renameWorkflow('orders', name);
      // The answer is painted in the task that reads it. A lane with no card shown is out of sight.
      await page.waitForFunction((name) => TW.store.data.board.workflows.find((w) => w.id === 'orders').name === name, name);
      assert.equal(await page.locator('#lanes article.card[data-flow="orders"]:not([hidden])').count(), shown ? 1 : 0, name);
      if (shown) assert.equal(await orders.locator('.card-name').innerText(), name);
      for (const l of await lanes()) {
        assert.deepEqual(l.ids, l.sorted, `${name}: ${l.lane} in name order`);
        assert.equal(l.count, l.shown, `${name}: ${l.lane} counts the cards shown`);
      }
      // (A lane with no card shown keeps its cards in it, so their list is what counts.)
      assert.equal(await others.evaluate((els) => els.every((el) => el.parentElement && el.parentElement.matches('.cards'))), true, name + ': the other cards stay');
    }
    await search.fill('');
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('a search that hides or shows hundreds of cards: the top of the page right at once, a change meanwhile counted right', async (t) => {
  const backend = await startBackend({ scenario: 'catalog' });
  if (backend.kind !== 'fake') {
    await backend.stop();
    t.skip('600 more workflows are added through the stand-in');
    return;
  }
  try {
    // 600 published workflows; one in six says "批次".
    await backend.change((list) => {
      for (let i = 0; i < 600; i++) {
        const card = { ...sampleCard(), id: 'bulk-' + i, shortId: '#' + (100 + i), name: '工作 ' + String(i).padStart(3, '0'), description: i % 6 ? '' : '批次', published: true, draft: null };
        list.push(card);
      }
    });
    const { page, errors } = await openWorkbench(browser, backend);
    await page.waitForFunction(() => document.querySelectorAll('#lanes article.card').length === TW.store.data.board.workflows.length);
    const expected = (term) => page.evaluate((term) => TW.store.data.board.workflows
      .filter((w) => !term || w.name.includes(term) || (w.description || '').includes(term)).map((w) => w.id).sort(), term);
    // Each lane's cards shown, and its count.
    const lanes = () => page.evaluate(() => Array.from(document.querySelectorAll('#lanes .lane')).map((l) => ({
      hidden: l.hasAttribute('aria-hidden'), count: Number(l.querySelector('.lane-count').textContent), shown: Array.from(l.querySelectorAll('.card:not([hidden])')).map((c) => c.dataset.flow),
    })));
    const settled = async (term) => {
      const want = await expected(term);
      await page.waitForFunction((n) => document.querySelectorAll('#lanes .lane:not([aria-hidden]) .card:not([hidden])').length === n, want.length);
      const now = await lanes();
      assert.deepEqual(now.filter((l) => !l.hidden).flatMap((l) => l.shown).sort(), want, term + ': the cards shown');
      for (const l of now) if (!l.hidden) assert.equal(l.count, l.shown.length, term + ': a lane counts its cards shown');
    };

    // In the keystroke's own task: the counts are final, and the idle lane shows the right cards
    // in order: every card the search leaves out is hidden at once; of the cards it brings back,
    // the window's share is shown at once and the rest over the next frames.
    const keystroke = (term) => page.evaluate((term) => {
      const input = document.querySelector('[data-filter="query"]');
      input.value = term;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      const idle = document.querySelector('#lanes .lane-idle');
      const cards = Array.from(idle.querySelectorAll('.card'));
      const name = (c) => c.querySelector('.card-name').textContent;
      return {
        count: Number(idle.querySelector('.lane-count').textContent),
        top: cards.filter((c) => !c.hidden).slice(0, 12).map(name),
        first: cards.slice(0, 12).map(name),
        left: cards.filter((c) => !c.hidden && !c.textContent.includes('批次')).length,
        pending: cards.filter((c) => c.hidden).length,
        total: cards.length,
      };
    }, term);
    const narrowed = await keystroke('批次');
    assert.equal(narrowed.count, (await expected('批次')).length, 'the count is final at once');
    assert.equal(narrowed.left, 0, 'the cards left out are hidden at once');
    assert.deepEqual(narrowed.top, Array.from({ length: 12 }, (_, i) => '工作 ' + String(i * 6).padStart(3, '0')), 'the top of the lane is right at once');
    await settled('批次');
    const widened = await keystroke('');
    assert.deepEqual(widened.top, widened.first, 'the top of the lane is right at once');
    assert.ok(widened.pending > 0, 'the rest is shown over the next frames');
    assert.equal(widened.count, widened.total, 'the count is final at once');
    await settled('');
    await page.getByRole('searchbox', { name: '搜索工作流' }).fill('批次');
    await settled('批次');

    // Clearing the search shows 500 cards again; a rename whose answer arrives meanwhile is
    // placed with them and counted. The search is cleared as the answer comes in, just before
    // the board takes it; the renamed card is low on the page, so it is still to be shown.
    // (A poll may bring the rename first: then it is tried again.)
    let meanwhile = 0;
    for (let i = 1; i <= 4 && !meanwhile; i++) {
      await backend.renameWorkflow('bulk-' + (600 - i), '工作 改名 ' + i + ' 批次');
      meanwhile += await page.evaluate(async () => {
        let cleared = false;
        const stop = TW.store.subscribe(['board'], () => {
          stop();
          performance.clearMarks('tw:board-placed');
          const input = document.querySelector('[data-filter="query"]');
          input.value = '';
          input.dispatchEvent(new Event('input', { bubbles: true }));
          cleared = true;
        });
        await TW.shell.refresh(true);
        stop();
        return cleared && !performance.getEntriesByName('tw:board-placed').length ? 1 : 0;
      });
      await settled('');
      await page.getByRole('searchbox', { name: '搜索工作流' }).fill('批次');
      await settled('批次');
    }
    assert.equal(meanwhile, 1, 'a change arrived while cards were still to be shown');
    assert.ok((await lanes()).some((l) => l.shown.includes('bulk-599')), 'the renamed card is found by its new name');
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('card thumbnails are drawn near the window: at first, when scrolled to, and again when the card changes in place', async () => {
  const backend = await startBackend({ scenario: 'catalog' });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    await page.setViewportSize({ width: 1360, height: 420 });
    // Steps drawn in each card's thumbnail, and whether the card is in the window.
    const thumbs = () => page.evaluate(() => Array.from(document.querySelectorAll('#lanes article.card')).map((card) => {
      const r = card.getBoundingClientRect();
      return { id: card.dataset.flow, inView: r.bottom > 0 && r.top < innerHeight, steps: card.querySelectorAll('tw-path.mini .g-node').length };
    }));
    const drawn = async (id) => {
      await page.waitForFunction((id) => document.querySelector(`article.card[data-flow="${id}"] tw-path.mini .g-node`), id);
      return (await thumbs()).find((t) => t.id === id).steps;
    };
    await page.waitForFunction(() => document.querySelector('#lanes tw-path.mini .g-node'));
    const first = await thumbs();
    assert.ok(first.some((t) => !t.inView), 'some cards start below the window');
    for (const t of first.filter((t) => t.inView)) assert.ok(await drawn(t.id) > 0, t.id + ' drawn');
    const last = first[first.length - 1];
    await page.locator(`article.card[data-flow="${last.id}"]`).scrollIntoViewIfNeeded();
    assert.ok(await drawn(last.id) > 0, last.id + ' drawn once scrolled to');

    // The card in view changes in place: its thumbnail is drawn again from the new steps.
    const card = first.find((t) => t.inView && t.id === 'orders') || first.find((t) => t.inView);
    await page.locator(`article.card[data-flow="${card.id}"]`).scrollIntoViewIfNeeded();
    const before = await drawn(card.id);
    if (backend.kind === 'fake') {
      await backend.change((list) => {
        const c = list.find((x) => x.id === card.id);
        c.runs = [];
        c.nodes = [...c.nodes.map((n) => (n.kind === 'end' ? n : { ...n })), { id: 'extra', name: '多一步', kind: 'end' }];
      });
      await page.waitForFunction(([id, n]) => document.querySelectorAll(`article.card[data-flow="${id}"] tw-path.mini .g-node`).length === n, [card.id, before + 1]);
    } else {
      await backend.renameWorkflow(card.id, '改名后的工作流');
      await page.locator(`article.card[data-flow="${card.id}"] .card-name`, { hasText: '改名后的工作流' }).waitFor();
      assert.equal(await drawn(card.id), before, 'a rename keeps the drawn thumbnail');
    }
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('an answer whose cards cannot be told apart is shown whole, and keyed reading resumes after it', async (t) => {
  const backend = await startBackend({ scenario: 'catalog' });
  if (backend.kind !== 'fake') { await backend.stop(); return t.skip('needs a controllable server'); }
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const names = () => page.locator('.card-name').allInnerTexts();
    const before = await names();
    const orders = await page.locator('article.card[data-flow="orders"] .card-name').innerText();
    // A second card with the orders card's ID, as an odd stored record could give: the board
    // keys cards by ID, so one of the two is shown, and every other card stays.
    await backend.change((list) => {
      const twin = structuredClone(list.find((c) => c.id === 'orders'));
      twin.name = '同编号的另一张';
      list.push(twin);
    });
    await page.locator('.card-name', { hasText: '同编号的另一张' }).first().waitFor();
    for (const name of before.filter((n) => n !== orders)) {
      assert.ok((await names()).includes(name), `${name} is still shown`);
    }
    await backend.change((list) => { list.pop(); });
    await page.waitForFunction(() => !document.body.textContent.includes('同编号的另一张'));
    await backend.renameWorkflow('orders', '订单汇总 改');
    await page.locator('.card-name', { hasText: '订单汇总 改' }).waitFor();
    assert.equal((await names()).length, before.length);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});
