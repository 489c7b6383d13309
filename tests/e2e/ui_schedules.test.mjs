// Timers from the workbench against the real program: the settings window, pausing and resuming
// from the card with the stored revision, and a once timer whose time has passed.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openWorkbench } from './lib/browser.mjs';
import { dialog, shootBoth } from './lib/windows.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
afterEach(async () => { await browser.closePages(); });
after(async () => { await browser.close(); });

const steps = [
  { id: 'make', name: '整理', kind: 'code', code: 'function run(input) { return input; }', next: 'end' },
  { id: 'end', name: '完成', kind: 'end' },
];
const REPORT = {
  publish: true,
  workflow: {
    id: 'report', name: '每周简报', description: '按主题整理简报。', trigger: 'manual', nodes: steps,
    inputs: [
      { key: 'topic', label: '主题', type: 'text' },
      { key: 'limit', label: '条数', type: 'number', optional: true, minimum: 1, maximum: 50, default: 10 },
      { key: 'doc', label: '附件', type: 'file', optional: true },
    ],
  },
};
const ONCE = { publish: true, workflow: { id: 'once', name: '一次性清理', description: '', trigger: 'manual', nodes: steps } };

test('a weekly timer is set in the window, paused and resumed from the card; a passed once timer opens the window', async () => {
  const backend = await startBackend({ real: true, drafts: [REPORT, ONCE] });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const win = dialog(page);
    const card = async (id) => (await backend.api('GET', '/api/state?view=board')).workflows.find((w) => w.id === id);
    const sent = [];
    page.on('request', (r) => { if (r.url().endsWith('/schedule')) sent.push(r.postDataJSON()); });
    const answered = () => page.waitForResponse((r) => r.url().endsWith('/schedule'));

    // A new timer from the workflow page: daily at 09:00 in the browser's zone, Monday ready.
    await page.evaluate(() => TW.shell.navigate('#workflow/report'));
    await page.getByRole('button', { name: '定时设置' }).click();
    await win.title('定时设置');
    const enable = page.locator('#timer-enable');
    assert.equal(await enable.getAttribute('aria-checked'), 'true');
    assert.equal(await page.locator('#timer-mode').inputValue(), 'daily');
    assert.equal(await page.locator('#timer-time').inputValue(), '09:00');
    assert.equal(await page.locator('#timer-zone').inputValue(), 'Asia/Shanghai');
    assert.equal(await page.locator('#timer-day-1').isVisible(), false);
    const text = await win.body.innerText();
    assert.match(text, /定时运行时使用的参数[\s\S]*主题[\s\S]*条数/);
    assert.doesNotMatch(text, /附件/, 'file inputs are not offered to timers');
    assert.match(text, /到点时请保持电脑唤醒并运行 Tarnwheel。休眠或退出期间错过的时间将跳过。/);
    assert.equal(await win.body.getByLabel('条数').inputValue(), '10', 'prefilled with the default');
    await shootBoth(page, 'window-timer-settings');

    // Weekly with no day checked is refused in the page.
    await page.locator('#timer-mode').selectOption('weekly');
    assert.equal(await page.locator('#timer-day-1').isChecked(), true);
    assert.equal(await page.locator('#timer-month-day').isVisible(), false);
    await page.locator('label[for="timer-day-1"]').click();
    await win.body.getByLabel('主题').fill('AI 安全');
    await win.body.getByLabel('条数').fill('5');
    await page.getByRole('button', { name: '保存定时' }).click();
    await page.waitForFunction(() => {
      const line = document.querySelector('#dialog-body .dialog-error');
      return line && !line.hidden && line.textContent === '请至少选择一个执行日。';
    });
    assert.equal(sent.length, 0);

    // Sunday and Monday go out Monday first.
    await page.locator('#timer-day-0').check();
    await page.locator('#timer-day-1').check();
    await shootBoth(page, 'window-timer-weekly');
    let done = answered();
    await page.getByRole('button', { name: '保存定时' }).click();
    assert.equal((await done).status(), 200);
    const weekly = { mode: 'weekly', time: '09:00', timezone: 'Asia/Shanghai', weekdays: [1, 0], inputs: { topic: 'AI 安全', limit: 5 } };
    assert.deepEqual(sent[0], { version: 1, revision: 0, plan: weekly });
    await page.waitForFunction(() => document.getElementById('notice').textContent === '定时设置已保存');
    assert.equal(await win.open(), false);
    await page.waitForFunction(() => (document.querySelector('.flow-head') || {}).textContent?.includes('每周一、日 09:00（Asia/Shanghai）'));
    let timer = (await card('report')).timer;
    assert.deepEqual([timer.revision, timer.weekdays, timer.inputs, timer.paused], [1, [0, 1], { limit: 5, topic: 'AI 安全' }, undefined]);

    // Pause from the card, then switch on again: the same plan, each time with the stored revision.
    await page.evaluate(() => TW.shell.navigate('#board'));
    const toggle = page.locator('.card[data-flow="report"] [data-action="timer-toggle"]');
    await page.waitForFunction(() => document.querySelector('.card[data-flow="report"] [data-action="timer-toggle"]')?.getAttribute('aria-checked') === 'true');
    assert.equal(await toggle.innerText(), '每周一、日 09:00');
    const stored = { mode: 'weekly', time: '09:00', timezone: 'Asia/Shanghai', weekdays: [0, 1], inputs: { limit: 5, topic: 'AI 安全' } };
    done = answered();
    await toggle.click();
    assert.equal((await done).status(), 200);
    assert.deepEqual(sent[1], { version: 1, revision: 1, plan: { ...stored, paused: true } });
    await page.waitForFunction(() => document.getElementById('notice').textContent === '定时已暂停');
    timer = (await card('report')).timer;
    assert.deepEqual([timer.revision, timer.paused], [2, true]);
    await page.waitForFunction(() => document.querySelector('.card[data-flow="report"] [data-action="timer-toggle"]')?.getAttribute('aria-checked') === 'false');
    done = answered();
    await toggle.click();
    assert.equal((await done).status(), 200);
    assert.deepEqual(sent[2], { version: 1, revision: 2, plan: { ...stored, paused: false } });
    await page.waitForFunction(() => document.getElementById('notice').textContent === '定时已开启');
    timer = (await card('report')).timer;
    assert.deepEqual([timer.revision, timer.paused, timer.weekdays], [3, undefined, [0, 1]]);

    // A paused once timer whose time has passed: switching it on opens the window, sends nothing.
    await backend.api('POST', '/api/workflows/once/schedule', {
      version: 1, revision: 0, plan: { mode: 'once', paused: true, time: '08:30', timezone: 'Asia/Shanghai', date: '2020-01-02' },
    });
    const onceToggle = page.locator('.card[data-flow="once"] [data-action="timer-toggle"]');
    await page.waitForFunction(() => (document.querySelector('.card[data-flow="once"] [data-action="timer-toggle"]') || {}).textContent === '仅一次 · 2020-01-02 08:30');
    await onceToggle.click();
    await win.title('定时设置');
    assert.equal(sent.length, 3);
    assert.equal(await enable.getAttribute('aria-checked'), 'true');
    assert.equal(await page.locator('#timer-mode').inputValue(), 'once');
    assert.equal(await page.locator('#timer-date').inputValue(), '2020-01-02');
    assert.equal(await page.locator('#timer-time').inputValue(), '08:30');
    await shootBoth(page, 'window-timer-once');
    // Saving it as it is: the program refuses a time in the past, the window stays.
    done = answered();
    await page.getByRole('button', { name: '保存定时' }).click();
    assert.equal((await done).status(), 400);
    await page.waitForFunction(() => {
      const line = document.querySelector('#dialog-body .dialog-error');
      return line && !line.hidden && line.textContent === '工作流定义无效：请选择将来的执行时间';
    });
    assert.equal(await win.open(), true);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('dialog').open);

    // Opened from the page, a paused timer shows the switch off and its settings disabled;
    // saving so keeps it paused, with the current revision.
    await page.evaluate(() => TW.shell.navigate('#workflow/once'));
    await page.getByRole('button', { name: '定时设置' }).click();
    await win.title('定时设置');
    assert.equal(await enable.getAttribute('aria-checked'), 'false');
    assert.equal(await page.locator('#timer-mode').isDisabled(), true);
    await shootBoth(page, 'window-timer-paused');
    done = answered();
    await page.getByRole('button', { name: '保存定时' }).click();
    assert.equal((await done).status(), 200);
    assert.deepEqual(sent[4], { version: 1, revision: 1, plan: { mode: 'once', paused: true, time: '08:30', timezone: 'Asia/Shanghai', date: '2020-01-02' } });
    await page.waitForFunction(() => document.getElementById('notice').textContent === '定时已暂停');
    assert.equal((await card('once')).timer.revision, 2);

    // Keyboard: the switch turns the settings on; Tab reaches the mode select.
    await page.getByRole('button', { name: '定时设置' }).click();
    await win.title('定时设置');
    await enable.focus();
    await page.keyboard.press('Space');
    assert.equal(await enable.getAttribute('aria-checked'), 'true');
    assert.equal(await page.locator('#timer-mode').isDisabled(), false);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'timer-mode');
    // An interval sends its minutes alone: the hidden time, zone and date stay behind.
    await page.locator('#timer-mode').selectOption('interval');
    assert.equal(await page.locator('#timer-minutes').inputValue(), '30');
    await page.locator('#timer-minutes').fill('15');
    done = answered();
    await page.locator('#timer-minutes').press('Enter');
    assert.equal((await done).status(), 200);
    assert.deepEqual(sent[5], { version: 1, revision: 2, plan: { mode: 'interval', minutes: 15 } });
    await page.waitForFunction(() => document.getElementById('notice').textContent === '定时设置已保存');
    timer = (await card('once')).timer;
    assert.deepEqual([timer.mode, timer.minutes, timer.revision, timer.date], ['interval', 15, 3, undefined]);

    assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), []);
  } finally {
    await backend.stop();
  }
});
