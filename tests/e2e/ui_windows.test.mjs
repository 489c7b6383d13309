// Workflow windows against the real program: reviewing and publishing a draft (and a publish
// that lost a race), step windows, run records with path replay, retrying and ending a run.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openWorkbench, ARTIFACTS } from './lib/browser.mjs';
import { dialog, shootBoth } from './lib/windows.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
afterEach(async () => { await browser.closePages(); });
after(async () => { await browser.close(); });

const HOSTILE = '<img src=x onerror="window.__pwned=1"><a href="javascript:window.__pwned=1">点我</a>';
const LONG = 'x'.repeat(400);

// Fails at its third step with an error that carries markup and a long unbroken string.
const BROKEN = {
  publish: true,
  workflow: {
    id: 'broken', name: '三步后失败 ' + HOSTILE, description: '第三步抛出错误。', trigger: 'manual', nodes: [
      { id: 'a', name: '准备', kind: 'code', code: 'function run(input) { return { n: 1 }; }', next: 'b' },
      { id: 'b', name: '计算', kind: 'code', code: 'function run(input) { return { n: input.n + 1 }; }', next: 'c' },
      { id: 'c', name: '出错 ' + HOSTILE, kind: 'code', code: `function run(input) { throw new Error(${JSON.stringify(HOSTILE + LONG)}); }`, next: 'd' },
      { id: 'd', name: '完成', kind: 'end' },
    ],
  },
};

test('a draft is reviewed with its permissions and steps; a publish that lost a race asks for a new review', async () => {
  const backend = await startBackend({ real: true });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    await page.locator('.card[data-flow="inventory"] [data-action="review"]').click();
    const win = dialog(page);
    await win.title('审阅草稿');
    const body = await win.body.innerText();
    assert.match(body, /发布后允许的操作[\s\S]*本地工作目录/);
    assert.match(body, /读取文件\s*inventory\.json/);
    assert.match(body, /写入文件\s*restock\.json/);
    assert.match(body, /发布后，已连接的 Agent 可直接调用这个工作流。/);
    assert.equal(await page.locator('#dialog-publish').innerText(), '授权并发布 v1');
    await shootBoth(page, 'window-review');

    // A step of the draft, and back to the review with the focus on that step.
    await win.body.getByRole('button', { name: /^查看步骤 需要补货？/ }).click();
    await win.title('需要补货？');
    assert.match(await win.body.innerText(), /条件分支 · 后续步骤 · 是 → 保存补货清单 \/ 否 → 保存空清单/);
    await shootBoth(page, 'window-node');
    await win.body.getByRole('button', { name: '返回审阅' }).click();
    await win.title('审阅草稿');
    assert.match(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), /^查看步骤 需要补货？/);

    // An agent saves a new draft while the review is open: publishing the old one is refused.
    const state = await backend.api('GET', '/api/state?view=board');
    const { shortId, triggerNotes, version, capabilities, ...definition } = state.workflows.find((w) => w.id === 'inventory').draft;
    definition.nodes = definition.nodes.map((n) => (n.id === 'write' ? { ...n, path: 'restock-v2.json' } : n));
    assert.deepEqual(await backend.agentDraft(definition), { id: 'inventory', version: 2, status: 'draft' });
    await page.locator('#dialog-publish').click();
    await win.title('草稿已更新');
    assert.match(await win.body.innerText(), /审阅期间草稿发生了变化。请核对最新版本的路径与权限。/);
    await shootBoth(page, 'window-changed');
    await win.body.getByRole('button', { name: '重新审阅' }).click();
    await win.title('审阅草稿');
    assert.equal(await page.locator('#dialog-publish').innerText(), '授权并发布 v2');
    assert.match(await win.body.innerText(), /写入文件\s*restock-v2\.json/);
    await page.locator('#dialog-publish').click();
    await page.waitForSelector('.flow-head');
    assert.equal(await page.locator('#notice').innerText(), 'v2 已发布');
    assert.equal(await win.open(), false);
    const after = await backend.api('GET', '/api/state?view=board');
    const card = after.workflows.find((w) => w.id === 'inventory');
    assert.equal(card.published, true);
    assert.equal(card.version, 2);
    // The refused publish is the one failed request.
    assert.deepEqual(errors.filter((e) => !/status of 409/.test(e)), []);
  } finally {
    await backend.stop();
  }
});

test('a failed run\'s record replays its path; retry and end ask first and act once on a double click', async () => {
  const backend = await startBackend({ real: true, drafts: [BROKEN] });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const acts = [];
    page.on('request', (r) => { if (/\/api\/runs\/[0-9a-f]+\/(resume|stop)$/.test(r.url())) acts.push(r.url().split('/').pop()); });
    const run = await backend.api('POST', '/api/workflows/broken/run', {});
    await page.evaluate(() => TW.shell.navigate('#workflow/broken'));
    await page.locator('.banner.failed').waitFor();
    await page.getByRole('button', { name: '查看运行记录' }).click();
    const win = dialog(page);
    await win.title('运行详情');
    const body = win.body;
    assert.match(await body.innerText(), /失败[\s\S]*手动运行 · v1/);
    const log = body.locator('.log-entry');
    assert.equal(await log.count(), 3);
    assert.match(await log.nth(2).innerText(), /出错 <img[\s\S]*失败/);

    // Replay: three entries, 1.5 s apart, ending on the third with "重新回放".
    const play = body.locator('[data-key="replay-play"]');
    await play.click();
    assert.equal(await play.innerText(), '暂停回放');
    assert.equal(await body.locator('.replay-pos').innerText(), '1 / 3');
    await page.waitForFunction(() => document.querySelector('.replay-pos').textContent === '3 / 3', null, { timeout: 6000 });
    assert.equal(await play.innerText(), '重新回放');
    assert.match(await body.locator('.replay-caption').innerText(), /出错 <img/);
    assert.equal(await body.locator('.log-entry.at').getAttribute('data-index'), '2');
    await body.getByRole('button', { name: /^查看步骤 出错/ }).waitFor();
    // Arrow keys step back and forth inside the replay row.
    await body.locator('[data-key="replay-prev"]').focus();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await body.locator('.replay-pos').innerText(), '2 / 3');
    assert.equal(await play.innerText(), '继续回放');
    await page.keyboard.press('ArrowRight');
    assert.equal(await body.locator('.replay-pos').innerText(), '3 / 3');
    await shootBoth(page, 'window-record');

    // The step window of a run shows its stored output.
    await body.getByRole('button', { name: /^查看步骤 计算/ }).click();
    await win.title('计算');
    await body.locator('.step-output pre.json').waitFor();
    assert.match(await body.locator('.step-output').innerText(), /"n": 2/);
    await body.getByRole('button', { name: '返回本次运行' }).click();
    await win.title('运行详情');

    // Retry: the run stopped at its third step, so the plain confirmation opens.
    await body.getByRole('button', { name: '重试', exact: true }).click();
    await win.title('重试当前步骤？');
    assert.match(await body.innerText(), /继续执行「出错 <img[^」]*」及后续步骤，沿用本次版本和已保存的输入。[\s\S]*已记录 2 个成功步骤。/);
    await shootBoth(page, 'window-recover');
    await body.getByRole('button', { name: '重试此步骤' }).dblclick();
    await win.title('运行详情');
    // The step runs again in a fresh worker, slow on a busy machine.
    await page.waitForFunction(() => document.querySelectorAll('#dialog-body .log-entry').length === 4, null, { timeout: 60000 });
    assert.deepEqual(acts, ['resume']);

    await body.getByRole('button', { name: '结束本次' }).click();
    await win.title('结束这次运行？');
    assert.match(await body.innerText(), /此记录将标为已结束，已保存的输出和历史仍可查看。/);
    await body.getByRole('button', { name: '确认结束' }).dblclick();
    await win.title('运行详情');
    await body.locator('.record-head .badge', { hasText: '已结束' }).waitFor();
    assert.deepEqual(acts, ['resume', 'stop']);
    assert.equal((await backend.api('GET', `/api/runs/${run.id}`)).status, 'ended');

    // Nothing from the definition or the run became markup, and nothing overflows the window.
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#dialog img, #dialog a[href^="javascript"]').count(), 0);
    for (const width of [375, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      const over = await page.evaluate(() => {
        const d = document.getElementById('dialog');
        return d.scrollWidth - d.clientWidth;
      });
      assert.ok(over <= 0, `the record overflows at ${width} px by ${over} px`);
    }
    await page.setViewportSize({ width: 375, height: 800 });
    await shootBoth(page, 'window-record-375');
    // The workflow page behind it holds the same texts.
    await page.keyboard.press('Escape');
    for (const width of [375, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      const wide = await page.evaluate(() => Array.from(document.querySelectorAll('#main *'))
        .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 1 && !el.closest('.graph-full'))
        .map((el) => el.tagName + '.' + el.className));
      assert.deepEqual(wide, [], `the page overflows at ${width} px`);
    }
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.screenshot({ path: ARTIFACTS + '/page-failed-run-light.png' });
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});
