// Run results in a readable form: file-size lists, tables, Markdown reports (as text only) and
// plain text. Whatever a run produced is put in the page through textContent, never as markup.
'use strict';

TW.views.register('results', (() => {
  const { h } = TW;
  const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB'];
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  function formatSize(bytes) {
    let n = bytes;
    let u = 0;
    while (n >= 1000 && u < UNITS.length - 1) {
      n /= 1000;
      u++;
    }
    return Number(n.toFixed(2)).toString() + ' ' + UNITS[u];
  }

  function cellText(v) {
    if (v === null || v === undefined) return '—';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }

  function fileSizeList(out) {
    const files = out.files;
    if (!files.length) return h('section', { class: 'result' }, h('h4', null, '文件列表'), h('p', { class: 'muted' }, '这个目录中没有普通文件。'));
    const rows = files.map((f, i) => {
      const name = isObject(f) && typeof f.name === 'string' ? f.name : '';
      const size = isObject(f) && typeof f.sizeBytes === 'number' && Number.isFinite(f.sizeBytes) && f.sizeBytes >= 0 ? f.sizeBytes : null;
      return h('tr', null, h('td', null, String(i + 1)), h('td', { class: 'wrap' }, name),
        h('td', { class: 'num', title: size === null ? null : size + ' 字节' }, size === null ? '' : formatSize(size)));
    });
    return h('section', { class: 'result' }, h('h4', null, '文件列表 · ' + files.length + ' 个文件'),
      h('div', { class: 'table-wrap' }, h('table', { class: 'rtable' },
        h('thead', null, h('tr', null, h('th', null, '排名'), h('th', null, '文件名'), h('th', null, '大小 ↓'))),
        h('tbody', null, rows))));
  }

  function table(out) {
    const rows = Array.isArray(out) ? out : out.rows;
    if (!rows.every(isObject)) return null;
    let cols;
    if (isObject(out) && Array.isArray(out.columns) && out.columns.every((c) => isObject(c) && typeof c.key === 'string')) {
      cols = out.columns.map((c) => ({ key: c.key, label: typeof c.label === 'string' && c.label ? c.label : c.key }));
    } else {
      const seen = new Set();
      for (const r of rows) for (const k of Object.keys(r)) seen.add(k);
      cols = Array.from(seen, (k) => ({ key: k, label: k }));
    }
    const title = isObject(out) && typeof out.title === 'string' ? out.title : '结果表格';
    const head = h('h4', null, title + ' · ' + rows.length + ' 行');
    if (!rows.length) return h('section', { class: 'result' }, head, h('p', { class: 'muted' }, '没有符合条件的记录。'));
    return h('section', { class: 'result' }, head, h('div', { class: 'table-wrap' }, h('table', { class: 'rtable' },
      h('thead', null, h('tr', null, cols.map((c) => h('th', null, c.label)))),
      h('tbody', null, rows.map((r) => h('tr', null, cols.map((c) => h('td', { class: 'wrap' }, cellText(r[c.key])))))))));
  }

  // Inline marks: **bold** and `code`; the rest is text.
  function inline(text) {
    const parts = [];
    const re = /\*\*([^*]+)\*\*|`([^`]+)`/g;
    let at = 0;
    let m;
    while ((m = re.exec(text))) {
      if (m.index > at) parts.push(text.slice(at, m.index));
      parts.push(m[1] !== undefined ? h('strong', null, m[1]) : h('code', null, m[2]));
      at = re.lastIndex;
    }
    if (at < text.length) parts.push(text.slice(at));
    return parts;
  }

  // A Markdown report read as text: headings, lists, paragraphs and code blocks; no links,
  // images or markup are ever made live.
  function report(markdown) {
    const box = h('div', { class: 'report' });
    const lines = String(markdown).split(/\r?\n/);
    let para = null;
    let list = null;
    let code = null;
    const endBlock = () => { para = null; list = null; };
    for (const line of lines) {
      if (/^\s*```/.test(line)) {
        if (code) code = null;
        else {
          endBlock();
          code = h('pre', { class: 'code' });
          box.append(code);
        }
        continue;
      }
      if (code) {
        code.append((code.textContent ? '\n' : '') + line);
        continue;
      }
      let m;
      if ((m = /^(#{1,6}) (.*)$/.exec(line))) {
        endBlock();
        box.append(h('h' + Math.min(6, m[1].length + 3), { class: 'rh' }, inline(m[2])));
      } else if ((m = /^\s*([-*+]|\d+\.) (.*)$/.exec(line))) {
        para = null;
        const tag = /\d/.test(m[1]) ? 'ol' : 'ul';
        if (!list || list.tagName.toLowerCase() !== tag) {
          list = h(tag);
          box.append(list);
        }
        list.append(h('li', null, inline(m[2])));
      } else if (!line.trim()) {
        endBlock();
      } else {
        list = null;
        if (!para) {
          para = h('p');
          box.append(para);
        } else para.append(' ');
        para.append(...inline(line));
      }
    }
    return box;
  }

  // The readable parts that apply to an output, or null when none does.
  function renderOutput(out) {
    const parts = [];
    if (isObject(out) && out.type === 'file_size_list' && Array.isArray(out.files)) parts.push(fileSizeList(out));
    if (Array.isArray(out) || (isObject(out) && Array.isArray(out.rows))) {
      const t = table(out);
      if (t) parts.push(t);
    }
    if (isObject(out) && typeof out.markdown === 'string') parts.push(h('section', { class: 'result' }, h('h4', null, '报告预览'), report(out.markdown)));
    const text = typeof out === 'string' ? out : isObject(out) && typeof out.displayText === 'string' ? out.displayText : null;
    if (text !== null) parts.push(h('section', { class: 'result' }, h('h4', null, '运行结果'), h('pre', { class: 'text' }, text)));
    return parts.length ? h('div', { class: 'results' }, parts) : null;
  }

  function rawOutput(value) {
    if (value === null || value === undefined) return h('p', { class: 'muted' }, '没有返回内容。');
    return h('pre', { class: 'json' }, JSON.stringify(value, null, 2));
  }

  return { view: renderOutput, renderOutput, raw: rawOutput, rawOutput, report, formatSize };
})());
