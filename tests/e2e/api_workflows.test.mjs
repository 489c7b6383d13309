// The workbench API of the board and the catalogue, over HTTP against the real program: the
// state route with its change tag, publish, rename, delete, trash, and strict bodies.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openSession } from './lib/session.mjs';

const CONFLICT = '状态已变化，请刷新后再试';
const NOT_FOUND = '记录不存在';
const INVALID = '工作流定义无效';

// Every post here says its body is JSON.
const session = (t) => openSession(t, { postHeaders: { 'Content-Type': 'application/json' } });

function json(res) {
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8');
  assert.ok(res.body.endsWith('\n'));
  return JSON.parse(res.body);
}

function assertError(res, status, prefix, what) {
  assert.equal(res.status, status, `${what}: ${res.body}`);
  const { error } = json(res);
  assert.ok(error.startsWith(prefix), `${what}: ${error}`);
}

test('the state route: change tag, 304, views, and a change moves the tag', async (t) => {
  const { info, get, post } = await session(t);
  const first = await get('/api/state?view=board');
  assert.equal(first.status, 200);
  const tag = first.headers.etag;
  assert.match(tag, /^"\d+-false-true"$/);
  const state = json(first);
  assert.deepEqual(Object.keys(state), ['workflows', 'folder', 'agentConnected', 'appleMailAvailable']);
  assert.equal(state.folder, info.folder);
  assert.equal(state.agentConnected, false);
  assert.equal(state.appleMailAvailable, true);
  assert.deepEqual(state.workflows.map((c) => c.id), ['inventory']);
  assert.equal(state.workflows[0].published, false);

  const again = await get('/api/state?view=board', { 'If-None-Match': tag });
  assert.equal(again.status, 304);
  assert.equal(again.body, '');
  assert.equal(again.headers.etag, tag);
  assert.equal(again.headers['cache-control'], 'no-store');

  // The full view has its own tag, so a cached board is never taken for it.
  const full = await get('/api/state', { 'If-None-Match': tag });
  assert.equal(full.status, 200);
  assert.equal(full.headers.etag, tag.replace(/-true"$/, '-false"'));
  // Only an exact match counts: no lists, no weak tags.
  for (const inm of [`W/${tag}`, `${tag}, "x"`, tag.slice(1, -1)]) {
    assert.equal((await get('/api/state?view=board', { 'If-None-Match': inm })).status, 200, inm);
  }

  assert.equal((await post('/api/workflows/inventory/publish', { version: 1 })).status, 200);
  const after = await get('/api/state?view=board', { 'If-None-Match': tag });
  assert.equal(after.status, 200);
  assert.notEqual(after.headers.etag, tag);
  assert.equal(json(after).workflows[0].published, true);
});

test('publish, rename, delete, trash, restore and purge with their error mapping', async (t) => {
  const { get, post } = await session(t);

  // Publishing a version that is not the draft: 409.
  assertError(await post('/api/workflows/inventory/publish', { version: 7 }), 409, CONFLICT, 'stale publish');
  let res = await post('/api/workflows/inventory/publish', { version: 1 });
  assert.equal(res.status, 200);
  assert.equal(res.body, '{"ok":true}\n');

  // Rename: the name the caller saw must still be the name.
  assertError(await post('/api/workflows/inventory/rename', { version: 1, previous: '别的名字', name: '新名字' }), 409, CONFLICT, 'stale rename');
  assertError(await post('/api/workflows/inventory/rename', { version: 1, previous: '库存补货清单', name: '  ' }), 400, INVALID, 'blank name');
  res = await post('/api/workflows/inventory/rename', { version: 1, previous: '库存补货清单', name: '补货 <周>' });
  assert.equal(res.body, '{"ok":true}\n');
  const board = await get('/api/state');
  assert.ok(board.body.includes('补货 \\u003c周\\u003e'), 'HTML-safe escapes on the wire');
  assert.equal(json(board).workflows[0].name, '补货 <周>');

  // Delete: the versions the caller saw.
  assertError(await post('/api/workflows/missing/delete', { published: 1, draft: 0 }), 404, NOT_FOUND, 'delete unknown');
  assertError(await post('/api/workflows/inventory/delete', { published: 1, draft: 1 }), 409, CONFLICT, 'stale delete');
  res = await post('/api/workflows/inventory/delete', { published: 1, draft: 0 });
  assert.equal(res.status, 200);
  assert.equal(res.body, '{"deleted":true}\n');
  assert.deepEqual(json(await get('/api/state')).workflows, []);

  let trash = json(await get('/api/trash'));
  assert.equal(trash.length, 1);
  assert.equal(trash[0].id, 'inventory');
  assert.equal(trash[0].name, '补货 <周>');
  assertError(await post('/api/trash/inventory/restore', { trashedAt: 'yesterday' }), 409, CONFLICT, 'stale restore');
  res = await post('/api/trash/inventory/restore', { trashedAt: trash[0].trashedAt });
  assert.equal(res.body, '{"ok":true}\n');
  assert.deepEqual(json(await get('/api/state')).workflows.map((c) => c.id), ['inventory']);

  assert.equal((await post('/api/workflows/inventory/delete', { published: 1, draft: 0 })).status, 200);
  trash = json(await get('/api/trash'));
  res = await post('/api/trash/inventory/purge', { trashedAt: trash[0].trashedAt });
  assert.equal(res.body, '{"ok":true}\n');
  assert.deepEqual(json(await get('/api/trash')), []);
});

test('strict bodies: one value, known keys, any letter case, bounded', async (t) => {
  const { post, rawPost, get } = await session(t);
  const path = '/api/workflows/inventory/publish';
  const cases = [
    { body: '{"version":1}{"version":1}', error: '请求只能包含一个 JSON 值' },
    { body: '{"version":1} true', error: '请求只能包含一个 JSON 值' },
    { body: '{"version":1,"force":true}', error: '请求需要有效 JSON' },
    { body: '{"version":"1"}', error: '请求需要有效 JSON' },
    { body: '[1]', error: '请求需要有效 JSON' },
    { body: '', error: '请求需要有效 JSON' },
    { body: '{"version":', error: '请求需要有效 JSON' },
  ];
  for (const c of cases) {
    const res = await post(path, c.body);
    assert.equal(res.status, 400, c.body);
    assert.equal(res.body, JSON.stringify({ error: c.error }) + '\n', c.body);
  }
  // Nothing was published by any of them.
  assert.equal(json(await get('/api/state')).workflows[0].published, false);

  // Key names in another letter case are matched.
  assert.equal((await post(path, '{"VERSION":1}')).status, 200);

  // Over the 1 MiB limit: 400, and the connection is closed after the answer.
  const big = JSON.stringify({ trashedAt: 'x'.repeat(1024 * 1024) });
  const answer = await rawPost('/api/trash/inventory/restore', 'Content-Type: application/json\r\n' +
    `Content-Length: ${big.length}\r\n\r\n${big}`);
  assert.match(answer, /^HTTP\/1\.1 400 /);
  assert.match(answer, /\r\nConnection: close\r\n/i);
  assert.ok(answer.endsWith('{"error":"请求需要有效 JSON"}\n'), answer.slice(-80));
});

test('known paths with another method get 405 and Allow', async (t) => {
  const { get, post } = await session(t);
  const res = await get('/api/workflows/inventory/publish');
  assert.equal(res.status, 405);
  assert.equal(res.headers.allow, 'POST');
  const trash = await post('/api/trash', {});
  assert.equal(trash.status, 405);
  assert.equal(trash.headers.allow, 'GET, HEAD');
});
