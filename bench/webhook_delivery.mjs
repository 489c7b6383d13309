// See webhook_delivery.sh. The workflow reads a small JSON file and ends, so a run's first
// checkpoint follows its start by one step; the commits are fsynced as always (synchronous
// FULL), so the figures include one fsync per delivery and one per checkpoint.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { request, start, tempDir } from '../tests/e2e/lib/program.mjs';

const RATE = Number(process.env.RATE ?? 200);
const SECONDS = Number(process.env.DURATION ?? 10);
const binary = process.env.TW_BINARY;
const t = { after() {} };  // tempDir's test hook: the folder is left for the OS to clean

const data = await tempDir(t, 'tw-bench-hook-');
const drafts = path.join(data, 'drafts.jsonl');
writeFileSync(drafts, JSON.stringify({ publish: true, workflow: {
  id: 'hook', name: '压测', trigger: 'webhook',
  nodes: [{ id: 'read', name: '读取', kind: 'read_json', path: 'in.json', next: 'done' },
          { id: 'done', name: '结束', kind: 'end' }] } }) + '\n');
execFileSync(path.join(path.dirname(binary), 'tw_run_driver'), [data, 'drafts', drafts]);

const p = start(['--data', data]);
const info = await p.ready();
writeFileSync(path.join(info.folder, 'in.json'), '{"ok":true}');
const login = await request(info.link);
const cookie = login.headers['set-cookie'][0].split(';')[0];
const api = (route, body) => request(p.url(route), {
  method: body === undefined ? 'GET' : 'POST',
  headers: { Cookie: cookie, Origin: `http://${info.host}` },
  body: body === undefined ? undefined : JSON.stringify(body),
});
const { url } = JSON.parse((await api('/api/workflows/hook/webhook', { version: 1 })).body);
const deliver = (key) => request(url, { method: 'POST', headers: key ? { 'Idempotency-Key': key } : {}, body: '{"n":1}' });

const rss = () => {
  const line = readFileSync(`/proc/${p.child.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS'));
  return line ? Number(line.split(/\s+/)[1]) / 1024 : NaN;
};
const pct = (v, q) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };

// 1. Latency, one delivery at a time.
const answered = [], checkpointed = [];
for (let i = 0; i < 200; i++) {
  const t0 = performance.now();
  const res = await deliver(`lat-${i}`);
  const t1 = performance.now();
  if (res.status !== 202) throw new Error(`delivery: ${res.status} ${res.body}`);
  const { id } = JSON.parse(res.body);
  for (;;) {
    const run = JSON.parse((await api(`/api/runs/${id}`)).body);
    if (run.steps.length > 0) break;
  }
  answered.push(t1 - t0);
  checkpointed.push(performance.now() - t0);
}
console.log(`webhook 202 answer: p50 ${pct(answered, 0.5).toFixed(2)} ms, p99 ${pct(answered, 0.99).toFixed(2)} ms`);
console.log(`delivery to first checkpoint (polled): p50 ${pct(checkpointed, 0.5).toFixed(2)} ms, p99 ${pct(checkpointed, 0.99).toFixed(2)} ms`);

// 2. Paced load with distinct keys, then every key once more (each must name the same run).
const before = rss();
const ids = new Map();
let accepted = 0, failed = 0;
const pending = [];
const startAt = performance.now();
for (let i = 0; i < RATE * SECONDS; i++) {
  const due = startAt + (i * 1000) / RATE;
  const wait = due - performance.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  const key = `load-${i}`;
  pending.push(deliver(key).then((res) => {
    if (res.status === 202) { accepted++; ids.set(key, JSON.parse(res.body).id); } else failed++;
  }, () => { failed++; }));
}
await Promise.all(pending);
const elapsed = (performance.now() - startAt) / 1000;
let doubled = 0;
for (const [key, id] of ids) {
  const again = await deliver(key);
  if (again.status !== 202 || JSON.parse(again.body).id !== id) doubled++;
}
const distinct = new Set(ids.values()).size;
const after = rss();
console.log(`load: ${RATE}/s for ${SECONDS} s (took ${elapsed.toFixed(1)} s): ${accepted} accepted, ${failed} failed, ` +
  `${ids.size - distinct} runs shared by two keys, ${doubled} repeats answered with another run`);
console.log(`server memory: ${before.toFixed(1)} MB before, ${after.toFixed(1)} MB after`);
await p.stop();
