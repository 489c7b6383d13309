// Run views against the real program: the start form from declared inputs (files included),
// the checks made before sending, readable results, retrying a run with changed inputs, the
// history panel and ignoring runs that need attention.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startBackend, openWorkbench } from './lib/browser.mjs';
import { dialog, shootBoth } from './lib/windows.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
afterEach(async () => { await browser.closePages(); });
after(async () => { await browser.close(); });

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// The first step fails when the mode is "快", so that a run can be retried with other inputs.
const FORM = {
  publish: true,
  workflow: {
    id: 'form', name: '表单报告', description: '按输入生成报告。', trigger: 'manual',
    inputs: [
      { key: 'title', label: '标题 ' + HOSTILE, type: 'text' },
      { key: 'count', label: '数量', type: 'number', optional: true, minimum: 1, maximum: 10, default: 3 },
      { key: 'mode', label: '模式', type: 'choice', options: ['快', '慢'] },
      { key: 'flag', label: '加急', type: 'boolean', optional: true },
      { key: 'doc', label: '附件', type: 'file', accept: ['text/*', '.md'], readAs: 'text' },
      { key: 'extra', label: '补充文件', type: 'file', optional: true },
    ],
    nodes: [
      { id: 'make', name: '生成报告', kind: 'code', next: 'end', code: `function run(input) {
  if (input.mode === '快') throw new Error('快速模式暂不可用');
  return {
    title: '输入回显',
    rows: [{ title: input.title, count: input.count, mode: input.mode, file: input.doc.name, size: input.doc.sizeBytes }],
    markdown: input.doc.text,
  };
}` },
      { id: 'end', name: '完成', kind: 'end' },
    ],
  },
};

const FAILS = {
  publish: true,
  workflow: {
    id: 'fails', name: '总是失败', description: '', trigger: 'manual', nodes: [
      { id: 'boom', name: '抛出错误', kind: 'code', code: 'function run(input) { throw new Error("坏了"); }', next: 'end' },
      { id: 'end', name: '完成', kind: 'end' },
    ],
  },
};

// Lists a folder chosen at each start; the second also asks for a note.
const dirFlow = (id, inputs) => ({
  publish: true,
  workflow: {
    id, name: '列出 ' + id, description: '', trigger: 'manual', inputs,
    nodes: [{ id: 'files', name: '列出', kind: 'list_directory', next: 'done' }, { id: 'done', name: '完成', kind: 'end' }],
  },
});

const REPORT = '# 周报 <script>window.__pwned=1</script>\n\n- **粗体** 与 `代码`\n- ![图](javascript:window.__pwned=1)\n\n<img src=x onerror="window.__pwned=1">\n';

test('the start form checks inputs before sending, sends files inline, and a failed first step is retried with new inputs', async () => {
  const backend = await startBackend({ real: true, drafts: [FORM] });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const starts = [];
    page.on('request', (r) => { if (/\/(run|retry)$/.test(r.url())) starts.push(r.postDataJSON()); });
    await page.evaluate(() => TW.shell.navigate('#workflow/form'));
    await page.getByRole('button', { name: '▷ 运行工作流' }).click();
    const win = dialog(page);
    await win.title('运行选项');
    const form = win.body;
    assert.match(await form.innerText(), /数量\s*选填[\s\S]*留空使用默认值 3 · 最小值 1 · 最大值 10/);
    assert.match(await form.innerText(), /文本、\.md · 本次所选文件合计最多 16 MiB/);
    assert.deepEqual(await form.getByLabel('模式').locator('option').allInnerTexts(), ['请选择', '快', '慢']);
    assert.deepEqual(await form.getByLabel('加急').locator('option').allInnerTexts(), ['留空', '是', '否']);

    // Nothing filled in: the first invalid control gets the focus and nothing is sent.
    const submit = form.getByRole('button', { name: '开始运行' });
    await submit.click();
    assert.match(await form.innerText(), /请填写「标题 <img[^」]*」。[\s\S]*请填写「模式」。[\s\S]*请选择「附件」。/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'run-in-0');
    await form.getByLabel(/^标题/).fill('第一次');
    await form.getByLabel('数量').fill('20');
    await form.getByLabel('模式').selectOption('快');
    // Two files of 10 MiB each: the second passes the 16 MiB budget.
    // (Made in the page: handing 20 MiB through the browser protocol takes long on a small machine.)
    await page.evaluate(() => {
      for (const [id, name] of [['run-in-4', 'a.txt'], ['run-in-5', 'b.bin']]) {
        const files = new DataTransfer();
        files.items.add(new File([new Uint8Array(10 * 1024 * 1024)], name, { type: 'text/plain' }));
        document.getElementById(id).files = files.files;
      }
    });
    await submit.click();
    assert.match(await form.innerText(), /请输入小于或等于 10 的数字。/);
    assert.equal(await form.locator('[data-field="extra"] .field-error').innerText(), '本次所选文件合计超过 16 MiB。');
    assert.equal(await form.locator('[data-field="doc"] .field-error').isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'run-in-1');
    await shootBoth(page, 'window-run-options');
    assert.equal(starts.length, 0);

    // A valid start: the optional count is left out, the file travels as Base64.
    await form.getByLabel('数量').fill('');
    await form.getByLabel('补充文件').setInputFiles([]);
    await form.getByLabel('附件').setInputFiles({ name: 'report.md', mimeType: 'text/markdown', buffer: Buffer.from(REPORT) });
    await submit.click();
    await page.waitForFunction(() => !document.getElementById('dialog').open);
    assert.equal(starts.length, 1);
    assert.deepEqual(Object.keys(starts[0].inputs).sort(), ['doc', 'mode', 'title']);
    assert.equal(Buffer.from(starts[0].inputs.doc.dataBase64, 'base64').toString(), REPORT);
    assert.equal(starts[0].inputs.doc.name, 'report.md');
    assert.equal(starts[0].version, 1);
    const banner = page.locator('.banner.failed');
    await banner.waitFor();
    assert.match(await banner.innerText(), /快速模式暂不可用/);

    // Retry from the record: the form comes back with the values the run started with.
    await page.getByRole('button', { name: '查看运行记录' }).click();
    await win.title('运行详情');
    await win.body.getByRole('button', { name: '重试', exact: true }).click();
    await win.title('调整参数并重试');
    assert.match(await form.innerText(), /确认参数后，从第一步重试这次运行。/);
    assert.equal(await form.getByLabel(/^标题/).inputValue(), '第一次');
    assert.equal(await form.getByLabel('模式').inputValue(), '快');
    await form.getByLabel('模式').selectOption('慢');
    await form.getByLabel('附件').setInputFiles({ name: 'report.md', mimeType: 'text/markdown', buffer: Buffer.from(REPORT) });
    await form.getByRole('button', { name: '重试第一步' }).click();
    await page.waitForFunction(() => !document.getElementById('dialog').open);
    assert.equal(starts.length, 2);
    assert.equal(starts[1].start.inputs.mode, '慢');
    assert.ok(starts[1].expectedUpdatedAt);

    // The result, readable: a table and the report as text only.
    const panel = page.locator('.run-output');
    await panel.waitFor({ timeout: 15000 });
    assert.match(await panel.innerText(), /输入回显 · 1 行/);
    assert.match(await panel.locator('table').innerText(), /第一次\s*3\s*慢\s*report\.md/);
    const report = panel.locator('.report');
    assert.match(await report.locator('h4, h5, h6').first().innerText(), /周报 <script>/);
    assert.equal(await report.locator('strong').innerText(), '粗体');
    assert.equal(await report.locator('code').innerText(), '代码');
    assert.match(await report.innerText(), /!\[图\]\(javascript:window.__pwned=1\)[\s\S]*<img src=x/);
    assert.equal(await page.locator('.run-output img, .run-output script, .run-output a').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.locator('#scroller').evaluate((s) => { s.scrollTop = 0; });
    await shootBoth(page, 'page-results');
    for (const width of [375, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `the page overflows at ${width} px`);
    }
    await page.setViewportSize({ width: 1360, height: 900 });
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('the history panel opens records; failed runs are ignored from the pending list', async () => {
  const backend = await startBackend({ real: true, drafts: [FAILS] });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const runs = [];
    for (let i = 0; i < 3; i++) runs.push(await backend.api('POST', '/api/workflows/fails/run', {}));
    await page.evaluate(() => TW.shell.navigate('#workflow/fails'));
    await page.waitForFunction(() => document.getElementById('history-count').textContent === '共 3 次'
      && document.querySelectorAll('.history-run .badge.failed').length === 3, null, { timeout: 15000 });
    await page.locator('.history-run').first().click();
    const win = dialog(page);
    await win.title('运行详情');
    assert.match(await win.body.innerText(), /坏了/);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: '忽略记录' }).click();
    await win.title('忽略历史记录');
    await win.body.getByText('勾选你想标记为「已忽略」的记录。运行结果会保留，以后仍可打开记录重试。').waitFor();
    const confirm = win.body.locator('[data-action="ignore-confirm"]');
    assert.equal(await confirm.isDisabled(), true);
    await win.body.locator('.pending-list input').first().check();
    assert.equal(await confirm.innerText(), '忽略选中的 1 条记录');
    assert.equal(await win.body.getByLabel('全选这 3 条异常记录').evaluate((b) => b.indeterminate), true);
    await win.body.getByLabel('全选这 3 条异常记录').check();
    assert.equal(await confirm.innerText(), '忽略选中的 3 条记录');
    assert.match(await win.body.locator('.pending-list').innerText(), /^总是失败\s*失败/);
    assert.doesNotMatch(await win.body.innerText(), /null|undefined/);
    await shootBoth(page, 'window-pending');
    await confirm.click();
    await page.locator('#notice', { hasText: '已忽略 3 条记录' }).waitFor();
    assert.equal(await page.getByRole('button', { name: '忽略记录' }).count(), 0);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.history-run .h-note')).every((n) => n.textContent.startsWith('已忽略 · ')));
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('a folder comes from the desktop client\'s chooser when there is one, else it is typed', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-chosen-'));
  fs.writeFileSync(path.join(folder, 'a.txt'), 'abc');
  const backend = await startBackend({ real: true, drafts: [dirFlow('plain', []), dirFlow('noted', [{ key: 'note', label: '备注', type: 'text', optional: true }])] });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const starts = [];
    page.on('request', (r) => { if (/\/run$/.test(r.url())) starts.push(r.postDataJSON()); });
    const win = dialog(page);

    // In a plain browser the path is typed.
    await page.evaluate(() => TW.shell.navigate('#workflow/plain'));
    await page.getByRole('button', { name: '▷ 运行工作流' }).click();
    await win.title('运行选项');
    assert.equal(await win.body.locator('#run-dir').getAttribute('placeholder'), '输入本机目录的完整路径');
    assert.equal(await win.body.getByRole('button', { name: '选择目录' }).count(), 0);
    await page.keyboard.press('Escape');

    // Inside the client, a workflow without inputs asks the chooser straight away; cancelling starts nothing.
    await page.evaluate((f) => {
      window.chooserAnswers = [null, 'relative/folder'];
      window.tarnwheelDesktop = { selectDirectory: async () => (window.chooserAnswers.length ? window.chooserAnswers.shift() : f) };
    }, folder);
    for (const left of [1, 0]) {
      await page.getByRole('button', { name: '▷ 运行工作流' }).click();
      await page.waitForFunction((n) => window.chooserAnswers.length === n, left);
    }
    assert.equal(await page.evaluate(() => TW.dialog.isOpen()), false);
    assert.deepEqual(starts, []);
    await page.getByRole('button', { name: '▷ 运行工作流' }).click();
    await page.waitForFunction(() => /成功/.test(document.querySelector('.history-run')?.textContent || ''), null, { timeout: 15000 });
    assert.deepEqual(starts.map((s) => s.directory), [folder]);

    // With inputs, the field is read-only and filled by "选择目录"; left empty, the chooser button takes the focus.
    await page.evaluate(() => TW.shell.navigate('#workflow/noted'));
    await page.getByRole('button', { name: '▷ 运行工作流' }).click();
    await win.title('运行选项');
    const dir = win.body.locator('#run-dir');
    assert.equal(await dir.getAttribute('placeholder'), '请选择文件夹');
    assert.equal(await dir.evaluate((el) => el.readOnly), true);
    await win.body.getByRole('button', { name: '开始运行' }).click();
    assert.match(await win.body.innerText(), /请选择本次要读取的文件夹。/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'run-dir-choose');
    await win.body.getByRole('button', { name: '选择目录' }).click();
    await page.waitForFunction((f) => document.getElementById('run-dir').value === f, folder);
    assert.doesNotMatch(await win.body.innerText(), /请选择本次要读取的文件夹/);
    await shootBoth(page, 'window-run-options-folder');
    await win.body.getByRole('button', { name: '开始运行' }).click();
    await page.waitForFunction(() => /成功/.test(document.querySelector('.history-run')?.textContent || ''), null, { timeout: 15000 });
    assert.deepEqual(starts.map((s) => s.directory), [folder, folder]);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
