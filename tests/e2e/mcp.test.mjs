// The MCP endpoint with the official TypeScript clients: the 1.x SDK (the 2025 revisions with
// the initialize handshake) and the 2.x client (the stateless 2026-07-28 revision), over
// Streamable HTTP with a real token, against the real program.
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { openAgent, agentConfig } from './lib/agent.mjs';
import { request, start, tempDir } from './lib/program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.TW_SOURCE_DIR || path.resolve(here, '../..');
const require = createRequire(path.join(SOURCE_DIR, 'tools/js/package.json'));
const { Client: Client1 } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport: Transport1 } =
  require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const v2 = await import(require.resolve('@modelcontextprotocol/client'));

const AUTHORING = ['workflow_schema', 'list_credentials', 'ensure_credential', 'list_workflows',
  'get_workflow', 'preview_workflow', 'save_workflow_draft', 'get_workflow_run'];
const CONFLICT = '状态已变化，请刷新后再试';

function headersOf(token, extra = {}) {
  return { Authorization: `Bearer ${token}`, ...extra };
}

// A 1.x SDK client (initialize handshake), named `name`.
async function connect1(t, a, { token = a.token, name = 'e2e-sdk1', headers = {} } = {}) {
  const client = new Client1({ name, version: '1.0.0' });
  const transport = new Transport1(new URL(a.config.mcpUrl),
    { requestInit: { headers: headersOf(token, headers) } });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

// A 2.x client negotiating its version with server/discover.
async function connect2(t, a, { token = a.token, name = 'e2e-client2', mode = 'auto' } = {}) {
  const client = new v2.Client({ name, version: '2.0.0' }, { versionNegotiation: { mode } });
  const transport = new v2.StreamableHTTPClientTransport(new URL(a.config.mcpUrl),
    { requestInit: { headers: headersOf(token) } });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

// The JSON a tool answered, or its error text.
function resultOf(r) {
  assert.equal(r.content[0].type, 'text');
  return r.isError ? { error: r.content[0].text } : JSON.parse(r.content[0].text);
}

async function publish(a, def) {
  const saved = await a.call('POST', '/agent/workflows', { body: def });
  assert.equal(saved.status, 201, saved.body);
  const { version } = JSON.parse(saved.body);
  const res = await a.post(`/api/workflows/${def.id}/publish`, { version });
  assert.equal(res.status, 200, res.body);
  return version;
}

// Two file steps: the run's inputs are written, then read back as the output.
function fileFlow(id, extra = {}) {
  return {
    id, name: `文件 ${id}`, description: '写入再读取', trigger: 'manual',
    inputs: [
      { key: 'count', label: '数量', type: 'number', minimum: 1, maximum: 9 },
      { key: 'size', label: '大小', type: 'choice', options: ['5', '10', '20'], default: '10' },
    ],
    nodes: [
      { id: 'write', name: '写入', kind: 'write_json', path: `${id}.json`, next: 'read' },
      { id: 'read', name: '读取', kind: 'read_json', path: `${id}.json`, next: 'done' },
      { id: 'done', name: '完成', kind: 'end' },
    ],
    ...extra,
  };
}

// A code step that keeps its worker busy for a while (the interpreter has no clock).
function slowFlow(id, loops) {
  return {
    id, name: '慢任务', trigger: 'manual',
    nodes: [
      { id: 'spin', name: '计算', kind: 'code', next: 'done',
        code: `function run(input) { let x = 0; for (let i = 0; i < ${loops}; i++) { x = (x + i) % 7; } return { x }; }` },
      { id: 'done', name: '完成', kind: 'end' },
    ],
  };
}

// Polls get_workflow_run while the run is running, as agents are told to (a loaded machine may
// outlast a call's short wait); gives up after a minute.
async function settle(c, r) {
  for (let i = 0; i < 600 && r.status === 'running'; i++) {
    assert.equal(r.output, undefined);
    await new Promise((ok) => setTimeout(ok, 100));
    r = resultOf(await c.callTool({ name: 'get_workflow_run', arguments: { runId: r.runId } }));
  }
  return r;
}

function wfName(tools, id) {
  return tools.find((tool) => tool.name.startsWith(`wf_${id}_`));
}

test('the 1.x SDK connects, lists the authoring tools and calls each of them', async (t) => {
  const a = await openAgent(t);
  const c = await connect1(t, a);
  assert.equal(c.getServerVersion().name, 'tarnwheel2');
  assert.match(c.getInstructions(), /Only the local user enters secret values, approves permissions and publishes in Tarnwheel\.$/);
  const { tools } = await c.listTools();
  assert.deepEqual(tools.map((x) => x.name), AUTHORING);

  const schema = resultOf(await c.callTool({ name: 'workflow_schema', arguments: {} }));
  assert.equal(schema.schemaVersion, 10);
  const creds = resultOf(await c.callTool({ name: 'list_credentials', arguments: {} }));
  assert.deepEqual(Object.keys(creds), ['credentials', 'workspaceUnlocked']);
  const spec = schema.credentialExample.ensure_credential;
  const declared = resultOf(await c.callTool({ name: 'ensure_credential', arguments: spec }));
  assert.equal(declared.id, spec.id, JSON.stringify(declared));
  assert.equal(declared.ready, false);
  const listed = resultOf(await c.callTool({ name: 'list_workflows', arguments: {} }));
  assert.ok(listed.workflows.some((w) => w.id === 'inventory'));
  const one = resultOf(await c.callTool({ name: 'get_workflow', arguments: { id: 'inventory' } }));
  assert.equal(one.id, 'inventory');
  const rev = resultOf(await c.callTool({ name: 'get_workflow', arguments: { id: one.shortId, version: 1 } }));
  assert.equal(rev.version, 1);
  assert.equal(rev.id, 'inventory');
  assert.deepEqual(resultOf(await c.callTool({ name: 'get_workflow', arguments: {} })), { error: '请提供工作流 ID' });
  assert.deepEqual(resultOf(await c.callTool({ name: 'get_workflow', arguments: { id: 'inventory', version: 0 } })),
    { error: '工作流版本号须大于零' });
  assert.deepEqual(resultOf(await c.callTool({ name: 'get_workflow', arguments: { id: 'missing' } })),
    { error: '记录不存在' });

  const draft = schema.credentialExample.save_workflow_draft;
  const preview = resultOf(await c.callTool({ name: 'preview_workflow', arguments: draft }));
  assert.deepEqual(preview.steps, ['读取账号资料', '完成']);
  const receipt = resultOf(await c.callTool({ name: 'save_workflow_draft', arguments: draft }));
  assert.deepEqual([receipt.id, receipt.version, receipt.status], [draft.id, 1, 'draft']);
  assert.deepEqual(Object.keys(receipt.triggerNotes), ['schedule', 'webhook']);

  // Schema errors name the path of the bad value; validation errors come back in full.
  const bad = await c.callTool({ name: 'save_workflow_draft', arguments: { ...draft, nodes: [{ id: 'x', name: 'x', kind: 'nope' }] } });
  assert.equal(bad.isError, true);
  assert.match(bad.content[0].text, /\/nodes\/0\/kind: must be one of/);
  const extra = await c.callTool({ name: 'preview_workflow', arguments: { ...draft, colour: 'red' } });
  assert.match(extra.content[0].text, /\/colour: property is not allowed/);
  const unknownStep = await c.callTool({ name: 'preview_workflow', arguments: { ...draft, nodes: [{ id: 'a', name: 'a', kind: 'end' }, { id: 'b', name: 'b', kind: 'end' }] } });
  assert.equal(unknownStep.isError, true);
  assert.match(unknownStep.content[0].text, /^工作流定义无效/);
  assert.deepEqual(resultOf(await c.callTool({ name: 'get_workflow_run', arguments: { runId: 'nope' } })),
    { error: '记录不存在' });
  await assert.rejects(c.callTool({ name: 'no_such_tool', arguments: {} }), /Unknown tool/);
});

test('the 2.x client speaks the stateless revision; the 1.x SDK and plain requests the older ones', async (t) => {
  const a = await openAgent(t);
  const modern = await connect2(t, a);
  assert.equal(modern.getNegotiatedProtocolVersion(), '2026-07-28');
  const { tools } = await modern.listTools();
  assert.deepEqual(tools.map((x) => x.name), AUTHORING);
  const schema = resultOf(await modern.callTool({ name: 'workflow_schema', arguments: {} }));
  assert.equal(schema.examples.length, 6);

  const legacy2 = await connect2(t, a, { mode: 'legacy' });
  assert.equal(legacy2.getNegotiatedProtocolVersion(), '2025-11-25');
  assert.equal((await legacy2.listTools()).tools.length, AUTHORING.length);

  const legacy1 = await connect1(t, a);
  assert.equal(legacy1.transport.protocolVersion, '2025-11-25');

  // 2025-06-18 by hand: initialize keeps the client's version, later requests name it in the header.
  const post = (body, headers = {}) => request(a.config.mcpUrl, {
    method: 'POST',
    headers: { ...headersOf(a.token), 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers },
    body: JSON.stringify(body),
  });
  const init = await post({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'by-hand', version: '1' } } });
  assert.equal(init.status, 200, init.body);
  assert.equal(JSON.parse(init.body).result.protocolVersion, '2025-06-18');
  const old = await post({ jsonrpc: '2.0', id: 2, method: 'initialize', params: { protocolVersion: '2024-01-01', capabilities: {}, clientInfo: { name: 'x', version: '1' } } });
  assert.equal(JSON.parse(old.body).result.protocolVersion, '2025-11-25');
  const list = await post({ jsonrpc: '2.0', id: 3, method: 'tools/list' }, { 'MCP-Protocol-Version': '2025-06-18' });
  assert.equal(JSON.parse(list.body).result.tools.length, AUTHORING.length);
  const wrong = await post({ jsonrpc: '2.0', id: 4, method: 'tools/list' }, { 'MCP-Protocol-Version': '1999-01-01' });
  assert.equal(wrong.status, 400);

  // Stateless by hand: discovery, and a request without capabilities.
  const meta = { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} };
  const discover = JSON.parse((await post({ jsonrpc: '2.0', id: 5, method: 'server/discover', params: { _meta: meta } })).body).result;
  assert.deepEqual(discover.supportedVersions, ['2026-07-28', '2025-11-25', '2025-06-18']);
  assert.equal(discover.resultType, 'complete');
  assert.equal(discover._meta['io.modelcontextprotocol/serverInfo'].name, 'tarnwheel2');
  const future = await post({ jsonrpc: '2.0', id: 6, method: 'tools/list', params: { _meta: { ...meta, 'io.modelcontextprotocol/protocolVersion': '2099-01-01' } } });
  assert.equal(future.status, 400);
  assert.equal(JSON.parse(future.body).error.code, -32022);

  // No sessions, no streams; notifications and responses get 202.
  for (const method of ['GET', 'DELETE']) {
    const res = await request(a.config.mcpUrl, { method, headers: headersOf(a.token) });
    assert.equal(res.status, 405, method);
  }
  const note = await post({ jsonrpc: '2.0', method: 'notifications/initialized' });
  assert.equal(note.status, 202);
  assert.equal(note.body, '');
  // Bodies over the guard's limit: 413 with a body, not a dropped connection.
  const big = await post({ jsonrpc: '2.0', id: 7, method: 'tools/list', params: { pad: 'x'.repeat(3 * 1024 * 1024) } });
  assert.equal(big.status, 413);
  assert.ok(big.body.length > 0);
  // Without a token: the guard.
  const none = await request(a.config.mcpUrl, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(none.status, 401);
});

test('workflow tools: schema, one-call success, running then polled, other tokens, new versions', async (t) => {
  const a = await openAgent(t);
  await publish(a, fileFlow('quick'));
  const long = 'a'.repeat(32);
  await publish(a, fileFlow(`${long}-one`));
  await publish(a, fileFlow(`${long}-two`));
  await publish(a, { id: 'picker', name: '选目录', trigger: 'manual',
    nodes: [{ id: 'files', name: '列出', kind: 'list_directory', next: 'done' }, { id: 'done', name: '完成', kind: 'end' }] });

  const c = await connect2(t, a);
  let { tools } = await c.listTools();
  const quick = wfName(tools, 'quick');
  assert.match(quick.name, /^wf_quick_[0-9a-f]{10}_v1$/);
  assert.match(quick.title, /^#\d+ 文件 quick$/);
  assert.match(quick.description, /— 写入再读取。启动一次，尚未完成时请用 get_workflow_run 查询。$/);
  assert.deepEqual(quick.inputSchema.properties.size, { type: 'string', title: '大小', enum: ['5', '10', '20'], default: '10' });
  assert.deepEqual(quick.inputSchema.properties.count, { type: 'number', title: '数量', minimum: 1, maximum: 9 });
  assert.deepEqual(quick.inputSchema.required, ['count']);
  assert.equal(quick.inputSchema.additionalProperties, false);
  const longs = tools.filter((x) => x.name.startsWith(`wf_${long}_`));
  assert.equal(longs.length, 2);
  assert.notEqual(longs[0].name, longs[1].name);
  assert.equal(wfName(tools, 'picker'), undefined);

  // Two file steps finish within the call (unless the machine is very busy).
  const first = resultOf(await c.callTool({ name: quick.name, arguments: { count: 3 } }));
  assert.ok(['succeeded', 'running'].includes(first.status), JSON.stringify(first));
  const done = await settle(c, first);
  assert.equal(done.status, 'succeeded', JSON.stringify(done));
  assert.deepEqual(done.output, { count: 3, size: '10' });
  assert.deepEqual(done.files, ['quick.json']);
  assert.deepEqual(resultOf(await c.callTool({ name: 'get_workflow_run', arguments: { runId: done.runId } })), done);

  // Argument errors: the schema's, then the run start's own.
  const outOfRange = await c.callTool({ name: quick.name, arguments: { count: 30 } });
  assert.match(outOfRange.content[0].text, /\/count: must be at most 9/);
  const missing = await c.callTool({ name: quick.name, arguments: {} });
  assert.match(missing.content[0].text, /missing required property "count"/);

  // Another token does not see the run.
  const other = await agentConfig(a, 'codex');
  const c2 = await connect1(t, a, { token: other.token });
  assert.deepEqual(resultOf(await c2.callTool({ name: 'get_workflow_run', arguments: { runId: done.runId } })),
    { error: '记录不存在' });

  // A new version replaces the tool; the old name answers the conflict.
  await publish(a, fileFlow('quick', { name: '文件 quick 二' }));
  ({ tools } = await c.listTools());
  const quick2 = wfName(tools, 'quick');
  assert.match(quick2.name, /_v2$/);
  assert.equal(tools.filter((x) => x.name.startsWith('wf_quick_')).length, 1);
  assert.deepEqual(resultOf(await c.callTool({ name: quick.name, arguments: { count: 1 } })), { error: CONFLICT });
});

test('a slow workflow answers running, and polling returns its result', async (t) => {
  const a = await openAgent(t);
  await publish(a, slowFlow('slow', 600000000));
  const c = await connect1(t, a);
  const tool = wfName((await c.listTools()).tools, 'slow');
  const started = Date.now();
  const first = resultOf(await c.callTool({ name: tool.name, arguments: {} }));
  assert.equal(first.status, 'running', JSON.stringify(first));
  assert.equal(first.output, undefined);
  assert.ok(Date.now() - started < 5000);
  const last = await settle(c, first);
  assert.equal(last.status, 'succeeded', JSON.stringify(last));
  assert.deepEqual(Object.keys(last.output), ['x']);
});

test('twenty agents calling at once each get their own run', async (t) => {
  const a = await openAgent(t);
  // One write step: every run writes the same file, and each returns its own inputs.
  await publish(a, { ...fileFlow('shared'), nodes: [
    { id: 'write', name: '写入', kind: 'write_json', path: 'shared.json', next: 'done' },
    { id: 'done', name: '完成', kind: 'end' }] });
  // The setup guide hands out one token per client: nine tokens among twenty agents.
  const ids = ['codex', 'claude', 'cursor', 'vscode', 'openclaw', 'hermes', 'gemini', 'workbuddy', 'doubao'];
  const byClient = await Promise.all(ids.map((id) => agentConfig(a, id).then((c) => c.token)));
  const tokens = Array.from({ length: 20 }, (_, i) => byClient[i % ids.length]);
  const clients = await Promise.all(tokens.map((token) => connect1(t, a, { token })));
  const results = await Promise.all(clients.map((c, i) => c.listTools().then(({ tools }) =>
    c.callTool({ name: wfName(tools, 'shared').name, arguments: { count: (i % 9) + 1 } }))
    .then((r) => settle(c, resultOf(r)))));
  assert.equal(new Set(results.map((r) => r.runId)).size, 20);
  results.forEach((r, i) => {
    assert.equal(r.status, 'succeeded', JSON.stringify(r));
    assert.equal(r.output.count, (i % 9) + 1);
  });
  // A run is read back by its own token only.
  const mine = resultOf(await clients[0].callTool({ name: 'get_workflow_run', arguments: { runId: results[0].runId } }));
  assert.equal(mine.runId, results[0].runId);
  const theirs = resultOf(await clients[1].callTool({ name: 'get_workflow_run', arguments: { runId: results[0].runId } }));
  assert.deepEqual(theirs, { error: '记录不存在' });
});

test('a run started by an agent survives the program stopping mid-run', async (t) => {
  const data = await tempDir(t);
  const open = async () => {
    const p = start(['--data', data]);
    t.after(() => p.stop());
    const info = await p.ready();
    const res = await request(info.link);
    const cookie = res.headers['set-cookie'][0].split(';')[0];
    const origin = `http://${info.host}`;
    const get = (path) => request(p.url(path), { headers: { Cookie: cookie } });
    const post = (path, body) => request(p.url(path), {
      method: 'POST', headers: { Cookie: cookie, Origin: origin }, body: JSON.stringify(body) });
    const config = await agentConfig({ get });
    const call = (method, path, { body } = {}) => request(p.url(path), {
      method, headers: { Authorization: `Bearer ${config.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body) });
    return { p, get, post, call, config, token: config.token };
  };
  const first = await open();
  await publish(first, slowFlow('endless', 1e15));
  const c = await connect1(t, first);
  const tool = wfName((await c.listTools()).tools, 'endless');
  const started = resultOf(await c.callTool({ name: tool.name, arguments: {} }));
  assert.equal(started.status, 'running');
  await c.close();
  assert.equal((await first.p.stop()).code, 0);

  // The same token reads the run back after the restart: stopped, not lost.
  const second = await open();
  const again = await connect2(t, { ...second, token: first.token });
  const run = resultOf(await again.callTool({ name: 'get_workflow_run', arguments: { runId: started.runId } }));
  assert.equal(run.runId, started.runId);
  assert.equal(run.status, 'interrupted', JSON.stringify(run));
});
