// The real program with an open workbench session and an agent access token obtained the way a
// user gets one: GET /api/agent/config with the session cookie.
//
//   import { openAgent } from './lib/agent.mjs';
//
//   const a = await openAgent(t);                       // everything openSession returns, and:
//   a.config                                            // { url, mcpUrl, token, folder }
//   await a.call('GET', '/agent/schema');               // with "Authorization: Bearer <token>"
//   await a.call('POST', '/agent/workflows', { body }); // JSON body, Content-Type set
//   await a.call('GET', '/agent/x', { token: 'other', headers: { ... } });
import assert from 'node:assert/strict';
import { request } from './program.mjs';
import { openSession } from './session.mjs';

export async function openAgent(t, options) {
  const s = await openSession(t, options);
  const config = await agentConfig(s);
  const call = (method, path, { body, token = config.token, headers = {} } = {}) => {
    const h = {};
    if (token !== null) h.Authorization = `Bearer ${token}`;
    if (body !== undefined) h['Content-Type'] = 'application/json';
    return request(s.p.url(path), {
      method,
      headers: { ...h, ...headers },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
  };
  return { ...s, config, token: config.token, call };
}

// The setup token for `client` ('' for none), read through the workbench.
export async function agentConfig(s, client = '') {
  const q = client === '' ? '' : `?client=${encodeURIComponent(client)}`;
  const res = await s.get(`/api/agent/config${q}`);
  assert.equal(res.status, 200, res.body);
  return JSON.parse(res.body);
}

// Asserts an answer: status, JSON content type and the exact body (a value is compared as its
// JSON text followed by a line end).
export function assertJson(res, status, value, what) {
  assert.equal(res.status, status, `${what}: ${res.body}`);
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8', what);
  assert.equal(res.headers['cache-control'], 'no-store', what);
  if (value !== undefined) assert.deepEqual(JSON.parse(res.body), value, what);
  assert.ok(res.body.endsWith('\n'), `${what}: trailing line end`);
}
