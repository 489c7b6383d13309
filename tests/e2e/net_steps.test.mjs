// Network steps in a published workflow run: the test-only driver (tw_run_driver, built beside
// the program) opens a real workspace store, publishes and runs the workflow, and its public JSON
// and arXiv steps reach a local HTTPS server with a CA made here, through the driver's test-only
// name and certificate seams. The program itself has no way to reach those seams.
import { execFile, execFileSync } from 'node:child_process';
import { writeFileSync, readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { binary, tempDir } from './lib/program.mjs';

const driver = path.join(path.dirname(binary), 'tw_run_driver');

function makePKI(dir) {
  const sh = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  writeFileSync(path.join(dir, 'ext.cnf'),
    'subjectAltName=DNS:data.example.com,DNS:export.arxiv.org\nbasicConstraints=CA:FALSE\n');
  sh(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=e2e CA']);
  sh(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=e2e server']);
  sh(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf']);
  return {
    ca: path.join(dir, 'ca.pem'),
    key: readFileSync(path.join(dir, 'server.key')),
    cert: readFileSync(path.join(dir, 'server.pem')),
  };
}

const atom = `<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:opensearch="http://a9.com/-/spec/opensearch/1.1/">
  <opensearch:totalResults>40</opensearch:totalResults>
  <entry><id>http://arxiv.org/abs/2412.00001v1</id><title>A
    Study</title><published>2024-12-01T10:00:00-05:00</published>
    <summary> Short. </summary><author><name>Lin Wei</name></author></entry>
</feed>`;

const dataToken = 'tok-SECRET-4417';
const modelKey = 'sk-MODEL-9083';

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString()));
  });
}

async function startServer(t, pki, seen) {
  const server = https.createServer({ key: pki.key, cert: pki.cert }, async (req, res) => {
    const body = await readBody(req);
    seen.push({ url: req.url, host: req.headers.host, accept: req.headers.accept,
      ...(req.headers.authorization ? { authorization: req.headers.authorization } : {}),
      ...(body ? { body: JSON.parse(body) } : {}) });
    if (req.url === '/me.json' && req.headers.authorization === `Bearer ${dataToken}`) {
      res.writeHead(200, { 'content-type': 'application/json; charset=utf-8' });
      res.end('{"user": "lin", "plan": "team"}');
    } else if (req.url === '/echo.json') {
      // The token written with \u escapes, as a careless service might echo it back.
      const escaped = [...dataToken].map((c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`).join('');
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(`{"seen": "${escaped}"}`);
    } else if (req.url === '/v1/chat/completions' && req.method === 'POST' &&
               req.headers.authorization === `Bearer ${modelKey}`) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant',
        content: '```json\n{"score": 7, "why": "清楚"}\n```' } }] }));
    } else if (req.url.startsWith('/api/query')) {
      res.writeHead(200, { 'content-type': 'application/atom+xml' });
      res.end(atom);
    } else if (req.url === '/stats.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{"stars": 42, "tags": ["a"]}');
    } else if (req.url === '/moved') {
      res.writeHead(302, { location: 'https://127.0.0.1/stats.json' });
      res.end();
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return server.address().port;
}

// Each workspace keeps its master key in the driver's in-memory vault, so a workspace with
// credentials is used by one driver run only.
function runDriver(folder, config, ws = 'ws') {
  const file = path.join(folder, 'net-run.json');
  writeFileSync(file, JSON.stringify(config));
  return new Promise((resolve, reject) => {
    execFile(driver, [path.join(folder, ws), 'net', file],
      { env: { ...process.env, HOME: folder, XDG_CONFIG_HOME: folder, XDG_DATA_HOME: folder } },
      (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(stdout)));
  });
}

function workflow(id, firstStep) {
  return {
    id, name: id, trigger: 'manual',
    nodes: [firstStep,
      { id: 'done', name: '完成', kind: 'end' }],
  };
}

async function setup(t) {
  const folder = await tempDir(t);
  const pki = makePKI(folder);
  const seen = [];
  const port = await startServer(t, pki, seen);
  const config = (wf) => ({
    names: { 'data.example.com': ['93.184.216.34'], 'inside.example.com': ['10.0.0.7'] },
    connectPort: port,
    caFile: pki.ca,
    arxivConnectTo: `export.arxiv.org:443:127.0.0.1:${port}`,
    arxivSpacingMs: 10,
    workflow: wf,
  });
  return { folder, seen, config };
}

test('a public JSON step stores the fetched document as its output', async (t) => {
  const { folder, seen, config } = await setup(t);
  const out = await runDriver(folder, config(workflow('pub', {
    id: 'fetch', name: '读取', kind: 'public_json', url: 'https://data.example.com/stats.json', next: 'done',
  })));
  const [body, ...outputs] = out.trim().split('\n');
  const run = JSON.parse(body);
  assert.equal(run.status, 'succeeded', run.error);
  assert.equal(run.steps[0].message, '已读取公开项目数据');
  assert.deepEqual(run.output, { stars: 42, tags: ['a'] });
  assert.ok(outputs.includes('fetch {"stars": 42, "tags": ["a"]}'), outputs.join('\n'));
  assert.deepEqual(seen, [{ url: '/stats.json', host: 'data.example.com', accept: 'application/json' }]);
});

test('a public JSON step refuses a private address and a redirect', async (t) => {
  const { folder, seen, config } = await setup(t);
  const cases = [
    ['https://inside.example.com/stats.json', '请提供公网 HTTPS 地址，工作流中请填写凭证 ID'],
    ['https://data.example.com/moved', '服务返回 HTTP 302'],
  ];
  for (const [url, message] of cases) {
    const out = await runDriver(folder, config(workflow(`refuse-${seen.length}`, {
      id: 'fetch', name: '读取', kind: 'public_json', url, next: 'done',
    })));
    const run = JSON.parse(out.split('\n')[0]);
    assert.equal(run.status, 'failed');
    assert.equal(run.error, message);
  }
  // Only the redirect reached the server, and its target was never asked for.
  assert.deepEqual(seen.map((s) => s.url), ['/moved']);
});

test('an arXiv step stores the papers of the feed', async (t) => {
  const { folder, seen, config } = await setup(t);
  const out = await runDriver(folder, config(workflow('papers', {
    id: 'find', name: '检索', kind: 'read_arxiv', categories: ['cs.AI', 'cs.LG'], limit: 5, next: 'done',
  })));
  const run = JSON.parse(out.split('\n')[0]);
  assert.equal(run.status, 'succeeded', run.error);
  assert.equal(run.steps[0].message, '已从 arXiv 读取最新论文');
  assert.deepEqual(Object.keys(run.output), ['checkedAt', 'papers']);
  assert.deepEqual(run.output.papers, [{
    id: '2412.00001v1', title: 'A Study', published: '2024-12-01T15:00:00Z',
    url: 'https://arxiv.org/abs/2412.00001v1', authors: ['Lin Wei'], summary: 'Short.',
  }]);
  assert.equal(seen[0].url,
    '/api/query?search_query=cat%3Acs.AI+OR+cat%3Acs.LG&sortBy=submittedDate&sortOrder=descending&max_results=5');
  assert.equal(seen[0].host, 'export.arxiv.org');
});

const dataCredential = {
  spec: { id: 'data-token', name: '数据服务', origin: 'https://data.example.com',
    header: 'Authorization', scheme: 'bearer' },
  value: dataToken,
};

test('a credentialed JSON step sends the secret to its own origin and refuses an echo of it', async (t) => {
  const { folder, seen, config } = await setup(t);
  const read = (id, url) => runDriver(folder, { ...config(workflow(id, {
    id: 'fetch', name: '读取', kind: 'http_json', url, credential: 'data-token', next: 'done',
  })), credentials: [dataCredential] }, id);

  const out = await read('me', 'https://data.example.com/me.json');
  const run = JSON.parse(out.split('\n')[0]);
  assert.equal(run.status, 'succeeded', run.error);
  assert.equal(run.steps[0].message, '已使用授权凭证读取 JSON');
  assert.deepEqual(run.output, { user: 'lin', plan: 'team' });
  assert.deepEqual(seen[0], { url: '/me.json', host: 'data.example.com', accept: 'application/json',
    authorization: `Bearer ${dataToken}` });

  const echoed = await read('echo', 'https://data.example.com/echo.json');
  const failed = JSON.parse(echoed.split('\n')[0]);
  assert.equal(failed.status, 'failed');
  assert.equal(failed.error, '服务响应包含凭证，已停止保存该响应');
  assert.ok(!echoed.includes(dataToken) && !echoed.includes('\\u0074'), echoed);
});

test('a model step sends the input to the chat model and stores its JSON answer', async (t) => {
  const { folder, seen, config } = await setup(t);
  const settings = { baseURL: 'https://data.example.com/v1', model: 'judge-1', secret: modelKey };
  const out = await runDriver(folder, { ...config(workflow('judge', {
    id: 'ask', name: '评估', kind: 'model_json', credential: 'chat', prompt: '给出评分', next: 'done',
  })), credentials: [{
    spec: { id: 'chat', name: '评估模型', scheme: 'model', baseURL: settings.baseURL, model: settings.model },
    value: JSON.stringify(settings),
  }] });
  const run = JSON.parse(out.split('\n')[0]);
  assert.equal(run.status, 'succeeded', run.error);
  assert.equal(run.steps[0].message, '模型已完成评估');
  assert.deepEqual(run.output, { input: null, result: { score: 7, why: '清楚' } });
  assert.ok(!out.includes(modelKey));
  assert.equal(seen.length, 1);
  assert.equal(seen[0].url, '/v1/chat/completions');
  assert.equal(seen[0].authorization, `Bearer ${modelKey}`);
  assert.deepEqual(seen[0].body, { model: 'judge-1', stream: false, messages: [
    { role: 'system', content: '给出评分' }, { role: 'user', content: 'null' }] });
});
