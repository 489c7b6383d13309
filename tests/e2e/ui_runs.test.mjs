// Runs on the workflow page: the shown run and its panel, unlocking and continuing, run notices,
// and the card's webhook switch.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startBackend, openWorkbench, lane } from './lib/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
afterEach(async () => { await browser.closePages(); });
after(async () => { await browser.close(); });

async function openPage(page, id) {
  await page.evaluate((id) => TW.shell.navigate('#workflow/' + id), id);
  await page.waitForSelector('.flow-head');
}

test('a succeeded run shows its route, output and files; a running one its activity', async (t) => {
  const backend = await startBackend({ scenario: 'busy' });
  if (!backend) return t.skip('needs runs');
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    await openPage(page, 'inventory');
    const panel = page.getByRole('region', { name: '最近运行' });
    assert.match(await panel.locator('.panel-head').innerText(), /最近运行\s*成功/);
    assert.match(await panel.locator('.legend').innerText(), /定义的路径\s*本次经过\s*未走此分支/);
    await panel.getByRole('button', { name: '查看步骤 保存空清单，未走此分支' }).waitFor();
    await panel.getByText('查看结果数据').click();
    assert.match(await panel.locator('pre.json').innerText(), /"name": "手冲滤纸"/);
    const file = panel.getByRole('link', { name: '↓ restock.json' });
    assert.match(await file.getAttribute('href'), /^\/api\/runs\/[0-9a-f]{24}\/files\/restock\.json$/);
    assert.match(await page.locator('.flow-head .eyebrow').innerText(), /手动 \/ Webhook 触发 · 每天 09:00（Asia\/Shanghai）/);

    await openPage(page, 'paper-digest');
    const running = page.getByRole('region', { name: '当前运行' });
    assert.equal(await running.locator('.activity .text').innerText(), '请求已发送，等待模型响应 · 模型评分');
    assert.equal(await page.getByRole('button', { name: '移入回收站' }).isDisabled(), true);
    await page.getByText('运行结束后可移入回收站').waitFor();
    assert.equal(await page.getByRole('button', { name: '▷ 运行工作流' }).count(), 0, 'no start while running');
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('the program runs the published sample: a failure shows its error, the resumed run its route, output and file', async (t) => {
  const backend = await startBackend();
  if (backend.kind !== 'real') { await backend.stop(); return t.skip('the stand-in runs nothing'); }
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const folder = await page.locator('#folder-path').innerText();
    fs.renameSync(path.join(folder, 'inventory.json'), path.join(folder, 'inventory.keep'));
    await backend.api('POST', '/api/workflows/inventory/publish', { version: 1 });
    const run = await backend.api('POST', '/api/workflows/inventory/run', {});
    await openPage(page, 'inventory');
    const notice = page.locator('.banner.failed');
    await notice.waitFor();
    assert.match(await notice.innerText(), /失败[\s\S]*inventory\.json/);
    await page.getByRole('button', { name: '查看步骤 读取库存，失败' }).waitFor();

    // Put the file back and continue the run: the page follows it to the end.
    fs.renameSync(path.join(folder, 'inventory.keep'), path.join(folder, 'inventory.json'));
    await backend.api('POST', `/api/runs/${run.id}/resume`, {});
    const panel = page.getByRole('region', { name: '最近运行' });
    await panel.locator('.panel-head', { hasText: '成功' }).waitFor();
    assert.equal(await page.locator('.banner.failed').count(), 0);
    await panel.getByRole('button', { name: '查看步骤 保存空清单，未走此分支' }).waitFor();
    await panel.getByText('查看结果数据').click();
    assert.match(await panel.locator('pre.json').innerText(), /"name": "咖啡豆"/);
    const href = await panel.getByRole('link', { name: '↓ restock.json' }).getAttribute('href');
    assert.equal(href, `/api/runs/${run.id}/files/restock.json`);
    const saved = await page.evaluate((url) => fetch(url).then((r) => r.json()), href);
    assert.deepEqual(saved.items.map((i) => i.name), ['手冲滤纸', '咖啡豆']);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('a run the program is running: the 运行中 lane, a ticking activity line, and the stopped run', async (t) => {
  const backend = await startBackend({ scenario: 'endless' });
  if (!backend) return t.skip('the stand-in runs nothing');
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const run = await backend.api('POST', '/api/workflows/endless/run', {});
    const card = lane(page, '运行中').locator('.card[data-flow="endless"]');
    await card.waitFor();
    const line = card.locator('.activity');
    assert.equal(await line.locator('.text').innerText(), '正在执行 · 无尽循环');
    const first = await line.locator('.elapsed').innerText();
    assert.match(first, /^已用 \d+ 秒$/);
    await page.waitForFunction((f) => document.querySelector('.card[data-flow="endless"] .activity .elapsed').textContent !== f, first);
    assert.equal(await card.getByRole('button', { name: '运行' }).isDisabled(), true, 'no second start while running');
    await page.getByRole('combobox', { name: '状态' }).selectOption('live');
    assert.deepEqual(await page.locator('.lane:not([aria-hidden]) .card:not([hidden]) .card-name').allTextContents(), ['持续计算']);
    await page.getByRole('combobox', { name: '状态' }).selectOption('');

    // Stopping kills the worker; the run ends interrupted and the card goes back to the library.
    await backend.api('POST', `/api/runs/${run.id}/stop`, { expectedStatus: 'running' });
    const idle = lane(page, '工作流库').locator('.card[data-flow="endless"]');
    await idle.waitFor();
    assert.match(await idle.innerText(), /最近运行[\s\S]*已中断/);
    assert.equal(await page.locator('.card[data-flow="endless"] .activity').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('a run that needs the workspace unlocked shows its banner; unlocking waits for the program to offer it', async (t) => {
  const backend = await startBackend({ scenario: 'busy' });
  if (!backend || backend.kind !== 'fake') return t.skip('needs a run stopped for unlocking');
  try {
    await backend.change((cards) => {
      const run = cards.find((c) => c.id === 'orders').runs[0];
      Object.assign(run, { status: 'interrupted', current: 'pull', steps: [], error: '工作区凭证需要授权，请解锁工作区后继续本次运行', needsWorkspaceUnlock: true });
    });
    const { page, errors } = await openWorkbench(browser, backend);
    await openPage(page, 'orders');
    const banner = page.locator('.banner', { hasText: '需要解锁工作区' });
    assert.match(await banner.innerText(), /「读取订单接口」已暂停。解锁后会从这里继续，已完成的步骤会保留。/);
    await page.getByRole('button', { name: '查看步骤 读取订单接口，待解锁' }).waitFor();
    assert.equal(await banner.getByRole('button', { name: '解锁工作区并继续' }).isDisabled(), false);
    assert.equal(await page.evaluate(() => TW.actions.route('unlock')), 'POST /api/credentials/unlock');
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('a failed run shows its status and error; the review banner compares versions', async (t) => {
  const backend = await startBackend({ scenario: 'busy' });
  if (!backend) return t.skip('needs runs');
  try {
    const { page } = await openWorkbench(browser, backend);
    await openPage(page, 'orders');
    const notice = page.locator('.banner.failed');
    assert.match(await notice.innerText(), /失败\s*汇总字段缺失：amount/);
    await notice.getByRole('button', { name: '重试当前步骤' }).waitFor();
    await page.getByRole('button', { name: '查看步骤 汇总订单，失败' }).waitFor();
    await page.getByRole('button', { name: '忽略记录' }).waitFor();

    await openPage(page, 'feed');
    assert.match(await page.locator('.banner.review').innerText(), /有新版本待审阅\s*当前使用 v2，草稿为 v3。/);
  } finally {
    await backend.stop();
  }
});

test('card webhook switches say what they would do, and work once the workflow is published', async () => {
  const backend = await startBackend({ scenario: 'catalog' });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    // workflow, switch name, hint, disabled (the stand-in's catalogue has a webhook on and a folder picker)
    const cases = backend.kind === 'real' ? [
      ['paper-digest', 'Webhook 关', '开启 Webhook 并复制地址', false],
      ['inventory', 'Webhook 关', '发布工作流后可设置触发方式', true],
    ] : [
      ['paper-digest', 'Webhook 关', '开启 Webhook 并复制地址', false],
      ['folder-sizes', 'Webhook 关', '此流程需要在本机选择目录', true],
      ['inventory', 'Webhook 开', '暂停 Webhook', false],
      ['orders', 'Webhook 关', '恢复原 Webhook 地址', false],
    ];
    for (const [id, name, hint, disabled] of cases) {
      const hook = page.locator(`.card[data-flow="${id}"]`).getByRole('switch', { name });
      assert.equal(await hook.getAttribute('aria-description'), hint, id);
      assert.equal(await hook.isDisabled(), disabled, id);
    }
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});
