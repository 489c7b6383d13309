// Looking after workflows in the browser, against the real program: renaming (with a rename
// made elsewhere meanwhile), moving to the trash, restoring and purging, and webhook settings
// with an address called by another program.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchBrowser, startBackend, openWorkbench } from './lib/browser.mjs';
import { dialog, shootBoth } from './lib/windows.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
afterEach(async () => { await browser.closePages(); });
after(async () => { await browser.close(); });

const HOOKED = {
  publish: true,
  workflow: {
    id: 'hooked', name: 'Webhook 回显', description: '', trigger: 'webhook',
    inputs: [{ key: 'note', label: '备注', type: 'text', optional: true }],
    nodes: [
      { id: 'echo', name: '回显', kind: 'code', code: 'function run(input) { return input; }', next: 'end' },
      { id: 'end', name: '完成', kind: 'end' },
    ],
  },
};

// POSTs JSON with curl; answers the status and body.
function curl(url, body) {
  const out = execFileSync('curl', ['-sS', '-m', '10', '-o', '-', '-w', '\n%{http_code}', '-X', 'POST', '-H', 'Content-Type: application/json', '--data', JSON.stringify(body), url], { encoding: 'utf8' });
  const at = out.lastIndexOf('\n');
  return { status: Number(out.slice(at + 1)), body: out.slice(0, at) };
}

test('renaming, moving to the trash, restoring and purging', async () => {
  const backend = await startBackend({ real: true });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const renames = [];
    page.on('request', (r) => { if (r.url().endsWith('/rename')) renames.push(r.postDataJSON()); });
    await page.evaluate(() => TW.shell.navigate('#workflow/inventory'));
    const pencil = page.getByRole('button', { name: '重命名' });
    await pencil.click();
    const win = dialog(page);
    await win.title('重命名工作流');
    const field = win.body.getByLabel('工作流名称');
    assert.deepEqual(await field.evaluate((f) => [document.activeElement === f, f.selectionStart, f.selectionEnd, f.value.length]), [true, 0, 6, 6]);
    // The unchanged name just closes; an empty one is refused.
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('dialog').open);
    assert.equal(renames.length, 0);
    await pencil.click();
    await field.fill('   ');
    await page.keyboard.press('Enter');
    assert.equal(await win.body.locator('.dialog-error').innerText(), '请填写工作流名称。');

    // Renamed elsewhere while the window is open: the window takes the new name and asks again.
    await backend.renameWorkflow('inventory', '外部改名');
    await field.fill('补货清单');
    await page.keyboard.press('Enter');
    await win.body.getByText('工作流已更新，当前名称为「外部改名」。请确认后再保存。').waitFor();
    await shootBoth(page, 'window-rename');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('dialog').open);
    assert.deepEqual(renames.map((r) => r.previous), ['库存补货清单', '外部改名']);
    assert.equal(await page.locator('#notice').innerText(), '工作流已重命名');
    await page.locator('.flow-title h1', { hasText: '补货清单' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '重命名');

    // To the trash and back.
    await page.getByRole('button', { name: '移入回收站' }).click();
    await win.title('将「补货清单」移入回收站？');
    await shootBoth(page, 'window-delete-flow');
    await win.body.getByRole('button', { name: '移入回收站' }).click();
    await page.locator('#notice', { hasText: '工作流已移入回收站' }).waitFor();
    await page.waitForSelector('#lanes');
    assert.equal(await page.locator('.card[data-flow="inventory"]').count(), 0);
    await page.getByRole('button', { name: '回收站' }).click();
    await win.title('回收站');
    await win.body.getByText('恢复后，工作流会回到看板，原有的定时计划和 Webhook 也会重新生效。').waitFor();
    assert.match(await win.body.locator('.trash-items').innerText(), /补货清单\s*移入 /);
    await shootBoth(page, 'window-trash');
    await win.body.getByRole('button', { name: '恢复' }).click();
    await page.locator('#notice', { hasText: '已恢复「补货清单」' }).waitFor();
    await win.body.getByText('回收站是空的。').waitFor();
    await page.locator('.card[data-flow="inventory"]').waitFor();

    // Purged for good, after a confirmation.
    const state = await backend.api('GET', '/api/state?view=board');
    const card = state.workflows.find((w) => w.id === 'inventory');
    await backend.api('POST', '/api/workflows/inventory/delete', { published: 0, draft: card.draft.version });
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: '回收站' }).click();
    await win.body.getByRole('button', { name: '永久删除' }).click();
    await win.title('永久删除「补货清单」？');
    assert.match(await win.body.innerText(), /全部版本和运行记录将永久删除，无法从回收站恢复。工作目录中的文件和共用凭证会保留。/);
    await shootBoth(page, 'window-trash-review');
    await win.body.getByRole('button', { name: '永久删除' }).dblclick();
    await win.title('回收站');
    await win.body.getByText('回收站是空的。').waitFor();
    assert.equal(await win.body.locator('.dialog-error.note').innerText(), '工作流已永久删除');
    assert.deepEqual(await backend.api('GET', '/api/trash'), []);
    assert.deepEqual(errors.filter((e) => !/status of 409/.test(e)), []);
  } finally {
    await backend.stop();
  }
});

test('a webhook is issued, called with curl, paused, given a new address, and its window follows a new version', async () => {
  const backend = await startBackend({ real: true, drafts: [HOOKED] });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    await page.evaluate(() => TW.shell.navigate('#workflow/hooked'));
    await page.getByRole('button', { name: '生成 Webhook 地址' }).click();
    const win = dialog(page);
    await win.title('生成 Webhook 地址');
    assert.match(await win.body.innerText(), /其他本机程序可以向 Webhook 地址 POST JSON，触发「Webhook 回显」。[\s\S]*POST 的 JSON 字段\s*note · 备注 · 文本 · 选填/);
    await win.body.getByRole('button', { name: '生成并开启' }).click();
    await win.title('Webhook 设置');
    const url = await win.body.getByLabel('Webhook 地址').inputValue();
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/hooks\/hooked\/\S+$/);
    assert.equal(await win.body.getByRole('switch', { name: 'Webhook 触发' }).getAttribute('aria-checked'), 'true');
    await shootBoth(page, 'window-hook');

    const call = curl(url, { note: '来自 curl' });
    assert.equal(call.status, 202, call.body);
    const runId = JSON.parse(call.body).id;
    const run = await backend.api('GET', `/api/runs/${runId}`);
    assert.equal(run.source, 'webhook');

    // Paused: the same address is refused until it is switched on again.
    await win.body.getByRole('switch', { name: 'Webhook 触发' }).click();
    await win.body.getByText('已暂停。重新开启后，原地址可继续使用。').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'hook-switch');
    assert.notEqual(curl(url, {}).status, 202);

    // A new address: the old one stops working.
    await win.body.getByRole('button', { name: '重新生成地址' }).click();
    await win.title('重新生成 Webhook 地址？');
    await shootBoth(page, 'window-hook-rotate');
    await win.body.getByRole('button', { name: '重新生成并开启' }).dblclick();
    await win.title('Webhook 设置');
    const fresh = await win.body.getByLabel('Webhook 地址').inputValue();
    assert.notEqual(fresh, url);
    assert.equal(curl(url, {}).status, 403);
    assert.equal(curl(fresh, {}).status, 202);

    // Someone publishes a new version: the window closes and says so.
    const state = await backend.api('GET', '/api/state?view=board');
    const card = state.workflows.find((w) => w.id === 'hooked');
    const definition = Object.fromEntries(['id', 'name', 'description', 'trigger', 'inputs', 'nodes'].map((k) => [k, card[k]]));
    const saved = await backend.agentDraft({ ...definition, description: '新版本' });
    await backend.api('POST', '/api/workflows/hooked/publish', { version: saved.version });
    await page.locator('#notice', { hasText: '工作流已更新，请重新打开 Webhook 设置。' }).waitFor();
    assert.equal(await win.open(), false);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});
