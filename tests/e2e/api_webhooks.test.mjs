// Webhook addresses and deliveries over HTTP against the real program: issuing, switching and
// showing the address, POST /hooks/{id}/{token} with its errors, size limit and the
// Idempotency-Key rule under concurrent deliveries.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { request, start } from './lib/program.mjs';
import { openSession } from './lib/session.mjs';

const AUTH = 'Webhook 凭证无效或已过期';
const NOT_JSON = '工作流定义无效：Webhook 请求需要有效 JSON';

function json(res) {
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8', res.body);
  return JSON.parse(res.body);
}

function assertError(res, status, text, what) {
  assert.equal(res.status, status, `${what}: ${res.body}`);
  assert.equal(json(res).error, text, what);
}

// The seeded sample, published, with a fresh webhook address.
async function hooked(t) {
  const s = await openSession(t);
  assert.equal((await s.post('/api/workflows/inventory/publish', { version: 1 })).status, 200);
  const res = await s.post('/api/workflows/inventory/webhook', { version: 1 });
  assert.equal(res.status, 200, res.body);
  const { url } = json(res);
  const m = url.match(/^http:\/\/([^/]+)\/hooks\/inventory\/([0-9a-f]{64})$/);
  assert.ok(m, url);
  assert.equal(m[1], s.info.host);
  // Deliveries come from other programs: no cookie, no Origin.
  const deliver = (body, headers = {}, target = url) =>
    request(target, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body });
  return { s, url, token: m[2], deliver };
}

async function runCount(s) {
  const page = json(await s.get('/api/workflows/inventory/runs'));
  return page.total;
}

test('webhook address: issue, switch off and on, body rules, limit and errors', async (t) => {
  const { s, url, token, deliver } = await hooked(t);

  const started = await deliver('{"from":"e2e"}');
  assert.equal(started.status, 202, started.body);
  const { id } = json(started);
  assert.match(id, /^[0-9a-f]{24}$/);
  const run = json(await s.get(`/api/runs/${id}`));
  assert.equal(run.source, 'webhook');
  assert.equal(run.workflowId, 'inventory');

  // The card shows the switch.
  const card = async () => json(await s.get('/api/state')).workflows.find((w) => w.id === 'inventory');
  assert.equal((await card()).webhookEnabled, true);

  // Wrong token, unknown workflow: 403 and nothing starts.
  const before = await runCount(s);
  assertError(await deliver('{}', {}, url.replace(token, '0'.repeat(64))), 403, AUTH, 'wrong token');
  assertError(await deliver('{}', {}, url.replace('/inventory/', '/nope/')), 403, AUTH, 'unknown workflow');

  // Switched off: refused; on again: the same address works; the switch answers no address.
  const off = await s.post('/api/workflows/inventory/webhook', { version: 1, enabled: false });
  assert.equal(off.status, 200);
  assert.deepEqual(json(off), {});
  assertError(await deliver('{}'), 403, AUTH, 'paused');
  assert.equal((await card()).webhookPaused, true);
  assert.deepEqual(json(await s.post('/api/workflows/inventory/webhook', { version: 1, enabled: true })), {});
  assert.equal((await deliver('')).status, 202);
  assert.equal(await runCount(s), before + 1);

  // Body rules: a repeated member, invalid UTF-8, nesting beyond the limits.
  assertError(await deliver('{"a":1,"a":2}'), 400, NOT_JSON, 'duplicate member');
  assertError(await deliver(Buffer.from([0x22, 0xff, 0x22])), 400, NOT_JSON, 'invalid UTF-8');
  assertError(await deliver('['.repeat(100000) + ']'.repeat(100000)), 400, NOT_JSON, 'too deep');
  assert.equal(await runCount(s), before + 1);

  // The limit is 2 MiB exactly: one byte more is 413 before the token is even looked at.
  const filler = (n) => '"' + 'x'.repeat(n - 2) + '"';
  assert.equal((await deliver(filler(2 * 1024 * 1024))).status, 202);
  assertError(await deliver(filler(2 * 1024 * 1024 + 1)), 413, '请求超过 2 MiB', 'too large');

  // The address of a version that is not the published one conflicts.
  assertError(await s.post('/api/workflows/inventory/webhook/address', { version: 9 }), 409,
    '状态已变化，请刷新后再试', 'address of another version');
  // Unknown keys in the switch body are refused like on every workbench route.
  assertError(await s.post('/api/workflows/inventory/webhook', { version: 1, extra: 1 }), 400,
    '请求需要有效 JSON', 'unknown key');
  // The workbench guard still holds for the address routes.
  const noOrigin = await request(s.p.url('/api/workflows/inventory/webhook'), {
    method: 'POST', headers: { Cookie: s.cookie }, body: '{"version":1}' });
  assert.equal(noOrigin.status, 403);
});

test('the address is shown again: after a pause, a re-issue and a restart of the program', async (t) => {
  const { s, url, token } = await hooked(t);
  const shown = async (session) => {
    const res = await session.post('/api/workflows/inventory/webhook/address', { version: 1 });
    assert.equal(res.status, 200, res.body);
    return json(res).url;
  };
  assert.equal(await shown(s), url);
  assert.equal((await s.post('/api/workflows/inventory/webhook', { version: 1, enabled: false })).status, 200);
  assert.equal(await shown(s), url);
  assert.equal((await s.post('/api/workflows/inventory/webhook', { version: 1, enabled: true })).status, 200);

  // The workspace keeps only the sealed token: its text is nowhere in the database file.
  await s.p.stop();
  const db = readFileSync(path.join(s.data, 'tarnwheel.sqlite'));
  assert.equal(db.includes(Buffer.from(token)), false);

  // A new process reads the master key back and opens the same address.
  const p = start(['--data', s.data]);
  t.after(() => p.stop());
  const info = await p.ready();
  const cookie = (await request(info.link)).headers['set-cookie'][0].split(';')[0];
  const again = await request(p.url('/api/workflows/inventory/webhook/address'), {
    method: 'POST', headers: { Cookie: cookie, Origin: `http://${info.host}` }, body: '{"version":1}' });
  assert.equal(again.status, 200, again.body);
  assert.equal(json(again).url, `http://${info.host}/hooks/inventory/${token}`);
  const call = await request(p.url(`/hooks/inventory/${token}`), { method: 'POST', body: '{}' });
  assert.equal(call.status, 202, call.body);

  // A re-issue replaces the address; the old one stops working at once.
  const fresh = await request(p.url('/api/workflows/inventory/webhook'), {
    method: 'POST', headers: { Cookie: cookie, Origin: `http://${info.host}` }, body: '{"version":1}' });
  const next = json(fresh).url;
  assert.notEqual(next, json(again).url);
  const old = await request(p.url(`/hooks/inventory/${token}`), { method: 'POST', body: '{}' });
  assertError(old, 403, AUTH, 'old address after re-issue');
  await p.stop(); // before the session's clean-up removes the folder
});

test('Idempotency-Key: one run per delivery key, also under 50 concurrent deliveries', async (t) => {
  const { s, deliver } = await hooked(t);
  const first = await deliver('{"id":7,"tags":["x"]}', { 'Idempotency-Key': 'evt-1' });
  assert.equal(first.status, 202);
  const again = await deliver('{ "tags": ["x"], "id": 7 }', { 'Idempotency-Key': 'evt-1' });
  assert.equal(again.status, 202);
  assert.equal(json(again).id, json(first).id);
  assertError(await deliver('{"id":8}', { 'Idempotency-Key': 'evt-1' }), 409,
    '状态已变化，请刷新后再试：同一事件编号已用于不同的请求内容', 'same key, other body');
  assert.equal(await runCount(s), 1);

  const answers = await Promise.all(Array.from({ length: 50 }, () =>
    deliver('{"event":"race"}', { 'Idempotency-Key': 'race-key' })));
  for (const a of answers) assert.equal(a.status, 202, a.body);
  const ids = new Set(answers.map((a) => json(a).id));
  assert.equal(ids.size, 1);
  assert.equal(await runCount(s), 2);
});
