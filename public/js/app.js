// The shell, loaded last: the connection to the local service and polling, hash routing, the
// main area (board or workflow page), the footer and quitting, and the one click handler that
// runs every control's action from the registry. It starts polling.
//
// Regions and the state keys they follow (TW.store):
//   service status line  <- service
//   footer               <- board (folder), shuttingDown
//   main area            <- board, route, followedRun, starting (board: per card; page: whole)
//   management area      <- route
// Views that are added later subscribe to `board` (every state answer) and `lastContact`
// (every successful poll, 304 included) themselves.
'use strict';

TW.shell = (() => {
  const { $, h, store, views, actions, request } = TW;
  const board = views.get('board');
  const page = views.get('workflow');
  const management = views.get('management');

  let stateTag = '';
  let stateKnown = false; // a state was read and not forgotten since: its successor may be unchanged
  let answers = 0; // state answers handled (any HTTP status), for tests waiting on the next poll
  let quitting = false; // the quit request is on its way: no new state read may follow it
  let mainDirty = true;
  let refreshSerial = 0;
  let forcedInFlight = 0;
  let pollTimer = 0;
  let shownRoute = '';
  let boardScroll = 0;

  // --- Service status and footer regions ----------------------------------------------------
  store.set({ service: { text: '正在连接本机', tone: '' } });
  store.subscribe(['service'], () => {
    const { text, tone } = store.data.service;
    // Polls that change nothing touch nothing.
    if ($('service-text').textContent !== text) $('service-text').textContent = text;
    const cls = 'service-status ' + (tone || '');
    if ($('service-status').className !== cls) $('service-status').className = cls;
  });
  const setService = (text, tone) => {
    const now = store.data.service;
    if (now.text !== text || now.tone !== tone) store.set({ service: { text, tone } });
  };

  store.subscribe(['board'], () => {
    const folder = (store.data.board && store.data.board.folder) || '';
    // Written only when it changed: a poll touches no more of the page than it must.
    const path = $('folder-path');
    if (path.textContent !== (folder || '—')) path.textContent = folder || '—';
    if (path.title !== folder) path.title = folder;
    const off = !folder || store.data.shuttingDown;
    for (const id of ['btn-open-folder', 'btn-copy-folder', 'btn-quit']) if ($(id).disabled !== off) $(id).disabled = off;
  });

  // --- Refresh and polling ------------------------------------------------------------------
  async function refresh(forced = false) {
    if (store.data.shuttingDown || quitting) return;
    if (!forced && forcedInFlight > 0) return;
    const serial = ++refreshSerial;
    if (forced) forcedInFlight++;
    try {
      let answer;
      try {
        answer = await TW.readState(stateTag);
      } catch (err) {
        if (err instanceof TW.RequestError) answers++;
        if (serial === refreshSerial && !store.data.shuttingDown) connectionFailed(err);
        if (forced) throw err;
        return;
      }
      answers++;
      // An answer that arrives after a newer refresh started is dropped.
      if (serial !== refreshSerial || store.data.shuttingDown) return;
      if (answer === undefined) {
        connectionOk();
        if (mainDirty) repaintMain();
        return;
      }
      applyState(answer.body, answer.changed || !stateKnown, answer.tag, forced, answer.delta);
    } finally {
      if (forced) forcedInFlight--;
    }
  }

  // A change followed by a forced refresh; the caller gets the change's answer.
  async function mutate(path, body) {
    const result = await request(path, { body: body === undefined ? {} : body });
    try { await refresh(true); } catch (e) { /* the status line already says so */ }
    return result;
  }

  function connectionOk() {
    setService('本地服务已连接', 'online');
    store.set({ online: true, lastContact: Date.now() });
  }

  function applyState(body, changed, tag, forced, delta) {
    connectionOk();
    stateTag = tag;
    const before = store.data.board;
    // The reader's list of changed cards holds for this step only if it starts from the board shown.
    const known = delta && before && before.workflows === delta.from ? delta : null;
    if (changed) TW.graph.recordBeats(before, body, known);
    stateKnown = true;
    if (changed || forced) mainDirty = true;
    store.set({ boardDelta: known }, { quiet: true });
    store.set({ board: body });
    applyRoute();
    followWatchedRun();
    repaintMain();
    // From the answer's arrival to the painted main area (read by bench/board_scale.mjs).
    TW.mark('tw:state-applied');
    performance.clearMeasures('tw:state');
    performance.measure('tw:state', 'tw:state-received', 'tw:state-applied');
  }

  // The watched run left the board's short list: keep following it through its own record.
  function followWatchedRun() {
    const followed = store.data.followedRun;
    if (!followed) return;
    const fresh = TW.activity.run(followed.id);
    if (fresh) {
      store.set({ followedRun: fresh }, { quiet: true }); // the same run, newer; the main area repaints next
      return;
    }
    if (!['running', 'waiting_credentials'].includes(followed.status)) return;
    const id = followed.id;
    request('/api/runs/' + encodeURIComponent(id)).then((run) => {
      const now = store.data.followedRun;
      if (!now || now.id !== id || !run) return;
      mainDirty = true;
      store.set({ followedRun: run });
    }, () => {});
  }

  function watchRun(run) {
    mainDirty = true;
    store.set({ followedRun: run ? (TW.activity.run(run.id) || run) : null });
  }
  store.subscribe(['followedRun', 'starting'], () => {
    mainDirty = true;
    repaintMain();
  });

  function connectionFailed(err) {
    setService('连接已断开', 'offline');
    store.set({ online: false });
    if (err && err.status === 401) {
      management.reset();
      TW.dialog.closeAll({ noRepaint: true, keepFocus: true });
      stateTag = '';
      stateKnown = false;
      shownRoute = '';
      store.set({ board: null, inspectedRun: null });
    }
    if (!store.data.board) {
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
      reconnect ? TW.button('重新连接', 'refresh', { class: 'btn primary' }) : null));
    mainDirty = false;
  }

  function schedulePoll() {
    if (store.data.shuttingDown) return;
    clearTimeout(pollTimer);
    pollTimer = setTimeout(poll, 2000);
  }

  async function poll() {
    if (store.data.shuttingDown) return;
    if (document.visibilityState === 'visible') {
      try { await refresh(); } catch (e) { /* shown in the status line */ }
    }
    schedulePoll();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && !store.data.shuttingDown) refresh().catch(() => {});
  });

  // --- Routing ------------------------------------------------------------------------------
  function parseRoute(hash) {
    const path = (hash || '').replace(/^#/, '');
    if (path.startsWith('workflow/')) {
      const id = path.slice('workflow/'.length);
      if (/^[A-Za-z0-9_-]+$/.test(id) && TW.flowById(id)) return { kind: 'workflow', id, key: 'workflow/' + id };
      return { kind: 'board', key: 'board' };
    }
    if (path === 'credentials') return { kind: 'credentials', key: 'credentials' };
    if (path === 'connect' || path.startsWith('connect/')) {
      const [, client = '', step = ''] = path.split('/');
      return { kind: 'connect', client, step, key: path };
    }
    return { kind: 'board', key: 'board' };
  }

  function applyRoute() {
    if (!store.data.online || store.data.shuttingDown || !store.data.board) return;
    const route = parseRoute(location.hash);
    if (route.key === shownRoute) return;
    const fromFlow = shownRoute.startsWith('workflow/') ? shownRoute.slice('workflow/'.length) : '';
    const scroller = $('scroller');
    if (shownRoute === 'board' && route.kind === 'workflow') boardScroll = scroller.scrollTop;
    TW.dialog.closeAll({ noRepaint: true, keepFocus: true });
    shownRoute = route.key;
    // The areas are painted below, once.
    store.set({ route, inspectedRun: null, followedRun: null }, { quiet: true });
    const section = route.kind === 'workflow' ? 'board' : route.kind;
    for (const link of document.querySelectorAll('.sections a')) {
      if (link.dataset.nav === section) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
    const isManagement = route.kind === 'credentials' || route.kind === 'connect';
    $('main').hidden = isManagement;
    $('manage').hidden = !isManagement;
    if (isManagement) {
      management.render(route);
      $('manage-heading').focus({ preventScroll: true });
      scroller.scrollTop = 0;
      return;
    }
    management.reset();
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

  function navigate(hash) {
    if (location.hash !== hash) window.history.pushState(null, '', hash);
    applyRoute();
  }

  window.addEventListener('hashchange', () => applyRoute());
  window.addEventListener('popstate', () => applyRoute());

  // --- Main area ----------------------------------------------------------------------------
  // Repaints the main area when marked dirty; never while the user selects text outside the
  // dialog. The board updates only the cards that changed; the workflow page is rebuilt.
  function repaintMain(force) {
    if (!store.data.board || store.data.shuttingDown) return;
    if (!mainDirty && !force) return;
    if (!TW.dialog.isOpen() && TW.userSelecting()) return;
    const route = parseRoute('#' + shownRoute);
    if (route.kind === 'credentials' || route.kind === 'connect') {
      mainDirty = false;
      return;
    }
    const card = route.kind === 'workflow' ? TW.flowById(route.id) : null;
    TW.keepingFocus(() => {
      if (card) {
        // The page is rebuilt: keep where the user had scrolled to. (The board updates in
        // place, and reading the scroll position would force a layout of the whole board.)
        const scroller = $('scroller');
        const top = scroller.scrollTop;
        page.render($('main'), card);
        scroller.scrollTop = top;
      } else if (board.mounted()) board.update();
      else board.mount($('main'));
    });
    mainDirty = false;
    TW.activity.tick();
  }

  TW.dialog.onClose((options) => {
    TW.views.call('replay', 'stop');
    store.set({ inspectedRun: null });
    if (store.data.online && !options.noRepaint) repaintMain(true);
  });

  // --- Notices and errors -------------------------------------------------------------------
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

  // In the dialog's error line while the window that started the action is open, else a notice.
  function reportError(err, view) {
    const message = (err && err.message) || String(err);
    if (TW.dialog.isOpen() && view && TW.dialog.view() === view) TW.dialog.showError(message);
    else notice(message);
  }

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
    if (TW.dialog.isOpen()) TW.dialog.showError('已复制', true);
    else notice('已复制');
  }

  // --- Quitting -----------------------------------------------------------------------------
  function confirmQuit() {
    TW.dialog.open({ kind: 'quit' }, '退出本地应用？', [
      h('p', null, '退出会关闭本地服务，并中断正在执行的工作流。下次启动后可以查看已保存的运行进度。'),
      h('div', { class: 'dialog-actions' },
        TW.button('继续使用', 'close-dialog', { class: 'btn' }),
        TW.button('退出应用', 'quit-confirm', { class: 'btn primary', key: 'quit-confirm' })),
    ]);
  }

  async function quitApp() {
    quitting = true;
    try {
      await request('/api/quit', { body: {} });
    } finally {
      quitting = false; // a failed quit leaves the workbench as it was
    }
    shutDown('本地服务已关闭', '再次启动 Tarnwheel 2 即可继续使用。', '服务已关闭');
  }

  // Stops polling for good and disables the frame's controls (after quitting or an import).
  function shutDown(title, text, status) {
    store.set({ shuttingDown: true });
    clearTimeout(pollTimer);
    management.reset();
    TW.dialog.closeAll({ noRepaint: true, keepFocus: true });
    showGone(title, text, false);
    for (const el of document.querySelectorAll('.topbar button, .footer button')) el.disabled = true;
    for (const link of document.querySelectorAll('.sections a')) {
      link.setAttribute('aria-disabled', 'true');
      link.setAttribute('tabindex', '-1');
    }
    setService(status, 'closed');
  }

  // Switches a card's webhook on or off; a fresh address is copied.
  async function toggleWebhook(data) {
    const card = TW.flowById(data.flow);
    if (!card || !card.published) return;
    const on = !!card.webhookEnabled;
    const fresh = !on && !card.webhookPaused;
    const answer = await mutate('/api/workflows/' + encodeURIComponent(card.id) + '/webhook', { version: card.version, enabled: !on });
    if (on) notice('Webhook 已关闭');
    else if (fresh && answer && answer.url) await copyText(answer.url);
    else notice('Webhook 已开启，原地址可继续使用');
  }

  // --- Actions ------------------------------------------------------------------------------
  actions.register('home', () => navigate('#board'));
  actions.register('refresh', () => refresh(true), { route: 'GET /api/state' });
  actions.register('close-dialog', () => TW.dialog.close());
  actions.register('open-flow', (data) => navigate('#workflow/' + data.flow));
  actions.register('copy-short', (data) => copyText(data.short || ''));
  actions.register('copy-folder', () => copyText((store.data.board && store.data.board.folder) || ''));
  actions.register('open-folder', () => request('/api/folder/open', { body: {} }), { route: 'POST /api/folder/open' });
  actions.register('quit', () => confirmQuit());
  actions.register('quit-confirm', () => quitApp(), { route: 'POST /api/quit' });
  actions.register('webhook-toggle', (data) => toggleWebhook(data), { route: 'POST /api/workflows/{id}/webhook' });

  async function runAction(el) {
    const action = actions.get(el.dataset.action);
    if (!action || !actions.ready(el.dataset.action)) return;
    const view = TW.dialog.view();
    el.setAttribute('aria-busy', 'true');
    try {
      await action.run(Object.assign({}, el.dataset), el);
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

  // --- Start --------------------------------------------------------------------------------
  (async function start() {
    $('btn-transfer').disabled = !actions.ready('workspace-transfer');
    try { await refresh(true); } catch (e) { /* shown by connectionFailed */ }
    schedulePoll();
  })();

  return {
    refresh, mutate, navigate, repaintMain, watchRun, notice, reportError, copyText, shutDown, parseRoute,
    answers: () => answers,
  };
})();
