// Workspace transfer from the workbench against the real program: one transfer at a time, an
// export that cannot be dismissed while it runs and ends as a download, and its import into
// another program, which switches to it and quits.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, startBackend, openWorkbench, screenshot } from './lib/browser.mjs';
import { dialog, shootBoth, setTheme } from './lib/windows.mjs';
import { start } from './lib/program.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
afterEach(async () => { await browser.closePages(); });
after(async () => { await browser.close(); });

const PASSWORD = 'a long enough password';

// An export whose body has not fully arrived holds the program's transfer lock until `release`.
async function holdTransfer(backend) {
  const { value } = (await browser.context.cookies(backend.origin)).find((c) => c.name === 'tw2_session');
  const host = backend.origin.replace('http://', '');
  const body = JSON.stringify({ password: PASSWORD });
  const sock = net.connect(Number(host.split(':')[1]), '127.0.0.1');
  const closed = new Promise((resolve) => sock.on('close', resolve));
  sock.write(`POST /api/workspace/export HTTP/1.1\r\nHost: ${host}\r\nCookie: tw2_session=${value}\r\n` +
    `Origin: ${backend.origin}\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n` +
    `Connection: close\r\n\r\n${body.slice(0, 5)}`);
  // A probe with a password too short to export: 400 at once, or 409 while the lock is held.
  const probe = async () => {
    const res = await fetch(backend.origin + '/api/workspace/export', {
      method: 'POST', headers: { Cookie: 'tw2_session=' + value, Origin: backend.origin, 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: 'short' }),
    });
    await res.arrayBuffer();
    assert.ok([400, 409].includes(res.status), String(res.status));
    return res.status;
  };
  // Until the held request has the lock, a probe is answered 400.
  while ((await probe()) !== 409);
  // Cut short: the held export fails without encrypting anything, and the lock is free once a
  // probe is answered without a conflict again.
  return async () => {
    sock.destroy();
    await closed;
    while ((await probe()) === 409);
  };
}

const errorLine = (page, text) => page.waitForFunction((t) => {
  const lines = document.querySelectorAll('#dialog-body .dialog-error');
  const line = lines[lines.length - 1];
  return line && !line.hidden && line.textContent === t;
}, text);

test('export while another transfer runs, export to a download, import it into another program', async () => {
  const a = await startBackend({ real: true });
  let b = null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ui-transfer-'));
  try {
    const { page, errors } = await openWorkbench(browser, a);
    const win = dialog(page);
    const folder = (await a.api('GET', '/api/state?view=board')).folder;
    fs.writeFileSync(path.join(folder, 'note.md'), '# 随工作区迁移');

    await page.locator('#btn-transfer').click();
    await win.title('工作区迁移');
    assert.match(await win.body.innerText(), /将工作流、运行记录、工作文件和凭证一起带到新电脑。/);
    await shootBoth(page, 'window-transfer');
    await win.body.getByRole('button', { name: '导出工作区' }).click();
    await win.title('导出工作区');
    assert.equal(await page.locator('#export-password').getAttribute('placeholder'), '至少 8 个字符');
    await page.locator('#export-password').fill(PASSWORD);
    await shootBoth(page, 'window-transfer-export');

    // Another transfer holds the lock: the program's refusal shows, the window stays.
    const release = await holdTransfer(a);
    await win.body.getByRole('button', { name: '下载加密备份' }).click();
    await errorLine(page, '另一个工作区传输正在进行');
    assert.equal(await page.locator('.transfer-status').innerText(), '');
    assert.equal(await page.locator('#dialog .dialog-close').isDisabled(), false);
    await release();

    // While the export runs nothing closes the window; it ends as a download.
    let letGo;
    const gate = new Promise((resolve) => { letGo = resolve; });
    let held;
    const arrived = new Promise((resolve) => { held = resolve; });
    await page.route('**/api/workspace/export', async (route) => {
      held();
      await gate;
      await route.continue();
    });
    await win.body.getByRole('button', { name: '下载加密备份' }).click();
    await arrived;
    assert.equal(await page.locator('.transfer-status').innerText(), '正在生成加密备份…');
    assert.equal(await page.locator('#dialog .dialog-close').isDisabled(), true);
    assert.equal(await win.body.getByRole('button', { name: '取消' }).isDisabled(), true);
    assert.equal(await win.body.getByRole('button', { name: '下载加密备份' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    await shootBoth(page, 'window-transfer-export-busy');
    assert.equal(await win.open(), true);
    const downloading = page.waitForEvent('download');
    letGo();
    const download = await downloading;
    assert.match(download.suggestedFilename(), /^Tarnwheel-\d{4}-\d{2}-\d{2}\.twbackup$/);
    const backup = path.join(dir, download.suggestedFilename());
    await download.saveAs(backup);
    assert.ok(fs.statSync(backup).size > 0);
    await page.waitForFunction(() => document.getElementById('notice').textContent === '加密备份已生成');
    assert.equal(await win.open(), false);
    assert.deepEqual(errors.filter((e) => !/status of 409/.test(e)), []);
    await page.close();

    // Another program takes the backup and switches to it.
    b = await startBackend({ real: true });
    const other = await openWorkbench(browser, b);
    const data = path.dirname((await b.api('GET', '/api/state?view=board')).folder);
    const bpage = other.page;
    const bwin = dialog(bpage);
    await bpage.locator('#btn-transfer').click();
    await bwin.title('工作区迁移');
    await bwin.body.getByRole('button', { name: '导入工作区' }).click();
    await bwin.title('导入工作区');
    assert.match(await bwin.body.innerText(), /请选择可信的备份。导入成功后将切换工作区，已发布的定时任务将按计划运行。原工作区会保留。/);
    assert.equal(await bpage.locator('#import-file').getAttribute('accept'), '.twbackup');
    // Not a backup at all: the program's refusal shows, and the window keeps what was typed.
    const damaged = path.join(dir, 'damaged.twbackup');
    fs.writeFileSync(damaged, 'not a backup');
    await bpage.locator('#import-file').setInputFiles(damaged);
    await bpage.locator('#import-password').fill(PASSWORD);
    await shootBoth(bpage, 'window-transfer-import');
    await bwin.body.getByRole('button', { name: '导入并切换工作区' }).click();
    await errorLine(bpage, '工作流定义无效：密码错误或备份文件损坏');
    assert.equal(await bpage.locator('.transfer-status').innerText(), '');
    assert.equal(await bpage.locator('#import-password').inputValue(), PASSWORD);

    await bpage.locator('#import-file').setInputFiles(backup);
    await bwin.body.getByRole('button', { name: '导入并切换工作区' }).click();
    await bpage.waitForFunction(() => (document.querySelector('.gone h1') || {}).textContent === '工作区已导入');
    assert.equal(await bpage.locator('.gone p').innerText(), '重新打开 Tarnwheel，即可使用恢复的工作流和凭证。');
    assert.equal(await bpage.locator('#service-text').innerText(), '请重新打开应用');
    assert.equal(await bwin.open(), false);
    for (const id of ['btn-open-folder', 'btn-copy-folder', 'btn-transfer', 'btn-quit']) {
      assert.equal(await bpage.locator('#' + id).isDisabled(), true, id);
    }
    for (const theme of ['dark', 'light']) {
      await setTheme(bpage, theme);
      await screenshot(bpage, 'real-transfer-imported-' + theme);
    }
    await b.shutDown();
    assert.deepEqual(other.errors.filter((e) => !/status of 400/.test(e)), []);

    // The next start opens the imported workspace, with the exported file.
    const again = start(['--data', data]);
    const info = await again.ready();
    try {
      const pointer = fs.readFileSync(path.join(data, 'active-workspace'), 'utf8');
      assert.equal(info.folder, path.join(data, 'workspaces', pointer, 'files'));
      assert.equal(fs.readFileSync(path.join(info.folder, 'note.md'), 'utf8'), '# 随工作区迁移');
    } finally {
      await again.stop();
    }
  } finally {
    await a.stop();
    if (b) await b.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
