// Credentials in the workbench against the real program and a real Secret Service on a private
// bus: declaring a credential and filling its secret from the page, a review that shows the
// credential references with their bindings (publishing only once they are read), a run that
// waits for credentials filled from its window and then continued, and deleting with users.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startBackend, openWorkbench, trackStateAnswers } from './lib/browser.mjs';
import { dialog, shootBoth } from './lib/windows.mjs';
import { startSecretService } from './lib/secret_service.mjs';

let browser;
let service;
before(async () => {
  service = await startSecretService();
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
  await service.stop();
});

const SECRET = 'tok-weather-0123456789';

const FORECAST = {
  id: 'forecast', name: '天气看板', description: '读取天气和行情，交给模型评分。', trigger: 'manual', nodes: [
    { id: 'weather', name: '取天气', kind: 'http_json', url: 'https://api.weather.example.com/v1/today', credential: 'weather', next: 'stock' },
    { id: 'stock', name: '取行情', kind: 'http_json', url: 'https://api.stock.example.com/v1/quote', credential: 'stock', next: 'score' },
    { id: 'score', name: '模型评分', kind: 'model_json', credential: 'scorer', prompt: '给出 JSON 评分', next: 'end' },
    { id: 'end', name: '完成', kind: 'end' },
  ],
};

test('credentials: declare and fill from the page, review with bindings, a waiting run continued, delete with users', async () => {
  const backend = await startBackend({ real: true, env: service.env });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const win = dialog(page);
    const agent = async (method, pathname, body) => {
      const { token } = await backend.api('GET', '/api/agent/config');
      const res = await fetch(backend.origin + pathname, {
        method, headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      assert.ok(res.ok, `${pathname}: ${res.status} ${text}`);
      return JSON.parse(text);
    };
    const row = (id) => page.locator(`#manage-body .cred-row[data-credential="${id}"]`);
    const noticeSays = (text) => page.waitForFunction((t) => document.getElementById('notice').textContent === t, text);

    // The page, empty; then declaring a credential opens its secret window.
    await page.getByRole('link', { name: '凭证管理' }).click();
    await page.getByText('还没有工作流凭证。可以添加一项，也可以让 Agent 编写工作流时创建占位。').waitFor();
    assert.equal(await page.locator('#manage-heading').innerText(), '凭证管理');
    await page.getByRole('button', { name: '添加凭证' }).click();
    await win.title('添加工作流凭证');
    assert.equal(await page.getByLabel('请求标头名称').inputValue(), 'Authorization');
    // Browser validation: nothing is sent while a field is empty.
    await page.getByRole('button', { name: '保存设置，填写密钥' }).click();
    await win.title('添加工作流凭证');
    await page.getByLabel('显示名称').fill('  天气服务 ');
    await page.getByLabel('凭证标识').fill('weather');
    await page.getByLabel('允许的 HTTPS 站点').fill('https://API.Weather.example.com');
    await page.getByLabel('标头值格式').selectOption('bearer');
    await shootBoth(page, 'window-credential-declare');
    await page.getByRole('button', { name: '保存设置，填写密钥' }).click();
    await win.title('填写密钥');
    let text = await win.body.innerText();
    assert.match(text, /天气服务\s*标识 · weather/);
    assert.match(text, /允许的站点\s*https:\/\/api\.weather\.example\.com/);
    assert.match(text, /请求标头\s*Authorization · Bearer 令牌/);
    assert.match(text, /只填令牌本身，发送请求时会自动加上 Bearer 前缀。/);
    await shootBoth(page, 'window-credential-secret');
    await page.getByLabel('密钥', { exact: true }).fill(SECRET);
    await page.keyboard.press('Enter');
    await noticeSays('密钥已保存');
    assert.equal(await win.open(), false);
    await row('weather').locator('.badge', { hasText: '已保存' }).waitFor();
    await page.getByText('有已保存的凭证。启用定时或 Webhook 前，可先解锁本次工作区。').waitFor();
    await page.getByRole('button', { name: '解锁工作区' }).click();
    await page.getByText('工作区已解锁 · 本次启动期间可直接使用已保存的凭证。').waitFor();

    // An agent declares two placeholders and saves a draft that uses all three; the page follows.
    await agent('POST', '/agent/credentials', { id: 'stock', name: '行情接口', origin: 'https://api.stock.example.com', header: 'X-Api-Key', scheme: 'raw' });
    await agent('POST', '/agent/credentials', { id: 'scorer', name: '评分模型', origin: '', header: '', scheme: 'model' });
    await agent('POST', '/agent/workflows', FORECAST);
    await row('scorer').waitFor();
    await page.waitForFunction(() => /用于 天气看板 · v1 · 取天气/.test(document.getElementById('manage-body').textContent));
    assert.match(await page.locator('.cred-panel .panel-head').innerText(), /3 项 · 2 项待填写/);
    assert.equal(await row('scorer').getByRole('button').first().innerText(), '配置模型');
    assert.match(await row('scorer').innerText(), /模型提供者的 API 地址、模型名称和密钥由你在本机填写。/);
    assert.equal(await row('stock').getByRole('button').first().innerText(), '填写密钥');
    await shootBoth(page, 'page-credentials');
    // Narrow: nothing spills sideways.
    await page.setViewportSize({ width: 375, height: 800 });
    assert.equal(await page.evaluate(() => { const el = document.getElementById('scroller'); return el.scrollWidth <= el.clientWidth; }), true);
    await page.setViewportSize({ width: 1360, height: 900 });
    // Saving a saved credential with an empty field keeps its secret and sends nothing.
    const saves = [];
    page.on('request', (r) => { if (r.url().endsWith('/value')) saves.push(r.url()); });
    await row('weather').getByRole('button', { name: '更新密钥' }).click();
    await win.title('更新密钥');
    assert.equal(await page.getByLabel('密钥', { exact: true }).getAttribute('placeholder'), '••••••••');
    assert.match(await win.body.innerText(), /密钥已配置。留空保存会继续使用原密钥，输入新密钥可替换。/);
    await page.getByRole('button', { name: '保存密钥' }).click();
    await noticeSays('已保留原密钥');
    assert.equal(await win.open(), false);

    // The review: references at once, bindings once read; publishing waits for them.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/credentials', async (route) => { await held; await route.continue(); });
    await page.getByRole('link', { name: '工作流看板' }).click();
    await page.locator('.card[data-flow="forecast"] [data-action="review"]').click();
    await win.title('审阅草稿');
    text = await win.body.innerText();
    assert.match(text, /工作流凭证[\s\S]*取天气\s*凭证 weather\s*https:\/\/api\.weather\.example\.com\/v1\/today/);
    assert.match(text, /取行情\s*凭证 stock/);
    assert.match(text, /模型评分\s*凭证 scorer/);
    assert.match(text, /正在读取绑定的站点和请求标头…/);
    assert.equal(await page.locator('#dialog-publish').isDisabled(), true);
    release();
    await page.locator('#dialog-publish:not([disabled])').waitFor();
    await page.unroute('**/api/credentials');
    text = await win.body.innerText();
    assert.doesNotMatch(text, /正在读取绑定的站点和请求标头…/);
    assert.match(text, /取行情\s*凭证 stock[\s\S]*允许的站点\s*https:\/\/api\.stock\.example\.com\s*请求标头\s*X-Api-Key · 直接使用密钥值/);
    assert.match(text, /模型评分\s*凭证 scorer\s*模型提供者的 API 地址/);
    await shootBoth(page, 'window-review-credentials');
    // A step window shows its reference too; back in the review, publishing stays possible.
    await win.body.getByRole('button', { name: /^查看步骤 取行情/ }).click();
    await win.title('取行情');
    await win.body.getByText('X-Api-Key · 直接使用密钥值').waitFor();
    await win.body.getByRole('button', { name: '返回审阅' }).click();
    await win.title('审阅草稿');
    assert.equal(await page.locator('#dialog-publish').isDisabled(), false);
    await page.locator('#dialog-publish').click();
    await noticeSays('v1 已发布');

    // A run waits for the two placeholders: its window opens, "稍后处理" keeps it closed.
    const answers = await trackStateAnswers(page);
    await page.getByRole('button', { name: '▷ 运行工作流' }).click();
    await win.title('运行等待凭证');
    await win.body.getByRole('button', { name: '继续本次运行' }).waitFor();
    text = await win.body.innerText();
    assert.match(text, /天气看板 · v1\s*手动运行 · .* · 运行 [0-9a-f]{24}/);
    assert.match(text, /请为以下站点填写所需密钥。保存后可继续这次运行。/);
    assert.equal(await win.body.locator('.cred-row').count(), 2);
    assert.equal(await win.body.getByRole('button', { name: '继续本次运行' }).isDisabled(), true);
    await win.body.getByRole('button', { name: '稍后处理' }).click();
    assert.equal(await win.open(), false);
    const seen = await answers.count();
    await answers.waitFor(seen + 2);
    assert.equal(await win.open(), false, 'the prompt stays closed for the same credentials');

    // "补充凭证" (on the page's banner, and in the run's record) opens it again; both secrets
    // are filled from it, then the run continues.
    assert.equal(await page.locator('.banner').getByRole('button', { name: '补充凭证' }).isEnabled(), true);
    await page.getByRole('button', { name: '查看运行记录' }).click();
    await win.title('运行详情');
    await win.body.getByRole('button', { name: '补充凭证' }).click();
    await win.title('运行等待凭证');
    await win.body.locator('.cred-row[data-credential="stock"]').waitFor();
    await shootBoth(page, 'window-credential-wait');
    await win.body.locator('.cred-row[data-credential="stock"]').getByRole('button', { name: '填写密钥' }).click();
    await win.title('填写密钥');
    assert.match(await win.body.innerText(), /填入服务要求的完整标头值。/);
    await page.getByLabel('密钥', { exact: true }).fill('stock-key-42');
    await page.getByRole('button', { name: '保存密钥' }).click();
    await win.title('运行等待凭证');
    await win.body.locator('.dialog-error.note', { hasText: '密钥已保存' }).waitFor();
    await win.body.locator('.cred-row[data-credential="stock"] .badge', { hasText: '已保存' }).waitFor();
    await win.body.getByRole('button', { name: '配置模型' }).click();
    await win.title('配置模型凭证');
    await page.getByLabel('模型提供者的 API 基础地址').fill('https://api.models.example.com/v1');
    await page.getByLabel('模型名称').fill('grader-1');
    await page.getByLabel('密钥', { exact: true }).fill('model-key-7');
    await shootBoth(page, 'window-credential-model');
    await page.getByRole('button', { name: '保存模型凭证' }).click();
    await win.title('运行等待凭证');
    await win.body.getByText('所需凭证已就绪，可以继续这次运行。').waitFor();
    const waiting = (await backend.api('GET', '/api/state?view=board')).workflows.find((w) => w.id === 'forecast').runs[0];
    assert.equal(waiting.status, 'waiting_credentials');
    assert.deepEqual(saves.map((u) => u.split('/').slice(-2, -1)[0]), ['stock', 'scorer']);
    await win.body.getByRole('button', { name: '继续本次运行' }).click();
    await page.waitForFunction(() => !document.getElementById('dialog').open);
    const resumed = await backend.api('GET', '/api/runs/' + waiting.id);
    assert.notEqual(resumed.status, 'waiting_credentials');
    assert.equal(await page.evaluate(() => TW.store.data.followedRun && TW.store.data.followedRun.id), waiting.id);
    const credentials = await backend.api('GET', '/api/credentials');
    assert.deepEqual(credentials.credentials.map((c) => [c.id, c.ready]).sort(), [['scorer', true], ['stock', true], ['weather', true]]);
    assert.ok(!JSON.stringify(credentials).includes(SECRET), 'no secret comes back');

    // Deleting a credential that a workflow uses removes its secret only; then only "返回" is left.
    await page.getByRole('link', { name: '凭证管理' }).click();
    await row('weather').getByRole('button', { name: '删除' }).click();
    await win.title('删除凭证');
    await win.body.getByRole('button', { name: '移除密钥' }).waitFor();
    assert.match(await win.body.innerText(), /以下工作流仍引用此凭证。\s*天气看板 · #\d+\s*移除密钥后，凭证将显示为「待填写」。/);
    await shootBoth(page, 'window-credential-delete');
    await win.body.getByRole('button', { name: '移除密钥' }).click();
    await noticeSays('已移除密钥');
    await row('weather').locator('.badge', { hasText: '待填写' }).waitFor();
    await row('weather').getByRole('button', { name: '删除' }).click();
    await win.body.getByText('此凭证已是「待填写」。解除工作流引用后可以删除这项配置。').waitFor();
    assert.deepEqual(await win.body.getByRole('button').allInnerTexts(), ['返回']);
    await win.body.getByRole('button', { name: '返回' }).click();

    // An unused credential goes entirely.
    await backend.api('POST', '/api/credentials', { id: 'spare', name: '备用', origin: 'https://spare.example.com', header: 'Authorization', scheme: 'bearer' });
    await row('spare').waitFor();
    await row('spare').getByRole('button', { name: '删除' }).click();
    await win.body.getByText('删除后，工作区将移除这项配置和已保存的密钥。').waitFor();
    await win.body.getByRole('button', { name: '删除凭证' }).click();
    await noticeSays('已删除凭证');
    await row('spare').waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});

test('an open record of the watched run gives way to the waiting window when the run starts to wait', async () => {
  // The first step spins for a few seconds, so that the record opens while the run is still running
  // and the secret can be removed before the second step needs it.
  const spin = {
    id: 'later', name: '稍后取数', description: '', trigger: 'manual', nodes: [
      { id: 'spin', name: '计算', kind: 'code', next: 'fetch',
        code: 'function run(input) { let x = 0; for (let i = 0; i < 500000000; i++) { x = (x + i) % 7; } return { x }; }' },
      { id: 'fetch', name: '取数', kind: 'http_json', url: 'https://api.later.example.com/v1/data', credential: 'later', next: 'end' },
      { id: 'end', name: '完成', kind: 'end' },
    ],
  };
  const backend = await startBackend({ real: true, env: service.env });
  try {
    const { page, errors } = await openWorkbench(browser, backend);
    const win = dialog(page);
    await backend.api('POST', '/api/credentials', { id: 'later', name: '稍后', origin: 'https://api.later.example.com', header: 'Authorization', scheme: 'bearer' });
    await backend.agentDraft(spin);
    await backend.api('POST', '/api/workflows/later/publish', { version: 1 });
    await backend.api('POST', '/api/credentials/later/value', { value: 'tok-later' });
    await page.evaluate(() => TW.shell.navigate('#workflow/later'));
    await page.getByRole('button', { name: '▷ 运行工作流' }).click();
    await page.getByRole('button', { name: '查看运行记录' }).click();
    await win.title('运行详情');
    assert.match(await win.body.innerText(), /运行中/);
    // The secret goes while the first step still runs, so the second one waits for it.
    const { workflows } = await backend.api('GET', '/api/credentials/later/usage');
    await backend.api('POST', '/api/credentials/later/delete', { workflows });
    await win.title('运行等待凭证');
    await win.body.locator('.cred-row[data-credential="later"]').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await backend.stop();
  }
});
