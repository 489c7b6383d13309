// The workbench shell: connection and polling, routing, board, workflow page, footer, dialog.
// Loaded last; the view scripts before it share this global scope. A view that another script
// provides is reached through a global function named in DEFERRED_ACTIONS (declared with
// `function`, so it is a property of window, and called with the control's data attributes and
// the control); until that function exists its controls are rendered disabled. Other optional
// hooks are looked up the same way: renderHistoryPanel, reloadHistoryPanel, clearHistoryView,
// refreshRecordWindow, recheckWebhookWindow, updatePendingRuns, promptWaitingCredentials,
// forgetCredentialPrompts, stopReplay, renderOutput, renderCredentialsPage, renderConnectPage.
'use strict';

// --- Client state (page memory only) --------------------------------------------------------
let state = null;
let previousState = null;
let stateTag = '';
let online = false;
let lastContact = 0;
let shuttingDown = false;
let quitting = false; // the quit request is on its way: no new state read may follow it
let selected = null;
let query = '';
let statusFilter = '';
let triggerFilter = '';
let tagFilter = '';
let followedRun = null;
let inspectedRun = null;
let modalView = null;
let pageView = null;
const startingFlows = new Set();

let mainDirty = true;
let refreshSerial = 0;
let forcedInFlight = 0;
let pollTimer = 0;
let shownRoute = '';
let boardScroll = 0;
let runIndex = new Map();
const unlocking = new Set();
const unlockErrors = new Map();

const $ = (id) => document.getElementById(id);
const collator = new Intl.Collator('zh-CN');

// --- Vocabulary -----------------------------------------------------------------------------
const RUN_STATUS = {
  running: ['运行中', 'running'],
  waiting_credentials: ['等待凭证', 'warn'],
  interrupted: ['已中断', 'warn'],
  failed: ['失败', 'failed'],
  skipped: ['已跳过', 'none'],
  succeeded: ['成功', 'ok'],
  ended: ['已结束', 'none'],
};
const KIND_LABELS = {
  fill_playwright: 'Playwright 填表', fill_desktop: '桌面 CUA 填表', read: '读取文件', read_json: '读取 JSON',
  send_scheduled_mail: '通过 Apple Mail 发信', list_directory: '列出所选目录', list_downloads: '列出下载文件',
  read_arxiv: '检索 arXiv', model_json: '调用评分模型', public_json: '读取公开 JSON', http_json: '请求 HTTPS JSON',
  code: '执行函数', transform: '数据处理', branch: '条件分支', write: '保存文件', write_json: '保存 JSON',
  write_markdown: '保存 Markdown', end: '结束',
};
const LANES = [['needs', '需要处理'], ['live', '运行中'], ['idle', '工作流库']];
const MODEL_PHASES = { connecting: '正在连接模型服务', waiting: '请求已发送，等待模型响应', responding: '模型服务已开始响应' };
const UNLOCK_ERRORS = [
  '系统凭证存储不可用，请解锁登录钥匙串或重新授权 Tarnwheel',
  '暂时无法访问系统凭证库，请在「凭证管理」解锁工作区，然后继续本次运行。',
];

function statusLabel(status) { return (RUN_STATUS[status] || [status || ''])[0]; }
function statusTone(status) { return (RUN_STATUS[status] || ['', 'none'])[1]; }
function kindLabel(kind) { return KIND_LABELS[kind] || kind || ''; }
function versionLabel(v) { return v ? 'v' + v : '—'; }

const timeFormat = new Intl.DateTimeFormat('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
const clockFormat = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
function parseTime(text) {
  if (typeof text !== 'string') return NaN;
  // Stored stamps carry up to nine fraction digits; the date parser wants at most three.
  return Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
}
function formatTime(text) {
  const t = parseTime(text);
  return Number.isNaN(t) ? String(text ?? '') : timeFormat.format(t);
}
function formatClock(text) {
  const t = parseTime(text);
  return Number.isNaN(t) ? String(text ?? '') : clockFormat.format(t);
}

// --- DOM helpers ----------------------------------------------------------------------------
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') el.textContent = v;
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  appendKids(el, kids);
  return el;
}
function appendKids(el, kids) {
  for (const kid of kids.flat(Infinity)) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(typeof kid === 'string' || typeof kid === 'number' ? String(kid) : kid);
  }
}

// Buttons carry an action name; views from later scripts are reached through these globals.
const DEFERRED_ACTIONS = {
  review: 'openReview',
  publish: 'publishReviewed',
  rename: 'openRename',
  trash: 'openTrash',
  'delete-flow': 'openDeleteFlow',
  run: 'openRunOptions',
  record: 'openRunRecord',
  step: 'openStepWindow',
  'hook-settings': 'openWebhookWindow',
  'timer-settings': 'openTimerSettings',
  'timer-toggle': 'toggleTimer',
  'credentials-wait': 'openWaitingCredentials',
  'retry-step': 'openRecoverConfirm',
  'ignore-runs': 'openPendingRuns',
  'workspace-transfer': 'openWorkspaceTransfer',
};
function actionAvailable(action) {
  const name = DEFERRED_ACTIONS[action];
  return !name || typeof window[name] === 'function';
}
function button(label, action, opts = {}) {
  const available = actionAvailable(action);
  return h('button', {
    type: 'button',
    class: opts.class || 'btn',
    'data-action': action,
    'data-key': opts.key || null,
    'aria-label': opts.label || null,
    title: opts.title || null,
    disabled: opts.disabled || !available,
    dataset: opts.data,
  }, label);
}

const ICONS = {
  pencil: 'M10.5 2.5l3 3L6 13H3v-3z M9 4l3 3',
  search: 'M7 12A5 5 0 1 0 7 2a5 5 0 0 0 0 10zM10.7 10.7 14 14',
  trash: 'M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.5h5.8l.6-8.5',
  play: 'M5 3.5v9l7-4.5z',
};
function icon(name) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', ICONS[name]);
  svg.append(path);
  return svg;
}

function badge(status, card) {
  let text = statusLabel(status);
  if (card && status === 'ended') text = '手动结束';
  return h('span', { class: 'badge ' + statusTone(status) }, text);
}

// --- Requests -------------------------------------------------------------------------------
class RequestError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function request(path, options = {}) {
  const init = { method: options.method || 'GET', credentials: 'same-origin', cache: 'no-store', headers: {} };
  if (options.body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.body);
  }
  if (options.etag) init.headers['If-None-Match'] = options.etag;
  const response = await fetch(path, init);
  if (response.status === 304) return undefined;
  const text = await response.text();
  let body = null;
  if (text) {
    try { body = JSON.parse(text); } catch (e) { body = null; }
  }
  if (response.status < 200 || response.status > 299) {
    const message = body && typeof body.error === 'string' && body.error ? body.error : '请求失败（HTTP ' + response.status + '）';
    throw new RequestError(message, response.status);
  }
  if (options.withTag) return { body, tag: response.headers.get('ETag') || '' };
  return body;
}

// A change followed by a forced refresh; the caller gets the change's answer.
async function mutate(path, body) {
  const result = await request(path, { body: body === undefined ? {} : body });
  try { await refresh(true); } catch (e) { /* the status line already says so */ }
  return result;
}

// --- Refresh and polling --------------------------------------------------------------------
async function refresh(forced = false) {
  if (shuttingDown || quitting) return;
  if (!forced && forcedInFlight > 0) return;
  const serial = ++refreshSerial;
  if (forced) forcedInFlight++;
  try {
    let answer;
    try {
      answer = await request('/api/state?view=board', { etag: stateTag, withTag: true });
    } catch (err) {
      if (serial === refreshSerial && !shuttingDown) connectionFailed(err);
      if (forced) throw err;
      return;
    }
    if (serial !== refreshSerial || shuttingDown) return;
    connectionOk();
    if (answer === undefined) {
      if (mainDirty) repaintMain();
      runCredentialPrompt();
      return;
    }
    applyState(answer.body, answer.tag, forced);
  } finally {
    if (forced) forcedInFlight--;
  }
}

function connectionOk() {
  lastContact = Date.now();
  online = true;
  setServiceStatus('本地服务已连接', 'online');
}

function setServiceStatus(text, tone) {
  // Polls that change nothing touch nothing.
  if ($('service-text').textContent !== text) $('service-text').textContent = text;
  const cls = 'service-status ' + (tone || '');
  if ($('service-status').className !== cls) $('service-status').className = cls;
}

function applyState(body, tag, forced) {
  stateTag = tag;
  const text = JSON.stringify(body);
  const changed = text !== previousState;
  const before = state;
  if (changed && typeof recordCompletionBeats === 'function') recordCompletionBeats(before, body);
  state = body;
  previousState = text;
  runIndex = new Map();
  for (const card of state.workflows || []) for (const run of card.runs || []) runIndex.set(run.id, run);
  showFolder(state.folder);
  applyRoute();
  if (typeof recheckWebhookWindow === 'function') recheckWebhookWindow();
  followWatchedRun();
  if (changed || forced) mainDirty = true;
  repaintMain();
  if (typeof refreshRecordWindow === 'function') refreshRecordWindow(changed);
  if (typeof reloadHistoryPanel === 'function') reloadHistoryPanel();
  if (changed && typeof updatePendingRuns === 'function') updatePendingRuns();
  runCredentialPrompt();
}

function runCredentialPrompt() {
  if (typeof promptWaitingCredentials === 'function') promptWaitingCredentials();
}

function showFolder(folder) {
  $('folder-path').textContent = folder || '—';
  $('folder-path').title = folder || '';
  for (const id of ['btn-open-folder', 'btn-copy-folder', 'btn-quit']) $(id).disabled = !folder;
}

// The watched run left the board's short list: keep following it through its own record.
function followWatchedRun() {
  if (!followedRun) return;
  const fresh = runIndex.get(followedRun.id);
  if (fresh) {
    followedRun = fresh;
    return;
  }
  if (!['running', 'waiting_credentials'].includes(followedRun.status)) return;
  const id = followedRun.id;
  request('/api/runs/' + encodeURIComponent(id)).then((run) => {
    if (!followedRun || followedRun.id !== id || !run) return;
    followedRun = run;
    mainDirty = true;
    repaintMain();
  }, () => {});
}

function watchRun(run) {
  followedRun = run ? (runIndex.get(run.id) || run) : null;
  mainDirty = true;
  repaintMain();
}

function connectionFailed(err) {
  online = false;
  setServiceStatus('连接已断开', 'offline');
  if (err && err.status === 401) {
    resetManagement();
    closeDialog({ noRepaint: true });
    state = null;
    stateTag = '';
    previousState = null;
    runIndex = new Map();
    shownRoute = '';
    showFolder('');
    if (typeof forgetCredentialPrompts === 'function') forgetCredentialPrompts();
  }
  if (!state) {
    const message = err && err.status === 401 ? '请从应用重新打开工作台。' : (err && err.message) || '';
    showGone('无法连接本地工作台', message, true);
  }
}

function showGone(title, text, reconnect) {
  $('manage').hidden = true;
  $('main').hidden = false;
  $('contextbar').hidden = true;
  $('main').replaceChildren(h('div', { class: 'gone' },
    h('h1', null, title),
    h('p', null, text),
    reconnect ? button('重新连接', 'refresh', { class: 'btn primary' }) : null));
  mainDirty = false;
}

function schedulePoll() {
  if (shuttingDown) return;
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, 2000);
}

async function poll() {
  if (shuttingDown) return;
  if (document.visibilityState === 'visible') {
    try { await refresh(); } catch (e) { /* shown in the status line */ }
  }
  schedulePoll();
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && !shuttingDown) refresh().catch(() => {});
});

// --- Routing --------------------------------------------------------------------------------
function parseRoute(hash) {
  const path = (hash || '').replace(/^#/, '');
  if (path.startsWith('workflow/')) {
    const id = path.slice('workflow/'.length);
    if (/^[A-Za-z0-9_-]+$/.test(id) && state && (state.workflows || []).some((w) => w.id === id)) {
      return { kind: 'workflow', id, key: 'workflow/' + id };
    }
    return { kind: 'board', key: 'board' };
  }
  if (path === 'credentials') return { kind: 'credentials', key: 'credentials' };
  if (path === 'connect' || path.startsWith('connect/')) {
    const [, client = '', step = ''] = path.split('/');
    return { kind: 'connect', client, step, key: path };
  }
  return { kind: 'board', key: 'board' };
}

function currentRoute() { return parseRoute(location.hash); }

function applyRoute() {
  if (!online || shuttingDown || !state) return;
  const route = currentRoute();
  if (route.key === shownRoute) return;
  const fromFlow = shownRoute.startsWith('workflow/') ? shownRoute.slice('workflow/'.length) : '';
  const scroller = $('scroller');
  if (shownRoute === 'board' && route.kind === 'workflow') {
    boardScroll = scroller.scrollTop;
  }
  closeDialog({ noRepaint: true });
  if (typeof clearHistoryView === 'function') clearHistoryView();
  inspectedRun = null;
  followedRun = null;
  shownRoute = route.key;
  selected = route.kind === 'workflow' ? route.id : null;
  const section = route.kind === 'workflow' ? 'board' : route.kind;
  for (const link of document.querySelectorAll('.sections a')) {
    if (link.dataset.nav === section) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  const management = route.kind === 'credentials' || route.kind === 'connect';
  $('main').hidden = management;
  $('manage').hidden = !management;
  if (management) {
    renderManagement(route);
    $('manage-heading').focus({ preventScroll: true });
    scroller.scrollTop = 0;
    return;
  }
  resetManagement();
  mainDirty = true;
  repaintMain(true);
  if (route.kind === 'board' && fromFlow) {
    scroller.scrollTop = boardScroll;
    const name = document.querySelector('[data-key="' + CSS.escape('name:' + fromFlow) + '"]');
    if (name) name.focus({ preventScroll: true });
  } else if (route.kind === 'workflow') {
    scroller.scrollTop = 0;
    $('main').focus({ preventScroll: true });
  }
}

function navigateWorkspace(hash) {
  if (location.hash !== hash) window.history.pushState(null, '', hash);
  applyRoute();
}

window.addEventListener('hashchange', () => applyRoute());
window.addEventListener('popstate', () => applyRoute());

// --- Management area (credentials and connection pages) --------------------------------------
function renderManagement(route) {
  const heading = route.kind === 'credentials' ? '凭证管理' : 'Agent 连接';
  pageView = { kind: route.kind, route };
  $('manage-heading').textContent = heading;
  const body = $('manage-body');
  body.replaceChildren();
  $('contextbar').hidden = true;
  document.title = 'Tarnwheel Ⅱ · 工作流看板';
  const renderer = route.kind === 'credentials' ? window.renderCredentialsPage : window.renderConnectPage;
  if (typeof renderer === 'function') renderer(pageView, body);
  else body.append(h('p', { class: 'slot-note' }, route.kind === 'credentials' ? '凭证管理页面尚未开放。' : 'Agent 连接指南尚未开放。'));
}

function resetManagement() {
  pageView = null;
  $('manage-body').replaceChildren();
  $('manage-heading').textContent = '';
}

// --- Painting -------------------------------------------------------------------------------
function userSelecting() {
  const sel = window.getSelection();
  if (!sel || sel.isCollapsed || !sel.toString().trim()) return false;
  const dialog = $('dialog');
  return !(dialog.open && sel.anchorNode && dialog.contains(sel.anchorNode));
}

// Repaints the main area when marked dirty; never while the user selects text outside the dialog.
function repaintMain(force) {
  if (!state || shuttingDown) return;
  if (!mainDirty && !force) return;
  if (!$('dialog').open && userSelecting()) return;
  const route = parseRoute('#' + shownRoute);
  if (route.kind === 'credentials' || route.kind === 'connect') {
    mainDirty = false;
    return;
  }
  const active = document.activeElement;
  const focusKey = active && active.dataset ? active.dataset.key : null;
  const caret = focusKey && 'selectionStart' in active ? [active.selectionStart, active.selectionEnd] : null;
  const scroller = $('scroller');
  const top = scroller.scrollTop;
  if (route.kind === 'workflow') renderWorkflowPage(flowById(route.id));
  else renderBoard();
  scroller.scrollTop = top;
  if (focusKey) {
    const again = document.querySelector('[data-key="' + CSS.escape(focusKey) + '"]');
    if (again) {
      again.focus({ preventScroll: true });
      if (caret && 'setSelectionRange' in again) {
        try { again.setSelectionRange(caret[0], caret[1]); } catch (e) { /* not a text field */ }
      }
    }
  }
  mainDirty = false;
  tickActivity();
}

function flowById(id) {
  return state ? (state.workflows || []).find((w) => w.id === id) || null : null;
}

// --- Workflow facts -------------------------------------------------------------------------
function flowName(card) { return card.name || card.id; }
function runningRun(card) { return (card.runs || []).find((r) => r.status === 'running') || null; }
function needsAttention(card) { return !!card.draft || !card.published || !!(card.timer && card.timer.issue); }
function flowLane(card) {
  if (needsAttention(card)) return 'needs';
  if (runningRun(card)) return 'live';
  return 'idle';
}
function firstStepKind(card) { return ((card.nodes || [])[0] || {}).kind || ''; }
function picksDirectory(card) { return firstStepKind(card) === 'list_directory'; }
function nodeOf(run, id) { return (run.nodes || []).find((n) => n.id === id) || null; }

function runNeedsUnlock(run) {
  return !!run && run.status === 'interrupted' && (!!run.needsWorkspaceUnlock || UNLOCK_ERRORS.includes(run.error));
}

function activityText(run) {
  const node = nodeOf(run, run.current);
  let text = '正在执行';
  if (node && node.kind === 'model_json') text = MODEL_PHASES[run.modelPhase] || '正在准备模型请求';
  return text + ' · ' + (node ? node.name || node.id : run.current || '');
}

function lastNote(run) {
  if (runNeedsUnlock(run)) {
    const node = nodeOf(run, run.current);
    return '「' + (node ? node.name || node.id : run.current) + '」已暂停。解锁后会从这里继续，已完成的步骤会保留。';
  }
  if (run.status === 'running') return activityText(run);
  if (run.status === 'waiting_credentials') return '等待补充凭证 · ' + (run.missingCredentials || []).join('、');
  if (run.error) return run.error;
  const steps = run.steps || [];
  if (steps.length && steps[steps.length - 1].message) return steps[steps.length - 1].message;
  return statusLabel(run.status);
}

function triggerLabel(card) {
  let text;
  if (card.trigger === 'webhook') text = 'Webhook 触发';
  else text = card.webhookEnabled ? '手动 / Webhook 触发' : '手动触发';
  const timer = typeof effectiveTimer === 'function' ? effectiveTimer(card) : null;
  if (timer) text += ' · ' + timerSummary(timer, false);
  return text;
}

// --- Activity lines (ticking every second) --------------------------------------------------
function activityLine(run) {
  return h('div', {
    class: 'activity',
    'data-run': run.id, 'data-node': run.current || '', 'data-updated': run.updatedAt || '',
  }, h('span', { class: 'text' }, activityText(run)), h('span', { class: 'elapsed' }));
}

function tickActivity() {
  if (document.visibilityState !== 'visible') return;
  const now = Date.now();
  const connected = online && now - lastContact < 8000;
  for (const line of document.querySelectorAll('.activity[data-run]')) {
    const run = runIndex.get(line.dataset.run) || (followedRun && followedRun.id === line.dataset.run ? followedRun : null);
    const current = !!run && run.status === 'running' && run.current === line.dataset.node;
    const text = !connected ? '连接中断，正在重新确认运行状态' : current ? activityText(run) : '运行状态已更新';
    let elapsed = '';
    if (connected && current) {
      const since = parseTime(run.updatedAt);
      if (!Number.isNaN(since)) {
        const seconds = Math.max(0, Math.floor((now - since) / 1000));
        elapsed = '已用 ' + (seconds >= 60 ? Math.floor(seconds / 60) + ' 分 ' : '') + (seconds % 60) + ' 秒';
      }
    }
    line.classList.toggle('muted', !(connected && current));
    const textEl = line.querySelector('.text');
    const elapsedEl = line.querySelector('.elapsed');
    if (textEl.textContent !== text) textEl.textContent = text;
    if (elapsedEl.textContent !== elapsed) elapsedEl.textContent = elapsed;
  }
}
setInterval(tickActivity, 1000);

// --- Board ----------------------------------------------------------------------------------
function tagOptions(cards) {
  const seen = new Map();
  for (const card of cards) {
    for (const tag of card.tags || []) {
      const key = tag.toLowerCase();
      if (!seen.has(key)) seen.set(key, tag);
    }
  }
  return Array.from(seen.entries()).sort((a, b) => collator.compare(a[1], b[1])).map(([key, tag]) => ['t' + key, tag]);
}

function matchesFilters(card) {
  const term = query.trim();
  if (term) {
    if (/^#\d+$/.test(term)) {
      if (card.shortId !== term) return false;
    } else {
      const needle = term.toLowerCase();
      const hay = [card.shortId, card.name, card.description, card.draft && card.draft.name, ...(card.tags || [])];
      if (!hay.some((v) => typeof v === 'string' && v.toLowerCase().includes(needle))) return false;
    }
  }
  if (tagFilter === '-') {
    if ((card.tags || []).length) return false;
  } else if (tagFilter.startsWith('t')) {
    const want = tagFilter.slice(1);
    if (!(card.tags || []).some((t) => t.toLowerCase() === want)) return false;
  }
  if (triggerFilter) {
    if (!card.published) return false;
    if (triggerFilter === 'webhook' && !card.webhookEnabled) return false;
    if (triggerFilter === 'schedule') {
      const timer = typeof effectiveTimer === 'function' ? effectiveTimer(card) : null;
      if (!timer || timerStatus(timer)) return false;
    }
  }
  return true;
}

function filtersActive() { return !!(query.trim() || statusFilter || triggerFilter || tagFilter); }

function filterSelect(key, label, value, options) {
  const el = h('select', { 'aria-label': label, 'data-key': key, 'data-filter': key },
    options.map(([v, text]) => h('option', { value: v }, text)));
  el.value = value;
  return el;
}

function renderBoard() {
  const cards = state.workflows || [];
  document.title = 'Tarnwheel Ⅱ · 工作流看板';
  $('contextbar').hidden = true;
  const tags = tagOptions(cards);
  if (tagFilter.startsWith('t') && !tags.some(([v]) => v === tagFilter)) tagFilter = '';
  const attention = cards.filter(needsAttention).length;
  const running = cards.filter((c) => runningRun(c)).length;

  const search = h('input', {
    type: 'search', placeholder: '搜索工作流', 'aria-label': '搜索工作流', 'data-key': 'search', 'data-filter': 'query', autocomplete: 'off',
  });
  search.value = query;
  const filters = h('div', { class: 'filters', role: 'search' },
    h('label', { class: 'search' }, icon('search'), search),
    filterSelect('status', '状态', statusFilter, [['', '全部状态'], ...LANES]),
    filterSelect('trigger', '触发方式', triggerFilter, [['', '全部触发方式'], ['manual', '手动触发'], ['schedule', '定时触发'], ['webhook', 'Webhook 触发']]),
    filterSelect('tag', '标签', tagFilter, [['', '全部标签'], ['-', '无标签'], ...tags]),
    h('button', { type: 'button', class: 'btn ghost', 'data-action': 'clear-filters', 'data-key': 'clear-filters', hidden: !filtersActive() }, '清除筛选'));

  const head = h('div', { class: 'board-head' },
    h('div', null,
      h('h1', null, '工作流看板'),
      h('div', { class: 'summary' },
        h('span', null, h('b', null, String(cards.length)), '个工作流'),
        h('span', null, h('b', null, String(attention)), '个需要处理'),
        h('span', null, h('b', null, String(running)), '个运行中'))),
    button('回收站', 'trash', { class: 'btn', key: 'trash' }));

  $('main').replaceChildren(head, filters, h('div', { id: 'lanes' }, boardLanes(cards)));

}

function boardLanes(cards) {
  const shown = cards.filter(matchesFilters);
  const sections = [];
  for (const [lane, title] of LANES) {
    if (statusFilter && statusFilter !== lane) continue;
    let members = shown.filter((c) => flowLane(c) === lane);
    if (statusFilter === 'live') members = shown.filter((c) => flowLane(c) === 'live' || (flowLane(c) === 'needs' && runningRun(c)));
    if (!members.length) continue;
    members.sort((a, b) => collator.compare(flowName(a), flowName(b)) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    sections.push(h('section', { class: 'lane lane-' + lane, 'aria-label': title },
      h('div', { class: 'lane-head' }, h('h2', null, title), h('span', { class: 'lane-count' }, String(members.length))),
      h('div', { class: 'cards' }, members.map(renderCard))));
  }
  if (!sections.length) {
    return h('p', { class: 'empty' }, filtersActive() ? '没有符合筛选条件的工作流。' : '还没有工作流。连接你的 Agent 后，即可让它创建工作流。');
  }
  return sections;
}

function refilterBoard() {
  const lanes = $('lanes');
  if (!lanes || !state) return;
  lanes.replaceChildren();
  appendKids(lanes, [boardLanes(state.workflows || [])]);
  const clear = document.querySelector('[data-action="clear-filters"]');
  if (clear) clear.hidden = !filtersActive();
  tickActivity();
}

document.addEventListener('input', (ev) => {
  const el = ev.target;
  if (!el.dataset || !el.dataset.filter) return;
  if (el.dataset.filter === 'query') query = el.value;
  refilterBoard();
});
document.addEventListener('change', (ev) => {
  const el = ev.target;
  if (!el.dataset || !el.dataset.filter || el.dataset.filter === 'query') return;
  if (el.dataset.filter === 'status') statusFilter = el.value;
  if (el.dataset.filter === 'trigger') triggerFilter = el.value;
  if (el.dataset.filter === 'tag') tagFilter = el.value;
  refilterBoard();
});

function webhookSwitch(card) {
  const on = !!card.webhookEnabled;
  let hint;
  let disabled = false;
  if (!card.published) {
    hint = '发布工作流后可设置触发方式';
    disabled = true;
  } else if (picksDirectory(card)) {
    hint = '此流程需要在本机选择目录';
    disabled = true;
  } else if (on) hint = '暂停 Webhook';
  else if (card.webhookPaused) hint = '恢复原 Webhook 地址';
  else hint = '开启 Webhook 并复制地址';
  return h('button', {
    type: 'button', class: 'switch', role: 'switch', 'aria-checked': on ? 'true' : 'false',
    title: hint, 'aria-description': hint, disabled,
    'data-action': 'webhook-toggle', 'data-key': 'hook:' + card.id, 'data-flow': card.id,
  }, h('span', { class: 'track', 'aria-hidden': 'true' }), h('span', { class: 'text' }, on ? 'Webhook 开' : 'Webhook 关'));
}

function timerSwitch(card) {
  if (typeof timerSwitchInfo !== 'function') return null;
  const info = timerSwitchInfo(card);
  return h('button', {
    type: 'button', class: 'switch', role: 'switch', 'aria-checked': info.on ? 'true' : 'false',
    title: info.hint, 'aria-description': info.hint, disabled: info.disabled || !actionAvailable('timer-toggle'),
    'data-action': 'timer-toggle', 'data-key': 'timer:' + card.id, 'data-flow': card.id,
  }, h('span', { class: 'track', 'aria-hidden': 'true' }), h('span', { class: 'text' }, info.label));
}

function cardGraphRun(card) {
  const running = runningRun(card);
  if (running) return running;
  const newest = (card.runs || [])[0];
  return newest && newest.version === card.version ? newest : null;
}

function renderCard(card) {
  const running = runningRun(card);
  const traced = cardGraphRun(card);
  const last = (card.runs || [])[0] || null;
  const draft = card.draft;
  let lastLine;
  if (last) {
    let label = '查看记录';
    if (last.status === 'running') label = '查看进度';
    else if ((last.steps || []).length) label = '回放';
    lastLine = h('div', { class: 'last' },
      h('span', { class: 'last-label' }, '最近运行'),
      h('span', null, formatTime(last.updatedAt)),
      last.version !== card.version ? h('span', { class: 'quiet' }, versionLabel(last.version)) : null,
      badge(last.status, true),
      button(label, 'record', { class: 'btn small ghost', key: 'record:' + card.id, data: { flow: card.id, run: last.id, replay: label === '回放' ? '1' : '' } }));
  } else {
    lastLine = h('div', { class: 'last' }, h('span', { class: 'quiet' }, '尚无运行记录'));
  }
  return h('article', { class: 'card', 'data-flow': card.id, 'aria-label': flowName(card) },
    h('div', { class: 'card-top' },
      h('button', { type: 'button', class: 'card-name', 'data-action': 'open-flow', 'data-flow': card.id, 'data-key': 'name:' + card.id }, flowName(card)),
      h('button', {
        type: 'button', class: 'icon-btn', 'data-action': 'rename', 'data-flow': card.id, 'aria-label': '重命名', title: '重命名',
        'data-key': 'rename:' + card.id, disabled: !actionAvailable('rename'),
      }, icon('pencil')),
      h('button', {
        type: 'button', class: 'chip-btn', 'data-action': 'copy-short', 'data-short': card.shortId || '',
        'aria-label': '复制工作流短 ID', title: '复制工作流短 ID', 'data-key': 'short:' + card.id,
      }, card.shortId || ''),
      h('span', { class: 'card-version', title: card.published ? '已发布版本' : '草稿版本' },
        h('b', null, versionLabel(card.version)), ' ', card.published ? '已发布版本' : '草稿版本')),
    draft ? button((card.published ? '审阅新版本 ' : '审阅草稿 ') + versionLabel(draft.version), 'review', {
      class: 'btn primary small card-review', key: 'review:' + card.id, data: { flow: card.id },
    }) : null,
    card.description ? h('p', { class: 'card-desc' }, card.description) : null,
    (card.tags || []).length ? h('ul', { class: 'tags', 'aria-label': '标签' }, card.tags.map((t) => h('li', { class: 'tag' }, t))) : null,
    h('div', { class: 'card-graph' }, graphPanel({ steps: running ? running.nodes : card.nodes, run: traced, mini: true, scope: 'flow', workflowId: card.id })),
    running ? activityLine(running) : null,
    h('div', { class: 'triggers' }, timerSwitch(card), webhookSwitch(card)),
    h('div', { class: 'card-foot' },
      lastLine,
      card.published ? h('div', { class: 'actions' },
        button('运行', 'run', { class: 'btn small', key: 'run:' + card.id, disabled: !!running || startingFlows.has(card.id), data: { flow: card.id } })) : null));
}

// A click on a card that is not on a control opens the workflow page.
document.addEventListener('click', (ev) => {
  if (ev.defaultPrevented || ev.button !== 0) return;
  const card = ev.target.closest('.card[data-flow]');
  if (!card) return;
  if (ev.target.closest('button, a, input, select, textarea, label, [role="button"], [data-action]')) return;
  if (userSelecting()) return;
  navigateWorkspace('#workflow/' + card.dataset.flow);
});

// --- Workflow page --------------------------------------------------------------------------
function shownRun(card) {
  const runs = card.runs || [];
  const newest = runs[0] || null;
  const running = runningRun(card);
  if (followedRun && followedRun.workflowId === card.id) {
    const fresh = runIndex.get(followedRun.id) || followedRun;
    if ((newest && newest.id === fresh.id) || fresh.status === 'running') return { run: fresh, title: '本次运行' };
  }
  if (running) return { run: running, title: '当前运行' };
  if (newest) return { run: newest, title: '最近运行' };
  return { run: null, title: '执行路径' };
}

function unlockBanner(run) {
  const busy = unlocking.has(run.id);
  const error = unlockErrors.get(run.id);
  return h('div', { class: 'banner warn' },
    h('div', { class: 'text' },
      h('strong', null, '需要解锁工作区'),
      h('p', null, lastNote(run)),
      error ? h('p', { class: 'error-line', role: 'alert' }, error) : null),
    h('button', {
      type: 'button', class: 'btn primary', 'data-action': 'unlock', 'data-run': run.id, 'data-key': 'unlock:' + run.id,
      disabled: busy, 'aria-busy': busy ? 'true' : null,
    }, busy ? '正在解锁…' : '解锁工作区并继续'));
}

async function unlockAndContinue(data) {
  const id = data.run;
  if (!id || unlocking.has(id)) return;
  unlocking.add(id);
  unlockErrors.delete(id);
  mainDirty = true;
  repaintMain(true);
  try {
    await request('/api/credentials/unlock', { body: {} });
    await mutate('/api/runs/' + encodeURIComponent(id) + '/resume', {});
  } catch (err) {
    unlockErrors.set(id, err.message);
  } finally {
    unlocking.delete(id);
    mainDirty = true;
    repaintMain(true);
  }
}

function runNotice(run) {
  if (!['failed', 'interrupted', 'waiting_credentials'].includes(run.status) || run.ignored) return null;
  const waiting = run.status === 'waiting_credentials';
  return h('div', { class: 'banner ' + (run.status === 'failed' ? 'failed' : 'warn') },
    h('div', { class: 'text' }, h('strong', null, statusLabel(run.status)), h('p', null, lastNote(run))),
    waiting
      ? button('补充凭证', 'credentials-wait', { key: 'wait:' + run.id, data: { flow: run.workflowId, run: run.id } })
      : button('重试当前步骤', 'retry-step', { key: 'retry:' + run.id, data: { flow: run.workflowId, run: run.id } }));
}

function outputView(run) {
  if (run.status !== 'succeeded') return null;
  const box = h('div', { class: 'run-output' });
  let shown = false;
  if (typeof renderOutput === 'function') {
    const view = renderOutput(run.output);
    if (view) {
      box.append(view);
      shown = true;
    }
  }
  if (!shown) {
    box.append(h('details', { class: 'raw' }, h('summary', null, '查看结果数据'),
      typeof rawOutput === 'function' ? rawOutput(run.output) : h('pre', { class: 'json' }, JSON.stringify(run.output, null, 2))));
  }
  return box;
}

function filesView(run) {
  const files = run.files || [];
  if (!files.length) return null;
  return h('div', null, h('h3', null, '生成的文件'),
    h('ul', { class: 'files' }, files.map((name) => h('li', null,
      h('a', { href: '/api/runs/' + encodeURIComponent(run.id) + '/files/' + encodeURIComponent(name), download: name }, '↓ ' + name)))));
}

function renderWorkflowPage(card) {
  if (!card) {
    renderBoard();
    return;
  }
  const name = flowName(card);
  document.title = name + ' · Tarnwheel Ⅱ';
  $('contextbar').hidden = false;
  $('back-link').setAttribute('href', '#board');
  $('back-label').textContent = '返回工作流看板';
  $('context-title').textContent = name;

  const running = runningRun(card);
  const hasHook = !!(card.webhookEnabled || card.webhookPaused);
  const timerInfo = typeof timerSwitchInfo === 'function' ? timerSwitchInfo(card) : null;
  const actions = [];
  if (card.published && timerInfo && timerInfo.settings) {
    actions.push(button('定时设置', 'timer-settings', { key: 'timer-settings', data: { flow: card.id } }));
  }
  if (card.published) {
    if (picksDirectory(card)) actions.push(h('span', { class: 'note' }, '此流程需要在本机手动运行。'));
    else {
      const hook = button(hasHook ? 'Webhook 设置' : '生成 Webhook 地址', 'hook-settings', { key: 'hook-settings', data: { flow: card.id } });
      if (card.webhookEnabled) hook.append(h('span', { class: 'mark-on' }, '已启用'));
      actions.push(hook);
    }
    if (!running) actions.push(button('▷ 运行工作流', 'run', { class: 'btn primary', key: 'run-page', disabled: startingFlows.has(card.id), data: { flow: card.id } }));
  }

  const head = h('section', { class: 'flow-head', 'aria-label': name },
    h('div', { class: 'eyebrow' },
      h('button', { type: 'button', class: 'chip-btn', 'data-action': 'copy-short', 'data-short': card.shortId || '', 'aria-label': '复制工作流短 ID', title: '复制工作流短 ID', 'data-key': 'short-page' }, card.shortId || ''),
      h('span', null, triggerLabel(card)), h('span', { class: 'sep' }, '·'),
      h('span', null, versionLabel(card.version)), h('span', { class: 'sep' }, '·'),
      h('span', null, card.published ? '已发布' : '草稿')),
    h('div', { class: 'flow-title' },
      h('h1', null, name),
      h('button', { type: 'button', class: 'icon-btn', 'data-action': 'rename', 'data-flow': card.id, 'aria-label': '重命名', title: '重命名', 'data-key': 'rename-page', disabled: !actionAvailable('rename') }, icon('pencil'))),
    h('div', null,
      card.description ? h('p', { class: 'flow-desc' }, card.description) : null,
      (card.tags || []).length ? h('ul', { class: 'tags', 'aria-label': '标签' }, card.tags.map((t) => h('li', { class: 'tag' }, t))) : null),
    h('div', { class: 'flow-actions' }, actions));

  const facts = [];
  if (card.timer && card.timer.issue) facts.push(h('div', { class: 'fact warn' }, card.timer.issue));
  if (card.draft) {
    const [title, text] = card.published
      ? ['有新版本待审阅', '当前使用 ' + versionLabel(card.version) + '，草稿为 ' + versionLabel(card.draft.version) + '。']
      : ['这个草稿等待发布', '发布前可以检查执行步骤和所需权限。'];
    facts.push(h('div', { class: 'banner review' },
      h('div', { class: 'text' }, h('strong', null, title), h('p', null, text)),
      button('审阅草稿', 'review', { class: 'btn primary', key: 'review-page', data: { flow: card.id } })));
  }

  const { run, title } = shownRun(card);
  const execHead = h('div', { class: 'panel-head' }, h('h2', null, title),
    run
      ? h('span', { class: 'meta' }, badge(run.status), formatTime(run.updatedAt))
      : h('span', { class: 'meta' }, (card.nodes || []).length + ' 个步骤'),
    run ? h('span', { class: 'end' }, button('查看运行记录', 'record', { class: 'btn small ghost', key: 'record-page', data: { flow: card.id, run: run.id } })) : null);
  const execution = h('section', { class: 'panel', 'aria-label': title },
    execHead,
    run && runNeedsUnlock(run) ? unlockBanner(run) : run ? runNotice(run) : null,
    graphPanel({ steps: run ? run.nodes : card.nodes, run, scope: 'active', workflowId: card.id }),
    run ? outputView(run) : null,
    run ? filesView(run) : null);

  const caps = typeof capabilityList === 'function' ? capabilityList(card.capabilities || []) : null;
  const permissions = h('section', { class: 'panel', 'aria-label': '运行权限' },
    h('div', { class: 'panel-head' }, h('h2', null, '运行权限'), h('span', { class: 'meta' }, versionLabel(card.version))),
    caps,
    card.published ? h('div', { class: 'agent-note' }, h('strong', null, '作为 Agent 工具'),
      card.agentCallable ? '已连接的 Agent 可直接调用此版本，并查看自己发起的运行结果。' : '此版本未开放 Agent 直接调用。') : null);

  const historyCount = h('span', { class: 'meta', id: 'history-count' });
  const historyBody = h('div', { id: 'history-body' });
  const history = h('section', { class: 'panel', 'aria-label': '运行记录' },
    h('div', { class: 'panel-head' }, h('h2', null, '运行记录'), historyCount,
      card.pendingCount ? h('span', { class: 'end' }, button('忽略记录', 'ignore-runs', { class: 'btn small ghost', key: 'ignore', data: { flow: card.id } })) : null),
    historyBody);
  if (typeof renderHistoryPanel === 'function') renderHistoryPanel(card, historyBody, historyCount);
  else historyBody.append(h('p', { class: 'slot-note' }, '运行记录列表尚未开放。'));

  const trash = h('div', { class: 'danger-zone' },
    button('移入回收站', 'delete-flow', { class: 'btn ghost danger', key: 'delete-flow', disabled: !!running, data: { flow: card.id } }),
    running ? h('span', null, '运行结束后可移入回收站') : null);

  $('main').replaceChildren();
  appendKids($('main'), [head,
    facts.length ? h('div', { class: 'facts' }, facts) : null,
    h('div', { class: 'page-grid' },
      h('div', { class: 'page-main' }, execution, trash),
      h('div', { class: 'page-side' }, permissions, history))]);
}

// --- Dialog and notices ---------------------------------------------------------------------
function openDialog(view, title, body, options = {}) {
  modalView = view;
  const dialog = $('dialog');
  $('dialog-title').textContent = title;
  $('dialog-review').hidden = !options.review;
  const content = $('dialog-body');
  content.replaceChildren();
  appendKids(content, [body]);
  content.append(h('p', { class: 'dialog-error', role: 'alert', hidden: true }));
  if (!dialog.open) dialog.showModal();
  return view;
}

function closeDialog(options = {}) {
  const dialog = $('dialog');
  if (!dialog.open && !modalView) return;
  if (typeof stopReplay === 'function') stopReplay();
  modalView = null;
  inspectedRun = null;
  if (dialog.open) dialog.close();
  $('dialog-body').replaceChildren();
  $('dialog-review').hidden = true;
  if (online && !options.noRepaint) repaintMain(true);
}

$('dialog').addEventListener('cancel', (ev) => {
  ev.preventDefault();
  if (modalView && modalView.locked) return;
  closeDialog();
});

function showDialogError(message, note) {
  const lines = $('dialog-body').querySelectorAll('.dialog-error');
  const line = lines[lines.length - 1];
  if (!line) return;
  line.textContent = message;
  line.classList.toggle('note', !!note);
  line.hidden = false;
}

let noticeTimer = 0;
function notice(text) {
  const el = $('notice');
  el.textContent = text;
  el.classList.add('shown');
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    el.classList.remove('shown');
    el.textContent = '';
  }, 3300);
}

function reportError(err, view) {
  const message = (err && err.message) || String(err);
  if ($('dialog').open && modalView && modalView === view) showDialogError(message);
  else notice(message);
}

// --- Actions --------------------------------------------------------------------------------
async function copyText(text) {
  let ok = false;
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      ok = true;
    }
  } catch (e) {
    ok = false;
  }
  if (!ok) {
    const area = h('textarea', { readonly: true, class: 'sr-only', 'aria-hidden': 'true' });
    area.value = text;
    const dialog = $('dialog');
    (dialog.open ? dialog : document.body).append(area);
    area.select();
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    area.remove();
  }
  if (!ok) throw new Error('未能复制，请选中文本后手动复制。');
  if ($('dialog').open) showDialogError('已复制', true);
  else notice('已复制');
}

function confirmQuit() {
  openDialog({ kind: 'quit' }, '退出本地应用？', [
    h('p', null, '退出会关闭本地服务，并中断正在执行的工作流。下次启动后可以查看已保存的运行进度。'),
    h('div', { class: 'dialog-actions' },
      button('继续使用', 'close-dialog', { class: 'btn' }),
      button('退出应用', 'quit-confirm', { class: 'btn primary', key: 'quit-confirm' })),
  ]);
}

async function quitApp() {
  quitting = true;
  try {
    await request('/api/quit', { body: {} });
  } finally {
    quitting = false; // a failed quit leaves the workbench as it was
  }
  shutDownWorkbench('本地服务已关闭', '再次启动 Tarnwheel 2 即可继续使用。', '服务已关闭');
}

// Stops polling for good and disables the frame's controls (after quitting or an import).
function shutDownWorkbench(title, text, status) {
  shuttingDown = true;
  clearTimeout(pollTimer);
  resetManagement();
  closeDialog({ noRepaint: true });
  showGone(title, text, false);
  for (const el of document.querySelectorAll('.topbar button, .footer button')) el.disabled = true;
  for (const link of document.querySelectorAll('.sections a')) {
    link.setAttribute('aria-disabled', 'true');
    link.setAttribute('tabindex', '-1');
  }
  setServiceStatus(status, 'closed');
}

async function toggleWebhook(data) {
  const card = flowById(data.flow);
  if (!card || !card.published) return;
  const on = !!card.webhookEnabled;
  const fresh = !on && !card.webhookPaused;
  const answer = await mutate('/api/workflows/' + encodeURIComponent(card.id) + '/webhook', { version: card.version, enabled: !on });
  if (on) notice('Webhook 已关闭');
  else if (fresh && answer && answer.url) await copyText(answer.url);
  else notice('Webhook 已开启，原地址可继续使用');
}

const ACTIONS = {
  home: () => navigateWorkspace('#board'),
  refresh: () => refresh(true),
  'close-dialog': () => closeDialog(),
  'open-flow': (data) => navigateWorkspace('#workflow/' + data.flow),
  'copy-short': (data) => copyText(data.short || ''),
  'copy-folder': () => copyText((state && state.folder) || ''),
  'open-folder': () => request('/api/folder/open', { body: {} }),
  quit: () => confirmQuit(),
  'quit-confirm': () => quitApp(),
  'clear-filters': () => {
    query = '';
    statusFilter = '';
    triggerFilter = '';
    tagFilter = '';
    mainDirty = true;
    repaintMain(true);
    const search = document.querySelector('[data-key="search"]');
    if (search) search.focus();
  },
  unlock: (data) => unlockAndContinue(data),
  'webhook-toggle': (data) => toggleWebhook(data),
};

async function runAction(el) {
  const name = el.dataset.action;
  let handler = ACTIONS[name];
  if (!handler && DEFERRED_ACTIONS[name]) {
    const fn = window[DEFERRED_ACTIONS[name]];
    if (typeof fn === 'function') handler = (data, target) => fn(data, target);
  }
  if (!handler) return;
  const view = modalView;
  el.setAttribute('aria-busy', 'true');
  try {
    await handler(Object.assign({}, el.dataset), el);
  } catch (err) {
    reportError(err, view);
  } finally {
    el.removeAttribute('aria-busy');
  }
}

function inactive(el) {
  return el.disabled || el.getAttribute('aria-disabled') === 'true' || el.getAttribute('aria-busy') === 'true';
}

// One listener for every control; busy, disabled and submit buttons are ignored, so a double
// click does one thing.
document.addEventListener('click', (ev) => {
  const el = ev.target.closest('[data-action]');
  if (!el) return;
  if (el.tagName === 'BUTTON' && el.type === 'submit' && el.form) return;
  ev.preventDefault();
  if (inactive(el)) return;
  runAction(el);
});

// Graph steps are SVG groups acting as buttons.
document.addEventListener('keydown', (ev) => {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  const el = ev.target.closest && ev.target.closest('[role="button"][data-action]');
  if (!el || el.tagName === 'BUTTON') return;
  ev.preventDefault();
  if (!inactive(el)) runAction(el);
});

// --- Start ----------------------------------------------------------------------------------
(async function start() {
  $('btn-transfer').disabled = !actionAvailable('workspace-transfer');
  try { await refresh(true); } catch (e) { /* shown by connectionFailed */ }
  schedulePoll();
})();
