// The run routes of the workbench API over HTTP against the real program: starting (with and
// without a body), detail, history and its query checks, the attention list, ignore, resume,
// stop, retry, manual defaults, step outputs and downloads, with their error mapping.
import assert from 'node:assert/strict';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { tempDir } from './lib/program.mjs';
import { openSession } from './lib/session.mjs';

const CONFLICT = '状态已变化，请刷新后再试';
const NOT_FOUND = '记录不存在';

function json(res) {
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8', res.body);
  return JSON.parse(res.body);
}

function assertError(res, status, text, what) {
  assert.equal(res.status, status, `${what}: ${res.body}`);
  const { error } = json(res);
  assert.ok(error.startsWith(text), `${what}: ${error}`);
}

// Polls a run until it leaves `running`.
async function settled(s, id) {
  for (let i = 0; i < 100; i++) {
    const r = json(await s.get(`/api/runs/${id}`));
    if (r.status !== 'running') return r;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`run ${id} still running`);
}

test('manual runs: bodiless and chunked starts, detail, history, attention list, ignore, retry, resume, stop', async (t) => {
  const s = await openSession(t);

  // Nothing published yet: a start conflicts.
  assertError(await s.post('/api/workflows/inventory/run'), 409, CONFLICT, 'unpublished');
  assertError(await s.post('/api/workflows/missing/run'), 404, NOT_FOUND, 'unknown workflow');
  assert.equal((await s.post('/api/workflows/inventory/publish', { version: 1 })).status, 200);

  // Content length 0: an empty start. A chunked empty body is not JSON.
  const chunked = await s.rawPost('/api/workflows/inventory/run', 'Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n');
  assert.match(chunked, /^HTTP\/1\.1 400 /);
  assert.ok(chunked.endsWith('{"error":"请求需要有效 JSON"}\n'));
  const bodiless = await s.rawPost('/api/workflows/inventory/run', 'Connection: close\r\nContent-Length: 0\r\n\r\n');
  assert.match(bodiless, /^HTTP\/1\.1 200 /);
  const started = JSON.parse(bodiless.slice(bodiless.indexOf('\r\n\r\n') + 4));
  assert.match(started.id, /^[0-9a-f]{24}$/);
  assert.equal(started.workflowId, 'inventory');
  assert.equal(started.source, 'manual');

  // A start naming another published version conflicts; unknown keys are refused.
  assertError(await s.post('/api/workflows/inventory/run', { version: 9 }), 409, CONFLICT, 'stale version');
  assertError(await s.post('/api/workflows/inventory/run', { inputs: {}, extra: 1 }), 400, '请求需要有效 JSON', 'unknown key');

  const run = await settled(s, started.id);
  assert.equal(run.id, started.id);
  assertError(await s.get('/api/runs/nope'), 404, NOT_FOUND, 'unknown run');

  // History: one run; its query checks.
  const page = json(await s.get('/api/workflows/inventory/runs'));
  assert.equal(page.page, 1);
  assert.equal(page.total, 1);
  assert.equal(page.runs[0].id, started.id);
  assert.deepEqual(json(await s.get(`/api/workflows/inventory/runs?page=1&anchor=${page.anchor}`)).runs.map((r) => r.id), [started.id]);
  for (const q of ['page=0', 'page=x', 'page=1&anchor=-1', 'page=1&anchor=1.5', 'page=-2']) {
    assertError(await s.get(`/api/workflows/inventory/runs?${q}`), 400, '页码或历史位置无效', q);
  }
  // An anchor is not looked at when the page is bad, and ignored when absent.
  assert.equal((await s.get('/api/workflows/inventory/runs?anchor=')).status, 200);
  assertError(await s.get('/api/workflows/missing/runs'), 404, NOT_FOUND, 'history of unknown');

  assert.equal(run.status, 'succeeded');

  // A run that fails at its first step: the sample's input file is not JSON.
  const input = path.join(s.info.folder, 'inventory.json');
  const good = await readFile(input, 'utf8');
  await writeFile(input, 'not json');
  const broken = await settled(s, json(await s.post('/api/workflows/inventory/run', {})).id);
  assert.equal(broken.status, 'failed');
  assert.equal(broken.current, 'read');

  // The attention list, then dismissing: one matching selection and one stale one.
  const pending = json(await s.get('/api/workflows/inventory/pending-runs'));
  assert.deepEqual(pending.map((r) => r.id), [broken.id]);
  assert.deepEqual(Object.keys(pending[0]), ['id', 'status', 'updatedAt', 'flow', 'version', 'note']);
  assertError(await s.post('/api/runs/ignore', { runs: [] }), 400, '工作流定义无效', 'empty selection');
  const ignored = await s.post('/api/runs/ignore', { runs: [
    { id: broken.id, status: broken.status, updatedAt: broken.updatedAt },
    { id: broken.id, status: broken.status, updatedAt: '2000-01-01T00:00:00Z' },
  ] });
  assert.equal(ignored.status, 200);
  assert.equal(ignored.body, '{"ignored":1,"skipped":1}\n');
  assert.deepEqual(json(await s.get('/api/workflows/inventory/pending-runs')), []);

  // Stopped at its first step: it can take new inputs.
  const options = json(await s.get(`/api/runs/${broken.id}/retry-options`));
  assert.equal(options.definition.id, 'inventory');
  assert.deepEqual(options.values, {});
  assertError(await s.get(`/api/runs/${run.id}/retry-options`), 409, CONFLICT, 'retry options of a finished run');
  assertError(await s.post(`/api/runs/${broken.id}/retry`, { start: {}, expectedUpdatedAt: 'then' }), 409, CONFLICT, 'stale retry');
  // The sample declares no inputs, so there is nothing new to retry with: the store's 400.
  const retried = await s.post(`/api/runs/${broken.id}/retry`, { start: {}, expectedUpdatedAt: broken.updatedAt });
  assertError(retried, 400, '工作流定义无效', 'retry without inputs');

  // Stop with a status that is not the stored one conflicts; resume after the repair finishes it.
  assertError(await s.post(`/api/runs/${broken.id}/stop`, { expectedStatus: 'running' }), 409, CONFLICT, 'stale stop');
  await writeFile(input, good);
  const resumed = await s.post(`/api/runs/${broken.id}/resume`);
  assert.equal(resumed.status, 200);
  assert.equal((await settled(s, broken.id)).status, 'succeeded');

  // Another failure, ended by the user: final, so it cannot be resumed.
  await writeFile(input, 'not json');
  const third = await settled(s, json(await s.post('/api/workflows/inventory/run', {})).id);
  const ended = await s.post(`/api/runs/${third.id}/stop`, { expectedStatus: third.status });
  assert.equal(ended.status, 200);
  assert.equal(json(ended).status, 'ended');
  assertError(await s.post(`/api/runs/${third.id}/resume`), 409, CONFLICT, 'resume ended');
  assertError(await s.post('/api/runs/nope/resume'), 404, NOT_FOUND, 'resume unknown');
});

test('retry, manual defaults, step outputs and downloads: checks and not-found answers', async (t) => {
  const s = await openSession(t);
  assert.equal((await s.post('/api/workflows/inventory/publish', { version: 1 })).status, 200);

  for (const q of ['', '?version=0', '?version=x', '?version=-1', '?version=1.0']) {
    assertError(await s.get(`/api/workflows/inventory/manual-defaults${q}`), 400, '版本无效', q || 'missing');
  }
  const defaults = await s.get('/api/workflows/inventory/manual-defaults?version=1');
  assert.equal(defaults.status, 200);
  assert.equal(defaults.body, '{}\n');

  assertError(await s.post('/api/runs/nope/retry', { start: {}, expectedUpdatedAt: 'x' }), 404, NOT_FOUND, 'retry unknown');
  assertError(await s.post('/api/runs/nope/retry', '{"start":{"inputs":[]}}'), 400, '请求需要有效 JSON', 'retry bad start');
  assertError(await s.get('/api/runs/nope/steps/read/output'), 404, NOT_FOUND, 'step output unknown');
  assertError(await s.get('/api/runs/nope/files/restock.json'), 404, NOT_FOUND, 'file unknown');
  assertError(await s.post('/api/runs/nope/stop', '{"expectedStatus":"failed"} {}'), 400, '请求只能包含一个 JSON 值', 'two values');
});

test('the sample workflow: publish, run, history, step outputs and the written file', async (t) => {
  const cache = await tempDir(t);
  const s = await openSession(t, { env: { XDG_CACHE_HOME: cache } });
  // Checking the sample when the workspace was made kept the compile its code step runs, in the
  // cache folder, where the next session finds it.
  const kept = path.join(cache, 'tarnwheel2', 'compiled');
  const names = await readdir(kept).catch(() => []);
  const texts = await Promise.all(names.map((name) => readFile(path.join(kept, name), 'utf8')));
  assert.ok(texts.some((text) => text.includes('__twCallDepth') && text.includes('function run')),
    `kept compiles: ${names}`);
  assert.equal((await s.post('/api/workflows/inventory/publish', { version: 1 })).status, 200);
  const started = json(await s.post('/api/workflows/inventory/run', {}));
  const run = await settled(s, started.id);
  assert.equal(run.status, 'succeeded', run.error);
  assert.deepEqual(run.files, ['restock.json']);
  const history = json(await s.get('/api/workflows/inventory/runs?page=1'));
  assert.deepEqual(history.runs.map((r) => [r.id, r.status]), [[run.id, 'succeeded']]);

  // The first step read the sample inventory; the filter kept the two low-stock items.
  const read = json(await s.get(`/api/runs/${run.id}/steps/read/output`));
  assert.deepEqual(read.map((i) => i.name), ['手冲滤纸', '玻璃杯', '咖啡豆']);
  const filtered = json(await s.get(`/api/runs/${run.id}/steps/filter/output`));
  assert.equal(filtered.match, true);
  // A step that never ran has no output.
  assertError(await s.get(`/api/runs/${run.id}/steps/clear/output`), 404, NOT_FOUND, 'skipped step');

  const file = await s.get(`/api/runs/${run.id}/files/restock.json`);
  assert.equal(file.status, 200);
  assert.equal(file.headers['content-type'], 'application/json');
  assert.equal(file.headers['content-disposition'], 'attachment; filename=restock.json');
  // The write step saved its input, the filter's result.
  const saved = JSON.parse(file.body);
  assert.equal(saved.match, true);
  assert.deepEqual(saved.items.map((i) => i.name), ['手冲滤纸', '咖啡豆']);
});
