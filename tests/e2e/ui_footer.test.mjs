// Footer: copying the folder path, opening the folder, and quitting with its confirmation.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openWorkbench } from './lib/browser.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
afterEach(async () => { await browser.closePages(); });
after(async () => { await browser.close(); });

test('copy path puts the folder on the clipboard, also without the clipboard interface', async () => {
  const backend = await startBackend();
  try {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.origin });
    const { page, errors } = await openWorkbench(browser, backend);
    const folder = await page.locator('#folder-path').innerText();
    await page.getByRole('button', { name: '复制路径' }).click();
    await page.locator('#notice', { hasText: '已复制' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), folder);

    // Without the interface the page falls back to a selected text area and the copy command.
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', { value: undefined }));
    await page.locator('.card').getByRole('button', { name: '复制工作流短 ID' }).click();
    await page.locator('#notice', { hasText: '已复制' }).waitFor();
    assert.equal(await page.evaluate(() => document.querySelectorAll('textarea').length), 0);

    // When both fail, the user is told to copy by hand.
    await page.evaluate(() => { document.execCommand = () => false; });
    await page.getByRole('button', { name: '复制路径' }).click();
    await page.locator('#notice', { hasText: '未能复制，请选中文本后手动复制。' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('open folder asks the local service', async () => {
  const backend = await startBackend();
  try {
    const { page } = await openWorkbench(browser, backend);
    const posts = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/folder/open')) posts.push(r.method() + ' ' + (r.postData() || '')); });
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/folder/open'));
    await page.getByRole('button', { name: '打开文件夹' }).click();
    assert.equal((await answered).status(), 200);
    assert.deepEqual(posts, ['POST {}']);
    assert.equal(backend.folderOpens(), 1);
    // The program hands the shown folder to the desktop's opener.
    if (backend.kind === 'real') assert.deepEqual(backend.openedFolders(), [await page.locator('#folder-path').innerText()]);
  } finally {
    await backend.stop();
  }
});

test('quitting asks first, then stops polling for good and disables every control', async () => {
  const backend = await startBackend();
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const dialog = page.getByRole('dialog', { name: '退出本地应用？' });
    await page.getByRole('button', { name: '退出应用' }).click();
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /退出会关闭本地服务，并中断正在执行的工作流。下次启动后可以查看已保存的运行进度。/);
    await dialog.getByRole('button', { name: '继续使用' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(backend.quitCalls(), 0);

    // Escape closes it too; the close button is labelled.
    await page.getByRole('button', { name: '退出应用' }).click();
    await dialog.getByRole('button', { name: '关闭弹窗' }).waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });

    await page.getByRole('button', { name: '退出应用' }).click();
    // A slow answer spans a poll period: no state read may follow the quit request.
    if (backend.kind === 'fake') backend.delayQuit(2500);
    const apiCalls = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) apiCalls.push(new URL(r.url()).pathname); });
    // A double click is one action.
    await dialog.getByRole('button', { name: '退出应用' }).dblclick();
    await page.locator('.gone h1', { hasText: '本地服务已关闭' }).waitFor();
    assert.equal(await page.locator('.gone p').innerText(), '再次启动 Tarnwheel 2 即可继续使用。');
    assert.equal(await page.locator('#service-text').innerText(), '服务已关闭');
    assert.equal(await dialog.isVisible(), false);
    for (const el of await page.locator('.topbar button, .footer button').all()) {
      assert.equal(await el.isDisabled(), true, await el.innerText());
    }
    for (const link of await page.locator('.sections a').all()) assert.equal(await link.getAttribute('aria-disabled'), 'true');
    await backend.shutDown();
    // Polling has stopped for good: neither a refresh nor the page becoming visible asks again.
    assert.equal(await page.evaluate(() => TW.store.data.shuttingDown), true);
    await page.evaluate(async () => {
      await TW.shell.refresh(true);
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.deepEqual(apiCalls.filter((p) => p === '/api/quit'), ['/api/quit']);
    assert.deepEqual(apiCalls.slice(apiCalls.indexOf('/api/quit') + 1), [], 'nothing after quitting');
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('the dialog stacks windows: Tab stays inside, closing one shows the one below and gives the focus back', async () => {
  const backend = await startBackend();
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const quit = page.getByRole('button', { name: '退出应用' });
    await quit.click();
    const dialog = page.getByRole('dialog', { name: '退出本地应用？' });
    await dialog.waitFor();
    // Tab goes round the window's controls and never leaves the dialog.
    const seen = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => document.getElementById('dialog').contains(document.activeElement) && document.activeElement.textContent));
    }
    assert.deepEqual(seen, ['继续使用', '退出应用', '×', '继续使用']);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '退出应用', 'Shift+Tab goes round too');

    // A second window over the first, opened from its "继续使用" button.
    await dialog.getByRole('button', { name: '继续使用' }).focus();
    await page.evaluate(() => TW.dialog.open({ kind: 'probe' }, '第二个窗口', TW.h('p', null, '上层内容')));
    await page.getByRole('dialog', { name: '第二个窗口' }).waitFor();
    assert.equal(await page.evaluate(() => TW.dialog.depth()), 2);
    await page.keyboard.press('Escape');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /退出会关闭本地服务/);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '继续使用', 'focus back on the opener');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-quit', 'focus back on the footer button');
    assert.equal(await page.evaluate(() => TW.dialog.depth()), 0);
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});
