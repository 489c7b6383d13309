// Windows opened from the board and the workflow page: review and publish, steps, run records
// with path replay, retry and end confirmations, file previews, the trash, renaming, moving to
// the trash and webhook settings. Each window is a view object held by the dialog; anything
// that arrives later paints only while its window is still the current one.
'use strict';

TW.views.register('capabilities', (() => {
  const CAPABILITY_OPS = {
    mail: '通过 Mail 发邮件给',
    list: '列出文件名和大小',
    read: '读取文件',
    write: '写入文件',
    network: '访问网站',
    credential: '使用凭证',
    model: '发送输入给凭证中的模型',
  };

  function capabilityList(capabilities) {
    if (!capabilities || !capabilities.length) return TW.h('p', { class: 'muted' }, '此版本无需额外授权。');
    return TW.h('ul', { class: 'caps' }, capabilities.map((cap) => {
      const at = cap.indexOf(':');
      const op = at < 0 ? cap : cap.slice(0, at);
      const rest = at < 0 ? '' : cap.slice(at + 1);
      return TW.h('li', null, TW.h('span', null, CAPABILITY_OPS[op] || op), rest ? TW.h('code', null, rest) : null);
    }));
  }

  return { list: capabilityList };
})());

TW.windows = (() => {
  const {
    $, h, store, actions, request, button, badge, views,
    flowName, flowById, versionLabel, formatTime, formatClock, statusLabel, kindLabel, lastNote, runNeedsUnlock,
  } = TW;
  const SOURCES = { manual: '手动运行', schedule: '定时运行', agent: 'Agent 调用', webhook: 'Webhook 触发' };
  const REPLAY_MS = 1500;
  const enc = encodeURIComponent;
  const current = (view) => TW.dialog.isOpen() && TW.dialog.view() === view;
  const section = (title, ...kids) => h('section', { class: 'win-section' }, title ? h('h3', null, title) : null, kids);
  const actionsRow = (...kids) => h('div', { class: 'dialog-actions' }, kids);
  const inputs = () => views.get('run-inputs');
  const dialogEl = () => $('dialog');

  function notesList(list) {
    if (!list || !list.length) return null;
    return h('ul', { class: 'plain-list notes' }, list.map((n) => h('li', { class: 'wrap' }, n)));
  }

  // --- Review and publish --------------------------------------------------------------------
  function reviewBody(card, draft, view) {
    const page = views.get('workflow');
    const triggerCard = Object.assign({}, card, { trigger: draft.trigger, schedule: draft.schedule });
    const caps = draft.capabilities || [];
    const usesFiles = caps.some((c) => /^(read|write|list):/.test(c) || c === 'list');
    const folder = (store.data.board && store.data.board.folder) || '';
    const notes = draft.triggerNotes || {};
    const timer = card.published ? card.timer : null;
    const activeTimer = timer && !timer.paused;
    const kids = [
      h('p', { class: 'eyebrow' }, versionLabel(draft.version) + ' · ' + (page ? page.triggerLabel(triggerCard) : draft.trigger)),
      h('h3', { class: 'win-name wrap' }, draft.name || card.id),
      draft.description ? h('p', { class: 'wrap' }, draft.description) : null,
      (draft.tags || []).length ? h('ul', { class: 'tags', 'aria-label': '标签' }, draft.tags.map((t) => h('li', { class: 'tag' }, t))) : null,
      section('发布后允许的操作',
        usesFiles ? h('p', { class: 'folder-line' }, h('span', null, '本地工作目录'), h('code', { class: 'wrap' }, folder || '—')) : null,
        views.call('capabilities', 'list', caps)),
      views.call('credentials', 'references', draft.nodes, view),
      inputs() ? inputs().launchReview(draft) : null,
      section('草稿执行路径', TW.graph.panel({ steps: draft.nodes || [], scope: 'draft', workflowId: card.id })),
      activeTimer || (draft.schedule && draft.schedule.time) ? section('定时运行', notesList(notes.schedule)) : null,
      draft.trigger === 'webhook' || card.webhookEnabled ? section('Webhook', notesList(notes.webhook)) : null,
    ];
    const tail = [];
    if (!(inputs() && inputs().notForAgents(draft))) tail.push('发布后，已连接的 Agent 可直接调用这个工作流。');
    if (timer) tail.push('发布后沿用工作台定时设置：' + TW.timers.summary(timer, false) + '。如新版本需要不同参数，请在定时设置中更新。');
    if (draft.schedule && draft.schedule.time) tail.push('到点时需保持电脑唤醒、Tarnwheel 应用运行。错过的定时任务将跳过。');
    if (card.published) tail.push('发布后，新运行使用 ' + versionLabel(draft.version) + '。已有记录保留各自执行时的版本。');
    kids.push(h('div', { class: 'review-notes' }, tail.map((t) => h('p', null, t))));
    return kids;
  }

  function openReview(data) {
    const card = flowById(data.flow);
    if (!card || !card.draft) {
      // Published meanwhile (another tab): nothing is left to review.
      const shown = TW.dialog.view();
      if (shown && shown.kind === 'changed') TW.dialog.close();
      TW.shell.notice('此工作流当前没有待审阅草稿。');
      return;
    }
    const draft = structuredClone(card.draft);
    const view = { kind: 'review', flow: card.id, draft };
    const replace = !!TW.dialog.view() && TW.dialog.view().kind === 'changed';
    TW.dialog.open(view, '审阅草稿', reviewBody(card, draft, view), { review: true, replace });
    const publish = $('dialog-publish');
    publish.textContent = '授权并发布 ' + versionLabel(draft.version);
    publish.dataset.flow = card.id;
    // Publishing waits until the credential bindings have been read.
    publish.disabled = !actions.ready('publish') || !!view.bindingsPending;
  }

  async function publish() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'review') return;
    view.locked = true;
    try {
      await request('/api/workflows/' + enc(view.flow) + '/publish', { body: { version: view.draft.version } });
    } catch (err) {
      if (err.status !== 409) throw err;
      try { await TW.shell.refresh(true); } catch (e) { /* the status line says so */ }
      if (!current(view)) return;
      TW.dialog.open({ kind: 'changed', flow: view.flow }, '草稿已更新', [
        h('p', null, '审阅期间草稿发生了变化。请核对最新版本的路径与权限。'),
        actionsRow(button('稍后处理', 'close-dialog'), button('重新审阅', 'review', { class: 'btn primary', key: 'review-again', data: { flow: view.flow } })),
      ], { replace: true });
      return;
    } finally {
      view.locked = false;
    }
    try { await TW.shell.refresh(true); } catch (e) { /* the status line says so */ }
    if (!current(view)) return;
    TW.dialog.closeAll({ keepFocus: true });
    TW.shell.navigate('#workflow/' + view.flow);
    TW.shell.notice(versionLabel(view.draft.version) + ' 已发布');
  }

  // --- Step window ---------------------------------------------------------------------------
  function nextSteps(step, steps) {
    const name = (id) => {
      const s = steps.find((n) => n.id === id);
      return s ? s.name || s.id : id;
    };
    if (step.kind === 'branch') {
      const list = [];
      if (step.whenTrue) list.push('是 → ' + name(step.whenTrue));
      if (step.whenFalse) list.push('否 → ' + name(step.whenFalse));
      return list.length ? '后续步骤 · ' + list.join(' / ') : '流程终点';
    }
    return step.next ? '后续步骤 · ' + name(step.next) : '流程终点';
  }

  function stepBody(step, steps, run, view) {
    const kids = [h('p', { class: 'eyebrow wrap' }, kindLabel(step.kind) + ' · ' + nextSteps(step, steps))];
    if (step.path) kids.push(section('访问文件', h('code', { class: 'wrap' }, step.path)));
    if (step.kind === 'public_json' && step.url) kids.push(section('数据来源', h('code', { class: 'wrap' }, step.url)));
    if (step.kind === 'http_json' && step.url) kids.push(section('访问网站', h('code', { class: 'wrap' }, step.url)));
    if (step.prompt) kids.push(section('模型指令', h('pre', { class: 'text' }, step.prompt)));
    if (step.credential) kids.push(views.call('credentials', 'references', [step], view) || section('使用凭证', h('code', { class: 'wrap' }, step.credential)));
    if (step.kind === 'read_arxiv') {
      kids.push(section('检索范围', h('p', { class: 'wrap' }, (step.categories || []).join('、') + ' · 按首次提交时间取最新 ' + (step.limit || 0) + ' 篇'),
        h('p', { class: 'muted' }, '来源 · export.arxiv.org')));
    }
    if (step.code) kids.push(section('执行函数', h('pre', { class: 'code' }, step.code)));
    if (run) kids.push(section('这一步的输出', h('div', { class: 'step-output' }, h('p', { class: 'muted' }, '正在读取…'))));
    return kids;
  }

  async function loadStepOutput(view) {
    const box = () => dialogEl().querySelector('.step-output');
    const run = view.run;
    const ran = (run.steps || []).some((e) => e.nodeId === view.step.id);
    if (!ran && run.status !== 'running') {
      box().replaceChildren(h('p', { class: 'muted' }, '本次运行未走此分支，此步骤没有执行。'));
      return;
    }
    let out;
    try {
      out = await request('/api/runs/' + enc(run.id) + '/steps/' + enc(view.step.id) + '/output');
    } catch (err) {
      if (!current(view)) return;
      box().replaceChildren(h('p', { class: 'muted' }, err.status === 404 ? '没有已保存的步骤输出。' : err.message));
      return;
    }
    if (!current(view)) return;
    box().replaceChildren(views.call('results', 'view', out) || views.call('results', 'raw', out));
  }

  async function runById(id) {
    const below = TW.dialog.view();
    if (below && below.kind === 'record' && below.run.id === id) return below.run;
    const followed = store.data.followedRun;
    if (followed && followed.id === id) return TW.activity.run(id) || followed;
    return TW.activity.run(id) || request('/api/runs/' + enc(id));
  }

  async function openStep(data, el) {
    const below = TW.dialog.view();
    let steps;
    let run = null;
    if (data.scope === 'draft' && below && below.kind === 'review') steps = below.draft.nodes || [];
    else if (data.run) {
      run = await runById(data.run);
      steps = (run && run.nodes) || [];
    } else {
      const card = flowById(data.flow);
      steps = (card && card.nodes) || [];
    }
    const step = steps.find((s) => s.id === data.node);
    if (!step) return;
    const back = below && (below.kind === 'review' || below.kind === 'record') && TW.dialog.contains(el) ? below : null;
    if (back) back.scroll = dialogEl().scrollTop;
    if (back && back.kind === 'record') back.interacted = true;
    const view = { kind: 'node', step, run, back };
    const body = stepBody(step, steps, run, view);
    const foot = back
      ? actionsRow(button(back.kind === 'review' ? '返回审阅' : '返回本次运行', 'window-back', { class: 'btn', key: 'node-back' }))
      : null;
    TW.dialog.open(view, step.name || step.id, [body, foot]);
    if (run) loadStepOutput(view);
  }

  // Back to the window below, where it was scrolled to; the focus goes back to the step.
  function windowBack() {
    const view = TW.dialog.view();
    const back = view && view.back;
    TW.dialog.close();
    if (back && current(back) && typeof back.scroll === 'number') dialogEl().scrollTop = back.scroll;
    if (back && back.kind === 'review') {
      const publishBtn = $('dialog-publish');
      publishBtn.textContent = '授权并发布 ' + versionLabel(back.draft.version);
      publishBtn.dataset.flow = back.flow;
      publishBtn.disabled = !actions.ready('publish') || !!back.bindingsPending;
    }
  }

  // --- Run record ----------------------------------------------------------------------------
  function recordActions(run, flow) {
    const data = { flow, run: run.id };
    if (run.status === 'running') return [button('中断本次运行', 'interrupt-run', { class: 'btn danger', key: 'interrupt', data })];
    if (runNeedsUnlock(run)) return [button('结束本次', 'end-run', { class: 'btn', key: 'end', data })];
    if (run.status === 'waiting_credentials') {
      return [button('补充凭证', 'credentials-wait', { key: 'wait', data }), button('结束本次', 'end-run', { class: 'btn', key: 'end', data })];
    }
    if (run.status === 'interrupted' || run.status === 'failed') {
      return [button('结束本次', 'end-run', { class: 'btn', key: 'end', data }), button('重试', 'retry-step', { class: 'btn primary', key: 'retry', data })];
    }
    return [];
  }

  function logList(view) {
    const run = view.run;
    const steps = run.steps || [];
    if (!steps.length) return h('p', { class: 'muted' }, '尚无已记录的步骤。');
    return h('ol', { class: 'log' }, steps.map((e, i) => {
      const node = TW.nodeOf(run, e.nodeId);
      return h('li', { class: 'log-entry ' + TW.statusTone(e.status), dataset: { index: String(i) } },
        h('span', { class: 'log-time' }, formatClock(e.at)),
        h('span', { class: 'log-step wrap' }, (node ? node.name || node.id : e.nodeId) + ' · ' + statusLabel(e.status)),
        e.message ? h('span', { class: 'log-msg wrap' }, e.message) : null);
    }));
  }

  function recordBody(view) {
    const run = view.run;
    const card = flowById(view.flow);
    const steps = run.steps || [];
    const kids = [
      h('div', { class: 'record-head' }, badge(run.status),
        h('span', { class: 'meta' }, [formatTime(run.updatedAt), SOURCES[run.source] || run.source || '', versionLabel(run.version)].filter(Boolean).join(' · '))),
      h('p', { class: 'win-name wrap' }, card ? flowName(card) : run.workflowId),
    ];
    if (run.status !== 'running' && !runNeedsUnlock(run)) kids.push(h('p', { class: 'record-note wrap' }, lastNote(run)));
    if (runNeedsUnlock(run)) {
      kids.push(h('div', { class: 'banner warn' }, h('div', { class: 'text' }, h('strong', null, '需要解锁工作区'), h('p', { class: 'wrap' }, lastNote(run))),
        button('解锁工作区并继续', 'unlock', { class: 'btn primary', key: 'record-unlock', data: { run: run.id } })));
    }
    if (run.status === 'succeeded') {
      kids.push(section('运行结果', views.call('results', 'view', run.output) || views.call('results', 'raw', run.output)));
    }
    const replay = steps.length ? h('div', { class: 'replay', role: 'group', 'aria-label': '路径回放' },
      h('span', { class: 'replay-label' }, '路径回放'),
      button('▷ 回放路径', 'replay-play', { class: 'btn small primary', key: 'replay-play' }),
      button('上一步', 'replay-prev', { class: 'btn small', key: 'replay-prev' }),
      button('下一步', 'replay-next', { class: 'btn small', key: 'replay-next' }),
      h('span', { class: 'replay-pos', 'aria-live': 'polite' }),
      h('p', { class: 'replay-caption wrap' })) : null;
    kids.push(section('本次执行路径', h('div', { class: 'record-graph' }), replay));
    const files = run.files || [];
    if (files.length) {
      kids.push(section('本次生成的文件', h('ul', { class: 'file-rows' }, files.map((name) => h('li', null,
        h('span', { class: 'wrap' }, name),
        button('预览', 'artifact', { class: 'btn small', key: 'preview:' + name, data: { run: run.id, name } }),
        h('a', { class: 'btn small ghost', href: '/api/runs/' + enc(run.id) + '/files/' + enc(name), download: name }, '下载'))))));
    }
    kids.push(h('details', { class: 'raw' }, h('summary', null, '查看已保存的输出'), views.call('results', 'raw', run.output)));
    kids.push(section('事件记录', logList(view)));
    const acts = recordActions(run, view.flow);
    if (acts.length) kids.push(actionsRow(acts));
    return kids;
  }

  // Draws the graph up to the cursor and sets the replay controls.
  function paintReplay(view) {
    if (!current(view)) return;
    const body = dialogEl();
    const run = view.run;
    const steps = run.steps || [];
    const holder = body.querySelector('.record-graph');
    if (!holder) return;
    const upto = view.cursor < 0 ? null : view.cursor;
    const active = document.activeElement;
    const focusedNode = active && holder.contains(active) ? active.getAttribute('data-node') : null;
    holder.replaceChildren(TW.graph.panel({ steps: run.nodes || [], run, scope: 'run', upto, workflowId: view.flow }));
    if (focusedNode) {
      const again = Array.from(holder.querySelectorAll('[data-node]')).find((n) => n.getAttribute('data-node') === focusedNode);
      if (again) again.focus({ preventScroll: true });
    }
    if (!steps.length) return;
    const atEnd = view.cursor >= steps.length - 1;
    const play = body.querySelector('[data-key="replay-play"]');
    play.textContent = view.playing ? '暂停回放' : view.cursor < 0 ? '▷ 回放路径' : atEnd ? '重新回放' : '继续回放';
    body.querySelector('[data-key="replay-prev"]').disabled = view.cursor <= 0;
    body.querySelector('[data-key="replay-next"]').disabled = view.cursor < 0 ? false : atEnd;
    body.querySelector('.replay-pos').textContent = view.cursor < 0 ? '' : (view.cursor + 1) + ' / ' + steps.length;
    const caption = body.querySelector('.replay-caption');
    if (view.cursor < 0) caption.textContent = '';
    else {
      const e = steps[view.cursor];
      const node = TW.nodeOf(run, e.nodeId);
      caption.textContent = formatClock(e.at) + ' ' + (node ? node.name || node.id : e.nodeId) + (e.message ? ' · ' + e.message : '');
    }
    for (const li of body.querySelectorAll('.log-entry')) li.classList.toggle('at', Number(li.dataset.index) === view.cursor);
  }

  let replayView = null;
  let replayTimer = 0;
  function stopReplay() {
    clearInterval(replayTimer);
    replayTimer = 0;
    if (replayView) replayView.playing = false;
    replayView = null;
  }
  views.register('replay', { stop: stopReplay });

  function togglePlay(view) {
    const steps = view.run.steps || [];
    if (!steps.length) return;
    if (view.playing) {
      stopReplay();
      paintReplay(view);
      return;
    }
    stopReplay();
    if (view.cursor < 0 || view.cursor >= steps.length - 1) view.cursor = 0;
    view.playing = true;
    replayView = view;
    paintReplay(view);
    if (view.cursor >= steps.length - 1) {
      stopReplay();
      paintReplay(view);
      return;
    }
    replayTimer = setInterval(() => {
      if (!current(view)) {
        stopReplay();
        return;
      }
      view.cursor++;
      if (view.cursor >= steps.length - 1) {
        view.cursor = steps.length - 1;
        stopReplay();
      }
      paintReplay(view);
    }, REPLAY_MS);
  }

  function stepReplay(view, delta) {
    const steps = view.run.steps || [];
    if (!steps.length) return;
    stopReplay();
    view.interacted = true;
    const from = view.cursor < 0 ? (delta > 0 ? -1 : steps.length) : view.cursor;
    view.cursor = Math.max(0, Math.min(steps.length - 1, from + delta));
    paintReplay(view);
  }

  // Shows a run's record; `replace` puts it in the top window's place.
  // From the run in hand to the record's first paint (read by bench/windows_scale.mjs).
  function markPainted(name) {
    requestAnimationFrame(() => setTimeout(() => {
      TW.mark(name + '-painted');
      performance.clearMeasures(name);
      performance.measure(name, name + '-data', name + '-painted');
    }, 0));
  }

  function showRecord(run, flow, options = {}) {
    TW.mark('tw:record-data');
    stopReplay();
    const view = { kind: 'record', flow: flow || run.workflowId, run: structuredClone(run), cursor: -1, playing: false, interacted: false };
    TW.dialog.open(view, '运行详情', recordBody(view), { replace: !!options.replace });
    store.set({ inspectedRun: view.run.id });
    paintReplay(view);
    const row = dialogEl().querySelector('.replay');
    if (row) {
      row.addEventListener('keydown', (ev) => {
        if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
        ev.preventDefault();
        stepReplay(view, ev.key === 'ArrowLeft' ? -1 : 1);
      });
    }
    if (options.play) togglePlay(view);
    markPainted('tw:record');
    return view;
  }

  async function openRecord(data) {
    const run = await runById(data.run);
    if (!run) return;
    showRecord(run, data.flow, { play: data.replay === '1' });
  }

  // Reads the run again and shows its record in place of the top window.
  async function backToRecord(id, flow) {
    const run = await request('/api/runs/' + enc(id));
    showRecord(run, flow, { replace: true });
  }

  // A newer copy of the shown run repaints its record, unless the user is replaying it.
  store.subscribe(['board'], () => {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'record' || view.playing || view.cursor >= 0) return;
    const fresh = TW.activity.run(view.run.id);
    if (!fresh || fresh.updatedAt === view.run.updatedAt) return;
    const scroll = dialogEl().scrollTop;
    // The watched run now waits for credentials: an untouched record gives way to that window.
    const followed = store.data.followedRun;
    if (fresh.status === 'waiting_credentials' && followed && followed.id === fresh.id && !view.interacted && !scroll &&
        !String(window.getSelection() || '')) {
      TW.views.call('credentials', 'waitFor', fresh, { replace: true });
      return;
    }
    TW.keepingFocus(() => {
      view.run = structuredClone(fresh);
      const holder = h('div');
      TW.appendKids(holder, recordBody(view));
      holder.append(h('p', { class: 'dialog-error', role: 'alert', hidden: true }));
      $('dialog-body').replaceChildren(...holder.childNodes);
      const row = dialogEl().querySelector('.replay');
      if (row) row.addEventListener('keydown', (ev) => {
        if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
        ev.preventDefault();
        stepReplay(view, ev.key === 'ArrowLeft' ? -1 : 1);
      });
      paintReplay(view);
    });
    dialogEl().scrollTop = scroll;
  });

  // --- Retry, end and interrupt --------------------------------------------------------------
  function canTakeNewInputs(run) {
    const first = ((run.nodes || [])[0] || {}).id;
    const steps = run.steps || [];
    return !!first && run.current === first && !run.writing && !run.mailPending && ['failed', 'interrupted'].includes(run.status) &&
      steps.every((e) => e.nodeId === first && e.status === 'failed');
  }

  function confirmRecover(run, kind, parent) {
    const card = flowById(run.workflowId);
    const node = TW.nodeOf(run, run.current);
    const ok = (run.steps || []).filter((e) => e.status === 'succeeded').length;
    const retry = kind === 'retry';
    const view = { kind: 'recover', action: kind, run, parent };
    TW.dialog.open(view, retry ? '重试当前步骤？' : '结束这次运行？', [
      h('p', { class: 'wrap' }, retry ? '继续执行「' + (node ? node.name || node.id : run.current) + '」及后续步骤，沿用本次版本和已保存的输入。' : '此记录将标为已结束，已保存的输出和历史仍可查看。'),
      h('p', { class: 'win-name wrap' }, (card ? flowName(card) : run.workflowId) + ' · ' + versionLabel(run.version)),
      h('p', null, '已记录 ' + ok + ' 个成功步骤。'),
      run.error ? h('p', { class: 'run-error wrap' }, run.error) : null,
      actionsRow(button('返回', 'close-dialog', { key: 'recover-back' }),
        button(retry ? '重试此步骤' : '确认结束', 'recover-confirm', { class: 'btn primary' + (retry ? '' : ' danger'), key: 'recover-confirm' })),
    ]);
  }

  async function retryStep(data) {
    const run = await request('/api/runs/' + enc(data.run));
    const below = TW.dialog.view();
    const parent = below && below.kind === 'record' && below.run.id === run.id ? below : null;
    if (canTakeNewInputs(run)) {
      const options = await request('/api/runs/' + enc(run.id) + '/retry-options');
      const def = options.definition || {};
      if ((def.inputs || []).length || (inputs() && inputs().picksDir(def))) {
        const card = flowById(run.workflowId) || { id: run.workflowId, version: run.version };
        await inputs().openOptions(card, def, { run, values: options.values || {} });
        return;
      }
    }
    confirmRecover(run, 'retry', parent);
  }

  async function endRun(data) {
    const run = await request('/api/runs/' + enc(data.run));
    const below = TW.dialog.view();
    confirmRecover(run, 'end', below && below.kind === 'record' && below.run.id === run.id ? below : null);
  }

  // The state read that followed the change is at least as new as the change's answer.
  const newest = (run) => TW.activity.run(run.id) || run;

  async function afterRecover(view, answer) {
    if (!current(view)) return;
    const run = newest(answer);
    if (view.parent) {
      TW.dialog.close();
      if (current(view.parent)) showRecord(run, view.parent.flow, { replace: true });
    } else showRecord(run, run.workflowId, { replace: true });
  }

  async function recoverConfirm() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'recover' || view.busy) return;
    view.busy = true;
    view.locked = true;
    try {
      const id = enc(view.run.id);
      const run = view.action === 'retry'
        ? await TW.shell.mutate('/api/runs/' + id + '/resume', {})
        : await TW.shell.mutate('/api/runs/' + id + '/stop', { expectedStatus: view.run.status });
      await afterRecover(view, run);
    } finally {
      view.busy = false;
      view.locked = false;
    }
  }

  async function interruptRun() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'record' || view.busy) return;
    view.busy = true;
    try {
      const run = await TW.shell.mutate('/api/runs/' + enc(view.run.id) + '/stop', { expectedStatus: 'running' });
      if (current(view)) showRecord(newest(run), view.flow, { replace: true });
    } finally {
      view.busy = false;
    }
  }

  // --- File preview --------------------------------------------------------------------------
  async function openArtifact(data) {
    const below = TW.dialog.view();
    if (below) below.scroll = dialogEl().scrollTop;
    const view = { kind: 'artifact', run: data.run, name: data.name, back: below && below.kind === 'record' ? below : null };
    const box = h('div', { class: 'artifact-body' }, h('p', { class: 'muted' }, '正在读取…'));
    TW.dialog.open(view, data.name, [box, actionsRow(button('返回本次运行', 'window-back', { key: 'artifact-back' }))]);
    let content;
    try {
      const res = await fetch('/api/runs/' + enc(data.run) + '/files/' + enc(data.name), { credentials: 'same-origin', cache: 'no-store' });
      if (!res.ok) throw new Error('fetch');
      const text = await res.text();
      if (/\.md$/i.test(data.name)) content = views.call('results', 'report', text);
      else {
        const value = JSON.parse(text);
        content = views.call('results', 'view', value) || views.call('results', 'raw', value);
      }
    } catch (e) {
      content = h('p', { class: 'muted' }, '文件读取失败，请重新打开运行记录。');
    }
    if (current(view)) box.replaceChildren(content);
  }

  // --- Trash ---------------------------------------------------------------------------------
  async function openTrash(options = {}) {
    const view = { kind: 'trash', items: null };
    const list = h('div', { class: 'trash-list' }, h('p', { class: 'muted' }, '正在读取回收站…'));
    TW.dialog.open(view, '回收站', list, { replace: !!options.replace });
    if (options.note) TW.dialog.showError(options.note, true);
    const items = await request('/api/trash');
    if (!current(view)) return;
    view.items = items || [];
    if (!view.items.length) {
      list.replaceChildren(h('p', { class: 'muted' }, '回收站是空的。'));
      return;
    }
    list.replaceChildren(
      h('p', null, '恢复后，工作流会回到看板，原有的定时计划和 Webhook 也会重新生效。'),
      h('ul', { class: 'trash-items' }, view.items.map((item) => {
        const data = { id: item.id, at: item.trashedAt, name: item.name || item.id };
        return h('li', null,
          h('div', { class: 'trash-text' }, h('strong', { class: 'wrap' }, item.name || item.id), h('span', { class: 'meta' }, '移入 ' + formatTime(item.trashedAt))),
          h('div', { class: 'trash-acts' },
            button('恢复', 'trash-restore', { class: 'btn small', key: 'restore:' + item.id, data }),
            button('永久删除', 'trash-purge', { class: 'btn small ghost danger', key: 'purge:' + item.id, data })));
      })));
  }

  async function restoreItem(data) {
    const view = TW.dialog.view();
    await TW.shell.mutate('/api/trash/' + enc(data.id) + '/restore', { trashedAt: data.at });
    TW.shell.notice('已恢复「' + data.name + '」');
    if (current(view)) await openTrash({ replace: true });
  }

  function reviewPurge(data) {
    const view = { kind: 'trash-review', item: data };
    TW.dialog.open(view, '永久删除「' + data.name + '」？', [
      h('p', null, '全部版本和运行记录将永久删除，无法从回收站恢复。工作目录中的文件和共用凭证会保留。'),
      actionsRow(button('返回', 'close-dialog'), button('永久删除', 'trash-purge-confirm', { class: 'btn primary danger', key: 'purge-confirm' })),
    ]);
  }

  async function purgeConfirm() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'trash-review') return;
    view.locked = true;
    try {
      await TW.shell.mutate('/api/trash/' + enc(view.item.id) + '/purge', { trashedAt: view.item.at });
    } finally {
      view.locked = false;
    }
    if (!current(view)) return;
    TW.dialog.close();
    await openTrash({ replace: true, note: '工作流已永久删除' });
  }

  // --- Moving to the trash -------------------------------------------------------------------
  function confirmDelete(data) {
    const card = flowById(data.flow);
    if (!card) return;
    const view = { kind: 'delete-flow', flow: card.id, published: card.published ? card.version : 0, draft: card.draft ? card.draft.version : 0 };
    TW.dialog.open(view, '将「' + flowName(card) + '」移入回收站？', [
      h('p', null, '工作流将从看板移除，所有触发方式暂停。你可以从看板右上角的回收站恢复工作流，找回全部版本和运行记录。'),
      actionsRow(button('取消', 'close-dialog'), button('移入回收站', 'delete-confirm', { class: 'btn primary danger', key: 'delete-confirm' })),
    ]);
  }

  async function deleteConfirm() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'delete-flow') return;
    view.locked = true;
    try {
      await request('/api/workflows/' + enc(view.flow) + '/delete', { body: { published: view.published, draft: view.draft } });
    } finally {
      view.locked = false;
    }
    // The page of a workflow that is gone closes its windows on the next state read: leave first.
    if (current(view)) TW.dialog.closeAll({ keepFocus: true });
    TW.shell.navigate('#board');
    TW.shell.notice('工作流已移入回收站');
    try { await TW.shell.refresh(true); } catch (e) { /* the status line says so */ }
  }

  // --- Renaming ------------------------------------------------------------------------------
  function openRename(data, el) {
    const card = flowById(data.flow);
    if (!card) return;
    const view = { kind: 'rename', flow: card.id, name: flowName(card), version: card.version, opener: el };
    const field = h('input', { id: 'rename-name', type: 'text', maxlength: 200, 'data-key': 'rename-name', autocomplete: 'off' });
    field.value = view.name;
    const note = h('p', { class: 'rename-note wrap', hidden: true });
    const submit = h('button', { type: 'submit', class: 'btn primary', 'data-key': 'rename-save' }, '保存名称');
    const form = h('form', { class: 'run-form', novalidate: true },
      h('div', { class: 'field' }, h('label', { for: 'rename-name' }, '工作流名称'), field), note,
      actionsRow(button('取消', 'close-dialog'), submit));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (submit.disabled) return;
      submit.disabled = true;
      saveName(view, field, note).catch((err) => TW.shell.reportError(err, view)).finally(() => { submit.disabled = false; });
    });
    TW.dialog.open(view, '重命名工作流', form);
    field.focus();
    field.select();
  }

  async function saveName(view, field, note) {
    const name = field.value;
    if (!name.trim()) {
      TW.dialog.showError('请填写工作流名称。');
      field.focus();
      return;
    }
    if (name.trim() === view.name) {
      TW.dialog.close();
      return;
    }
    try {
      await request('/api/workflows/' + enc(view.flow) + '/rename', { body: { name, previous: view.name, version: view.version } });
    } catch (err) {
      if (err.status !== 409) throw err;
      try { await TW.shell.refresh(true); } catch (e) { /* the status line says so */ }
      if (!current(view)) return;
      const card = flowById(view.flow);
      if (!card) {
        TW.dialog.close();
        TW.shell.notice('这个工作流已移出看板。');
        return;
      }
      view.name = flowName(card);
      view.version = card.version;
      note.textContent = '工作流已更新，当前名称为「' + view.name + '」。请确认后再保存。';
      note.hidden = false;
      return;
    }
    try { await TW.shell.refresh(true); } catch (e) { /* the status line says so */ }
    if (!current(view)) return;
    TW.dialog.close();
    TW.shell.notice('工作流已重命名');
    const again = document.querySelector('[data-action="rename"][data-flow="' + CSS.escape(view.flow) + '"]');
    if (again) again.focus({ preventScroll: true });
  }

  // --- Webhook settings ----------------------------------------------------------------------
  const FIELD_TYPES = { number: '数字', boolean: 'true / false', text: '文本', multiline: '多行文本' };

  function hookGuide(def) {
    const fields = def.inputs || [];
    if (!fields.length) return h('p', null, 'POST 请求体会作为第一步的输入，无需传参时可留空。');
    return section('POST 的 JSON 字段', h('ul', { class: 'plain-list' }, fields.map((f) => {
      let type = FIELD_TYPES[f.type] || f.type;
      if (f.type === 'file') type = '文件对象 {name, mediaType, dataBase64} · ' + (inputs() ? inputs().acceptText(f.accept) : '');
      if (f.type === 'choice') type = (f.options || []).join(' / ');
      const tail = f.default !== undefined && f.default !== null ? '默认 ' + (typeof f.default === 'string' ? f.default : JSON.stringify(f.default)) : f.optional ? '选填' : '必填';
      return h('li', { class: 'wrap' }, h('code', null, f.key), ' · ' + f.label + ' · ' + type + ' · ' + tail);
    })));
  }

  function hookBody(view, card) {
    const on = !!card.webhookEnabled;
    const exists = on || !!card.webhookPaused;
    const kids = [];
    if (exists) {
      kids.push(section('Webhook 触发', h('div', { class: 'hook-switch' },
        h('p', null, on ? '收到有效请求时会启动工作流。' : '已暂停。重新开启后，原地址可继续使用。'),
        h('button', {
          type: 'button', class: 'switch', role: 'switch', 'aria-checked': on ? 'true' : 'false', 'aria-label': 'Webhook 触发',
          'data-action': 'hook-switch', 'data-key': 'hook-switch', disabled: !actions.ready('hook-switch'),
        }, h('span', { class: 'track', 'aria-hidden': 'true' }), h('span', { class: 'text' }, on ? '开' : '关')))));
      if (view.url) {
        const field = h('input', { type: 'text', readonly: true, id: 'hook-url', class: 'mono', 'data-key': 'hook-url' });
        field.value = view.url;
        kids.push(h('div', { class: 'field' }, h('label', { for: 'hook-url' }, 'Webhook 地址'),
          h('div', { class: 'inline' }, field, button('复制', 'hook-copy', { key: 'hook-copy' }))));
      } else if (view.digestOnly) {
        kids.push(h('p', { class: 'fact warn' }, '此地址生成时只保存了校验摘要。已配置的调用方可以继续使用原地址。如需可再次查看的地址，请点「重新生成地址」，并更新调用方。'));
      } else {
        kids.push(h('div', { class: 'inline' }, button('查看地址', 'hook-show', { key: 'hook-show' }), button('复制地址', 'hook-copy-address', { key: 'hook-copy-address' })));
      }
    } else if (view.url) {
      const field = h('input', { type: 'text', readonly: true, id: 'hook-url', class: 'mono', 'data-key': 'hook-url' });
      field.value = view.url;
      kids.push(h('div', { class: 'field' }, h('label', { for: 'hook-url' }, 'Webhook 地址'), h('div', { class: 'inline' }, field, button('复制', 'hook-copy', { key: 'hook-copy' }))));
    }
    kids.push(h('p', { class: 'wrap' }, '其他本机程序可以向 Webhook 地址 POST JSON，触发「' + flowName(card) + '」。地址中包含访问密钥，请仅提供给获准触发此工作流的程序。'));
    kids.push(hookGuide(card));
    kids.push(notesList((card.triggerNotes || {}).webhook));
    kids.push(exists
      ? actionsRow(button('重新生成地址', 'hook-rotate', { key: 'hook-rotate' }), button('完成', 'close-dialog', { class: 'btn primary', key: 'hook-done' }))
      : actionsRow(button('取消', 'close-dialog'), button('生成并开启', 'hook-generate', { class: 'btn primary', key: 'hook-generate' })));
    return kids;
  }

  function paintHook(view, replace) {
    const card = flowById(view.flow);
    view.on = !!card.webhookEnabled;
    view.exists = view.on || !!card.webhookPaused;
    const title = view.exists ? 'Webhook 设置' : '生成 Webhook 地址';
    TW.keepingFocus(() => TW.dialog.open(view, title, hookBody(view, card), { replace }));
  }

  function openHook(data) {
    const card = flowById(data.flow);
    if (!card || !card.published) return;
    const view = { kind: 'hook', flow: card.id, version: card.version, url: '', digestOnly: false };
    paintHook(view, false);
  }

  // A state read checks the open webhook window against the workflow.
  store.subscribe(['board'], () => {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'hook' || !TW.dialog.isOpen()) return;
    const card = flowById(view.flow);
    if (!card || !card.published || card.version !== view.version) {
      TW.dialog.close();
      TW.shell.notice('工作流已更新，请重新打开 Webhook 设置。');
      return;
    }
    const on = !!card.webhookEnabled;
    const exists = on || !!card.webhookPaused;
    if (on !== view.on || exists !== view.exists) paintHook(view, true);
  });

  async function hookSet(enabled) {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'hook') return;
    const answer = await TW.shell.mutate('/api/workflows/' + enc(view.flow) + '/webhook', enabled === undefined ? { version: view.version } : { version: view.version, enabled });
    const card = flowById(view.flow);
    if (answer && answer.url && current(view) && card && card.version === view.version) {
      view.url = answer.url;
      view.digestOnly = false;
      paintHook(view, true);
      return;
    }
    TW.shell.notice(enabled === false ? 'Webhook 已关闭' : 'Webhook 已开启，原地址可继续使用');
    if (current(view) && card) paintHook(view, true);
  }

  async function hookAddress(copy) {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'hook') return;
    const answer = await request('/api/workflows/' + enc(view.flow) + '/webhook/address', { body: { version: view.version } });
    if (!current(view)) return;
    if (answer && answer.url) {
      view.url = answer.url;
      paintHook(view, true);
      if (copy) await TW.shell.copyText(answer.url);
    } else {
      view.digestOnly = true;
      paintHook(view, true);
    }
  }

  function confirmRotate() {
    const below = TW.dialog.view();
    if (!below || below.kind !== 'hook') return;
    TW.dialog.open({ kind: 'hook-rotate', hook: below }, '重新生成 Webhook 地址？', [
      h('p', null, '原地址将立即失效。生成后 Webhook 会开启，请将新地址更新到调用方。'),
      actionsRow(button('返回', 'close-dialog'), button('重新生成并开启', 'hook-rotate-confirm', { class: 'btn primary', key: 'rotate-confirm' })),
    ]);
  }

  async function rotateConfirm() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'hook-rotate') return;
    const hook = view.hook;
    view.locked = true;
    let answer;
    try {
      answer = await TW.shell.mutate('/api/workflows/' + enc(hook.flow) + '/webhook', { version: hook.version });
    } finally {
      view.locked = false;
    }
    if (!current(view)) return;
    TW.dialog.close();
    if (!current(hook)) return;
    if (answer && answer.url) {
      hook.url = answer.url;
      hook.digestOnly = false;
    }
    paintHook(hook, true);
  }

  // --- Actions -------------------------------------------------------------------------------
  const withView = (kind, fn) => () => {
    const view = TW.dialog.view();
    if (view && view.kind === kind) return fn(view);
    return undefined;
  };
  actions.register('review', openReview);
  actions.register('publish', publish, { route: 'POST /api/workflows/{id}/publish' });
  actions.register('step', openStep);
  actions.register('window-back', windowBack);
  actions.register('record', openRecord, { route: 'GET /api/runs/{id}' });
  actions.register('record-back', (data) => backToRecord(data.run), { route: 'GET /api/runs/{id}' });
  actions.register('replay-play', withView('record', togglePlay));
  actions.register('replay-prev', withView('record', (v) => stepReplay(v, -1)));
  actions.register('replay-next', withView('record', (v) => stepReplay(v, 1)));
  actions.register('retry-step', retryStep, { route: 'POST /api/runs/{id}/resume' });
  actions.register('end-run', endRun, { route: 'POST /api/runs/{id}/stop' });
  actions.register('interrupt-run', interruptRun, { route: 'POST /api/runs/{id}/stop' });
  actions.register('recover-confirm', recoverConfirm);
  actions.register('artifact', openArtifact, { route: 'GET /api/runs/{id}/files/{name}' });
  actions.register('trash', () => openTrash(), { route: 'GET /api/trash' });
  actions.register('trash-restore', restoreItem, { route: 'POST /api/trash/{id}/restore' });
  actions.register('trash-purge', reviewPurge, { route: 'POST /api/trash/{id}/purge' });
  actions.register('trash-purge-confirm', purgeConfirm, { route: 'POST /api/trash/{id}/purge' });
  actions.register('delete-flow', confirmDelete, { route: 'POST /api/workflows/{id}/delete' });
  actions.register('delete-confirm', deleteConfirm, { route: 'POST /api/workflows/{id}/delete' });
  actions.register('rename', openRename, { route: 'POST /api/workflows/{id}/rename' });
  actions.register('hook-settings', openHook, { route: 'POST /api/workflows/{id}/webhook' });
  actions.register('hook-generate', () => hookSet(true), { route: 'POST /api/workflows/{id}/webhook' });
  actions.register('hook-switch', withView('hook', (v) => hookSet(!v.on)), { route: 'POST /api/workflows/{id}/webhook' });
  actions.register('hook-show', () => hookAddress(false), { route: 'POST /api/workflows/{id}/webhook/address' });
  actions.register('hook-copy-address', () => hookAddress(true), { route: 'POST /api/workflows/{id}/webhook/address' });
  actions.register('hook-copy', withView('hook', (v) => TW.shell.copyText(v.url)));
  actions.register('hook-rotate', confirmRotate, { route: 'POST /api/workflows/{id}/webhook' });
  actions.register('hook-rotate-confirm', rotateConfirm, { route: 'POST /api/workflows/{id}/webhook' });

  return { showRecord, openReview, canTakeNewInputs, markPainted };
})();
