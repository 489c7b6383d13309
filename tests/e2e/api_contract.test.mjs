// The workbench API contract that the browser tests rely on, checked against the program and
// against the stand-in (lib/fake_api.mjs) alike, for every route both answer: the launch link,
// the guards, the state route with its change tag, runs, the folder and quitting, the files and
// the router's own answers. A second test holds the workbench's list of served routes
// (public/js/routes.js) and the stand-in's routes against the program; a third, the program's
// compression of its files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import zlib from 'node:zlib';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { request, start, tempDir } from './lib/program.mjs';
import { startFakeApi, sampleCard, SECURITY_HEADERS } from './lib/fake_api.mjs';

const SOURCE_DIR = process.env.TW_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PUBLIC = path.join(SOURCE_DIR, 'public');

// The routes the workbench believes the program serves.
function workbenchRoutes() {
  const context = { TW: {} };
  vm.runInNewContext(fs.readFileSync(path.join(PUBLIC, 'js/routes.js'), 'utf8'), context);
  return Array.from(context.TW.routes);
}

async function programBackend(t) {
  const data = await tempDir(t);
  // The desktop opener is a script that does nothing.
  const bin = path.join(data, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const p = start(['--data', path.join(data, 'ws')], { env: { PATH: bin + ':' + process.env.PATH } });
  t.after(() => (p.exited ? undefined : p.stop()));
  const info = await p.ready();
  return { host: info.host, link: info.link, ended: async () => assert.equal((await p.wait()).code, 0) };
}

async function standInBackend(t) {
  const fake = await startFakeApi({ publicDir: PUBLIC, cards: [sampleCard()] });
  t.after(() => fake.stop());
  return { host: fake.origin.slice('http://'.length), link: fake.launchUrl(), ended: async () => assert.equal(fake.quitCalls, 1) };
}

const json = (value) => JSON.stringify(value) + '\n';

function assertSecurity(res, what) {
  for (const [k, v] of Object.entries(SECURITY_HEADERS)) assert.equal(res.headers[k.toLowerCase()], v, `${what}: ${k}`);
}

function assertJson(res, status, body, what) {
  assert.equal(res.status, status, what);
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8', what);
  if (body !== undefined) assert.equal(res.body, json(body), what);
  assertSecurity(res, what);
}

for (const [kind, backend] of [['program', programBackend], ['stand-in', standInBackend]]) {
  test(`the workbench API contract (${kind})`, async (t) => {
    const b = await backend(t);
    const url = (p) => 'http://' + b.host + p;
    const origin = 'http://' + b.host;

    // The launch link: once, with the session cookie.
    const launch = await request(b.link);
    assert.equal(launch.status, 303);
    assert.equal(launch.headers.location, '/');
    const setCookie = launch.headers['set-cookie'][0];
    assert.match(setCookie, /^tw2_session=[0-9a-f]{64}; /);
    assert.deepEqual(setCookie.split('; ').slice(1).map((a) => a.toLowerCase()).sort(), ['httponly', 'path=/', 'samesite=strict']);
    assertSecurity(launch, 'launch');
    assertJson(await request(b.link), 403, { error: '启动链接已使用，请重新打开应用' }, 'launch again');
    const cookie = setCookie.split(';')[0];
    const get = (p, headers = {}) => request(url(p), { headers: { Cookie: cookie, ...headers } });
    const post = (p, body, headers = {}) => request(url(p), {
      method: 'POST', headers: { Cookie: cookie, Origin: origin, 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(body),
    });

    // Guards.
    const guards = [
      ['no cookie', () => request(url('/api/state')), 401, '请从应用重新打开工作台'],
      ['wrong cookie', () => request(url('/api/state'), { headers: { Cookie: 'tw2_session=' + 'ab'.repeat(32) } }), 401, '请从应用重新打开工作台'],
      ['POST without Origin', () => request(url('/api/folder/open'), { method: 'POST', headers: { Cookie: cookie }, body: '{}' }), 403, '请在本机工作台执行这个操作'],
      ['foreign Origin', () => post('/api/folder/open', {}, { Origin: 'http://127.0.0.1:1' }), 403, '来源不匹配'],
      ['localhost Host', () => request(url('/'), { headers: { Host: 'localhost:' + b.host.split(':')[1] } }), 403, '本机地址不匹配'],
    ];
    for (const [what, send, status, error] of guards) assertJson(await send(), status, { error }, what);

    // The state route, its change tag and 304.
    const board = await get('/api/state?view=board');
    assertJson(board, 200, undefined, 'board state');
    assert.match(board.headers.etag, /^"\d+-false-true"$/);
    const state = JSON.parse(board.body);
    assert.deepEqual(Object.keys(state), ['workflows', 'folder', 'agentConnected', 'appleMailAvailable']);
    assert.equal(typeof state.folder, 'string');
    assert.ok(state.folder.length > 0);
    assert.equal(state.agentConnected, false);
    assert.equal(state.appleMailAvailable, true);
    // The stand-in's sample is the card the program seeds a fresh workspace with.
    assert.deepEqual(state.workflows, [sampleCard()]);
    const same = await get('/api/state?view=board', { 'If-None-Match': board.headers.etag });
    assert.equal(same.status, 304);
    assert.equal(same.body, '');
    assert.equal(same.headers.etag, board.headers.etag);
    const full = await get('/api/state');
    assertJson(full, 200, undefined, 'full state');
    assert.equal(full.headers.etag, board.headers.etag.replace(/-true"$/, '-false"'), 'the view is part of the tag');
    assert.equal((await get('/api/state', { 'If-None-Match': board.headers.etag })).status, 200, 'one view\'s tag is not the other\'s');

    // Runs that do not exist; the folder.
    assertJson(await get('/api/runs/no-such-run'), 404, { error: '记录不存在' }, 'unknown run');
    assertJson(await post('/api/runs/no-such-run/resume', {}), 404, { error: '记录不存在' }, 'resume unknown run');
    assertJson(await post('/api/folder/open', {}), 200, { ok: true }, 'open folder');

    // The router's own answers.
    const unknown = await get('/api/no-such-route');
    assert.equal(unknown.status, 404);
    assert.match(unknown.headers['content-type'], /^text\/plain/);
    for (const [method, p, allow] of [['POST', '/api/state', 'GET, HEAD'], ['GET', '/api/quit', 'POST'], ['GET', '/api/runs/x/resume', 'POST']]) {
      const res = await request(url(p), { method, headers: { Cookie: cookie, Origin: origin }, body: method === 'POST' ? '{}' : undefined });
      assert.equal(res.status, 405, method + ' ' + p);
      assert.equal(res.headers.allow, allow, method + ' ' + p);
    }

    // The workbench files.
    const page = await request(url('/'));
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(page.body, fs.readFileSync(path.join(PUBLIC, 'index.html'), 'utf8'));
    assertSecurity(page, 'index');
    const script = await request(url('/js/core.js'));
    assert.equal(script.headers['content-type'], 'text/javascript; charset=utf-8');
    assert.equal(script.body, fs.readFileSync(path.join(PUBLIC, 'js/core.js'), 'utf8'));
    const redirect = await request(url('/index.html'));
    assert.equal(redirect.status, 301);
    assert.equal(redirect.headers.location, '/');
    const missing = await request(url('/js/no-such-file.js'));
    assert.equal(missing.status, 404);
    assertSecurity(missing, 'missing file');
    const refused = await request(url('/'), { method: 'DELETE' });
    assert.equal(refused.status, 405);
    assert.equal(refused.headers.allow, 'GET, HEAD');
    assert.equal(refused.body, '');

    // Quitting answers first, then the backend goes away.
    assertJson(await post('/api/quit', {}), 200, { ok: true }, 'quit');
    await b.ended();
  });
}

// Each route in the workbench's list, and each route the stand-in answers, is a route of the
// program: asked with a method no route uses, its router answers 405 naming the route's method
// (a path it does not know gets 404).
test('the workbench\'s served routes and the stand-in\'s routes exist in the program', async (t) => {
  const b = await programBackend(t);
  const launch = await request(b.link);
  const cookie = launch.headers['set-cookie'][0].split(';')[0];
  const listed = workbenchRoutes();
  const fake = await startFakeApi({ publicDir: PUBLIC });
  const standIn = fake.routes;
  await fake.stop();
  for (const route of standIn) assert.ok(listed.includes(route), `the stand-in answers ${route}, which public/js/routes.js does not list`);
  for (const route of listed) {
    const [method, pattern] = route.split(' ');
    const res = await request('http://' + b.host + pattern.replace(/\{[a-z]+\}/g, 'x'), {
      method: 'PUT', headers: { Cookie: cookie, Origin: 'http://' + b.host },
    });
    assert.equal(res.status, 405, `${route}: the program does not serve it`);
    assert.ok(res.headers.allow.split(', ').includes(method), `${route}: Allow ${res.headers.allow}`);
  }
});

// Raw bytes of one answer (node's fetch would undo the compression).
function rawGet(host, pathname, headers) {
  return new Promise((resolve, reject) => {
    const [hostname, port] = host.split(':');
    http.get({ hostname, port, path: pathname, headers }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    }).on('error', reject);
  });
}

test('the program sends its text files gzip-compressed when asked, ranges in plain bytes, and the state answer as it is', async (t) => {
  const b = await programBackend(t);
  const cookie = (await request(b.link)).headers['set-cookie'][0].split(';')[0];
  const plain = fs.readFileSync(path.join(PUBLIC, 'js/core.js'));
  const cases = [
    // Accept-Encoding, Range, expected encoding, expected status
    ['gzip, deflate, br', undefined, 'gzip', 200],
    ['br;q=1.0, gzip;q=0.5', undefined, 'gzip', 200],
    ['gzip;q=0', undefined, undefined, 200],
    ['identity', undefined, undefined, 200],
    [undefined, undefined, undefined, 200],
    ['gzip', 'bytes=0-99', undefined, 206],
  ];
  for (const [accept, range, encoding, status] of cases) {
    const headers = {};
    if (accept) headers['Accept-Encoding'] = accept;
    if (range) headers.Range = range;
    const res = await rawGet(b.host, '/js/core.js', headers);
    const what = JSON.stringify({ accept, range });
    assert.equal(res.status, status, what);
    assert.equal(res.headers['content-encoding'], encoding, what);
    assert.equal(res.headers.vary, 'Accept-Encoding', what);
    assert.equal(Number(res.headers['content-length']), res.body.length, what);
    const body = encoding ? zlib.gunzipSync(res.body) : res.body;
    assert.deepEqual(body, range ? plain.subarray(0, 100) : plain, what);
    if (encoding) assert.ok(res.body.length < plain.length / 2, what + ' compresses');
  }
  // The state answer keeps its exact tag and 304, and is sent as it is.
  const state = await rawGet(b.host, '/api/state?view=board', { 'Accept-Encoding': 'gzip', Cookie: cookie });
  assert.equal(state.headers['content-encoding'], undefined);
  assert.match(state.headers.etag, /^"\d+-false-true"$/);
  JSON.parse(state.body.toString('utf8'));
  const again = await rawGet(b.host, '/api/state?view=board', { 'Accept-Encoding': 'gzip', Cookie: cookie, 'If-None-Match': state.headers.etag });
  assert.equal(again.status, 304);
});
