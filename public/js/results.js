// Run results. The readable result views (file lists, tables, reports) are not built yet; the
// workflow page falls back to the raw JSON below.
'use strict';

function rawOutput(value) {
  if (value === null || value === undefined) return h('p', { class: 'muted' }, '没有返回内容。');
  return h('pre', { class: 'json' }, JSON.stringify(value, null, 2));
}
