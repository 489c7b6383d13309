// Reliability of the master key and the timer tick under SIGKILL, through the test-only driver
// (tw_run_driver, built beside the program): a kill right after the master key reaches the vault
// leaves a workspace that opens and whose key still seals; a kill at any moment of sealing
// leaves each secret whole or absent; a kill in the middle of a tick never starts a run twice.
import { spawn, execFileSync } from 'node:child_process';
import { cp } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { binary, tempDir } from './lib/program.mjs';

const driver = path.join(path.dirname(binary), 'tw_run_driver');
const SECRET = 'driver-secret-0123456789';
const env = { ...process.env, TW_BINARY: binary };
// Enough kills to land before, inside and after the work, few enough to stay near a minute.
const SEAL_KILLS = 8;
const TICK_KILLS = 6;

// Runs the driver; `killWhen(child, stdoutSoFar)` may kill it. Resolves with its exit; a driver
// that does not end within the time-out is killed and reported as such.
function drive(args, { extraEnv = {}, killAfterMs, killOnLine, timeoutMs = 60_000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(driver, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...env, ...extraEnv } });
    let stdout = '';
    let stderr = '';
    let hung = false;
    const kill = () => child.kill('SIGKILL');
    child.stdout.on('data', (d) => {
      stdout += d;
      if (killOnLine && stdout.includes(`${killOnLine.line}\n`) && !killOnLine.fired) {
        killOnLine.fired = true;
        setTimeout(kill, killOnLine.afterMs);
      }
    });
    child.stderr.on('data', (d) => (stderr += d));
    const timers = [setTimeout(() => { hung = true; kill(); }, timeoutMs)];
    if (killAfterMs !== undefined) timers.push(setTimeout(kill, killAfterMs));
    child.on('exit', (code, signal) => {
      for (const t of timers) clearTimeout(t);
      resolve({ code, signal, stdout, stderr, hung });
    });
  });
}

function sealed(folder, vault) {
  return JSON.parse(execFileSync(driver, [folder, 'sealed', vault]).toString());
}

async function fresh(t) {
  return { folder: await tempDir(t), vault: await tempDir(t, 'tw-e2e-vault-') };
}

test('a kill right after the master key is written leaves a workspace that opens and seals', async (t) => {
  for (const first of ['credential', 'webhook']) {
    const { folder, vault } = await fresh(t);
    const killed = await drive([folder, 'seal', vault, first], { extraEnv: { TW_DRIVER_KILL_AFTER_KEY: '1' } });
    assert.equal(killed.signal, 'SIGKILL', `${first}: ${killed.stderr}`);
    // Nothing sealed yet, and the workspace opens.
    assert.deepEqual(sealed(folder, vault), { secret: 'absent', token: 'absent' }, first);

    // The key written before the kill is the one used now: no refusal, both open again.
    const done = await drive([folder, 'seal', vault, first]);
    assert.equal(done.code, 0, `${first}: ${done.stderr}`);
    const token = done.stdout.trim();
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.deepEqual(sealed(folder, vault), { secret: SECRET, token }, first);
  }
});

test('a kill at any moment of sealing leaves each secret whole or absent', { timeout: 120_000 }, async (t) => {
  // How long an uninterrupted seal takes, so that kills land across all of it.
  const probe = await fresh(t);
  const began = Date.now();
  const whole = await drive([probe.folder, 'seal', probe.vault, 'credential']);
  assert.equal(whole.code, 0, whole.stderr);
  const span = Math.max(20, Date.now() - began);

  let killedMidway = 0;
  for (let i = 0; i < SEAL_KILLS; i++) {
    const { folder, vault } = await fresh(t);
    const res = await drive([folder, 'seal', vault, i % 2 ? 'webhook' : 'credential'],
      { killAfterMs: Math.floor(Math.random() * span) });
    assert.equal(res.hung, false, 'the driver hung');
    const after = sealed(folder, vault);
    assert.ok(after.secret === 'absent' || after.secret === SECRET, JSON.stringify(after));
    assert.ok(after.token === 'absent' || /^[0-9a-f]{64}$/.test(after.token), JSON.stringify(after));
    if (res.signal === 'SIGKILL') {
      killedMidway++;
    } else {
      assert.equal(res.code, 0, res.stderr);
    }
    // Sealing again always works with whatever key the vault holds.
    const again = await drive([folder, 'seal', vault, 'credential']);
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(sealed(folder, vault), { secret: SECRET, token: again.stdout.trim() });
  }
  t.diagnostic(`${killedMidway} of ${SEAL_KILLS} sealing drivers killed part-way (a whole seal takes ${span} ms)`);
});

test('a kill in the middle of a timer tick never starts a run twice', { timeout: 120_000 }, async (t) => {
  const WORKFLOWS = 150;
  const MINUTE = '1767603600'; // 2026-01-05 09:00 UTC, when every timer is due
  const template = await tempDir(t);
  execFileSync(driver, [template, 'timers', String(WORKFLOWS)]);
  const count = (folder) => {
    const lines = execFileSync(driver, [folder, 'report']).toString().trim().split('\n').filter((l) => l.startsWith('{'));
    const runs = lines.map((l) => JSON.parse(l));
    for (const r of runs) assert.equal(r.source, 'schedule');
    return { runs: runs.length, flows: new Set(runs.map((r) => r.workflowId)).size };
  };
  const copy = async () => {
    const folder = await tempDir(t);
    await cp(template, folder, { recursive: true });
    return folder;
  };

  // How long a tick of this size takes from its start to its commit.
  const probe = await copy();
  const span = await new Promise((resolve, reject) => {
    const child = spawn(driver, [probe, 'tick', MINUTE], { stdio: ['ignore', 'pipe', 'inherit'], env });
    let out = '';
    let began = 0;
    child.stdout.on('data', (d) => {
      out += d;
      if (!began && out.includes('ticking\n')) began = Date.now();
      if (began && out.includes('ticked\n')) resolve(Math.max(2, Date.now() - began));
    });
    child.on('exit', () => reject(new Error(`probe tick ended without ticking: ${out}`)));
  });

  let rolledBack = 0;
  let committed = 0;
  for (let i = 0; i < TICK_KILLS; i++) {
    const folder = await copy();
    // Kills spread over the tick and a little beyond its commit.
    const afterMs = Math.floor(Math.random() * span * 1.3);
    const res = await drive([folder, 'tick', MINUTE], { killOnLine: { line: 'ticking', afterMs } });
    assert.equal(res.hung, false, 'the driver hung');
    if (res.signal !== 'SIGKILL') assert.equal(res.code, 0, res.stderr);
    // One transaction: all of the minute's runs or none.
    const killed = count(folder);
    assert.ok(killed.runs === 0 || killed.runs === WORKFLOWS, `${killed.runs} runs after a kill`);
    assert.equal(killed.flows, killed.runs);
    if (killed.runs === 0) rolledBack++; else committed++;
    // The restarted program ticks the same minute again: every timer has its one run.
    const again = await drive([folder, 'tick', MINUTE]);
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(count(folder), { runs: WORKFLOWS, flows: WORKFLOWS });
  }
  t.diagnostic(`a tick takes ${span} ms; ${rolledBack} kills before it committed, ${committed} after`);
});
