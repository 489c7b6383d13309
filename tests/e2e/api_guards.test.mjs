// Who may do what: security headers, Host and Origin, the launch link and session cookie, the
// workbench and agent guards, the files, and quitting through the API.
import assert from 'node:assert/strict';
import { chmod, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { request, start, tempDir } from './lib/program.mjs';
import { openSession } from './lib/session.mjs';

const SECURITY = {
  'referrer-policy': 'no-referrer',
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'content-security-policy': "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'none'",
};

function assertSecurity(res, what) {
  for (const [k, v] of Object.entries(SECURITY)) assert.equal(res.headers[k], v, `${what}: ${k}`);
}

function assertError(res, status, error, what) {
  assert.equal(res.status, status, what);
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8', what);
  assert.equal(res.body, JSON.stringify({ error }) + '\n', what);
  assertSecurity(res, what);
}

// A running program with an open session, whose cookie is the session's 64 hex digits.
async function session(t, args = [], env) {
  const s = await openSession(t, { args, env });
  assert.match(s.cookie, /^tw2_session=[0-9a-f]{64}$/);
  return s;
}

test('the launch link works exactly once and its cookie stays valid', async (t) => {
  const data = await tempDir(t);
  const p = start(['--data', data]);
  t.after(() => p.stop());
  const { link, host } = await p.ready();

  const first = await request(link);
  assert.equal(first.status, 303);
  assert.equal(first.headers.location, '/');
  assertSecurity(first, 'launch');
  const setCookie = first.headers['set-cookie'];
  assert.equal(setCookie.length, 1);
  assert.match(setCookie[0], /^tw2_session=[0-9a-f]{64}; Path=\/; HttpOnly; SameSite=Strict$/);
  const cookie = setCookie[0].split(';')[0];

  assertError(await request(link), 403, '启动链接已使用，请重新打开应用', 'second use');
  const wrong = `http://${host}/open/${'0'.repeat(64)}`;
  assertError(await request(wrong), 403, '启动链接已使用，请重新打开应用', 'wrong key');

  // The cookie passes the workbench guard (an unknown API path then gets the plain 404).
  const inside = await request(p.url('/api/no-such-route'), { headers: { Cookie: `a=b; ${cookie}` } });
  assert.equal(inside.status, 404);
  assert.equal(inside.body, '404 page not found\n');
  assertSecurity(inside, 'inner 404');

  // A POST to the launch link falls through to the files: 405.
  const post = await request(link, { method: 'POST' });
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET, HEAD');
});

test('a launch link of an earlier process is refused', async (t) => {
  const data = await tempDir(t);
  const first = start(['--data', data]);
  const { link } = await first.ready();
  assert.equal((await first.stop()).code, 0);

  const second = start(['--data', data]);
  t.after(() => second.stop());
  await second.ready();
  const stale = link.replace(/127\.0\.0\.1:\d+/, second.host);
  assertError(await request(stale), 403, '启动链接已使用，请重新打开应用', 'stale link');
});

test('the guard table', async (t) => {
  const { p, info, cookie } = await session(t);
  const other = `http://127.0.0.1:${info.port === 1 ? 2 : info.port - 1}`;
  const cases = [
    { what: 'localhost Host for a file', path: '/', headers: { Host: `localhost:${info.port}` }, status: 403, error: '本机地址不匹配' },
    { what: 'localhost Host for the API', path: '/api/state', headers: { Host: `localhost:${info.port}`, Cookie: cookie }, status: 403, error: '本机地址不匹配' },
    { what: 'Host without port', path: '/', headers: { Host: '127.0.0.1' }, status: 403, error: '本机地址不匹配' },
    { what: 'Origin of another port', path: '/api/quit', method: 'POST', headers: { Cookie: cookie, Origin: other }, status: 403, error: '来源不匹配' },
    { what: 'Origin of another port on a file', path: '/', headers: { Origin: other }, status: 403, error: '来源不匹配' },
    { what: 'no cookie', path: '/api/state', headers: {}, status: 401, error: '请从应用重新打开工作台' },
    { what: 'wrong cookie', path: '/api/state', headers: { Cookie: `tw2_session=${'a'.repeat(64)}` }, status: 401, error: '请从应用重新打开工作台' },
    { what: 'POST without Origin', path: '/api/quit', method: 'POST', headers: { Cookie: cookie }, status: 403, error: '请在本机工作台执行这个操作' },
    { what: 'HEAD without Origin', path: '/api/state', method: 'HEAD', headers: { Cookie: cookie }, status: 403 },
    { what: 'no bearer token', path: '/mcp', method: 'POST', headers: {}, status: 401, error: '需要有效的 Agent 连接密钥' },
    { what: 'unknown bearer token', path: '/agent/schema', headers: { Authorization: `bearer   ${'b'.repeat(64)}` }, status: 401, error: '需要有效的 Agent 连接密钥' },
    { what: 'scheme without a space', path: '/mcp', headers: { Authorization: 'Bearer' }, status: 401, error: '需要有效的 Agent 连接密钥' },
    { what: 'other scheme', path: '/mcp', headers: { Authorization: `Basic ${'b'.repeat(64)}` }, status: 401, error: '需要有效的 Agent 连接密钥' },
  ];
  for (const c of cases) {
    const res = await request(p.url(c.path), { method: c.method || 'GET', headers: c.headers });
    if (c.error) assertError(res, c.status, c.error, c.what);
    else {
      assert.equal(res.status, c.status, c.what);
      assertSecurity(res, c.what);
    }
  }
  // None of the refused requests changed anything: the program still runs and answers.
  const still = await request(p.url('/'));
  assert.equal(still.status, 200);
});

test('workbench files: index, types, ranges, HEAD, redirects and refusals', async (t) => {
  const { p } = await session(t);
  const index = await request(p.url('/'));
  assert.equal(index.status, 200);
  assert.equal(index.headers['content-type'], 'text/html; charset=utf-8');
  assert.match(index.body, /<html/i);
  assert.equal(index.headers['last-modified'], undefined);
  assertSecurity(index, '/');
  const onDisk = await readFile(path.join(process.env.TW_SOURCE_DIR, 'public', 'index.html'), 'utf8');
  assert.equal(index.body, onDisk, 'the embedded file is the one in public/');

  const css = await request(p.url('/style.css'));
  assert.equal(css.status, 200);
  assert.equal(css.headers['content-type'], 'text/css; charset=utf-8');
  const js = await request(p.url('/js/app.js'), { method: 'HEAD' });
  assert.equal(js.status, 200);
  assert.equal(js.headers['content-type'], 'text/javascript; charset=utf-8');
  assert.equal(js.body, '');
  assert.ok(Number(js.headers['content-length']) > 0);

  const part = await request(p.url('/'), { headers: { Range: 'bytes=0-4' } });
  assert.equal(part.status, 206);
  assert.equal(part.body, onDisk.slice(0, 5));
  assert.equal(part.headers['content-range'], `bytes 0-4/${Buffer.byteLength(onDisk)}`);

  const redirect = await request(p.url('/index.html'));
  assert.equal(redirect.status, 301);
  assert.equal(redirect.headers.location, '/');

  const missing = await request(p.url('/nothing.js'));
  assert.equal(missing.status, 404);
  assert.equal(missing.body, '404 page not found\n');
  assertSecurity(missing, 'missing file');

  const del = await request(p.url('/'), { method: 'DELETE' });
  assert.equal(del.status, 405);
  assert.equal(del.headers.allow, 'GET, HEAD');
  assert.equal(del.body, '');
  assertSecurity(del, 'DELETE /');

  // "/mcp/" is not the MCP endpoint: it falls through to the files.
  const mcpSlash = await request(p.url('/mcp/'));
  assert.equal(mcpSlash.status, 404);
  assert.equal(mcpSlash.body, '404 page not found\n');
});

test('POST /api/quit answers before the program stops', async (t) => {
  const { p, post } = await session(t);
  const res = await post('/api/quit');
  assert.equal(res.status, 200);
  assert.equal(res.body, '{"ok":true}\n');
  assertSecurity(res, 'quit');
  const { code, stderr } = await p.wait();
  assert.equal(code, 0);
  assert.equal(stderr, '');
});

test('POST /api/folder/open runs the opener on the files folder and waits for it', async (t) => {
  const bin = await tempDir(t);
  const seen = path.join(bin, 'seen.txt');
  const opener = path.join(bin, 'xdg-open');
  await writeFile(opener, `#!/bin/sh\nsleep 0.2\nprintf '%s' "$1" > "${seen}"\nexit "\${OPENER_EXIT:-0}"\n`);
  await chmod(opener, 0o755);
  const env = { PATH: `${bin}:${process.env.PATH}` };
  const { info, post } = await session(t, [], env);
  const res = await post('/api/folder/open');
  assert.equal(res.status, 200);
  assert.equal(res.body, '{"ok":true}\n');
  assert.equal(await readFile(seen, 'utf8'), info.folder, 'written before the answer');

  const failing = await session(t, [], { ...env, OPENER_EXIT: '3' });
  const bad = await failing.post('/api/folder/open');
  assertError(bad, 500, 'exit status 3', 'opener fails');

  const none = await session(t, [], { PATH: path.join(bin, 'empty') });
  const missing = await none.post('/api/folder/open');
  assert.equal(missing.status, 500);
  assert.match(JSON.parse(missing.body).error, /^exec: "xdg-open"/);
});
