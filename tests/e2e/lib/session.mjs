// The real program on a fresh workspace with an open workbench session.
//
//   import { openSession } from './lib/session.mjs';
//
//   const s = await openSession(t);                // stopped when the test `t` ends
//   await s.get('/api/state');                     // with the session cookie
//   await s.post('/api/quit', { ... });            // with the cookie and the program's Origin
//   await s.rawPost('/api/x', 'Content-Length: 0\r\n\r\n');   // framing written by hand
//
// It also returns { p, info, data, cookie, origin }: the Program, its start-up lines, the data
// folder, the `name=value` cookie and the Origin.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import net from 'node:net';
import { request, start, tempDir } from './program.mjs';

// `args` and `env` go to the program; `postHeaders` are sent with every post.
export async function openSession(t, { args = [], env, postHeaders = {} } = {}) {
  // The folder goes only after the program has stopped: a run still writing into it would make
  // the removal fail, and a failed after-hook leaves the program running.
  const data = await tempDir();
  const p = start(['--data', data, ...args], { env });
  t.after(async () => {
    try {
      await p.stop();
    } finally {
      await rm(data, { recursive: true, force: true });
    }
  });
  const info = await p.ready();
  const res = await request(info.link);
  assert.equal(res.status, 303);
  const cookie = res.headers['set-cookie'][0].split(';')[0];
  const origin = `http://${info.host}`;
  const get = (path, headers = {}) => request(p.url(path), { headers: { Cookie: cookie, ...headers } });
  const post = (path, body, headers = {}) => request(p.url(path), {
    method: 'POST',
    headers: { Cookie: cookie, Origin: origin, ...postHeaders, ...headers },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  // `rest` follows the Host, Cookie and Origin lines: further headers, the blank line, the body.
  const rawPost = (path, rest) => raw(info.port, `POST ${path} HTTP/1.1\r\nHost: ${info.host}\r\n` +
    `Cookie: ${cookie}\r\nOrigin: ${origin}\r\n${rest}`);
  return { p, info, data, cookie, origin, get, post, rawPost };
}

// One request written by hand, for framing that node's client will not produce; resolves the
// whole answer once the server ends the connection.
function raw(port, text) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let out = '';
    sock.setEncoding('utf8');
    sock.on('data', (d) => { out += d; });
    sock.on('end', () => resolve(out));
    sock.on('close', () => resolve(out));
    sock.on('error', reject);
    sock.write(text);
  });
}
