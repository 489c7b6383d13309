// Run results. The readable result views (file lists, tables, reports) are not built yet; the
// workflow page falls back to the raw JSON below.
'use strict';

TW.views.register('results', {
  // A readable view of a run's output, or null when none applies.
  view: () => null,
  raw(value) {
    if (value === null || value === undefined) return TW.h('p', { class: 'muted' }, '没有返回内容。');
    return TW.h('pre', { class: 'json' }, JSON.stringify(value, null, 2));
  },
});
