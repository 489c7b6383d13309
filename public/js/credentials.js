// Credentials: the "#credentials" page, declaring a credential, filling or replacing its secret
// (model credentials too), deleting one, the window of a run that waits for credentials with the
// prompt that opens it, and the credential references that reviews and step windows show.
// Secrets only pass through a password field and the one request that saves them; the field is
// emptied after a successful save and nothing keeps a copy.
'use strict';

TW.views.register('credentials', (() => {
  const { h, store, actions, request, button, flowName, versionLabel, formatTime } = TW;
  const enc = encodeURIComponent;
  const SOURCES = { manual: '手动运行', schedule: '定时运行', agent: 'Agent 调用', webhook: 'Webhook 触发' };
  const VAULT_WORDS = /钥匙串|系统凭证存储/;
  const current = (view) => TW.dialog.isOpen() && TW.dialog.view() === view;
  const actionsRow = (...kids) => h('div', { class: 'dialog-actions' }, kids);
  const known = new Map(); // credential ID -> the last record read, for the windows its buttons open

  async function readCredentials() {
    const answer = await request('/api/credentials');
    const list = (answer && Array.isArray(answer.credentials)) ? answer.credentials : [];
    for (const c of list) known.set(c.id, c);
    return { list, unlocked: !!(answer && answer.workspaceUnlocked) };
  }

  // --- What a credential is bound to, and who uses it ----------------------------------------
  function binding(c) {
    const pair = (label, value) => [h('dt', null, label), h('dd', null, h('code', { class: 'wrap' }, value || '—'))];
    if (c.scheme === 'model') {
      if (!c.baseURL) return h('p', { class: 'cred-note wrap' }, '模型提供者的 API 地址、模型名称和密钥由你在本机填写。流程会将此步骤的输入发送给该模型。');
      return h('dl', { class: 'cred-binding' }, pair('提供者 API', c.baseURL), pair('模型名称', c.model));
    }
    return h('dl', { class: 'cred-binding' }, pair('允许的站点', c.origin),
      h('dt', null, '请求标头'),
      h('dd', null, h('code', { class: 'wrap' }, c.header || '—'), ' · ' + (c.scheme === 'bearer' ? 'Bearer 令牌' : '直接使用密钥值')));
  }

  // The steps that use an ID in the versions the board shows: each workflow's own version, its
  // draft and the versions of its runs that wait for credentials, each version once.
  function usesOf(id) {
    const out = [];
    const board = store.data.board;
    for (const card of (board && board.workflows) || []) {
      const versions = new Map();
      const add = (version, nodes) => { if (!versions.has(version)) versions.set(version, nodes || []); };
      add(card.version, card.nodes);
      if (card.draft) add(card.draft.version, card.draft.nodes);
      for (const run of card.runs || []) if (run.status === 'waiting_credentials') add(run.version, run.nodes);
      for (const [version, nodes] of versions) {
        for (const n of nodes) {
          if (n.credential === id) out.push(flowName(card) + ' · ' + versionLabel(version) + ' · ' + (n.name || n.id));
        }
      }
    }
    return out;
  }

  function secretLabel(c) {
    if (c.scheme === 'model' && !c.baseURL) return '配置模型';
    return c.ready ? '更新密钥' : '填写密钥';
  }

  // One credential; `where` is "page" (with deleting) or "wait".
  function credRow(c, where) {
    const uses = usesOf(c.id);
    const data = { credential: c.id };
    return h('li', { class: 'cred-row', 'data-credential': c.id },
      h('div', { class: 'cred-main' },
        h('div', { class: 'cred-title' }, h('strong', { class: 'wrap' }, c.name || c.id),
          h('span', { class: 'badge ' + (c.ready ? 'ok' : 'warn') }, c.ready ? '已保存' : '待填写')),
        h('p', { class: 'cred-id wrap' }, '标识 · ', h('span', { class: 'mono' }, c.id)),
        binding(c),
        uses.length ? h('p', { class: 'cred-uses wrap' }, '用于 ' + uses.join('、')) : null),
      h('div', { class: 'cred-acts' },
        button(secretLabel(c), 'credential-secret', { class: 'btn small' + (c.ready ? '' : ' primary'), key: where + '-secret:' + c.id, data }),
        where === 'page' ? button('删除', 'credential-delete', { class: 'btn small ghost danger', key: 'delete:' + c.id, data }) : null));
  }

  // --- The page ------------------------------------------------------------------------------
  let page = null; // { view, body, list, unlocked, error, serial, unlocking, unlockError }
  const pageCurrent = (p) => !!p && !!p.view && TW.views.call('management', 'view') === p.view;

  function render(pageView, body) {
    page = { view: pageView, body, list: null, unlocked: false, error: null, serial: 0, unlocking: false, unlockError: '' };
    body.replaceChildren(h('p', { class: 'loading' }, '正在读取工作流凭证…'));
    loadPage(page);
  }

  async function loadPage(p) {
    const serial = ++p.serial;
    let read;
    try {
      read = await readCredentials();
    } catch (err) {
      if (!pageCurrent(p) || serial !== p.serial) return;
      p.error = err.message || String(err);
      paintPage(p);
      return;
    }
    if (!pageCurrent(p) || serial !== p.serial) return;
    p.error = null;
    p.list = read.list;
    p.unlocked = read.unlocked;
    paintPage(p);
  }

  function reloadPage() {
    if (pageCurrent(page)) return loadPage(page);
    return undefined;
  }

  function unlockButton(p, key) {
    const el = button(p.unlocking ? '正在解锁…' : '解锁工作区', 'credentials-unlock', { class: 'btn primary', key, disabled: p.unlocking });
    if (p.unlocking) el.setAttribute('aria-busy', 'true');
    return el;
  }

  function paintPage(p) {
    const kids = [];
    if (p.error) {
      const vault = VAULT_WORDS.test(p.error);
      kids.push(h('div', { class: 'banner warn cred-failed' },
        h('div', { class: 'text' },
          h('strong', { class: 'wrap' }, p.error),
          vault ? h('p', null, '解锁后，同一次启动中的工作流会复用这次授权。') : null,
          p.unlockError ? h('p', { class: 'error-line wrap', role: 'alert' }, p.unlockError) : null),
        vault ? unlockButton(p, 'unlock-failed') : button('重新读取', 'credentials-reload', { key: 'reload-failed' })));
    } else {
      const list = p.list || [];
      const missing = list.filter((c) => !c.ready).length;
      kids.push(h('div', { class: 'cred-bar' },
        h('p', null, '凭证已加密保存在工作区。换电脑时可通过「工作区迁移」一起恢复。每项凭证只用于指定的站点和请求标头。'),
        button('添加凭证', 'credential-add', { class: 'btn primary', key: 'credential-add' })));
      if (list.some((c) => c.ready)) {
        kids.push(p.unlocked
          ? h('div', { class: 'fact ok cred-unlock' }, '工作区已解锁 · 本次启动期间可直接使用已保存的凭证。')
          : h('div', { class: 'banner warn cred-unlock' },
            h('div', { class: 'text' }, h('p', null, '有已保存的凭证。启用定时或 Webhook 前，可先解锁本次工作区。'),
              p.unlockError ? h('p', { class: 'error-line wrap', role: 'alert' }, p.unlockError) : null),
            unlockButton(p, 'unlock-page')));
      }
      kids.push(h('section', { class: 'panel cred-panel', 'aria-label': '工作流凭证' },
        h('div', { class: 'panel-head' }, h('h2', null, '工作流凭证'),
          h('span', { class: 'meta' }, list.length + ' 项' + (missing ? ' · ' + missing + ' 项待填写' : '')),
          h('span', { class: 'end' }, button('刷新', 'credentials-reload', { class: 'btn small ghost', key: 'reload-page' }))),
        list.length
          ? h('ul', { class: 'cred-list' }, list.map((c) => credRow(c, 'page')))
          : h('p', { class: 'muted' }, '还没有工作流凭证。可以添加一项，也可以让 Agent 编写工作流时创建占位。')));
    }
    TW.keepingFocus(() => {
      p.body.replaceChildren();
      TW.appendKids(p.body, kids);
    });
  }

  // A state change may be a credential declared or filled elsewhere: read the page again.
  store.subscribe(['board'], () => {
    if (pageCurrent(page) && page.list && !page.unlocking) loadPage(page);
  });

  async function unlockPage() {
    const p = page;
    if (!pageCurrent(p) || p.unlocking) return;
    p.unlocking = true;
    p.unlockError = '';
    paintPage(p);
    try {
      await request('/api/credentials/unlock', { body: {} });
    } catch (err) {
      p.unlockError = err.message || String(err);
    } finally {
      p.unlocking = false;
    }
    if (!pageCurrent(p)) return;
    if (p.unlockError) paintPage(p);
    else await loadPage(p);
  }

  // --- Declaring -----------------------------------------------------------------------------
  function field(id, label, input, help) {
    input.id = id;
    input.dataset.key = id;
    if (help) input.setAttribute('aria-describedby', id + '-help');
    return h('div', { class: 'field' }, h('label', { for: id }, label), input,
      help ? h('p', { class: 'field-help', id: id + '-help' }, help) : null);
  }

  function openDeclare() {
    const view = { kind: 'credential-declare', fromPage: pageCurrent(page) };
    const name = h('input', { type: 'text', required: true, maxlength: 200, placeholder: '例如，检索服务', autocomplete: 'off' });
    const id = h('input', { type: 'text', required: true, maxlength: 96, placeholder: '例如，search-api', autocomplete: 'off', spellcheck: 'false' });
    const origin = h('input', { type: 'url', required: true, placeholder: 'https://api.example.com', autocomplete: 'off', spellcheck: 'false' });
    const header = h('input', { type: 'text', required: true, maxlength: 200, autocomplete: 'off', spellcheck: 'false' });
    header.value = 'Authorization';
    const scheme = h('select', { required: true },
      h('option', { value: 'bearer' }, 'Bearer 令牌'),
      h('option', { value: 'raw' }, '直接使用密钥值（例如 X-API-Key）'));
    const submit = h('button', { type: 'submit', class: 'btn primary', 'data-key': 'declare-save' }, '保存设置，填写密钥');
    const form = h('form', { class: 'cred-form' },
      field('cred-name', '显示名称', name),
      field('cred-id', '凭证标识', id),
      field('cred-origin', '允许的 HTTPS 站点', origin, '填写协议和主机。具体请求路径由工作流步骤指定。'),
      field('cred-header', '请求标头名称', header),
      field('cred-scheme', '标头值格式', scheme),
      actionsRow(button('取消', 'close-dialog', { key: 'declare-cancel' }), submit));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (submit.disabled) return;
      submit.disabled = true;
      const spec = { id: id.value.trim(), name: name.value.trim(), origin: origin.value.trim(), header: header.value.trim(), scheme: scheme.value };
      declare(view, spec).catch((err) => TW.shell.reportError(err, view)).finally(() => { submit.disabled = false; });
    });
    TW.dialog.open(view, '添加工作流凭证', form);
    name.focus();
  }

  async function declare(view, spec) {
    const c = await TW.shell.mutate('/api/credentials', spec);
    if (!current(view)) return;
    known.set(c.id, c);
    if (view.fromPage) reloadPage();
    openSecret({ credential: c.id }, { replace: true });
  }

  // --- The secret window ---------------------------------------------------------------------
  function openSecret(data, options = {}) {
    const c = known.get(data.credential);
    if (!c) return;
    const below = TW.dialog.view();
    const back = !options.replace && below && below.kind === 'credential-wait' ? below : null;
    const model = c.scheme === 'model';
    const fixed = model && !!c.baseURL && !!c.model;
    const view = { kind: 'credential-secret', credential: c, back };
    const secret = h('input', { type: 'password', required: !c.ready, autocomplete: 'new-password', spellcheck: 'false', maxlength: 16384 });
    if (c.ready) secret.placeholder = '••••••••';
    let help;
    if (c.ready) help = '密钥已配置。留空保存会继续使用原密钥，输入新密钥可替换。';
    else if (c.scheme === 'bearer') help = '只填令牌本身，发送请求时会自动加上 Bearer 前缀。';
    else if (model) help = '填写模型提供者的 API 密钥。';
    else help = '填入服务要求的完整标头值。';
    const uses = usesOf(c.id);
    const head = [
      h('p', { class: 'win-name wrap' }, c.name || c.id),
      h('p', { class: 'cred-id wrap' }, '标识 · ', h('span', { class: 'mono' }, c.id)),
    ];
    let base = null;
    let modelName = null;
    const fields = [];
    if (model) {
      base = h('input', { type: 'url', required: !c.ready && !fixed, readonly: fixed, placeholder: 'https://api.example.com/v1', autocomplete: 'off', spellcheck: 'false' });
      modelName = h('input', { type: 'text', required: !c.ready && !fixed, readonly: fixed, maxlength: 250, autocomplete: 'off', spellcheck: 'false' });
      if (fixed) {
        base.value = c.baseURL;
        modelName.value = c.model;
      }
      fields.push(field('cred-base', '模型提供者的 API 基础地址', base, '使用兼容 Chat Completions 的 HTTPS 接口，应用会在基础地址后添加 /chat/completions。'),
        field('cred-model', '模型名称', modelName));
    } else {
      head.push(binding(c));
    }
    if (uses.length) head.push(h('p', { class: 'cred-uses wrap' }, '用于 ' + uses.join('、')));
    fields.push(field('cred-secret', '密钥', secret, help));
    const submit = h('button', { type: 'submit', class: 'btn primary', 'data-key': 'secret-save' }, model ? '保存模型凭证' : '保存密钥');
    const form = h('form', { class: 'cred-form' }, head, fields,
      actionsRow(button('返回', 'close-dialog', { key: 'secret-back' }), submit));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (submit.disabled) return;
      submit.disabled = true;
      saveSecret(view, { secret, base, modelName, fixed }).catch((err) => TW.shell.reportError(err, view)).finally(() => { submit.disabled = false; });
    });
    TW.dialog.open(view, model ? '配置模型凭证' : c.ready ? '更新密钥' : '填写密钥', form, { replace: !!options.replace });
    (model && !fixed ? base : secret).focus();
  }

  async function saveSecret(view, f) {
    const c = view.credential;
    const typed = f.secret.value;
    if (c.ready && typed === '') {
      if (c.scheme === 'model' && !c.baseURL && (f.base.value.trim() || f.modelName.value.trim())) {
        TW.dialog.showError('更换模型配置时，请同时填写对应的密钥。');
        f.secret.focus();
        return;
      }
      returnFrom(view, '已保留原密钥');
      return;
    }
    const value = c.scheme === 'model'
      ? JSON.stringify({ baseURL: f.fixed ? c.baseURL : f.base.value.trim(), model: f.fixed ? c.model : f.modelName.value.trim(), secret: typed })
      : typed;
    try {
      await request('/api/credentials/' + enc(c.id) + '/value', { body: { value } });
    } catch (err) {
      if (!current(view)) return;
      TW.dialog.showError(err instanceof TW.RequestError ? '密钥未保存。' + err.message : '无法连接本机工作台。恢复连接后可重新保存。');
      return;
    }
    f.secret.value = '';
    try { await TW.shell.refresh(true); } catch (e) { /* the status line says so */ }
    returnFrom(view, '密钥已保存');
  }

  // Back to where the secret window came from: the run's waiting window, or the page.
  function returnFrom(view, note) {
    if (!current(view)) return;
    TW.dialog.close();
    if (view.back && current(view.back)) {
      loadWait(view.back, note);
      return;
    }
    reloadPage();
    TW.shell.notice(note);
  }

  // --- Deleting ------------------------------------------------------------------------------
  async function openDelete(data) {
    const c = known.get(data.credential);
    if (!c) return;
    const view = { kind: 'credential-delete', credential: c, workflows: null };
    const box = h('div', { class: 'cred-delete' }, h('p', { class: 'muted' }, '正在检查关联的工作流…'));
    TW.dialog.open(view, '删除凭证', box);
    const answer = await request('/api/credentials/' + enc(c.id) + '/usage');
    if (!current(view)) return;
    const used = (answer && Array.isArray(answer.workflows)) ? answer.workflows : [];
    view.workflows = used;
    const kids = [];
    let acts;
    if (used.length) {
      kids.push(h('p', null, '以下工作流仍引用此凭证。'), h('ul', { class: 'plain-list' }, used.map((w) => h('li', { class: 'wrap' }, w))));
      if (c.ready) {
        kids.push(h('p', null, '移除密钥后，凭证将显示为「待填写」。这些工作流下次用到它时会等待补填。'));
        acts = [button('取消', 'close-dialog', { key: 'delete-cancel' }), button('移除密钥', 'credential-delete-confirm', { class: 'btn primary danger', key: 'delete-confirm' })];
      } else {
        kids.push(h('p', null, '此凭证已是「待填写」。解除工作流引用后可以删除这项配置。'));
        acts = [button('返回', 'close-dialog', { key: 'delete-back' })];
      }
    } else {
      kids.push(h('p', null, '删除后，工作区将移除这项配置和已保存的密钥。'));
      acts = [button('取消', 'close-dialog', { key: 'delete-cancel' }), button('删除凭证', 'credential-delete-confirm', { class: 'btn primary danger', key: 'delete-confirm' })];
    }
    kids.push(actionsRow(acts));
    box.replaceChildren();
    TW.appendKids(box, kids);
    const first = box.querySelector('button:not([disabled])');
    if (first) first.focus();
  }

  async function confirmDelete() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'credential-delete' || !view.workflows || view.busy) return;
    view.busy = true;
    view.locked = true;
    try {
      await TW.shell.mutate('/api/credentials/' + enc(view.credential.id) + '/delete', { workflows: view.workflows });
    } finally {
      view.busy = false;
      view.locked = false;
    }
    if (current(view)) TW.dialog.close();
    reloadPage();
    TW.shell.notice(view.workflows.length ? '已移除密钥' : '已删除凭证');
  }

  // --- A run that waits for credentials ------------------------------------------------------
  const promptedFor = new Map(); // run ID -> the sorted missing IDs its window was last shown for
  const missingKey = (run) => (run.missingCredentials || []).slice().sort().join('\n');

  function openWait(run, options = {}) {
    const below = TW.dialog.view();
    const record = !options.replace && below && below.kind === 'record' && below.run.id === run.id ? below : null;
    const view = { kind: 'credential-wait', run, record, box: h('div', { class: 'cred-wait' }, h('p', { class: 'muted' }, '正在读取凭证设置…')) };
    promptedFor.set(run.id, missingKey(run));
    TW.dialog.open(view, '运行等待凭证', view.box, { replace: !!options.replace });
    loadWait(view);
    return view;
  }

  async function loadWait(view, note) {
    let read;
    let run;
    try {
      [read, run] = await Promise.all([readCredentials(), request('/api/runs/' + enc(view.run.id))]);
    } catch (err) {
      if (!current(view)) return;
      TW.keepingFocus(() => view.box.replaceChildren(
        h('p', null, '暂时无法读取本机凭证列表。'),
        actionsRow(button('稍后处理', 'close-dialog', { key: 'wait-later' }), button('重新读取', 'credentials-wait-reload', { class: 'btn primary', key: 'wait-reload' }))));
      return;
    }
    if (!current(view)) return;
    if (!run || run.status !== 'waiting_credentials') {
      if (run) TW.windows.showRecord(run, run.workflowId, { replace: true });
      return;
    }
    view.run = run;
    view.list = read.list;
    promptedFor.set(run.id, missingKey(run));
    paintWait(view);
    if (note) TW.dialog.showError(note, true);
  }

  function paintWait(view) {
    const run = view.run;
    const card = TW.flowById(run.workflowId);
    const byId = new Map(view.list.map((c) => [c.id, c]));
    const missing = run.missingCredentials || [];
    const ready = missing.every((id) => byId.has(id) && byId.get(id).ready);
    const rows = missing.map((id) => (byId.has(id)
      ? credRow(byId.get(id), 'wait')
      : h('li', { class: 'cred-row cred-undeclared' }, h('p', { class: 'wrap' }, '未找到凭证声明 ' + id + '，请刷新凭证列表。'))));
    const data = { run: run.id, flow: run.workflowId };
    TW.keepingFocus(() => {
      view.box.replaceChildren();
      TW.appendKids(view.box, [
        h('p', { class: 'win-name wrap' }, (card ? flowName(card) : run.workflowId) + ' · ' + versionLabel(run.version)),
        h('p', { class: 'meta wrap' }, [SOURCES[run.source] || run.source || '', formatTime(run.updatedAt), '运行 ' + run.id].filter(Boolean).join(' · ')),
        h('p', { class: ready ? 'cred-ready' : '' }, ready ? '所需凭证已就绪，可以继续这次运行。' : '请为以下站点填写所需密钥。保存后可继续这次运行。'),
        h('section', { class: 'win-section' },
          h('div', { class: 'section-head' }, h('h3', null, '本次需要'), button('刷新', 'credentials-wait-reload', { class: 'btn small ghost', key: 'wait-refresh' })),
          rows.length ? h('ul', { class: 'cred-list' }, rows) : h('p', { class: 'muted' }, '请刷新以查看本次需要的凭证。')),
        actionsRow(
          button('稍后处理', 'close-dialog', { key: 'wait-later' }),
          button('结束本次', 'credentials-end', { key: 'wait-end', data }),
          button('继续本次运行', 'credentials-continue', { class: 'btn primary', key: 'wait-continue', disabled: !ready })),
      ]);
    });
  }

  async function openWaitFor(data) {
    const id = data.run;
    if (!id) return;
    const run = TW.activity.run(id) || await request('/api/runs/' + enc(id));
    if (!run) return;
    if (run.status !== 'waiting_credentials') {
      TW.windows.showRecord(run, run.workflowId);
      return;
    }
    openWait(run);
  }

  async function continueRun() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'credential-wait' || view.busy) return;
    view.busy = true;
    view.locked = true;
    let answer;
    try {
      answer = await TW.shell.mutate('/api/runs/' + enc(view.run.id) + '/resume', {});
    } finally {
      view.busy = false;
      view.locked = false;
    }
    if (!current(view) || !answer) return;
    const run = TW.activity.run(answer.id) || answer;
    if (run.status === 'waiting_credentials') {
      openWait(run, { replace: true });
      return;
    }
    const route = store.data.route;
    if (route && route.kind === 'workflow' && route.id === run.workflowId) {
      TW.dialog.closeAll({ keepFocus: true });
      TW.shell.watchRun(run);
      return;
    }
    if (view.record) {
      TW.dialog.close();
      if (current(view.record)) TW.windows.showRecord(run, view.record.flow, { replace: true });
      return;
    }
    TW.windows.showRecord(run, run.workflowId, { replace: true });
  }

  // "结束本次" leaves this window for the run's end confirmation.
  async function endFromWait(data, el) {
    const view = TW.dialog.view();
    if (view && view.kind === 'credential-wait') TW.dialog.close();
    const end = actions.get('end-run');
    if (end) await end.run(data, el);
  }

  // The prompt: after each state read, a watched run of the shown workflow that waits for
  // credentials opens its window, once per set of missing credentials.
  function promptCheck() {
    const board = store.data.board;
    if (!board) {
      promptedFor.clear();
      return;
    }
    for (const id of Array.from(promptedFor.keys())) {
      const run = TW.activity.run(id);
      if (run && run.status !== 'waiting_credentials') promptedFor.delete(id);
    }
    if (!store.data.online || document.visibilityState !== 'visible' || TW.dialog.isOpen()) return;
    if (store.data.starting.size) return;
    const active = document.activeElement;
    if (active && active.matches && active.matches('input, textarea, select, [contenteditable="true"]')) return;
    const route = store.data.route;
    const followed = store.data.followedRun;
    if (!route || route.kind !== 'workflow' || !followed || followed.workflowId !== route.id) return;
    const run = TW.activity.run(followed.id) || followed;
    if (run.status !== 'waiting_credentials' || run.ignored) return;
    if (promptedFor.get(run.id) === missingKey(run)) return;
    openWait(run);
  }
  let promptQueued = false;
  store.subscribe(['lastContact', 'board'], () => {
    if (promptQueued) return;
    promptQueued = true;
    // After the whole answer is applied (the watched run is refreshed after the board).
    setTimeout(() => {
      promptQueued = false;
      promptCheck();
    }, 0);
  });

  // --- References in reviews and step windows ------------------------------------------------
  // The section for the steps that name a credential, or null. The bindings are read now; until
  // they are, `view.bindingsPending` holds (a review keeps its publish button disabled).
  function references(steps, view) {
    const refs = (steps || []).filter((s) => s && s.credential);
    if (!refs.length) return null;
    const status = h('p', { class: 'muted cred-ref-status' }, '正在读取绑定的站点和请求标头…');
    const holders = new Map();
    const list = h('ul', { class: 'cred-refs' }, refs.map((s) => {
      const holder = h('div', { class: 'cred-ref-binding' });
      holders.set(s, holder);
      return h('li', null,
        h('strong', { class: 'wrap' }, s.name || s.id),
        h('span', { class: 'cred-ref-meta' }, h('span', null, '凭证 '), h('code', { class: 'wrap' }, s.credential)),
        s.url ? h('code', { class: 'wrap cred-ref-url' }, s.url) : null,
        holder);
    }));
    view.bindingsPending = true;
    let serial = 0;
    async function load() {
      const mine = ++serial;
      status.hidden = false;
      status.replaceChildren('正在读取绑定的站点和请求标头…');
      status.className = 'muted cred-ref-status';
      let read = null;
      try {
        read = await readCredentials();
      } catch (e) {
        read = null;
      }
      if (mine !== serial) return;
      const byId = new Map(((read && read.list) || []).map((c) => [c.id, c]));
      if (!read || refs.some((s) => !byId.has(s.credential))) {
        status.className = 'cred-ref-status cred-ref-failed';
        status.replaceChildren(h('span', null, '暂时无法读取凭证的站点和标头。'),
          button('重新读取', 'credential-refs-reload', { class: 'btn small', key: 'refs-reload' }));
        return;
      }
      for (const [s, holder] of holders) holder.replaceChildren(binding(byId.get(s.credential)));
      status.hidden = true;
      view.bindingsPending = false;
      if (view.kind === 'review' && current(view)) {
        TW.$('dialog-publish').disabled = !actions.ready('publish');
      }
    }
    view.reloadBindings = load;
    load();
    return h('section', { class: 'win-section' }, h('h3', null, '工作流凭证'), list, status);
  }

  // --- Actions -------------------------------------------------------------------------------
  actions.register('credential-add', openDeclare, { route: 'POST /api/credentials' });
  actions.register('credential-secret', (data) => openSecret(data), { route: 'POST /api/credentials/{id}/value' });
  actions.register('credential-delete', openDelete, { route: 'GET /api/credentials/{id}/usage' });
  actions.register('credential-delete-confirm', confirmDelete, { route: 'POST /api/credentials/{id}/delete' });
  actions.register('credentials-reload', () => reloadPage(), { route: 'GET /api/credentials' });
  actions.register('credentials-unlock', unlockPage, { route: 'POST /api/credentials/unlock' });
  actions.register('credentials-wait', openWaitFor, { route: 'GET /api/credentials' });
  actions.register('credentials-wait-reload', () => {
    const view = TW.dialog.view();
    if (view && view.kind === 'credential-wait') return loadWait(view);
    return undefined;
  }, { route: 'GET /api/credentials' });
  actions.register('credentials-continue', continueRun, { route: 'POST /api/runs/{id}/resume' });
  actions.register('credentials-end', endFromWait, { route: 'POST /api/runs/{id}/stop' });
  actions.register('credential-refs-reload', () => {
    const view = TW.dialog.view();
    if (view && typeof view.reloadBindings === 'function') return view.reloadBindings();
    return undefined;
  }, { route: 'GET /api/credentials' });

  return {
    render,
    references,
    // Opens the waiting window for a run just started or resumed from this page.
    waitFor: (run, options) => (run && run.status === 'waiting_credentials' ? openWait(run, options) : null),
  };
})());
