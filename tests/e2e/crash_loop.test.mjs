// Reliability: runs of a multi-step workflow with write steps survive SIGKILL at random moments.
// The test-only driver (tw_run_driver, built beside the program) opens the workspace store,
// resumes what was stopped, starts what is missing and is killed again and again; in the end
// every run has succeeded with the right output and files, and no step was applied twice.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { binary, tempDir } from './lib/program.mjs';

const driver = path.join(path.dirname(binary), 'tw_run_driver');
const WORKFLOWS = 16;
const MAX_KILLS = 60;
const KILL_PHASE_MS = 60_000; // kills stop after this long or MAX_KILLS, whichever comes first
const FINISH_MS = 120_000; // the last, uninterrupted work must end within this
const env = { ...process.env, TW_BINARY: binary };

// Starts the driver's work; resolves with its exit, or kills it after `killAfterMs`.
function workOnce(folder, killAfterMs) {
  return new Promise((resolve) => {
    const child = spawn(driver, [folder, 'work'], { stdio: ['ignore', 'pipe', 'pipe'], env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), killAfterMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

test('runs survive SIGKILL at random moments', { timeout: KILL_PHASE_MS + FINISH_MS + 30_000 }, async (t) => {
  const folder = await tempDir(t);
  execFileSync(driver, [folder, 'setup', String(WORKFLOWS)]);

  const started = Date.now();
  let kills = 0;
  let finished = false;
  while (!finished && kills < MAX_KILLS && Date.now() - started < KILL_PHASE_MS) {
    const res = await workOnce(folder, 5 + Math.floor(Math.random() * 150));
    if (res.signal === 'SIGKILL') {
      kills++;
      continue;
    }
    assert.equal(res.code, 0, `driver failed: ${res.stdout}${res.stderr}`);
    finished = true;
  }
  assert.ok(kills > 0, 'the loop never killed the driver');
  if (!finished) {
    const res = await workOnce(folder, FINISH_MS);
    assert.equal(res.signal, null, 'the last work did not finish in time');
    assert.equal(res.code, 0, `driver failed: ${res.stdout}${res.stderr}`);
  }

  const lines = execFileSync(driver, [folder, 'report']).toString().trim().split('\n');
  const runs = lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  const artifacts = lines.filter((l) => l.startsWith('artifact '));
  const outputs = lines.filter((l) => l.startsWith('output '));
  assert.equal(runs.length, WORKFLOWS, 'one run per workflow, none started twice');
  assert.equal(artifacts.length, WORKFLOWS * 3);
  assert.equal(outputs.length, WORKFLOWS * 6);

  // Write steps found already done after a kill (their file was written, the checkpoint not).
  const rechecked = runs.flatMap((r) => r.steps).filter((s) => s.message.startsWith('已核对上次写入的'));
  t.diagnostic(`finished after ${kills} kills in ${Date.now() - started} ms; ${rechecked.length} writes recognised by their content`);

  const files = path.join(folder, 'files');
  for (const run of runs) {
    const n = Number(run.workflowId.split('-')[1]);
    const p = `crash-${n}`;
    const input = { markdown: `# 运行 ${n}\n`, n };
    const result = { ...input, doubled: 2 * n };
    assert.equal(run.status, 'succeeded', JSON.stringify(run));
    assert.deepEqual(run.output, result);
    assert.deepEqual(run.files, [`${p}-a.json`, `${p}-b.md`, `${p}-c.json`]);
    // Every step once in the log, in order: nothing applied twice, nothing lost.
    assert.deepEqual(
      run.steps.map((s) => `${s.nodeId}:${s.status}`),
      ['a:succeeded', 'r:succeeded', 'x:succeeded', 'b:succeeded', 'c:succeeded', 'e:succeeded'],
    );
    assert.equal(run.writing, undefined);
    assert.deepEqual(JSON.parse(readFileSync(path.join(files, `${p}-a.json`), 'utf8')), input);
    assert.equal(readFileSync(path.join(files, `${p}-b.md`), 'utf8'), `# 运行 ${n}\n`);
    assert.deepEqual(JSON.parse(readFileSync(path.join(files, `${p}-c.json`), 'utf8')), result);
  }
});
