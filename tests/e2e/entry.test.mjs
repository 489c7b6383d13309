// The program's entry: command line, start-up lines, signals, the workspace lock and refusals.
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, readdir, stat, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { request, run, start, tempDir } from './lib/program.mjs';

const logLine = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`starts on a free port, answers, and ends with status 0 on ${signal}`, async (t) => {
    const base = await tempDir(t);
    const data = path.join(base, 'ws');
    const p = start(['--data', data]);
    const { title, port, folder, filesLine } = await p.ready();
    assert.equal(title, 'Tarnwheel 2 · 本机工作台');
    assert.notEqual(port, 0);
    assert.equal(filesLine, `本地文件目录 ${path.join(path.resolve(data), 'files')}`);
    assert.ok((await stat(folder)).isDirectory());
    assert.equal((await stat(folder)).mode & 0o777, 0o700);
    // A fresh base folder is itself the workspace.
    assert.deepEqual((await readdir(data)).filter((n) => !n.includes('-')).sort(),
      ['files', 'owner.sqlite', 'tarnwheel.sqlite']);

    const res = await request(p.url('/anything'));
    assert.equal(res.status, 404);
    assert.equal(res.body, '404 page not found\n');

    const { code, stdout, stderr } = await p.stop(signal);
    assert.equal(code, 0);
    assert.equal(stdout.split('\n').length, 4); // exactly three lines
    assert.equal(stderr, '');
  });
}

test('a second instance on the same workspace fails at the lock, and the lock goes with the first', async (t) => {
  const data = await tempDir(t);
  const first = start(['--data', data]);
  await first.ready();

  const began = Date.now();
  const second = await run(['--port', '0', '--no-open', '--data', data]);
  assert.ok(Date.now() - began < 4000, 'the lock is not waited for');
  assert.equal(second.code, 1);
  assert.equal(second.stdout, '');
  assert.match(second.stderr, logLine);
  assert.match(second.stderr, /工作目录已被其他实例使用或无法锁定: /);
  assert.equal(second.stderr.trim().split('\n').length, 1);

  assert.equal((await first.stop()).code, 0);
  const third = start(['--data', data]);
  await third.ready();
  assert.equal((await third.stop()).code, 0);
});

test('a busy port fails before any workspace is touched', async (t) => {
  const base = await tempDir(t);
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
  t.after(() => blocker.close());
  const { port } = blocker.address();
  const data = path.join(base, 'never');

  const res = await run(['--no-open', '--port', String(port), '--data', data]);
  assert.equal(res.code, 1);
  assert.match(res.stderr, logLine);
  assert.match(res.stderr, new RegExp(`无法打开本地端口 ${port}: `));
  assert.equal(res.stdout, '');
  await assert.rejects(stat(data), { code: 'ENOENT' });
});

test('a port out of range is a start-up failure', async (t) => {
  const data = path.join(await tempDir(t), 'never');
  const res = await run(['--no-open', '--port', '70000', '--data', data]);
  assert.equal(res.code, 1);
  assert.match(res.stderr, /无法打开本地端口 70000: /);
  await assert.rejects(stat(data), { code: 'ENOENT' });
});

test('desktop-child: standard input at its end starts and stops at once', async (t) => {
  const data = await tempDir(t);
  const res = await run(['--desktop-child', '--no-open', '--port', '0', '--data', data]);
  assert.equal(res.code, 0);
  const lines = res.stdout.split('\n');
  assert.equal(lines.length, 4);
  assert.equal(lines[0], 'Tarnwheel 2 · 本机工作台');
  assert.match(lines[1], /^http:\/\/127\.0\.0\.1:\d+\/open\/[0-9a-f]{64}$/);
});

test('desktop-child: the program lives until its standard input closes', async (t) => {
  const data = await tempDir(t);
  const p = start(['--desktop-child', '--data', data]);
  await p.ready();
  p.child.stdin.write('anything\n');
  assert.equal((await request(p.url('/nothing'))).status, 404);
  assert.equal(p.exited, undefined);
  p.child.stdin.end();
  assert.equal((await p.wait()).code, 0);
});

test('without no-open the launch link goes to the opener and the program waits for the end', async (t) => {
  const data = await tempDir(t);
  const bin = await tempDir(t);
  const opened = path.join(bin, 'opened');
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > "${opened}"\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  const p = start(['--no-open=false', '--data', data], { env: { PATH: `${bin}:${process.env.PATH}` } });
  const { link } = await p.ready();
  let got = '';
  for (let i = 0; i < 100 && !got; i++) {
    got = await readFile(opened, 'utf8').catch(() => '');
    if (!got) await new Promise((r) => setTimeout(r, 20));
  }
  assert.equal(got, link);
  assert.equal((await p.stop()).code, 0);
});

test('a request stuck on a hanging opener does not hold up the shutdown, and the workspace is released', async (t) => {
  const data = await tempDir(t);
  const bin = await tempDir(t);
  const started = path.join(bin, 'started');
  // The opener says it has started, then hangs until the test ends it.
  await writeFile(path.join(bin, 'xdg-open'),
    `#!/bin/sh\necho $$ > "${started}.tmp"\nmv "${started}.tmp" "${started}"\nexec sleep 600\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  const p = start(['--data', data], { env: { PATH: `${bin}:${process.env.PATH}` } });
  const info = await p.ready();
  const cookie = (await request(info.link)).headers['set-cookie'][0].split(';')[0];
  const opening = request(p.url('/api/folder/open'), {
    method: 'POST', headers: { Cookie: cookie, Origin: `http://${info.host}` },
  }).catch((e) => e);
  let pid = 0;
  for (let i = 0; i < 500 && !pid; i++) {
    pid = Number(await readFile(started, 'utf8').catch(() => '0'));
    if (!pid) await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(pid > 0, 'the opener started');
  t.after(() => { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } });

  // The program ends on its own although the opener never does (the limit only guards a hang).
  const { code } = await p.stop('SIGTERM', 30000);
  assert.equal(code, 0);
  assert.doesNotThrow(() => process.kill(pid, 0), 'the opener was not waited for');
  await opening;
  // The store closed in full: the workspace lock is free for the next instance.
  const next = start(['--data', data]);
  await next.ready();
  assert.equal((await next.stop()).code, 0);
});

test('an opener that cannot start is logged and the program goes on', async (t) => {
  const data = await tempDir(t);
  const bin = await tempDir(t); // empty: no xdg-open on the path
  const p = start(['--no-open=false', '--data', data], { env: { PATH: bin } });
  await p.ready();
  const { code, stderr } = await p.stop();
  assert.equal(code, 0);
  assert.match(stderr, new RegExp(logLine.source + '请在浏览器打开上方地址'));
});

test('a pointer file of 65 characters is refused and nothing is created', async (t) => {
  const data = await tempDir(t);
  await writeFile(path.join(data, 'active-workspace'), 'a'.repeat(64) + '\n');
  await mkdir(path.join(data, 'workspaces', 'a'.repeat(64)), { recursive: true });
  const res = await run(['--no-open', '--port', '0', '--data', data]);
  assert.equal(res.code, 1);
  assert.match(res.stderr, /工作区位置记录无效/);
  assert.deepEqual((await readdir(data)).sort(), ['active-workspace', 'workspaces']);
  assert.deepEqual(await readdir(path.join(data, 'workspaces', 'a'.repeat(64))), []);
});

test('a pointer to a workspace without a database is refused and nothing is created', async (t) => {
  const data = await tempDir(t);
  const name = 'AB'.repeat(32); // either letter case is fine
  await writeFile(path.join(data, 'active-workspace'), name);
  const res = await run(['--no-open', '--port', '0', '--data', data]);
  assert.equal(res.code, 1);
  assert.match(res.stderr, logLine);
  assert.match(res.stderr, /tarnwheel\.sqlite/);
  assert.deepEqual(await readdir(data), ['active-workspace']);
});

test('a valid pointer opens the workspace it names', async (t) => {
  const data = await tempDir(t);
  const name = 'c'.repeat(64);
  const target = path.join(data, 'workspaces', name);
  const first = start(['--data', target]); // makes a workspace there
  await first.ready();
  assert.equal((await first.stop()).code, 0);
  await writeFile(path.join(data, 'active-workspace'), name);
  const p = start(['--data', data]);
  const { folder } = await p.ready();
  assert.equal(folder, path.join(target, 'files'));
  assert.equal((await p.stop()).code, 0);
});

const usageParts = ['--data', '本地工作区', '--port', '18242', '--desktop-child', '--no-open'];

for (const [args, code, message] of [
  [['--tarnwheel-code-worker', '--port', '0'], 2, '未知选项: -tarnwheel-code-worker'],
  [['--port', 'abc'], 2, '选项 -port 的值无效: "abc"'],
  [['--no-open=maybe'], 2, '选项 -no-open 的值无效: "maybe"'],
  [['--port'], 2, '选项缺少值: -port'],
  [['-h'], 0, null],
  [['--help'], 0, null],
  [['-help', '--bogus'], 0, null],
]) {
  test(`command line ${JSON.stringify(args)} ends with status ${code}`, async (t) => {
    const data = path.join(await tempDir(t), 'never');
    const res = await run(['--data', data, ...args]);
    assert.equal(res.code, code);
    assert.equal(res.stdout, '');
    if (message) assert.ok(res.stderr.startsWith(message + '\n'), res.stderr);
    for (const part of usageParts) assert.ok(res.stderr.includes(part), part);
    await assert.rejects(stat(data), { code: 'ENOENT' });
  });
}
