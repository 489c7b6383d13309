// Hostile input against the real program, whose threads get only a 512 KiB stack by default
// here (as on macOS): JSON nested far deeper than any real document, and a code step whose
// result holds a lone surrogate.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

// Every program of this file starts through a small shell wrapper under `ulimit -s 512`; the
// library reads the program's path when it is first loaded, so it is loaded after this.
const wrapperDir = mkdtempSync(path.join(os.tmpdir(), 'tw-e2e-stack-'));
after(() => rmSync(wrapperDir, { recursive: true, force: true }));
const wrapper = path.join(wrapperDir, 'small-stack.sh');
writeFileSync(wrapper, `#!/bin/sh\nulimit -s 512 || exit 97\nexec '${process.env.TW_BINARY}' "$@"\n`);
chmodSync(wrapper, 0o755);
process.env.TW_BINARY = wrapper;
const { openSession } = await import('./lib/session.mjs');

const NEED_JSON = '请求需要有效 JSON';

async function json(res) {
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8', res.body);
  return JSON.parse(res.body);
}

// Polls a run until it leaves `running`.
async function settled(s, id) {
  for (let i = 0; i < 200; i++) {
    const res = await s.get(`/api/runs/${id}`);
    assert.equal(res.status, 200, res.body);
    const r = await json(res);
    if (r.status !== 'running') return r;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`run ${id} still running`);
}

const session = (t) => openSession(t, { postHeaders: { 'Content-Type': 'application/json' } });

async function runInventory(s, inventory) {
  await writeFile(path.join(s.info.folder, 'inventory.json'), inventory);
  const res = await s.post('/api/workflows/inventory/run', {});
  assert.equal(res.status, 200, res.body);
  return settled(s, (await json(res)).id);
}

test('deep JSON is refused cleanly on a 512 KiB stack and the program keeps running', async (t) => {
  const s = await session(t);
  assert.equal((await s.post('/api/workflows/inventory/publish', { version: 1 })).status, 200);
  const nested = (n) => '['.repeat(n) + ']'.repeat(n);

  // A request body nested 6,000 deep: the body check answers, nothing crashes.
  for (const n of [6000, 100000]) {
    const res = await s.post('/api/workflows/inventory/run', `{"inputs":{"a":${nested(n)}}}`);
    assert.equal(res.status, 400, res.body);
    assert.deepEqual(await json(res), { error: NEED_JSON });
  }

  // A file nested 6,000 deep fails its read step with the step's own message.
  const deep = await runInventory(s, nested(6000));
  assert.equal(deep.status, 'failed', JSON.stringify(deep));
  assert.ok(JSON.stringify(deep).includes('文件 inventory.json 不是有效 JSON'), JSON.stringify(deep));

  // As deep as a value may be: read, passed on and stored; the run stays readable.
  const deepest = await runInventory(s, nested(1000));
  assert.notEqual(deepest.status, 'running');
  assert.ok(!JSON.stringify(deepest).includes('不是有效 JSON'), JSON.stringify(deepest));

  // Still serving, still the same process.
  assert.equal((await s.get('/api/state')).status, 200);
  assert.equal(s.p.exited, undefined);
});

test('a code step result holding a lone surrogate is read by the next step and the run reads fine', async (t) => {
  const s = await session(t);
  assert.equal((await s.post('/api/workflows/inventory/publish', { version: 1 })).status, 200);
  // The sample's code step keeps the low-stock items; the name comes back as "x\ud800y".
  const run = await runInventory(s, '[{"name":"x\\ud800y","stock":1}]');
  assert.equal(run.status, 'succeeded', JSON.stringify(run));
  const written = JSON.parse(await readFile(path.join(s.info.folder, 'restock.json'), 'utf8'));
  assert.deepEqual(written, { match: true, items: [{ name: 'x\ud800y', stock: 1 }] });
});
