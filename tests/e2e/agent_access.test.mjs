// Agent access: the setup tokens the workbench hands out, revoking them, and the token guard in
// front of /agent/ (and what a token does not open).
import assert from 'node:assert/strict';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { request, tempDir } from './lib/program.mjs';
import { agentConfig, assertJson, openAgent } from './lib/agent.mjs';

const require = createRequire(path.join(process.env.TW_SOURCE_DIR, 'tools/js/package.json'));
const { Client: McpClient } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport: McpTransport } =
  require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const CLIENTS = ['codex', 'claude', 'cursor', 'vscode', 'openclaw', 'hermes', 'gemini',
  'workbuddy', 'doubao'];

async function agentConnected(a) {
  const res = await a.get('/api/state?view=board');
  assert.equal(res.status, 200);
  return JSON.parse(res.body).agentConnected;
}

test('the workbench hands out one token per client and process', async (t) => {
  const a = await openAgent(t);
  assert.deepEqual(Object.keys(a.config), ['url', 'mcpUrl', 'token', 'folder']);
  assert.equal(a.config.url, `http://${a.info.host}/agent`);
  assert.equal(a.config.mcpUrl, `http://${a.info.host}/mcp`);
  assert.match(a.token, /^[0-9a-f]{64}$/);
  assert.equal(a.config.folder, a.info.folder);

  // Asking again reuses the token; each client ID (and "other") gets its own.
  assert.equal((await agentConfig(a)).token, a.token);
  const tokens = new Set([a.token]);
  for (const client of [...CLIENTS, 'other']) {
    const first = await agentConfig(a, client);
    assert.equal((await agentConfig(a, client)).token, first.token, client);
    tokens.add(first.token);
  }
  assert.equal(tokens.size, CLIENTS.length + 2);

  for (const client of ['notepad', 'Codex', 'codex%20', '%00']) {
    const res = await a.get(`/api/agent/config?client=${client}`);
    assertJson(res, 400, { error: '未知客户端' }, client);
  }
  // Every handed-out token opens the agent interface.
  for (const token of tokens) {
    assert.equal((await a.call('GET', '/agent/workflows', { token })).status, 200);
  }
});

test('revoking forgets every token and the connected state', async (t) => {
  const a = await openAgent(t);
  const codex = (await agentConfig(a, 'codex')).token;
  assert.equal(await agentConnected(a), false);
  assert.equal((await a.call('GET', '/agent/workflows')).status, 200);
  assert.equal(await agentConnected(a), true);

  // Only the workbench can revoke: with the token alone the API stays shut.
  assertJson(await a.call('POST', '/api/agent/revoke'), 401, { error: '请从应用重新打开工作台' },
    'revoke with a token');
  assertJson(await a.post('/api/agent/revoke'), 200, { ok: true }, 'revoke');
  assert.equal(await agentConnected(a), false);
  for (const token of [a.token, codex]) {
    assertJson(await a.call('GET', '/agent/workflows', { token }), 401,
      { error: '需要有效的 Agent 连接密钥' }, 'revoked token');
  }
  // A new token is made for the same client after a revoke.
  const fresh = await agentConfig(a, 'codex');
  assert.notEqual(fresh.token, codex);
  assert.equal((await a.call('GET', '/agent/workflows', { token: fresh.token })).status, 200);
});

test('the token guard answers exactly and a refusal changes nothing', async (t) => {
  const a = await openAgent(t);
  const bearer = (token) => ({ Authorization: `Bearer ${token}` });
  const refused = [
    ['no header', {}],
    ['token in the query', {}, `/agent/workflows?token=${a.token}`],
    ['unknown token', bearer('f'.repeat(64))],
    ['63 characters', bearer(a.token.slice(1))],
    ['65 characters', bearer(`${a.token}0`)],
    ['no space', { Authorization: `Bearer${a.token}` }],
    ['tab instead of space', { Authorization: `Bearer\t${a.token}` }],
    ['another scheme', { Authorization: `Basic ${a.token}` }],
    ['the workbench cookie', { Cookie: a.cookie }],
  ];
  const draft = {
    id: 'refused', name: '不应保存', trigger: 'manual',
    nodes: [{ id: 'done', name: '完成', kind: 'end' }],
  };
  for (const [what, headers, path = '/agent/workflows'] of refused) {
    for (const body of [undefined, draft]) {
      const method = body ? 'POST' : 'GET';
      const res = await a.call(method, path, { token: null, headers, body });
      assertJson(res, 401, { error: '需要有效的 Agent 连接密钥' }, `${what} ${method}`);
    }
  }
  // Nothing was saved by the refused posts, and no agent counts as seen.
  assert.equal(await agentConnected(a), false);
  assertJson(await a.call('GET', '/agent/workflows/refused'), 404, { error: '记录不存在' }, 'refused draft');

  // Accepted forms: the scheme word in any letter case, several spaces before the token.
  for (const auth of [`bearer ${a.token}`, `BEARER   ${a.token}`]) {
    const res = await a.call('GET', '/agent/workflows', { token: null, headers: { Authorization: auth } });
    assert.equal(res.status, 200, auth);
  }
});

test('a refused request and a configuration check record no visit', async (t) => {
  const a = await openAgent(t);
  await a.call('GET', '/agent/workflows', { token: 'f'.repeat(64) });
  await a.call('GET', '/agent/workflows', { token: null });
  assert.equal(await agentConnected(a), false);
  const check = await a.call('GET', '/agent/workflows', { headers: { 'X-Tarnwheel-Config-Check': '1' } });
  assert.equal(check.status, 200);
  assert.equal(await agentConnected(a), false);
  // Any other value of the header counts.
  await a.call('GET', '/agent/workflows', { headers: { 'X-Tarnwheel-Config-Check': 'yes' } });
  assert.equal(await agentConnected(a), true);
});

test('a token opens neither the workbench API nor anything beyond the agent routes', async (t) => {
  const a = await openAgent(t);
  // The API wants the session cookie, whatever the token.
  for (const [method, path] of [['GET', '/api/state'], ['GET', '/api/agent/config'],
    ['POST', '/api/workflows/inventory/publish']]) {
    const res = await a.call(method, path, { headers: { Origin: a.origin } });
    assertJson(res, 401, { error: '请从应用重新打开工作台' }, `${method} ${path}`);
  }
  // Publishing, running and reading files have no agent route: the router's plain answers.
  for (const [method, path] of [
    ['POST', '/agent/workflows/inventory/publish'],
    ['POST', '/agent/workflows/inventory/run'],
    ['GET', '/agent/files/inventory.json'],
    ['GET', '/agent/credentials/x/value'],
  ]) {
    const res = await a.call(method, path, { body: method === 'POST' ? {} : undefined });
    assert.ok([404, 405].includes(res.status), `${method} ${path}: ${res.status}`);
    assert.doesNotMatch(res.body, /手冲滤纸/);
  }
  // Nothing was published.
  const card = JSON.parse((await a.call('GET', '/agent/workflows/inventory')).body);
  assert.equal(card.published, false);
  // A request straight to the program without the right Host is refused before the guard.
  const foreign = await request(a.p.url('/agent/workflows'), {
    headers: { Host: `localhost:${a.info.port}`, Authorization: `Bearer ${a.token}` },
  });
  assert.equal(foreign.status, 403);
});

test('configuring a client writes its file once, keeps every other byte, and revoking shows it', async (t) => {
  const home = await tempDir(t, 'tw-e2e-home-');
  await mkdir(path.join(home, 'bin'));
  await writeFile(path.join(home, 'bin', 'cursor'), '#!/bin/sh\n', { mode: 0o755 });
  await mkdir(path.join(home, '.cursor'));
  const file = path.join(home, '.cursor', 'mcp.json');
  const before = '{\n  "mcpServers": {\n    "github": {\n      "command": "npx",\n' +
    '      "args": ["-y", "@modelcontextprotocol/server-github"],\n' +
    '      "env": { "GITHUB_PERSONAL_ACCESS_TOKEN": "x", "RETRIES": 3.0 }\n    }\n  },\n' +
    '  "theme": "dark"\n}\n';
  await writeFile(file, before, { mode: 0o644 });
  const env = { HOME: home, PATH: path.join(home, 'bin'), XDG_DATA_HOME: path.join(home, 'share'),
    CODEX_HOME: '', CLAUDE_CONFIG_DIR: '', COPILOT_HOME: '', GEMINI_CLI_HOME: '', PNPM_HOME: '' };
  const a = await openAgent(t, { env });

  const list = async () => {
    const res = await a.get('/api/agent/clients');
    assertJson(res, 200, undefined, 'clients');
    return JSON.parse(res.body).clients;
  };
  let clients = await list();
  assert.deepEqual(clients.map((c) => c.id), [...CLIENTS, 'other']);
  assert.deepEqual(clients.find((c) => c.id === 'cursor'), {
    id: 'cursor', installed: true, configured: false, canConfigure: true,
    note: '写入连接密钥后，个人配置文件将仅保留当前用户的访问权限。',
    connected: false, configVerified: false,
  });
  assert.deepEqual(clients.at(-1), { id: 'other', installed: false, configured: false,
    canConfigure: false, connected: false, configVerified: false });

  const res = await a.post('/api/agent/clients/cursor/configure', {});
  assertJson(res, 200, undefined, 'configure');
  const { client } = JSON.parse(res.body);
  assert.equal(client.configured, true);
  assert.equal(client.canConfigure, false);
  // The probe connected to /mcp with the written token; no client has visited yet.
  assert.equal(client.configVerified, true);
  assert.equal(client.connected, false);
  assert.equal(client.note, '配置可用。请在客户端启用或信任 Tarnwheel，首次连通后会显示「已连接」。');

  const token = (await agentConfig(a, 'cursor')).token;
  const entry = '\n    "tarnwheel2": {\n' +
    `      "url": "http://${a.info.host}/mcp",\n` +
    `      "headers": {\n        "Authorization": "Bearer ${token}"\n      }\n    },`;
  const after = await readFile(file, 'utf8');
  assert.equal(after, before.replace('"mcpServers": {', `"mcpServers": {${entry}`));
  assert.equal((await stat(file)).mode & 0o777, 0o600);
  assert.equal((await a.call('GET', '/agent/workflows', { token })).status, 200);

  // The official MCP client, configured from the written entry alone, reaches the tools.
  const written = JSON.parse(after).mcpServers.tarnwheel2;
  const mcp = new McpClient({ name: 'Cursor', version: '1.0.0' });
  await mcp.connect(new McpTransport(new URL(written.url), { requestInit: { headers: written.headers } }));
  const tools = (await mcp.listTools()).tools.map((x) => x.name);
  await mcp.close();
  assert.ok(tools.includes('save_workflow_draft'), tools.join());
  const seen = (await list()).find((c) => c.id === 'cursor');
  assert.equal(seen.connected, true);
  assert.equal(seen.note, '最近 15 分钟内，此客户端已通过 MCP 连接 Tarnwheel。');

  // Again: nothing is written.
  const { ino } = await stat(file);
  assertJson(await a.post('/api/agent/clients/cursor/configure', {}), 200, undefined, 'again');
  assert.equal((await stat(file)).ino, ino);
  assert.equal(await readFile(file, 'utf8'), after);

  assertJson(await a.post('/api/agent/clients/claude/configure', {}), 409,
    { error: '此配置请查看连接指南' }, 'claude');
  assertJson(await a.post('/api/agent/clients/notepad/configure', {}), 409,
    { error: '未知客户端' }, 'unknown');
  assert.equal((await a.post('/api/agent/clients/cursor/configure', { x: 1 })).status, 400);

  assertJson(await a.post('/api/agent/revoke'), 200, { ok: true }, 'revoke');
  clients = await list();
  const cursor = clients.find((c) => c.id === 'cursor');
  assert.equal(cursor.note, '当前配置的密钥已失效，请打开连接指南更新密钥。');
  assert.equal(cursor.connected, false);
  assert.equal((await a.call('GET', '/agent/workflows', { token })).status, 401);
});
