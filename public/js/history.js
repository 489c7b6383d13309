// Run history panel of the workflow page: pages of runs, kept steady by the anchor of the first
// page read, so runs arriving meanwhile do not shift the pages being read.
'use strict';

TW.views.register('history', (() => {
  const { h, store, request, badge, formatTime, versionLabel, statusLabel } = TW;
  let view = null; // { flow, page, anchor, tag, loaded, error, serial, loading }
  let serial = 0;
  let stateSerial = 0;
  store.subscribe(['board'], () => { stateSerial++; });

  function note(run) {
    const live = TW.activity.run(run.id);
    const text = live ? TW.lastNote(live) : run.note || statusLabel(run.status);
    return (run.ignored ? '已忽略 · ' : '') + text;
  }

  function paint(body, count) {
    if (!body) return;
    if (count) count.textContent = view.loaded ? '共 ' + view.loaded.total + ' 次' : '';
    if (view.error && !view.loaded) {
      body.replaceChildren(h('p', { class: 'slot-note' }, '暂时无法读取运行记录。'),
        TW.button('重新读取', 'history-reload', { class: 'btn small', key: 'history-reload' }));
      return;
    }
    if (!view.loaded) {
      body.replaceChildren(h('p', { class: 'slot-note' }, '正在读取运行记录…'));
      return;
    }
    const loaded = view.loaded;
    if (!loaded.runs || !loaded.runs.length) {
      body.replaceChildren(h('p', { class: 'slot-note' }, '运行后，这里会记录执行路径、结果和生成的文件。'));
      return;
    }
    const list = h('ul', { class: 'history' }, loaded.runs.map((run) => h('li', null,
      h('button', { type: 'button', class: 'history-run', 'data-action': 'history-open', 'data-run': run.id, 'data-key': 'history:' + run.id },
        h('span', { class: 'h-time' }, formatTime(run.updatedAt)), badge(run.status),
        h('span', { class: 'h-note' }, note(run)), h('span', { class: 'h-ver' }, versionLabel(run.version) + ' ›')))));
    const kids = [list];
    if (loaded.pages > 1) {
      kids.push(h('div', { class: 'pager' },
        TW.button('上一页', 'history-page', { class: 'btn small', key: 'history-prev', disabled: loaded.page <= 1, data: { page: String(loaded.page - 1) } }),
        h('span', null, '第 ' + loaded.page + ' / ' + loaded.pages + ' 页'),
        TW.button('下一页', 'history-page', { class: 'btn small', key: 'history-next', disabled: loaded.page >= loaded.pages, data: { page: String(loaded.page + 1) } })));
    }
    TW.keepingFocus(() => body.replaceChildren(...kids));
  }

  async function load(force) {
    const v = view;
    if (!v) return;
    if (!force && v.loaded && v.tag === stateSerial && v.loadedKey === v.page + ':' + v.anchor) return;
    const mine = ++serial;
    v.serial = mine;
    v.tag = stateSerial;
    let page;
    try {
      page = await request('/api/workflows/' + encodeURIComponent(v.flow) + '/runs?page=' + v.page + '&anchor=' + v.anchor);
    } catch (e) {
      if (view !== v || v.serial !== mine) return;
      v.error = true;
      paint(document.getElementById('history-body'), document.getElementById('history-count'));
      return;
    }
    if (view !== v || v.serial !== mine) return;
    TW.mark('tw:history-data');
    v.error = false;
    v.loaded = page;
    v.loadedKey = v.page + ':' + v.anchor;
    if (v.page === 1) v.firstAnchor = page.anchor;
    paint(document.getElementById('history-body'), document.getElementById('history-count'));
    TW.windows.markPainted('tw:history');
  }

  function render(card, body, count) {
    if (!view || view.flow !== card.id) view = { flow: card.id, page: 1, anchor: 0, loaded: null, error: false, tag: -1 };
    paint(body, count);
    load(false);
  }

  TW.actions.register('history-reload', () => load(true), { route: 'GET /api/workflows/{id}/runs' });
  TW.actions.register('history-page', (data) => {
    if (!view || !view.loaded) return;
    const page = Number(data.page);
    view.anchor = page === 1 ? 0 : view.loaded.anchor;
    view.page = page;
    return load(true);
  }, { route: 'GET /api/workflows/{id}/runs' });
  TW.actions.register('history-open', async (data) => {
    const v = view;
    const at = v && v.page;
    const run = await request('/api/runs/' + encodeURIComponent(data.run));
    if (view !== v || !v || v.page !== at || TW.dialog.isOpen()) return;
    TW.windows.showRecord(run, v.flow);
  }, { route: 'GET /api/runs/{id}' });

  return { render, reload: () => load(true) };
})());
