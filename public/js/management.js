// The management area below the header: the credentials page and the connection guide. Each page
// is a view registered by its own script ("credentials", "connect"); until it exists the area
// says that the page is not open yet.
'use strict';

TW.views.register('management', (() => {
  const { $, h, views } = TW;
  let pageView = null;

  function render(route) {
    const heading = route.kind === 'credentials' ? '凭证管理' : 'Agent 连接';
    pageView = { kind: route.kind, route };
    $('manage-heading').textContent = heading;
    const body = $('manage-body');
    body.replaceChildren();
    $('contextbar').hidden = true;
    document.title = 'Tarnwheel Ⅱ · 工作流看板';
    const page = views.get(route.kind);
    if (page && typeof page.render === 'function') page.render(pageView, body);
    else body.append(h('p', { class: 'slot-note' }, route.kind === 'credentials' ? '凭证管理页面尚未开放。' : 'Agent 连接指南尚未开放。'));
  }

  function reset() {
    pageView = null;
    $('manage-body').replaceChildren();
    $('manage-heading').textContent = '';
  }

  // The page's view object: asynchronous results paint only while it is still the current one.
  return { render, reset, view: () => pageView };
})());
