// A small stand-in for the workbench server: serves public/ with the real security headers,
// the launch link and session cookie, and the state route with its change tag. Tests change
// its state directly; everything about the server stays in this folder so the browser tests
// can later run against the real program unchanged.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

export const SECURITY_HEADERS = {
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'none'",
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

const SAMPLE_CODE = `type Item = { name: string; stock: number };

function run(items: Item[]) {
  const low = items.filter((item) => item.stock < 5);
  return { match: low.length > 0, items: low };
}
`;

// The workflow a fresh workspace is seeded with, as a board card (draft only, no runs).
export function sampleCard() {
  const revision = {
    shortId: '#1',
    id: 'inventory',
    name: '库存补货清单',
    description: '找出少于 5 件的商品，更新本地补货清单。库存充足时保存空清单。',
    nodes: [
      { id: 'read', name: '读取库存', kind: 'read_json', path: 'inventory.json', next: 'filter' },
      { id: 'filter', name: '筛选低库存', kind: 'code', code: SAMPLE_CODE, next: 'check' },
      { id: 'check', name: '需要补货？', kind: 'branch', whenTrue: 'write', whenFalse: 'clear' },
      { id: 'write', name: '保存补货清单', kind: 'write_json', path: 'restock.json', next: 'done' },
      { id: 'clear', name: '保存空清单', kind: 'write_json', path: 'restock.json', next: 'done' },
      { id: 'done', name: '完成', kind: 'end' },
    ],
    trigger: 'manual',
    version: 1,
    capabilities: ['read:inventory.json', 'write:restock.json'],
  };
  return { ...structuredClone(revision), published: false, draft: structuredClone(revision), runs: [] };
}

function stamp(offsetSeconds = 0) {
  return new Date(Date.now() + offsetSeconds * 1000).toISOString().replace(/\.(\d{3})Z$/, '.$1123456Z');
}

function run(workflowId, version, nodes, status, log, extra = {}) {
  const steps = log.map(([nodeId, st, message], i) => ({ nodeId, status: st, message, at: stamp(-60 + i) }));
  return {
    source: 'manual',
    id: crypto.randomBytes(12).toString('hex'),
    workflowId, version, status,
    current: extra.current ?? '',
    steps,
    updatedAt: extra.updatedAt ?? stamp(-30),
    output: extra.output ?? null,
    nodes,
    files: extra.files ?? [],
    ...extra.more,
  };
}

// A lived-in board: published workflows with timers, webhooks and runs in every state.
export function busyCards() {
  const inventory = sampleCard();
  const published = { ...inventory, published: true, runs: [] };
  delete published.draft;
  published.runs = [run('inventory', 1, inventory.nodes, 'succeeded',
    [['read', 'succeeded', '已读取 inventory.json'], ['filter', 'succeeded', '已完成计算'], ['check', 'succeeded', '条件成立，沿「是」继续'],
      ['write', 'succeeded', '已写入 restock.json'], ['done', 'succeeded', '流程执行完成']],
    { output: { match: true, items: [{ name: '手冲滤纸', stock: 3 }, { name: '咖啡豆', stock: 2 }] }, files: ['restock.json'] })];
  published.tags = ['库存', '日常'];
  published.timer = { mode: 'daily', time: '09:00', timezone: 'Asia/Shanghai', revision: 2 };
  published.webhookEnabled = true;
  published.agentCallable = true;

  const digestNodes = [
    { id: 'fetch', name: '检索最新论文', kind: 'read_arxiv', categories: ['cs.AI', 'cs.CL'], limit: 10, next: 'score' },
    { id: 'score', name: '模型评分', kind: 'model_json', credential: 'scorer', prompt: '为每篇论文打分', next: 'report' },
    { id: 'report', name: '整理周报', kind: 'code', code: 'function run(x){return x}', next: 'save' },
    { id: 'save', name: '保存周报 Markdown', kind: 'write_markdown', path: 'digest.md', next: 'mail' },
    { id: 'mail', name: '发送给团队', kind: 'send_scheduled_mail', recipient: 'team@example.com', next: 'end' },
    { id: 'end', name: '完成', kind: 'end' },
  ];
  const digest = {
    timer: { mode: 'weekly', time: '08:30', timezone: 'Asia/Shanghai', weekdays: [1, 5], revision: 1 },
    agentCallable: true,
    shortId: '#2', id: 'paper-digest', name: '论文周报', description: '每周检索 arXiv 新论文，由模型评分后整理成周报并发送给团队。',
    tags: ['研究'], nodes: digestNodes, trigger: 'manual', version: 3,
    capabilities: ['mail:team@example.com', 'model:scorer', 'network:export.arxiv.org', 'write:digest.md'],
    published: true,
    runs: [run('paper-digest', 3, digestNodes, 'running', [['fetch', 'succeeded', '已从 arXiv 读取最新论文']],
      { current: 'score', updatedAt: stamp(-75), more: { modelPhase: 'waiting' } })],
  };

  const hookNodes = [
    { id: 'pull', name: '读取订单接口', kind: 'http_json', url: 'https://api.example.com/orders', credential: 'shop', next: 'sum' },
    { id: 'sum', name: '汇总订单', kind: 'transform', next: 'save' },
    { id: 'save', name: '保存汇总', kind: 'write_json', path: 'orders.json', next: 'end' },
    { id: 'end', name: '结束', kind: 'end' },
  ];
  const orders = {
    webhookPaused: true, pendingCount: 1,
    shortId: '#3', id: 'orders', name: '订单汇总', description: '收到 Webhook 时读取订单接口并保存汇总。',
    tags: ['电商'], nodes: hookNodes, trigger: 'webhook', version: 2,
    capabilities: ['credential:shop', 'network:https://api.example.com', 'write:orders.json'],
    published: true,
    runs: [run('orders', 2, hookNodes, 'failed', [['pull', 'succeeded', '已使用授权凭证读取 JSON'], ['sum', 'failed', '汇总字段缺失：amount']],
      { current: 'sum', more: { error: '汇总字段缺失：amount' } })],
  };

  const listNodes = [
    { id: 'pick', name: '列出所选目录', kind: 'list_directory', next: 'end' },
    { id: 'end', name: '结束', kind: 'end' },
  ];
  const sizes = {
    shortId: '#31', id: 'folder-sizes', name: 'Downloads 清理建议', description: '列出所选目录中的大文件。',
    nodes: listNodes, trigger: 'manual', version: 1, capabilities: ['list:运行时选择的目录（仅当前层文件名和大小）'],
    published: true, runs: [],
  };
  const draftNodes = [
    { id: 'a', name: '读取公开 JSON 数据源', kind: 'public_json', url: 'https://data.example.org/feed.json', next: 'b' },
    { id: 'b', name: '保存', kind: 'write_json', path: 'feed.json', next: 'c' },
    { id: 'c', name: '结束', kind: 'end' },
  ];
  const feedRev = { shortId: '#4', id: 'feed', name: '公开数据同步', description: '同步公开数据源。', tags: ['数据'], nodes: draftNodes, trigger: 'manual', capabilities: ['network:https://data.example.org', 'write:feed.json'] };
  const feed = { ...feedRev, version: 2, published: true, draft: { ...feedRev, version: 3 }, runs: [] };
  return [published, digest, orders, sizes, feed];
}

export async function startFakeApi({ publicDir, cards = [sampleCard()], folder = '/home/user/.config/Tarnwheel 2/files' } = {}) {
  let session = crypto.randomBytes(32).toString('hex');
  let launchKey = crypto.randomBytes(32).toString('hex');
  let generation = 0;
  const api = {
    workflows: structuredClone(cards),
    folder,
    seen: false,
    requests: [],
    quitCalls: 0,
    folderOpens: 0,
    stateDelay: 0,
    quitDelay: 0,
  };
  const sockets = new Set();
  let host = '';

  const send = (res, status, value, headers = {}) => {
    const body = value === undefined ? '' : JSON.stringify(value) + '\n';
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', ...headers });
    res.end(body);
  };
  const readBody = (req) => new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
  const cookie = (req) => {
    const m = /(?:^|;\s*)tw2_session=([^;]*)/.exec(req.headers.cookie || '');
    return m ? m[1] : '';
  };

  const findRun = (id) => {
    for (const card of api.workflows) for (const r of card.runs) if (r.id === id) return r;
    return null;
  };
  // The routes the stand-in answers; each also exists in the program (the API contract test
  // checks them against public/js/routes.js and the program).
  const apiRoutes = [
    { method: 'GET', path: '/api/state', handle: async (req, res, _, url) => {
      const board = url.searchParams.get('view') === 'board';
      const tag = `"${generation}-${api.seen}-${board}"`;
      if (req.headers['if-none-match'] === tag) {
        res.writeHead(304, { ETag: tag });
        return res.end();
      }
      const value = structuredClone({ workflows: api.workflows, folder: api.folder, agentConnected: api.seen, appleMailAvailable: true });
      if (api.stateDelay) {
        // A slow answer carries the state as it was when the request arrived, and says it
        // was held, so a test can wait for exactly this answer.
        const wait = api.stateDelay;
        api.stateDelay = 0;
        await new Promise((resolve) => setTimeout(resolve, wait));
        return send(res, 200, value, { ETag: tag, 'X-Stand-In-Held': '1' });
      }
      return send(res, 200, value, { ETag: tag });
    } },
    { method: 'POST', path: '/api/quit', handle: async (req, res) => {
      api.quitCalls++;
      // The program may take a while to answer; polls must not start meanwhile.
      if (api.quitDelay) await new Promise((resolve) => setTimeout(resolve, api.quitDelay));
      send(res, 200, { ok: true });
      // The real program shuts down after answering.
      setImmediate(() => { server.close(); for (const s of sockets) s.destroy(); });
    } },
    { method: 'POST', path: '/api/folder/open', handle: (req, res) => {
      api.folderOpens++;
      return send(res, 200, { ok: true });
    } },
    { method: 'POST', path: '/api/runs/{id}/resume', handle: (req, res, [id]) => {
      const r = findRun(id);
      if (!r) return send(res, 404, { error: '记录不存在' });
      if (!['failed', 'interrupted', 'waiting_credentials'].includes(r.status)) return send(res, 409, { error: '状态已变化，请刷新后再试' });
      Object.assign(r, { status: 'running', updatedAt: stamp() });
      delete r.error;
      delete r.needsWorkspaceUnlock;
      generation++;
      return send(res, 200, r);
    } },
    // History: the workflow's runs as the board holds them, newest first, 20 to a page.
    { method: 'GET', path: '/api/workflows/{id}/runs', handle: (req, res, [id], url) => {
      const card = api.workflows.find((c) => c.id === id);
      if (!card) return send(res, 404, { error: '工作流不存在' });
      const page = Number(url.searchParams.get('page') || 1);
      const runs = card.runs || [];
      const pages = Math.max(1, Math.ceil(runs.length / 20));
      return send(res, 200, { page, pages, total: runs.length, anchor: runs.length, runs: runs.slice((page - 1) * 20, page * 20) });
    } },
    // The credentials that the lived-in board's steps name, as the program lists them.
    { method: 'GET', path: '/api/credentials', handle: (req, res) => send(res, 200, {
      credentials: [
        { id: 'scorer', name: '评分模型', origin: '', header: '', scheme: 'model', ready: true },
        { id: 'shop', name: '订单接口', origin: 'https://api.example.com', header: 'Authorization', scheme: 'bearer', ready: false },
      ],
      workspaceUnlocked: false,
    }) },
    { method: 'GET', path: '/api/runs/{id}', handle: (req, res, [id]) => {
      const r = findRun(id);
      return r ? send(res, 200, r) : send(res, 404, { error: '记录不存在' });
    } },
  ].map((r) => ({ ...r, pattern: new RegExp('^' + r.path.replace(/\{[a-z]+\}/g, '([^/]+)') + '$') }));

  const server = http.createServer(async (req, res) => {
    for (const [k, v] of Object.entries(SECURITY_HEADERS)) res.setHeader(k, v);
    const url = new URL(req.url, 'http://' + host);
    api.requests.push({ method: req.method, path: url.pathname + url.search, ifNoneMatch: req.headers['if-none-match'] || '' });
    if (req.headers.host !== host) return send(res, 403, { error: '本机地址不匹配' });
    if (req.headers.origin && req.headers.origin !== 'http://' + host) return send(res, 403, { error: '来源不匹配' });

    const open = /^\/open\/([^/]+)$/.exec(url.pathname);
    if (open && (req.method === 'GET' || req.method === 'HEAD')) {
      if (launchKey && open[1] === launchKey) {
        launchKey = '';
        res.writeHead(303, { 'Set-Cookie': `tw2_session=${session}; Path=/; HttpOnly; SameSite=Strict`, Location: '/' });
        return res.end();
      }
      return send(res, 403, { error: '启动链接已使用，请重新打开应用' });
    }

    if (url.pathname.startsWith('/api/')) {
      if (cookie(req) !== session) return send(res, 401, { error: '请从应用重新打开工作台' });
      if (req.method !== 'GET' && req.headers.origin !== 'http://' + host) return send(res, 403, { error: '请在本机工作台执行这个操作' });
      // The router's answers: a known path with another method gets 405 and Allow.
      const matching = apiRoutes.map((r) => [r, r.pattern.exec(url.pathname)]).filter(([, m]) => m);
      if (!matching.length) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end('404 page not found\n');
      }
      const found = matching.find(([r]) => r.method === req.method);
      if (!found) {
        const allow = matching.map(([r]) => (r.method === 'GET' ? 'GET, HEAD' : r.method)).join(', ');
        res.writeHead(405, { 'Content-Type': 'text/plain; charset=utf-8', Allow: allow });
        return res.end('Method Not Allowed\n');
      }
      const [route, match] = found;
      const body = req.method === 'POST' ? await readBody(req) : '';
      return route.handle(req, res, match.slice(1).map(decodeURIComponent), url, body);
    }

    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' });
      return res.end();
    }
    if (url.pathname === '/index.html') {
      res.writeHead(301, { Location: '/' });
      return res.end();
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(publicDir, rel);
    if (!file.startsWith(path.resolve(publicDir) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found\n');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    return res.end(req.method === 'HEAD' ? undefined : fs.readFileSync(file));
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  host = '127.0.0.1:' + server.address().port;

  return Object.assign(api, {
    origin: 'http://' + host,
    // "METHOD /path/{name}" of every API route the stand-in answers.
    routes: apiRoutes.map((r) => r.method + ' ' + r.path),
    // A fresh one-time launch link, as the app's "open workbench" action makes.
    launchUrl() {
      launchKey = crypto.randomBytes(32).toString('hex');
      return `http://${host}/open/${launchKey}`;
    },
    // Changes the board as a store change would: the change counter moves.
    change(fn) {
      fn(api.workflows);
      generation++;
    },
    // A new process: new session token, old cookies get 401.
    restart() {
      session = crypto.randomBytes(32).toString('hex');
      generation = 0;
    },
    stateRequests() {
      return api.requests.filter((r) => r.path.startsWith('/api/state'));
    },
    stop() {
      return new Promise((resolve) => {
        server.close(() => resolve());
        for (const s of sockets) s.destroy();
      });
    },
  });
}
