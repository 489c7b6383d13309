// Ignoring runs that need attention ("忽略记录"): a checked list of the workflow's failed,
// interrupted and waiting runs, 20 to a page; checks survive paging.
'use strict';

TW.views.register('pending-runs', (() => {
  const { h, request, badge, formatTime, versionLabel } = TW;
  const PER_PAGE = 20;

  function paint(view) {
    if (TW.dialog.view() !== view) return;
    const body = document.querySelector('#dialog-body .pending');
    if (!body) return;
    const list = view.list;
    if (!list.length) {
      body.replaceChildren(h('p', { class: 'muted' }, '没有可标记的异常记录。'),
        h('div', { class: 'dialog-actions' }, TW.button('完成', 'close-dialog', { class: 'btn primary' })));
      return;
    }
    const pages = Math.ceil(list.length / PER_PAGE);
    view.page = Math.min(view.page, pages);
    const shown = list.slice((view.page - 1) * PER_PAGE, view.page * PER_PAGE);
    const all = h('input', { type: 'checkbox', id: 'pending-all', 'data-key': 'pending-all' });
    all.checked = view.checked.size === list.length;
    all.indeterminate = view.checked.size > 0 && view.checked.size < list.length;
    all.addEventListener('change', () => {
      if (all.checked) for (const r of list) view.checked.add(r.id);
      else view.checked.clear();
      TW.keepingFocus(() => paint(view));
    });
    const card = TW.flowById(view.flow);
    const items = shown.map((r) => {
      const box = h('input', { type: 'checkbox', id: 'pending-' + r.id, 'data-key': 'pending:' + r.id });
      box.checked = view.checked.has(r.id);
      box.addEventListener('change', () => {
        if (box.checked) view.checked.add(r.id);
        else view.checked.delete(r.id);
        TW.keepingFocus(() => paint(view));
      });
      return h('li', null, box, h('label', { for: 'pending-' + r.id },
        h('span', { class: 'wrap' }, card && (r.flow === card.id || !r.flow) ? TW.flowName(card) : r.flow || view.flow), badge(r.status),
        h('span', { class: 'meta' }, formatTime(r.updatedAt) + ' · ' + versionLabel(r.version)),
        r.note ? h('span', { class: 'p-note wrap' }, r.note) : null));
    });
    const n = view.checked.size;
    body.replaceChildren();
    TW.appendKids(body, [
      h('p', null, '勾选你想标记为「已忽略」的记录。运行结果会保留，以后仍可打开记录重试。'),
      h('div', { class: 'field check' }, all, h('label', { for: 'pending-all' }, '全选这 ' + list.length + ' 条异常记录')),
      h('ul', { class: 'pending-list' }, items),
      pages > 1 ? h('div', { class: 'pager' },
        TW.button('上一页', 'pending-page', { class: 'btn small', key: 'pending-prev', disabled: view.page <= 1, data: { delta: '-1' } }),
        h('span', null, view.page + ' / ' + pages),
        TW.button('下一页', 'pending-page', { class: 'btn small', key: 'pending-next', disabled: view.page >= pages, data: { delta: '1' } })) : null,
      h('div', { class: 'dialog-actions' }, TW.button('取消', 'close-dialog'),
        TW.button(n ? '忽略选中的 ' + n + ' 条记录' : '忽略所选记录', 'ignore-confirm', { class: 'btn primary', key: 'ignore-confirm', disabled: !n }))]);
  }

  async function open(data) {
    const view = { kind: 'pending-runs', flow: data.flow, list: null, page: 1, checked: new Set() };
    TW.dialog.open(view, '忽略历史记录', h('div', { class: 'pending' }, h('p', { class: 'muted' }, '正在读取异常记录…')));
    const list = await request('/api/workflows/' + encodeURIComponent(data.flow) + '/pending-runs');
    if (TW.dialog.view() !== view) return;
    view.list = list || [];
    paint(view);
    const first = document.querySelector('#dialog-body .pending input, #dialog-body .pending button');
    if (first) first.focus();
  }

  async function confirm() {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'pending-runs' || !view.checked.size) return;
    const runs = view.list.filter((r) => view.checked.has(r.id)).map((r) => ({ id: r.id, status: r.status, updatedAt: r.updatedAt }));
    view.locked = true;
    let answer;
    try {
      answer = await TW.shell.mutate('/api/runs/ignore', { runs });
    } finally {
      view.locked = false;
    }
    if (TW.dialog.view() === view) TW.dialog.close();
    const ignored = (answer && answer.ignored) || 0;
    const skipped = (answer && answer.skipped) || 0;
    TW.shell.notice('已忽略 ' + ignored + ' 条记录' + (skipped ? '，另有 ' + skipped + ' 次状态已变化，已跳过。' : ''));
  }

  TW.actions.register('ignore-runs', open, { route: 'GET /api/workflows/{id}/pending-runs' });
  TW.actions.register('pending-page', (data) => {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'pending-runs') return;
    view.page += Number(data.delta);
    TW.keepingFocus(() => paint(view));
  });
  TW.actions.register('ignore-confirm', confirm, { route: 'POST /api/runs/ignore' });

  return { open };
})());
