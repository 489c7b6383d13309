// The agent REST API with a real token: the design schema, reading workflows, the design
// preview, saving drafts, and how bodies are refused.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assertJson, openAgent } from './lib/agent.mjs';

const NEED_JSON = 'Use Content-Type: application/json';
const ONE_OBJECT = 'Expected a single JSON object';

function draftOf(id, extra = {}) {
  return {
    id, name: `草稿 ${id}`, trigger: 'manual',
    nodes: [{ id: 'done', name: '完成', kind: 'end' }],
    ...extra,
  };
}

test('the design schema is served whole and the same every time', async (t) => {
  const a = await openAgent(t);
  const res = await a.call('GET', '/agent/schema');
  assertJson(res, 200, undefined, 'schema');
  const schema = JSON.parse(res.body);
  assert.equal(schema.schemaVersion, 10);
  assert.equal(Object.keys(schema).length, 22);
  assert.deepEqual(Object.keys(schema), [...Object.keys(schema)].sort());
  assert.equal(schema.examples.length, 6);
  assert.equal(schema.designGuide.length, 11);
  assert.equal(schema.workflow.additionalProperties, false);
  assert.deepEqual(schema.credentialSpec.required, ['id', 'name', 'origin', 'header', 'scheme']);
  // "<" in the guide travels escaped.
  assert.match(res.body, /input\.\\u003ckey\\u003e/);
  assert.equal((await a.call('GET', '/agent/schema')).body, res.body);
  // Only GET: the router's own 405.
  const post = await a.call('POST', '/agent/schema', { body: {} });
  assert.equal(post.status, 405);
});

test('workflows are listed and read by ID or short number', async (t) => {
  const a = await openAgent(t);
  const list = await a.call('GET', '/agent/workflows');
  assertJson(list, 200, undefined, 'list');
  const cards = JSON.parse(list.body);
  assert.ok(Array.isArray(cards));
  const sample = cards.find((c) => c.id === 'inventory');
  assert.ok(sample, list.body);
  // The summary view carries no runs of their own beyond the empty list.
  assert.deepEqual(sample.runs, []);

  const byId = await a.call('GET', '/agent/workflows/inventory');
  assertJson(byId, 200, undefined, 'by id');
  const card = JSON.parse(byId.body);
  assert.equal(card.id, 'inventory');
  const byNumber = await a.call('GET', `/agent/workflows/${encodeURIComponent(card.shortId)}`);
  assert.equal(byNumber.body, byId.body);

  for (const ref of ['missing', encodeURIComponent('#999')]) {
    assertJson(await a.call('GET', `/agent/workflows/${ref}`), 404, { error: '记录不存在' }, ref);
  }
});

test('a draft is saved with its receipt and shows up as the pending draft', async (t) => {
  const a = await openAgent(t);
  const schema = JSON.parse((await a.call('GET', '/agent/schema')).body);
  const arxiv = schema.examples.find((e) => e.id === 'arxiv-papers');

  const first = await a.call('POST', '/agent/workflows', { body: arxiv });
  assertJson(first, 201, { id: 'arxiv-papers', version: 1, status: 'draft' }, 'draft');
  assert.equal(first.body, '{"id":"arxiv-papers","version":1,"status":"draft"}\n');

  // A revision of the same ID; the receipt carries the definition's trigger notes first.
  const withMail = {
    ...arxiv,
    nodes: [arxiv.nodes[0],
      { id: 'mail', name: '发送', kind: 'send_scheduled_mail', recipient: 'me@example.com', next: 'done' },
      { id: 'done', name: '完成', kind: 'end' }],
  };
  withMail.nodes[0] = { ...arxiv.nodes[0], next: 'mail' };
  const second = await a.call('POST', '/agent/workflows', { body: withMail });
  assert.equal(second.status, 201, second.body);
  const receipt = JSON.parse(second.body);
  assert.deepEqual(Object.keys(receipt), ['triggerNotes', 'id', 'version', 'status']);
  assert.equal(receipt.version, 2);
  assert.deepEqual(Object.keys(receipt.triggerNotes), ['manual', 'schedule', 'webhook']);

  const card = JSON.parse((await a.call('GET', '/agent/workflows/arxiv-papers')).body);
  assert.equal(card.published, false);
  assert.equal(card.version, 2);
  assert.deepEqual(card.tags, ['研究', '论文']);
});

test('preview describes the candidate and saves nothing', async (t) => {
  const a = await openAgent(t);
  const folder = {
    id: 'folder', name: '列目录', trigger: 'manual',
    nodes: [{ id: 'files', name: '列出', kind: 'list_directory', next: 'done' },
      { id: 'done', name: '完成', kind: 'end' }],
  };
  const res = await a.call('POST', '/agent/workflows/preview', { body: folder });
  assertJson(res, 200, {
    triggerNotes: {
      schedule: ['此步骤每次都需要在电脑上选择目录，只支持手动启动。'],
      webhook: ['此步骤每次都需要在电脑上选择目录，只支持手动启动。'],
    },
    manualStart: '点击运行后选择目录，取消选择不会创建运行记录',
    permissions: ['list:运行时选择的目录（仅当前层文件名和大小）'],
    steps: ['列出', '完成'],
  }, 'folder preview');

  const scheduled = {
    ...draftOf('scheduled'),
    schedule: { time: '09:00', timezone: 'Asia/Shanghai' },
    inputs: [{ key: 'n', label: '数量', type: 'number', default: 3 }],
  };
  const s = JSON.parse((await a.call('POST', '/agent/workflows/preview', { body: scheduled })).body);
  assert.equal(s.scheduledStart, '每天 09:00 (Asia/Shanghai) 自动开始，使用 inputs 中的默认值');
  assert.deepEqual(s.inputs, scheduled.inputs);

  assertJson(await a.call('GET', '/agent/workflows/folder'), 404, { error: '记录不存在' }, 'not saved');
});

test('definitions that fail the checks get 422 with the full message', async (t) => {
  const a = await openAgent(t);
  const cases = [
    [draftOf('-bad'), '工作流定义无效: 请提供有效的工作流 ID 和名称'],
    [draftOf('x', { trigger: 'timer' }), '工作流定义无效: 请选择 manual 或 webhook 触发'],
    [draftOf('x', { nodes: [{ id: 'a', name: 'A', kind: 'code', code: 'function run(i){return i}', next: 'b' }] }),
      '工作流定义无效: 步骤 a 引用了不存在的步骤 "b"'],
  ];
  for (const [body, error] of cases) {
    for (const path of ['/agent/workflows/preview', '/agent/workflows']) {
      assertJson(await a.call('POST', path, { body }), 422, { error }, `${path} ${error}`);
    }
  }
  // An undeclared credential is refused by the save (the preview looks up no credential).
  const fetcher = draftOf('fetch', {
    nodes: [{ id: 'get', name: '读取', kind: 'http_json', url: 'https://api.github.com/user', credential: 'nobody', next: 'done' },
      { id: 'done', name: '完成', kind: 'end' }],
  });
  assert.equal((await a.call('POST', '/agent/workflows/preview', { body: fetcher })).status, 200);
  const saved = await a.call('POST', '/agent/workflows', { body: fetcher });
  assert.equal(saved.status, 422, saved.body);
  assert.match(JSON.parse(saved.body).error, /^工作流定义无效：.*nobody/);
  assertJson(await a.call('GET', '/agent/workflows/fetch'), 404, { error: '记录不存在' }, 'nothing saved');
});

test('request bodies: media type, unknown members, several values, size', async (t) => {
  const a = await openAgent(t);
  const body = JSON.stringify(draftOf('bodies'));
  const post = (text, headers = {}) => a.call('POST', '/agent/workflows/preview',
    { body: text, headers: { 'Content-Type': 'application/json', ...headers } });

  assert.equal((await post(body, { 'Content-Type': 'application/json; charset=utf-8' })).status, 200);
  assert.equal((await post(body, { 'Content-Type': 'Application/JSON' })).status, 200);
  for (const type of ['text/plain', 'application/jsonx', '']) {
    assertJson(await post(body, { 'Content-Type': type }), 415, { error: NEED_JSON }, type);
  }
  assertJson(await post(JSON.stringify({ ...draftOf('x'), extra: 1 })), 400,
    { error: 'json: unknown field "extra"' }, 'unknown member');
  assertJson(await post(`${body} ${body}`), 400, { error: ONE_OBJECT }, 'two values');
  assertJson(await post(`${body} x`), 400, { error: ONE_OBJECT }, 'trailing text');
  assert.equal((await post(`${body} \n`)).status, 200);
  const broken = await post('{"id":');
  assert.equal(broken.status, 400);
  assert.ok(JSON.parse(broken.body).error.length > 0);
  assert.equal((await post('')).status, 400);

  // Over the 2 MiB of the guard: 413 with the error body, and the connection answered.
  const big = JSON.stringify({ ...draftOf('big'), description: 'x'.repeat(2 * 1024 * 1024) });
  const tooLarge = await post(big);
  assertJson(tooLarge, 413, { error: 'http: request body too large' }, 'too large');
  // Just under the limit is read whole.
  const fits = JSON.stringify({ ...draftOf('fits'), description: 'x'.repeat(2 * 1024 * 1024 - 300) });
  assert.equal((await post(fits)).status, 200);
});

// Every working example of the schema previews and saves as a draft; the credential example's
// draft after its credential is declared, the way the schema tells an agent to.
test('every schema example previews and saves', async (t) => {
  const a = await openAgent(t);
  const schema = JSON.parse((await a.call('GET', '/agent/schema')).body);
  const credentialDraft = schema.credentialExample.save_workflow_draft;
  for (const example of [...schema.examples, credentialDraft]) {
    const preview = await a.call('POST', '/agent/workflows/preview', { body: example });
    assertJson(preview, 200, undefined, `preview ${example.id}`);
    assert.deepEqual(JSON.parse(preview.body).steps, example.nodes.map((n) => n.name), example.id);
  }
  assert.deepEqual(JSON.parse((await a.call('POST', '/agent/workflows/preview', { body: credentialDraft })).body).permissions,
    ['credential:github-account', 'network:https://api.github.com']);

  const declared = await a.call('POST', '/agent/credentials', { body: schema.credentialExample.ensure_credential });
  assertJson(declared, 200, { ...schema.credentialExample.ensure_credential, ready: false }, 'example credential');
  for (const example of [...schema.examples, credentialDraft]) {
    const saved = await a.call('POST', '/agent/workflows', { body: example });
    assert.equal(saved.status, 201, `${example.id}: ${saved.body}`);
    assert.equal(JSON.parse(saved.body).version, 1, example.id);
    const card = JSON.parse((await a.call('GET', `/agent/workflows/${example.id}`)).body);
    assert.equal(card.name, example.name, example.id);
    assert.equal(card.published, false, example.id);
  }
});

test('credentials: agents declare and list slots, never a secret', async (t) => {
  const a = await openAgent(t);
  const SECRET = 'ghp_secret-value-0123456789';
  const slot = { id: 'gh', name: 'GitHub 账号', origin: 'https://api.github.com', header: 'Authorization', scheme: 'bearer' };
  assertJson(await a.call('GET', '/agent/credentials'), 200, [], 'none yet');

  assertJson(await a.call('POST', '/agent/credentials', { body: slot }), 200, { ...slot, ready: false }, 'declared');
  // The same binding written another way confirms the stored slot, whose name wins.
  assertJson(await a.call('POST', '/agent/credentials', {
    body: { ...slot, name: '别的名字', origin: 'https://API.GitHub.com:443/', header: 'authorization' },
  }), 200, { ...slot, ready: false }, 'declared again');
  const model = { id: 'llm', name: '模型', origin: '', header: '', scheme: 'model' };
  assertJson(await a.call('POST', '/agent/credentials', { body: model }), 200, { ...model, ready: false }, 'model slot');

  // Refusals: the store's check in full, a conflict without its detail, the fixed body message.
  const refusals = [
    [{ ...slot, scheme: 'raw' }, 409, '状态已变化，请刷新后再试', 'another scheme'],
    [{ ...slot, id: 'x', origin: 'https://api.github.com/user' }, 422,
      '工作流定义无效：凭证来源请只填写 HTTPS 协议、主机及可选端口', 'origin with a path'],
    [{ ...slot, id: 'x', origin: 'https://127.0.0.1' }, 422, '工作流定义无效：凭证来源需要有效的 HTTPS 地址', 'not public'],
    [{ ...slot, id: '-x' }, 422, '工作流定义无效：凭证需要有效的 ID 和名称', 'bad id'],
    [{ ...slot, id: 'x', secret: SECRET }, 400, '请按凭证接口定义提交 JSON 对象，仅使用已声明的字段', 'a secret member'],
    ['{"id":', 400, '请按凭证接口定义提交 JSON 对象，仅使用已声明的字段', 'broken JSON'],
    [`${JSON.stringify(slot)}{}`, 400, 'Expected a single JSON object', 'two values'],
  ];
  for (const [body, status, error, what] of refusals) {
    assertJson(await a.call('POST', '/agent/credentials', { body }), status, { error }, what);
  }
  assertJson(await a.call('POST', '/agent/credentials', { body: JSON.stringify(slot), headers: { 'Content-Type': 'text/plain' } }),
    415, { error: NEED_JSON }, 'media type');
  // Without a valid token nothing is read or declared.
  for (const token of [null, 'f'.repeat(64)]) {
    assert.equal((await a.call('GET', '/agent/credentials', { token })).status, 401);
    assert.equal((await a.call('POST', '/agent/credentials', { token, body: { ...slot, id: 'sneaky' } })).status, 401);
  }

  // The user fills the secret in the workbench; the agent sees readiness, never the value.
  assert.equal((await a.post('/api/credentials/gh/value', { value: SECRET })).status, 200);
  const listed = await a.call('GET', '/agent/credentials');
  assertJson(listed, 200, [{ ...slot, ready: true }, { ...model, ready: false }], 'listed after filling');
  const confirmed = await a.call('POST', '/agent/credentials', { body: slot });
  assertJson(confirmed, 200, { ...slot, ready: true }, 'confirmed after filling');
  for (const res of [listed, confirmed]) assert.equal(res.body.includes(SECRET), false);
  // The workbench reads agents' declarations as its own slots.
  const workbench = JSON.parse((await a.get('/api/credentials')).body);
  assert.deepEqual(workbench.credentials.map((c) => c.id), ['gh', 'llm']);
});
