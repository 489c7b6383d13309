// The workspace import through the real program: a backup exported by one program, re-encrypted
// with the `age` command, restores into another, which switches to it and quits; damaged uploads
// change nothing; a kill in the middle leaves one whole workspace.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, watch } from 'node:fs';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { ageWithPassphrase, postBytes, postImport } from './lib/backup.mjs';
import { start, tempDir } from './lib/program.mjs';
import { openSession } from './lib/session.mjs';

test('export, re-encrypt with age -p, and import into another program that switches to it', async (t) => {
  const password = 'round trip password';
  const a = await openSession(t);
  const declared = await a.post('/api/credentials', {
    id: 'api', name: 'API', origin: 'https://api.example.com', header: 'X-Key', scheme: 'raw',
  });
  assert.equal(declared.status, 200, declared.body);
  assert.equal((await a.post('/api/credentials/api/value', { value: 'e2e-secret' })).status, 200);
  await writeFile(path.join(a.data, 'files', 'note.md'), '# carried over');
  const exported = await postBytes(a, '/api/workspace/export', { password });
  assert.equal(exported.status, 200, exported.body.toString());

  // Decrypt with age, then encrypt the same tar again with `age -p` (its own header and salt).
  const dir = await tempDir(t);
  const file = path.join(dir, 'a.twbackup');
  const tarFile = path.join(dir, 'a.tar');
  const again = path.join(dir, 'again.twbackup');
  await writeFile(file, exported.body);
  assert.equal((await ageWithPassphrase(['-d', '-o', tarFile, file], password)).code, 0);
  const header = JSON.parse(execFileSync('tar', ['-xOf', tarFile, 'tarnwheel-workspace'], { encoding: 'utf8' }));
  assert.equal(Buffer.from(header.Key, 'base64').length, 32, 'the master key travels');
  const listing = execFileSync('tar', ['-tf', tarFile], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(listing.slice(0, 3), ['tarnwheel-workspace', 'records/credential_slots', 'records/credential_secrets']);
  const enc = await ageWithPassphrase(['-p', '-o', again, tarFile], password);
  assert.equal(enc.code, 0, enc.seen);
  const backup = await readFile(again);

  // Refusals on another program leave it running on its own workspace.
  const b = await openSession(t, { args: ['--desktop-child'] });
  const swapped = await postImport(b, [['backup', backup], ['password', password]]);
  assert.deepEqual([swapped.status, swapped.json], [400, { error: '请填写备份密码' }]);
  const wrong = await postImport(b, [['password', 'not the password'], ['backup', backup]]);
  assert.deepEqual([wrong.status, wrong.json], [400, { error: '工作流定义无效：密码错误或备份文件损坏' }]);
  const cut = await postImport(b, [['password', password], ['backup', backup.subarray(0, backup.length - 7)]]);
  // One payload chunk here: the cut shows while the header entry is read.
  assert.deepEqual([cut.status, cut.json], [400, { error: '工作流定义无效：密码错误或备份文件损坏' }]);
  assert.deepEqual(await readdir(path.join(b.data, 'workspaces')).catch(() => []), []);
  assert.equal((await b.get('/api/credentials')).status, 200);

  const done = await postImport(b, [['password', password], ['backup', backup]]);
  assert.deepEqual([done.status, done.json], [200, { imported: true, reopening: true }]);
  const exit = await b.p.wait(15000);
  assert.equal(exit.code, 0, exit.stderr);
  assert.match(exit.stdout, /\nTARNWHEEL_WORKSPACE_IMPORTED\n$/);
  const pointer = await readFile(path.join(b.data, 'active-workspace'), 'utf8');
  assert.match(pointer, /^[0-9a-f]{64}$/);

  // The next start opens the imported workspace, whose secret opens with the carried key.
  const c = await openSession(t, { args: ['--data', b.data] });
  assert.equal(c.info.folder, path.join(b.data, 'workspaces', pointer, 'files'));
  assert.equal(await readFile(path.join(c.info.folder, 'note.md'), 'utf8'), '# carried over');
  const creds = JSON.parse((await c.get('/api/credentials')).body);
  assert.deepEqual(creds.credentials.map((x) => [x.id, x.ready]), [['api', true]]);
  const unlock = await c.post('/api/credentials/unlock');
  assert.equal(unlock.status, 200, unlock.body);
});

test('killing the program during an import leaves the old workspace or the complete new one', async (t) => {
  const password = 'crash test password';
  const a = await openSession(t);
  // Large enough that the restore takes a while after its folder appears.
  const big = Buffer.alloc(24 * 1024 * 1024, 'x');
  await writeFile(path.join(a.data, 'files', 'big.bin'), big);
  await writeFile(path.join(a.data, 'files', 'note.md'), '# new');
  const exported = await postBytes(a, '/api/workspace/export', { password });
  assert.equal(exported.status, 200);
  await a.p.stop();

  const b = await openSession(t);
  await writeFile(path.join(b.data, 'files', 'old.md'), '# old');
  // Killed the moment the restore creates its folder.
  const watcher = watch(b.data);
  t.after(() => watcher.close());
  const killed = new Promise((resolve) => {
    watcher.on('change', (_, name) => {
      if (name === 'workspaces') {
        b.p.child.kill('SIGKILL');
        resolve();
      }
    });
  });
  const answer = postImport(b, [['password', password], ['backup', exported.body]]).catch((e) => e);
  await killed;
  await answer;
  const exit = await b.p.wait(15000);
  assert.equal(exit.signal, 'SIGKILL');

  // The next start opens one of the two, whole.
  const c = start(['--data', b.data]);
  t.after(() => c.stop());
  const info = await c.ready();
  if (existsSync(path.join(b.data, 'active-workspace'))) {
    t.diagnostic('the import had finished: the new workspace is active');
    const pointer = await readFile(path.join(b.data, 'active-workspace'), 'utf8');
    assert.equal(info.folder, path.join(b.data, 'workspaces', pointer, 'files'));
    assert.equal(await readFile(path.join(info.folder, 'note.md'), 'utf8'), '# new');
    assert.deepEqual(await readFile(path.join(info.folder, 'big.bin')), big);
  } else {
    t.diagnostic('killed mid-import: the old workspace is active');
    assert.equal(info.folder, path.join(b.data, 'files'));
    assert.equal(await readFile(path.join(info.folder, 'old.md'), 'utf8'), '# old');
  }
});
