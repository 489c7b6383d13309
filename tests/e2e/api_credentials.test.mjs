// The credential routes against the real program with a real Secret Service: a private session
// bus (dbus-run-session) with an unlocked gnome-keyring-daemon, and HOME and XDG_* in temporary
// folders. A credential is declared and filled through the routes, a run that waited for it is
// resumed, and after a restart the secret still opens with the master key kept in the service.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { binary, request, start, tempDir } from './lib/program.mjs';
import { startSecretService } from './lib/secret_service.mjs';

const SECRET = 'sk-live-0123456789abcdef';
// The step got its secret and handed it to the fetch, which refuses the name: it has no public
// address here, so nothing is sent.
const FETCH_UNAVAILABLE = '请提供公网 HTTPS 地址，工作流中请填写凭证 ID';

// A private Secret Service for the test; it ends when the test ends.
async function secretService(t) {
  const service = await startSecretService();
  t.after(() => service.stop());
  return service.env;
}

// The program on `data` with a workbench session.
async function session(t, data, env) {
  const p = start(['--data', data], { env });
  t.after(() => p.stop());
  const info = await p.ready();
  const cookie = (await request(info.link)).headers['set-cookie'][0].split(';')[0];
  const origin = `http://${info.host}`;
  const call = async (method, route, body) => {
    const res = await request(p.url(route), {
      method,
      headers: method === 'POST' ? { Cookie: cookie, Origin: origin } : { Cookie: cookie },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: res.body, json: res.body ? JSON.parse(res.body) : undefined };
  };
  return {
    p,
    get: (route) => call('GET', route),
    post: (route, body) => call('POST', route, body),
  };
}

async function settled(s, id) {
  for (let i = 0; i < 200; i++) {
    const r = (await s.get(`/api/runs/${id}`)).json;
    if (r.status !== 'running') return r;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`run ${id} still running`);
}

// Item paths of the service that carry the master key's account.
function masterKeyItems(env) {
  const out = execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets',
    '--object-path', '/org/freedesktop/secrets', '--method',
    'org.freedesktop.Secret.Service.SearchItems', "{'account': 'workspace master v1'}"],
  { env: { ...process.env, ...env }, encoding: 'utf8' });
  return out.match(/\/org\/freedesktop\/secrets\/collection\/[^']+/g) ?? [];
}

test('credentials: declare, fill, resume a waiting run, restart and open the secret again', async (t) => {
  const env = await secretService(t);
  const data = await tempDir(t);

  // Declaring: the origin is stored canonically; a repeat with the header in other letters
  // returns the stored slot; another binding conflicts; a bad origin is refused.
  let s = await session(t, data, env);
  const declared = await s.post('/api/credentials', {
    id: 'weather', name: ' Weather ', origin: 'https://API.Weather.example.com:443/', header: 'X-Api-Key', scheme: 'raw',
  });
  assert.equal(declared.status, 200, declared.body);
  assert.deepEqual(declared.json, {
    id: 'weather', name: 'Weather', origin: 'https://api.weather.example.com', header: 'X-Api-Key', scheme: 'raw', ready: false,
  });
  const again = await s.post('/api/credentials', {
    id: 'weather', name: 'Other name', origin: 'https://api.weather.example.com', header: 'x-api-key', scheme: 'raw',
  });
  assert.equal(again.json.name, 'Weather');
  const cases = [
    [{ id: 'weather', name: 'W', origin: 'https://api.weather.example.com:8443', header: 'X-Api-Key', scheme: 'raw' }, 409, '状态已变化，请刷新后再试：凭证 ID 已绑定其他服务'],
    [{ id: 'x', name: 'X', origin: 'https://api.example.com/v1', header: 'X-Api-Key', scheme: 'raw' }, 400, '工作流定义无效：凭证来源请只填写 HTTPS 协议、主机及可选端口'],
  ];
  for (const [body, status, error] of cases) {
    const res = await s.post('/api/credentials', body);
    assert.equal(res.status, status, res.body);
    assert.equal(res.json.error, error);
  }
  await s.p.stop();

  // A published workflow whose step uses the slot (saved the way an agent would).
  const drafts = path.join(data, 'drafts.jsonl');
  await writeFile(drafts, JSON.stringify({
    publish: true,
    workflow: {
      id: 'forecast', name: '天气预报', trigger: 'manual',
      nodes: [
        { id: 'fetch', name: '取数', kind: 'http_json', url: 'https://api.weather.example.com/v1/today', credential: 'weather', next: 'end' },
        { id: 'end', name: '结束', kind: 'end' },
      ],
    },
  }) + '\n');
  execFileSync(path.join(path.dirname(binary), 'tw_run_driver'), [data, 'drafts', drafts], { env: { ...process.env, ...env } });

  s = await session(t, data, env);
  const waiting = await s.post('/api/workflows/forecast/run', {});
  assert.equal(waiting.status, 200, waiting.body);
  assert.equal(waiting.json.status, 'waiting_credentials');
  assert.deepEqual(waiting.json.missingCredentials, ['weather']);
  // Resumed while still missing: back to waiting at once.
  const early = await s.post(`/api/runs/${waiting.json.id}/resume`);
  assert.equal(early.json.status, 'waiting_credentials');

  // Refused values store nothing.
  for (const value of ['', ' sk', 'sk\tx', 'x'.repeat(16385)]) {
    const res = await s.post('/api/credentials/weather/value', { value });
    assert.equal(res.status, 400, res.body);
    assert.equal(res.json.error, '工作流定义无效：密钥应为单行可见 ASCII 字符');
  }
  assert.equal((await s.get('/api/credentials')).json.credentials[0].ready, false);
  assert.equal((await s.post('/api/credentials/weather/value', { value: SECRET })).status, 200);

  // The first secret made the master key: ready, but not yet read back into the session.
  let listed = (await s.get('/api/credentials')).json;
  assert.equal(listed.credentials[0].ready, true);
  assert.equal(listed.workspaceUnlocked, false);
  assert.equal(masterKeyItems(env).length, 1, 'the master key lives in the Secret Service');
  assert.equal(existsSync(path.join(env.XDG_CONFIG_HOME, 'tarnwheel2-vault')), false, 'no file vault');

  // Resume continues the run once: its step opened the secret and handed it to the fetch.
  const resumed = await s.post(`/api/runs/${waiting.json.id}/resume`);
  assert.equal(resumed.json.status, 'running');
  const done = await settled(s, waiting.json.id);
  assert.equal(done.status, 'failed');
  assert.equal(done.error, FETCH_UNAVAILABLE);
  assert.deepEqual(done.steps.map((step) => [step.nodeId, step.status]), [['fetch', 'failed']]);
  assert.equal((await s.get('/api/credentials')).json.workspaceUnlocked, true);

  // Usage and deletion: the list must be confirmed; a used slot keeps its declaration.
  const usage = (await s.get('/api/credentials/weather/usage')).json.workflows;
  assert.equal(usage.length, 1);
  assert.match(usage[0], /^天气预报 · #\d+$/);
  const unconfirmed = await s.post('/api/credentials/weather/delete', {});
  assert.equal(unconfirmed.status, 400);
  assert.equal(unconfirmed.json.error, '请确认要删除的凭证');
  const stale = await s.post('/api/credentials/weather/delete', { workflows: [] });
  assert.equal(stale.status, 409);
  assert.equal((await s.get('/api/credentials')).json.credentials[0].ready, true);
  await s.p.stop();

  // After a restart the key comes from the Secret Service again and the secret opens.
  s = await session(t, data, env);
  listed = (await s.get('/api/credentials')).json;
  assert.equal(listed.workspaceUnlocked, false);
  assert.equal(listed.credentials[0].ready, true, 'ready while the key is in the service');
  const unlock = await s.post('/api/credentials/unlock');
  assert.equal(unlock.status, 200, unlock.body);
  assert.equal((await s.get('/api/credentials')).json.workspaceUnlocked, true);
  const rerun = await settled(s, (await s.post('/api/workflows/forecast/run', {})).json.id);
  assert.equal(rerun.error, FETCH_UNAVAILABLE);
  assert.equal(masterKeyItems(env).length, 1, 'no second key');

  // Deleting with the confirmed list removes the secret only: the workflow still uses the slot.
  assert.equal((await s.post('/api/credentials/weather/delete', { workflows: usage })).status, 200);
  listed = (await s.get('/api/credentials')).json;
  assert.deepEqual(listed.credentials.map((c) => [c.id, c.ready]), [['weather', false]]);
  const unused = await s.post('/api/credentials', { id: 'spare', name: 'Spare', origin: 'https://spare.example.com', header: 'Authorization', scheme: 'bearer' });
  assert.equal(unused.status, 200);
  assert.deepEqual((await s.get('/api/credentials/spare/usage')).json.workflows, []);
  assert.equal((await s.post('/api/credentials/spare/delete', { workflows: [] })).status, 200);
  assert.equal((await s.get('/api/credentials/spare/usage')).status, 404);
  const { stdout, stderr } = await s.p.stop();

  // The secret never showed up in the program's output.
  assert.ok(!stdout.includes(SECRET) && !stderr.includes(SECRET));
  assert.ok(!JSON.stringify(done).includes(SECRET));
});
