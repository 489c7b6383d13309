// The workspace export through the real program: a download that the `age` command decrypts with
// the password into a tar that `tar -tv` lists, one transfer at a time.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { writeFile, readFile, readdir } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { tempDir } from './lib/program.mjs';
import { openSession } from './lib/session.mjs';

// POST with the session; resolves the body as bytes.
function postBytes(s, urlPath, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(s.p.url(urlPath), {
      method: 'POST',
      agent: false,
      headers: { Cookie: s.cookie, Origin: s.origin, 'Content-Type': 'application/json' },
    }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

// `age` reads the passphrase from a terminal only: run it under `script`, which gives it one,
// and answer each prompt as it appears.
function ageWithPassphrase(args, passphrase) {
  return new Promise((resolve, reject) => {
    const cmd = ['age', ...args].map((a) => `'${a.replaceAll("'", "'\\''")}'`).join(' ');
    const child = spawn('script', ['-qec', cmd, '/dev/null'], { stdio: ['pipe', 'pipe', 'pipe'] });
    let seen = '';
    let answered = 0;
    const onData = (d) => {
      seen += d.toString('utf8');
      const prompts = seen.split('passphrase').length - 1;
      for (; answered < prompts; answered++) child.stdin.write(passphrase + '\n');
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, seen }));
  });
}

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

// A multipart form with the parts in the order given: [name, bytes] pairs.
function multipart(parts) {
  const boundary = `----tw-e2e-${Math.random().toString(16).slice(2)}`;
  const chunks = [];
  for (const [name, bytes] of parts) {
    const file = name === 'backup' ? '; filename="backup.twbackup"' : '';
    chunks.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"${file}\r\n\r\n`));
    chunks.push(Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes));
    chunks.push(Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), type: `multipart/form-data; boundary=${boundary}` };
}

function postImport(s, parts) {
  const { body, type } = multipart(parts);
  return new Promise((resolve, reject) => {
    const req = http.request(s.p.url('/api/workspace/import'), {
      method: 'POST',
      agent: false,
      headers: { Cookie: s.cookie, Origin: s.origin, 'Content-Type': type, 'Content-Length': body.length },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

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
