// The workflow page: head with triggers and actions, review banner, the execution panel with the
// shown run, permissions, history and moving to the trash. It repaints as a whole, only when its
// workflow, the watched run or its own busy state changed.
'use strict';

TW.views.register('workflow', (() => {
  const {
    $, h, appendKids, store, button, badge, icon, views, actions,
    flowName, runningRun, picksDirectory, runNeedsUnlock, lastNote, statusLabel, versionLabel, formatTime,
  } = TW;
  const unlocking = new Set();
  const unlockErrors = new Map();

  // The run in the execution panel: the watched one while it is the newest or still running,
  // else the running one, else the newest.
  function shownRun(card) {
    const runs = card.runs || [];
    const newest = runs[0] || null;
    const running = runningRun(card);
    const followed = store.data.followedRun;
    if (followed && followed.workflowId === card.id) {
      const fresh = TW.activity.run(followed.id) || followed;
      if ((newest && newest.id === fresh.id) || fresh.status === 'running') return { run: fresh, title: '本次运行' };
    }
    if (running) return { run: running, title: '当前运行' };
    if (newest) return { run: newest, title: '最近运行' };
    return { run: null, title: '执行路径' };
  }

  function triggerLabel(card) {
    let text;
    if (card.trigger === 'webhook') text = 'Webhook 触发';
    else text = card.webhookEnabled ? '手动 / Webhook 触发' : '手动触发';
    const timer = TW.timers.effective(card);
    if (timer) text += ' · ' + TW.timers.summary(timer, false);
    return text;
  }

  function unlockBanner(run) {
    const busy = unlocking.has(run.id);
    const error = unlockErrors.get(run.id);
    return h('div', { class: 'banner warn' },
      h('div', { class: 'text' },
        h('strong', null, '需要解锁工作区'),
        h('p', null, lastNote(run)),
        error ? h('p', { class: 'error-line', role: 'alert' }, error) : null),
      busyButton(button(busy ? '正在解锁…' : '解锁工作区并继续', 'unlock', {
        class: 'btn primary', key: 'unlock:' + run.id, disabled: busy, data: { run: run.id },
      }), busy));
  }

  function busyButton(el, busy) {
    if (busy) el.setAttribute('aria-busy', 'true');
    return el;
  }

  // Unlocks the workspace, then continues the run; one unlock per run at a time.
  async function unlockAndContinue(data) {
    const id = data.run;
    if (!id || unlocking.has(id)) return;
    unlocking.add(id);
    unlockErrors.delete(id);
    TW.shell.repaintMain(true);
    try {
      await TW.request('/api/credentials/unlock', { body: {} });
      await TW.shell.mutate('/api/runs/' + encodeURIComponent(id) + '/resume', {});
    } catch (err) {
      unlockErrors.set(id, err.message);
    } finally {
      unlocking.delete(id);
      TW.shell.repaintMain(true);
    }
  }
  actions.register('unlock', unlockAndContinue, { route: 'POST /api/credentials/unlock' });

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
    const view = views.call('results', 'view', run.output);
    if (view) box.append(view);
    else {
      box.append(h('details', { class: 'raw' }, h('summary', null, '查看结果数据'),
        views.call('results', 'raw', run.output) || h('pre', { class: 'json' }, JSON.stringify(run.output, null, 2))));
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

  function render(main, card) {
    const name = flowName(card);
    document.title = name + ' · Tarnwheel Ⅱ';
    $('contextbar').hidden = false;
    $('back-link').setAttribute('href', '#board');
    $('back-label').textContent = '返回工作流看板';
    $('context-title').textContent = name;
    $('context-title').title = name;

    const running = runningRun(card);
    const starting = store.data.starting.has(card.id);
    const hasHook = !!(card.webhookEnabled || card.webhookPaused);
    const timerInfo = TW.timers.switchInfo(card);
    const acts = [];
    if (card.published && timerInfo.settings) {
      acts.push(button('定时设置', 'timer-settings', { key: 'timer-settings', data: { flow: card.id } }));
    }
    if (card.published) {
      if (picksDirectory(card)) acts.push(h('span', { class: 'note' }, '此流程需要在本机手动运行。'));
      else {
        const hook = button(hasHook ? 'Webhook 设置' : '生成 Webhook 地址', 'hook-settings', { key: 'hook-settings', data: { flow: card.id } });
        if (card.webhookEnabled) hook.append(h('span', { class: 'mark-on' }, '已启用'));
        acts.push(hook);
      }
      if (!running) acts.push(button('▷ 运行工作流', 'run', { class: 'btn primary', key: 'run-page', disabled: starting, data: { flow: card.id } }));
    }

    const head = h('section', { class: 'flow-head', 'aria-label': name },
      h('div', { class: 'eyebrow' },
        h('button', { type: 'button', class: 'chip-btn', 'data-action': 'copy-short', 'data-short': card.shortId || '', 'aria-label': '复制工作流短 ID', title: '复制工作流短 ID', 'data-key': 'short-page' }, card.shortId || ''),
        h('span', null, triggerLabel(card)), h('span', { class: 'sep' }, '·'),
        h('span', null, versionLabel(card.version)), h('span', { class: 'sep' }, '·'),
        h('span', null, card.published ? '已发布' : '草稿')),
      h('div', { class: 'flow-title' },
        h('h1', null, name),
        h('button', { type: 'button', class: 'icon-btn', 'data-action': 'rename', 'data-flow': card.id, 'aria-label': '重命名', title: '重命名', 'data-key': 'rename-page', disabled: !actions.ready('rename') }, icon('pencil'))),
      h('div', null,
        card.description ? h('p', { class: 'flow-desc' }, card.description) : null,
        (card.tags || []).length ? h('ul', { class: 'tags', 'aria-label': '标签' }, card.tags.map((t) => h('li', { class: 'tag' }, t))) : null),
      h('div', { class: 'flow-actions' }, acts));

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
      TW.graph.panel({ steps: run ? run.nodes : card.nodes, run, scope: 'active', workflowId: card.id }),
      run ? outputView(run) : null,
      run ? filesView(run) : null);

    const permissions = h('section', { class: 'panel', 'aria-label': '运行权限' },
      h('div', { class: 'panel-head' }, h('h2', null, '运行权限'), h('span', { class: 'meta' }, versionLabel(card.version))),
      views.call('capabilities', 'list', card.capabilities || []),
      card.published ? h('div', { class: 'agent-note' }, h('strong', null, '作为 Agent 工具'),
        card.agentCallable ? '已连接的 Agent 可直接调用此版本，并查看自己发起的运行结果。' : '此版本未开放 Agent 直接调用。') : null);

    const historyCount = h('span', { class: 'meta', id: 'history-count' });
    const historyBody = h('div', { id: 'history-body' });
    const history = h('section', { class: 'panel', 'aria-label': '运行记录' },
      h('div', { class: 'panel-head' }, h('h2', null, '运行记录'), historyCount,
        card.pendingCount ? h('span', { class: 'end' }, button('忽略记录', 'ignore-runs', { class: 'btn small ghost', key: 'ignore', data: { flow: card.id } })) : null),
      historyBody);
    if (views.get('history')) views.call('history', 'render', card, historyBody, historyCount);
    else historyBody.append(h('p', { class: 'slot-note' }, '运行记录列表尚未开放。'));

    const trash = h('div', { class: 'danger-zone' },
      button('移入回收站', 'delete-flow', { class: 'btn ghost danger', key: 'delete-flow', disabled: !!running, data: { flow: card.id } }),
      running ? h('span', null, '运行结束后可移入回收站') : null);

    main.replaceChildren();
    appendKids(main, [head,
      facts.length ? h('div', { class: 'facts' }, facts) : null,
      h('div', { class: 'page-grid' },
        h('div', { class: 'page-main' }, execution, trash),
        h('div', { class: 'page-side' }, permissions, history))]);
  }

  return { render, shownRun, triggerLabel };
})());
