// The workspace export through the real program: a download that the `age` command decrypts with
// the password into a tar that `tar -tv` lists, one transfer at a time.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFile, readFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { ageWithPassphrase, postBytes } from './lib/backup.mjs';
import { tempDir } from './lib/program.mjs';
import { openSession } from './lib/session.mjs';

function localDate() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

test('an exported backup decrypts with the age command into a tar that tar lists', async (t) => {
  const s = await openSession(t);
  const dir = await tempDir(t);
  const password = '备份密码 for e2e';
  const res = await postBytes(s, '/api/workspace/export', { password });
  assert.equal(res.status, 200, res.body.toString());
  assert.equal(res.headers['content-type'], 'application/octet-stream');
  assert.equal(res.headers['content-disposition'], `attachment; filename="Tarnwheel-${localDate()}.twbackup"`);
  assert.equal(Number(res.headers['content-length']), res.body.length);
  const lines = res.body.subarray(0, 200).toString('latin1').split('\n');
  assert.equal(lines[0], 'age-encryption.org/v1');
  assert.match(lines[1], /^-> scrypt [A-Za-z0-9+/]{22} 18$/);

  const file = path.join(dir, 'backup.twbackup');
  const tarFile = path.join(dir, 'backup.tar');
  await writeFile(file, res.body);
  const wrong = await ageWithPassphrase(['-d', '-o', path.join(dir, 'wrong.tar'), file], 'not the password');
  assert.notEqual(wrong.code, 0);
  const ok = await ageWithPassphrase(['-d', '-o', tarFile, file], password);
  assert.equal(ok.code, 0, ok.seen);

  const listing = execFileSync('tar', ['-tvf', tarFile], { encoding: 'utf8' }).trim().split('\n')
    .map((l) => `${l.slice(0, 10)} ${l.slice(l.lastIndexOf(' ') + 1)}`);
  assert.deepEqual(listing, [
    '-rw------- tarnwheel-workspace',
    '-rw------- records/workflow_numbers',
    '-rw------- records/revisions',
    '-rw------- records/workflows',
    '-rw------- files/inventory.json',
  ]);
  const inventory = execFileSync('tar', ['-xOf', tarFile, 'files/inventory.json']);
  assert.deepEqual(inventory, await readFile(path.join(s.data, 'files', 'inventory.json')));
  const header = execFileSync('tar', ['-xOf', tarFile, 'tarnwheel-workspace'], { encoding: 'utf8' });
  assert.equal(header, '{"Version":1,"Key":null}');
});

test('one transfer at a time, and a short password is refused', async (t) => {
  const s = await openSession(t);
  const short = await postBytes(s, '/api/workspace/export', { password: '1234567' });
  assert.equal(short.status, 400);
  assert.deepEqual(JSON.parse(short.body), { error: '工作流定义无效：备份密码至少需要 8 个字符' });

  // An export whose body has not fully arrived holds the transfer lock meanwhile.
  const body = JSON.stringify({ password: 'a long enough password' });
  const sock = net.connect(s.info.port, '127.0.0.1');
  let answer = '';
  sock.on('data', (d) => { answer += d.toString('latin1'); });
  const closed = new Promise((resolve) => sock.on('close', resolve));
  sock.write(`POST /api/workspace/export HTTP/1.1\r\nHost: ${s.info.host}\r\nCookie: ${s.cookie}\r\n` +
    `Origin: ${s.origin}\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n` +
    `Connection: close\r\n\r\n${body.slice(0, 5)}`);
  // Until the first request holds the lock, a second one is answered at once (400 here).
  let second;
  do {
    second = await postBytes(s, '/api/workspace/export', { password: 'short' });
  } while (second.status === 400);
  assert.equal(second.status, 409);
  assert.deepEqual(JSON.parse(second.body), { error: '另一个工作区传输正在进行' });

  sock.end(body.slice(5));
  await closed;
  assert.match(answer, /^HTTP\/1\.1 200 /);
  const after = await postBytes(s, '/api/workspace/export', { password: 'a long enough password' });
  assert.equal(after.status, 200);
});

