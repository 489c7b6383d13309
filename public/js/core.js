// The workbench's one namespace, loaded before every other script. The scripts share one global
// scope but add nothing to it except through TW:
// - TW.views: the registry of views and windows; a script registers what it provides and the
//   shell asks the registry instead of probing for global functions;
// - TW.actions: every control's action name, with the API route it calls; a control whose
//   action is not registered, or whose route the program does not serve yet (TW.routes), is
//   rendered disabled;
// - TW.store: the one state object; each area subscribes to the keys it shows and repaints
//   only its own region;
// - shared helpers: vocabulary, times, element building (text only through textContent),
//   requests.
'use strict';

const TW = (() => {
  const $ = (id) => document.getElementById(id);
  const collator = new Intl.Collator('zh-CN');

  // --- Vocabulary ---------------------------------------------------------------------------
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

  const statusLabel = (status) => (RUN_STATUS[status] || [status || ''])[0];
  const statusTone = (status) => (RUN_STATUS[status] || ['', 'none'])[1];
  const kindLabel = (kind) => KIND_LABELS[kind] || kind || '';
  const versionLabel = (v) => (v ? 'v' + v : '—');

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

  // --- Workflow facts -----------------------------------------------------------------------
  const flowName = (card) => card.name || card.id;
  const runningRun = (card) => (card.runs || []).find((r) => r.status === 'running') || null;
  const needsAttention = (card) => !!card.draft || !card.published || !!(card.timer && card.timer.issue);
  function flowLane(card) {
    if (needsAttention(card)) return 'needs';
    if (runningRun(card)) return 'live';
    return 'idle';
  }
  const picksDirectory = (card) => (((card.nodes || [])[0] || {}).kind || '') === 'list_directory';
  const nodeOf = (run, id) => (run.nodes || []).find((n) => n.id === id) || null;
  const runNeedsUnlock = (run) => !!run && run.status === 'interrupted' && (!!run.needsWorkspaceUnlock || UNLOCK_ERRORS.includes(run.error));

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

  // --- Elements -----------------------------------------------------------------------------
  function appendKids(el, kids) {
    for (const kid of kids.flat(Infinity)) {
      if (kid === null || kid === undefined || kid === false) continue;
      el.append(typeof kid === 'string' || typeof kid === 'number' ? String(kid) : kid);
    }
  }
  // Attributes and text only; markup is never parsed from strings.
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

  // --- Registry: views and actions ----------------------------------------------------------
  const viewTable = new Map();
  const views = {
    // A script registers the view or window it provides under one name.
    register(name, impl) {
      if (viewTable.has(name)) throw new Error('view registered twice: ' + name);
      viewTable.set(name, impl);
      return impl;
    },
    get(name) { return viewTable.get(name) || null; },
    // Calls a registered view's operation if both exist, with its result; else undefined.
    call(name, op, ...args) {
      const v = viewTable.get(name);
      return v && typeof v[op] === 'function' ? v[op](...args) : undefined;
    },
  };

  const actionTable = new Map();
  const actions = {
    // `route` names the API route the action calls ("POST /api/..."), if any.
    register(name, run, options = {}) {
      if (actionTable.has(name)) throw new Error('action registered twice: ' + name);
      actionTable.set(name, { run, route: options.route || null });
    },
    get(name) { return actionTable.get(name) || null; },
    route(name) { return (actionTable.get(name) || {}).route || null; },
    // A control may be enabled: its action exists and the program serves its route.
    ready(name) {
      const a = actionTable.get(name);
      return !!a && (!a.route || (!!TW.routes && TW.routes.has(a.route)));
    },
    names() { return Array.from(actionTable.keys()); },
  };

  // A button for an action; disabled while the action is not ready.
  function button(label, action, opts = {}) {
    return h('button', {
      type: 'button',
      class: opts.class || 'btn',
      'data-action': action,
      'data-key': opts.key || null,
      'aria-label': opts.label || null,
      title: opts.title || null,
      disabled: opts.disabled || !actions.ready(action),
      dataset: opts.data,
    }, label);
  }

  // --- The state object ---------------------------------------------------------------------
  // `set` stores the changed keys and tells each subscriber whose keys changed, once per set;
  // `quiet` stores without telling (a newer copy of the same thing, or a caller that repaints
  // right after).
  function createStore(initial) {
    const data = Object.assign(Object.create(null), initial);
    const subscribers = [];
    return {
      data,
      get(key) { return data[key]; },
      set(patch, options = {}) {
        const changed = new Set();
        for (const [k, v] of Object.entries(patch)) {
          if (data[k] !== v || options.always) {
            data[k] = v;
            changed.add(k);
          }
        }
        if (!changed.size || options.quiet) return changed;
        for (const sub of subscribers.slice()) {
          if (sub.keys.some((k) => changed.has(k))) sub.fn(changed);
        }
        return changed;
      },
      subscribe(keys, fn) {
        const sub = { keys, fn };
        subscribers.push(sub);
        return () => {
          const i = subscribers.indexOf(sub);
          if (i >= 0) subscribers.splice(i, 1);
        };
      },
    };
  }

  const store = createStore({
    board: null, // the last state read: workflows, folder, agentConnected, appleMailAvailable
    // The cards that changed between two boards' workflows arrays, when known:
    // { from, to, cards: [[card, the card it replaces], …] }; a reader checks `from` and `to`.
    boardDelta: null,
    online: false,
    lastContact: 0,
    shuttingDown: false,
    route: null, // the shown route: { kind, key, id?, client?, step? }
    filters: { query: '', status: '', trigger: '', tag: '' },
    followedRun: null,
    inspectedRun: null,
    starting: new Set(), // workflows whose start is in flight
  });

  function flowById(id) {
    const board = store.data.board;
    return board ? (board.workflows || []).find((w) => w.id === id) || null : null;
  }

  // --- Requests -----------------------------------------------------------------------------
  class RequestError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // A user-timing mark that replaces its previous one, so marks never pile up; a performance
  // observer (the board benchmark) still sees each one. `at`: an absolute time in ms (from the
  // state worker, whose clock starts elsewhere).
  function mark(name, at) {
    performance.clearMarks(name);
    if (at === undefined) performance.mark(name);
    else performance.mark(name, { startTime: Math.max(0, at - performance.timeOrigin) });
  }

  // Reads a state answer, reusing the card objects of the last one for cards whose JSON text did
  // not change: a poll that changes one card parses one card, and the board sees the others as
  // the same objects. The scan finds each card's text in the "workflows" array (strings and
  // escapes respected); anything unexpected falls back to one plain parse, and every card text
  // that is new is parsed, so a malformed one fails as a plain parse would.
  let lastSlices = []; // the card texts of the last answer, in order
  let lastCards = []; // and their objects
  function parseState(text) {
    const start = text.indexOf('"workflows":[');
    if (start < 0) return JSON.parse(text);
    const slices = [];
    let depth = 0;
    let from = -1;
    let i = start + '"workflows":['.length;
    for (; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 34) {
        // A string: jump to its closing quote, the first one after an even run of backslashes.
        let j = i + 1;
        for (;;) {
          j = text.indexOf('"', j);
          if (j < 0) return JSON.parse(text);
          let k = j - 1;
          while (text.charCodeAt(k) === 92) k--;
          if ((j - 1 - k) % 2 === 0) break;
          j++;
        }
        i = j;
      } else if (c === 123 || c === 91) {
        if (depth === 0) from = i;
        depth++;
      } else if (c === 125 || c === 93) {
        if (depth === 0) break; // the end of the workflows array
        depth--;
        if (depth === 0) slices.push(text.slice(from, i + 1));
      }
    }
    if (i >= text.length) return JSON.parse(text);
    const body = JSON.parse(text.slice(0, start) + '"workflows":[]' + text.slice(i + 1));
    // Cards keep their places between answers (a new or removed one shifts those after it),
    // so each text is compared with the one in the same place last time.
    body.workflows = slices.map((slice, k) => (slice === lastSlices[k] ? lastCards[k] : JSON.parse(slice)));
    lastSlices = slices;
    lastCards = body.workflows;
    return body;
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
    if (options.withTag) mark('tw:state-received');
    const text = await response.text();
    let body = null;
    if (text) {
      try { body = options.withTag && response.ok ? parseState(text) : JSON.parse(text); } catch (e) { body = null; }
    }
    if (options.withTag) mark('tw:state-parsed');
    if (response.status < 200 || response.status > 299) {
      const message = body && typeof body.error === 'string' && body.error ? body.error : '请求失败（HTTP ' + response.status + '）';
      throw new RequestError(message, response.status);
    }
    if (options.withTag) return { body, text, tag: response.headers.get('ETag') || '' };
    return body;
  }

  // --- The state read -----------------------------------------------------------------------
  // `readState(tag)` reads the state route with the tag as If-None-Match and resolves to nothing
  // (304) or { body, tag, changed, delta } (`changed`: the text differs from the last answer
  // read; `delta`: the cards that changed since the last answer read, or null: see merge);
  // failures reject as `request` does. A dedicated worker (state-worker.js) receives and parses
  // the answer and posts only the cards that changed, so the page keeps the objects of the
  // others and the board rebuilds only those. Without workers, or when the worker fails, the
  // page reads the answer itself.
  let worker = null; // null until first asked for; false: reading on the page
  let readId = 0;
  const waiting = new Map(); // read ID -> { tag, resolve, reject }
  let held = new Map(); // workflow ID -> card: the cards of the last full answer the worker posted
  let pageText = null; // the last full answer's text, when reading on the page

  function stateWorker() {
    if (worker !== null) return worker;
    worker = false;
    if (typeof Worker !== 'function') return worker;
    try {
      worker = new Worker('/js/state-worker.js');
    } catch (e) {
      worker = false;
      return worker;
    }
    worker.onmessage = (ev) => answered(ev.data);
    worker.onerror = (ev) => {
      ev.preventDefault();
      workerLost();
    };
    worker.onmessageerror = () => workerLost();
    return worker;
  }

  // Reads still waiting go to the page; later reads too, unless `again`: then a fresh worker.
  function workerLost(again = false) {
    if (worker) worker.terminate();
    worker = again ? null : false;
    held = new Map();
    heldList = null;
    const left = Array.from(waiting.values());
    waiting.clear();
    for (const w of left) readOnPage(w.tag).then(w.resolve, w.reject);
  }

  async function readOnPage(tag) {
    const answer = await request('/api/state?view=board', { etag: tag, withTag: true });
    if (answer === undefined) return undefined;
    const changed = answer.text !== pageText;
    pageText = answer.text;
    return { body: answer.body, tag: answer.tag, changed };
  }

  function readState(tag) {
    const w = stateWorker();
    if (!w) return readOnPage(tag);
    return new Promise((resolve, reject) => {
      const id = ++readId;
      waiting.set(id, { tag, resolve, reject });
      w.postMessage({ op: 'read', id, tag: tag || '' });
    });
  }

  // The cards of a full answer: the ones posted, and for every other ID the object held. Every
  // full answer is merged, also one its reader drops, because the worker compares the next
  // answer with this one. When the IDs are those of the last answer, the result also says
  // which cards changed: { from, to, cards: [[card, the card it replaces], …] }, so that the
  // board can look at those alone.
  let heldList = null; // the last merged workflows array
  let places = new Map(); // workflow ID -> its index there
  function merge(msg) {
    if (msg.whole !== undefined) {
      held = new Map();
      heldList = null;
      return { body: msg.whole, delta: null };
    }
    const fresh = JSON.parse(msg.cards);
    let workflows;
    let delta = null;
    if (msg.order === null) {
      if (!heldList) throw new Error('state reader out of step');
      workflows = heldList.slice();
      delta = { from: heldList, to: workflows, cards: [] };
      for (const card of fresh) {
        const at = places.get(card.id);
        if (at === undefined) throw new Error('state reader out of step');
        delta.cards.push([card, workflows[at]]);
        workflows[at] = card;
        held.set(card.id, card);
      }
    } else {
      for (const card of fresh) held.set(card.id, card);
      workflows = msg.order.map((id) => {
        const card = held.get(id);
        if (!card) throw new Error('state reader out of step');
        return card;
      });
      if (held.size !== workflows.length) held = new Map(msg.order.map((id, i) => [id, workflows[i]]));
      places = new Map(msg.order.map((id, i) => [id, i]));
    }
    heldList = workflows;
    return { body: Object.assign(msg.head, { workflows }), delta };
  }

  function answered(msg) {
    const w = waiting.get(msg.id);
    waiting.delete(msg.id);
    let result;
    let error = null;
    if (msg.failed !== undefined) {
      error = new TypeError(msg.failed);
    } else if (msg.status === 304) {
      result = undefined;
    } else if (msg.status < 200 || msg.status > 299) {
      error = new RequestError(msg.error || '请求失败（HTTP ' + msg.status + '）', msg.status);
    } else {
      mark('tw:state-received', msg.receivedAt);
      // Where the page's own work on the answer begins (the worker received and read it before).
      mark('tw:state-handled');
      try {
        const { body, delta } = merge(msg);
        result = { body, tag: msg.tag, changed: msg.changed, delta };
      } catch (err) {
        // Cannot happen while both sides agree; if it does, a fresh worker starts from nothing.
        workerLost(true);
        error = err;
      }
      mark('tw:state-parsed');
    }
    if (!w) return;
    if (error) w.reject(error);
    else w.resolve(result);
  }

  // The user has text selected outside the dialog: repaints wait.
  function userSelecting() {
    const sel = window.getSelection();
    if (!sel || sel.isCollapsed || !sel.toString().trim()) return false;
    const dialog = $('dialog');
    return !(dialog && dialog.open && sel.anchorNode && dialog.contains(sel.anchorNode));
  }

  // Runs `paint` and puts the focus (and a text field's caret) back on the control with the same
  // data-key, if painting replaced it.
  function keepingFocus(paint) {
    const active = document.activeElement;
    const focusKey = active && active.dataset ? active.dataset.key : null;
    const caret = focusKey && 'selectionStart' in active ? [active.selectionStart, active.selectionEnd] : null;
    paint();
    if (!focusKey || (document.activeElement === active && active.isConnected)) return;
    const again = document.querySelector('[data-key="' + CSS.escape(focusKey) + '"]');
    if (!again) return;
    again.focus({ preventScroll: true });
    if (caret && 'setSelectionRange' in again) {
      try { again.setSelectionRange(caret[0], caret[1]); } catch (e) { /* not a text field */ }
    }
  }

  return {
    $, collator, LANES,
    statusLabel, statusTone, kindLabel, versionLabel, parseTime, formatTime, formatClock,
    flowName, runningRun, needsAttention, flowLane, picksDirectory, nodeOf, runNeedsUnlock, activityText, lastNote,
    h, appendKids, icon, badge, button,
    views, actions, routes: null,
    createStore, store, flowById,
    RequestError, request, readState, parseState, mark, userSelecting, keepingFocus,
  };
})();
