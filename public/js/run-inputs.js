// Run options and starting runs: the start form built from a definition's declared inputs, the
// retry form with changed inputs, and the launch review that the draft review shows.
// Values typed for a browser-filling workflow stay in this page's memory only.
'use strict';

TW.views.register('run-inputs', (() => {
  const { h, store, actions, request, flowName } = TW;
  const FILE_BUDGET = 16 * 1024 * 1024;
  const TYPE_NAMES = { 'image/*': '图片', 'audio/*': '音频', 'video/*': '视频', 'text/*': '文本' };
  const recentBrowser = new Map(); // workflow ID -> { version, runId, values }

  const firstKind = (def) => (((def && def.nodes) || [])[0] || {}).kind || '';
  const fillsBrowser = (def) => ['fill_playwright', 'fill_desktop'].includes(firstKind(def));
  const picksDir = (def) => firstKind(def) === 'list_directory';
  const notForAgents = (def) => fillsBrowser(def) || picksDir(def);
  const acceptText = (accept) => (accept && accept.length ? accept.map((a) => TYPE_NAMES[a] || a).join('、') : '所有文件');
  const valueText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));
  const hasDefault = (f) => f.default !== undefined && f.default !== null;

  // "启动时的操作": one line per input; null when there is nothing to say.
  function launchReview(def) {
    const lines = [];
    if (picksDir(def)) lines.push('每次运行时由你选择目录，只列出当前层文件的名称和大小。');
    for (const f of def.inputs || []) {
      const details = [];
      if (f.optional) details.push('选填');
      if (f.help) details.push(f.help);
      if (f.type === 'file') details.push('选择文件 · ' + acceptText(f.accept));
      if (f.type === 'choice' && f.options) details.push(f.options.join(' / '));
      if (hasDefault(f)) details.push('默认 ' + valueText(f.default));
      lines.push(f.label + (details.length ? ' · ' + details.join('，') : ''));
    }
    if (!lines.length) return null;
    if (def.schedule && def.schedule.time) lines.push('定时运行自动使用以上默认值。');
    return h('section', { class: 'win-section' }, h('h3', null, '启动时的操作'), h('ul', { class: 'plain-list' }, lines.map((l) => h('li', { class: 'wrap' }, l))));
  }

  // One input control with its label, help and error line.
  function control(f, value, index) {
    const id = 'run-in-' + index;
    let input;
    if (f.type === 'choice' || f.type === 'boolean') {
      let first;
      if (!f.optional) first = h('option', { value: '', disabled: true }, '请选择');
      else first = h('option', { value: '' }, hasDefault(f) ? '使用默认值' : '留空');
      const opts = f.type === 'boolean' ? [['true', '是'], ['false', '否']] : (f.options || []).map((o) => [o, o]);
      input = h('select', { id }, first, opts.map(([v, t]) => h('option', { value: v }, t)));
      const current = value === undefined || value === null ? '' : String(value);
      input.value = opts.some(([v]) => v === current) ? current : '';
    } else if (f.type === 'file') {
      input = h('input', { id, type: 'file', accept: (f.accept || []).join(',') || null });
    } else if (f.type === 'multiline') {
      input = h('textarea', { id, rows: 4 });
      input.value = typeof value === 'string' ? value : '';
    } else if (f.type === 'number') {
      input = h('input', { id, type: 'number', step: 'any', min: f.minimum, max: f.maximum });
      input.value = typeof value === 'number' ? String(value) : typeof value === 'string' ? value : '';
    } else {
      input = h('input', { id, type: 'text' });
      input.value = typeof value === 'string' ? value : value === undefined || value === null ? '' : valueText(value);
    }
    const help = [];
    if (f.help) help.push(f.help);
    if (f.type === 'file') help.push(acceptText(f.accept) + ' · 本次所选文件合计最多 16 MiB');
    if (f.optional && hasDefault(f)) help.push('留空使用默认值 ' + valueText(f.default));
    if (typeof f.minimum === 'number') help.push('最小值 ' + f.minimum);
    if (typeof f.maximum === 'number') help.push('最大值 ' + f.maximum);
    const error = h('p', { class: 'field-error', id: id + '-err', role: 'alert', hidden: true });
    input.setAttribute('aria-describedby', id + '-err');
    input.dataset.key = 'input:' + f.key;
    return h('div', { class: 'field', dataset: { field: f.key } },
      h('label', { for: id }, f.label, f.optional ? h('small', null, ' 选填') : null),
      input,
      help.length ? h('p', { class: 'field-help' }, help.join(' · ')) : null,
      error);
  }

  function mailRecipients(def) {
    const seen = new Set();
    for (const n of def.nodes || []) if (n.kind === 'send_scheduled_mail' && n.recipient) seen.add(n.recipient);
    return Array.from(seen);
  }

  function setStarting(id, on) {
    const next = new Set(store.data.starting);
    if (on) next.add(id);
    else next.delete(id);
    store.set({ starting: next });
  }

  // Starts a run (or a retry) and shows it; `form` is the window's view when a form is open.
  async function start(card, payload, opts) {
    const id = card.id;
    if (store.data.starting.has(id)) return;
    const routeBefore = store.data.route && store.data.route.key;
    setStarting(id, true);
    let run;
    try {
      if (opts.retry) {
        run = await TW.shell.mutate('/api/runs/' + encodeURIComponent(opts.retry.id) + '/retry', { start: payload, expectedUpdatedAt: opts.retry.updatedAt });
      } else {
        run = await TW.shell.mutate('/api/workflows/' + encodeURIComponent(id) + '/run', Object.assign({}, payload, { version: opts.version }));
      }
    } finally {
      setStarting(id, false);
    }
    if (fillsBrowser(opts.def) && run && (!opts.retry || opts.retry.source === 'manual')) {
      recentBrowser.set(id, { version: opts.def.version || opts.version, runId: run.id, values: opts.plainValues || {} });
    }
    const routeNow = store.data.route && store.data.route.key;
    if (routeNow !== routeBefore || (opts.form && TW.dialog.view() !== opts.form) || (!opts.form && TW.dialog.isOpen())) return;
    if (opts.form) TW.dialog.closeAll({ keepFocus: true });
    if (routeNow !== 'workflow/' + id) TW.shell.navigate('#workflow/' + id);
    if (run) TW.shell.watchRun(run);
    if (run && run.status === 'waiting_credentials') TW.views.call('credentials', 'waitFor', run);
  }

  // Opens the run options: `retry` is the run being retried (with `values`), else a new run.
  async function openOptions(card, def, retry) {
    if (store.data.starting.has(card.id)) return;
    const inputs = def.inputs || [];
    const recipients = mailRecipients(def);
    const board = store.data.board || {};
    const mail = !!board.appleMailAvailable && recipients.length > 0 && (!retry || retry.run.source === 'manual');
    const version = card.version;
    if (!inputs.length && !picksDir(def) && !mail) {
      await start(card, {}, { version, def, retry: retry && retry.run });
      return;
    }
    if (!retry && !inputs.length && picksDir(def) && !mail && desktop()) {
      const directory = await chooseFolder();
      if (directory) await start(card, { directory }, { version, def });
      return;
    }
    let values = {};
    let prefilled = false;
    const recent = recentBrowser.get(card.id);
    if (fillsBrowser(def)) {
      if (recent && recent.version === (def.version || version) && (!retry || recent.runId === retry.run.id)) {
        values = recent.values;
        prefilled = true;
      } else if (retry) values = retry.values || {};
    } else if (retry) {
      values = retry.values || {};
    } else if (inputs.some((f) => f.type !== 'file')) {
      const routeBefore = store.data.route && store.data.route.key;
      try {
        values = (await request('/api/workflows/' + encodeURIComponent(card.id) + '/manual-defaults?version=' + encodeURIComponent(version))) || {};
      } catch (e) {
        values = {};
      }
      if ((store.data.route && store.data.route.key) !== routeBefore) return;
      prefilled = Object.keys(values).length > 0;
    }
    if (typeof values !== 'object' || Array.isArray(values)) values = {};

    const view = { kind: 'run-options', flow: card.id, retry: retry ? retry.run : null };
    const intro = [h('p', { class: 'win-name wrap' }, flowName(card))];
    if (retry) {
      intro.push(h('p', null, '确认参数后，从第一步重试这次运行。'));
      if (fillsBrowser(def)) intro.push(h('p', null, '请核对目标页面上已经填入的内容。'));
    } else if (prefilled) intro.push(h('p', null, '已带入上次手动运行的参数，可直接修改。'));
    if (card.timer) intro.push(h('p', null, '本次填写只用于这次运行。定时任务继续使用已保存的参数。'));
    const dirField = picksDir(def) ? directoryField() : null;
    const controls = inputs.map((f, i) => control(f, values[f.key], i));
    const mailBox = mail ? h('div', { class: 'field check' }, h('label', null, h('input', { type: 'checkbox', id: 'run-mail' }), ' 本次通过 Apple Mail 发送邮件'),
      h('p', { class: 'field-help wrap' }, '收件人 · ' + recipients.join('、'))) : null;
    const submit = h('button', { type: 'submit', class: 'btn primary', 'data-key': 'run-submit' }, retry ? '重试第一步' : '开始运行');
    const back = retry ? TW.button('返回', 'record-back', { key: 'run-back', data: { run: retry.run.id } }) : TW.button('取消', 'close-dialog');
    const form = h('form', { class: 'run-form', novalidate: true }, intro, dirField, controls, mailBox, h('div', { class: 'dialog-actions' }, back, submit));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (submit.disabled) return;
      submit.disabled = true;
      submitForm(form, card, def, inputs, view, retry).catch((err) => TW.shell.reportError(err, view)).finally(() => { submit.disabled = false; });
    });
    TW.dialog.open(view, retry ? '调整参数并重试' : '运行选项', form, { replace: !!retry });
  }

  // The desktop client's bridge; outside the client there is no folder chooser.
  function desktop() {
    const bridge = window.tarnwheelDesktop;
    return bridge && typeof bridge.selectDirectory === 'function' ? bridge : null;
  }

  // An absolute folder path from the client's chooser, or '' when cancelled or unusable.
  async function chooseFolder() {
    let path;
    try {
      path = await desktop().selectDirectory();
    } catch (e) {
      return '';
    }
    return typeof path === 'string' && path.startsWith('/') ? path : '';
  }

  // "本次目录": read-only with a chooser button inside the desktop client, else a typed path.
  function directoryField() {
    const error = h('p', { class: 'field-error', role: 'alert', hidden: true });
    if (!desktop()) {
      return h('div', { class: 'field' }, h('label', { for: 'run-dir' }, '本次目录'),
        h('input', { id: 'run-dir', type: 'text', placeholder: '输入本机目录的完整路径', 'data-key': 'run-dir' }), error);
    }
    const input = h('input', { id: 'run-dir', type: 'text', readonly: true, placeholder: '请选择文件夹', 'data-key': 'run-dir' });
    const choose = h('button', { type: 'button', class: 'btn small', id: 'run-dir-choose', 'data-key': 'run-dir-choose' }, '选择目录');
    choose.addEventListener('click', async () => {
      if (choose.disabled) return;
      choose.disabled = true;
      try {
        const path = await chooseFolder();
        if (path) {
          input.value = path;
          error.hidden = true;
        }
      } finally {
        choose.disabled = false;
        choose.focus();
      }
    });
    return h('div', { class: 'field' }, h('label', { for: 'run-dir' }, '本次目录'), h('div', { class: 'field-row' }, input, choose), error);
  }

  function showFieldError(form, key, message) {
    const field = key === null ? form.querySelector('#run-dir').closest('.field') : form.querySelector('[data-field="' + CSS.escape(key) + '"]');
    const line = field.querySelector('.field-error');
    line.textContent = message;
    line.hidden = false;
  }

  function readFile(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(new Error('无法读取「' + file.name + '」，请重新选择。'));
      reader.readAsDataURL(file);
    });
  }

  async function submitForm(form, card, def, inputs, view, retry) {
    for (const line of form.querySelectorAll('.field-error')) { line.hidden = true; line.textContent = ''; }
    const invalid = [];
    const payload = { inputs: {} };
    const plainValues = {};
    const dir = form.querySelector('#run-dir');
    if (dir) {
      if (!dir.value.trim()) {
        showFieldError(form, null, '请选择本次要读取的文件夹。');
        // A read-only field takes no typing: focus its chooser instead.
        invalid.push(dir.readOnly ? form.querySelector('#run-dir-choose') : dir);
      } else payload.directory = dir.value;
    }
    let sum = 0;
    const files = [];
    inputs.forEach((f, i) => {
      if (f.type !== 'file') return;
      const el = form.querySelector('#run-in-' + i);
      const file = el.files && el.files[0];
      if (!file) {
        if (!f.optional) {
          showFieldError(form, f.key, '请选择「' + f.label + '」。');
          invalid.push(el);
        }
        return;
      }
      sum += file.size;
      if (sum > FILE_BUDGET) {
        showFieldError(form, f.key, '本次所选文件合计超过 16 MiB。');
        invalid.push(el);
      }
      files.push([f.key, file]);
    });
    inputs.forEach((f, i) => {
      if (f.type === 'file') return;
      const el = form.querySelector('#run-in-' + i);
      const raw = el.value;
      const empty = raw.trim() === '';
      let message = '';
      if (f.type === 'number' && ((el.validity && el.validity.badInput) || (!empty && !Number.isFinite(Number(raw))))) message = '请输入数字。';
      else if (empty) {
        if (!f.optional) message = '请填写「' + f.label + '」。';
      } else if (f.type === 'number' && typeof f.minimum === 'number' && Number(raw) < f.minimum) message = '请输入大于或等于 ' + f.minimum + ' 的数字。';
      else if (f.type === 'number' && typeof f.maximum === 'number' && Number(raw) > f.maximum) message = '请输入小于或等于 ' + f.maximum + ' 的数字。';
      if (message) {
        showFieldError(form, f.key, message);
        invalid.push(el);
        return;
      }
      if (empty) return;
      const value = f.type === 'number' ? Number(raw) : f.type === 'boolean' ? raw === 'true' : raw;
      payload.inputs[f.key] = value;
      plainValues[f.key] = value;
    });
    if (invalid.length) {
      // The first invalid control in the form's order.
      const all = Array.from(form.querySelectorAll('input, select, textarea'));
      invalid.sort((a, b) => all.indexOf(a) - all.indexOf(b));
      invalid[0].focus();
      return;
    }
    for (const [key, file] of files) {
      const url = await readFile(file);
      if (TW.dialog.view() !== view) return;
      payload.inputs[key] = { name: file.name, mediaType: file.type || '', dataBase64: url.slice(url.indexOf(',') + 1) };
    }
    const mail = form.querySelector('#run-mail');
    payload.sendMail = !!(mail && mail.checked);
    if (!Object.keys(payload.inputs).length) delete payload.inputs;
    await start(card, payload, { version: card.version, def, retry: retry && retry.run, form: view, plainValues });
  }

  // "运行" on a card or the page.
  async function runAction(data) {
    const card = TW.flowById(data.flow);
    if (!card || !card.published) return;
    await openOptions(card, card, null);
  }
  actions.register('run', runAction, { route: 'POST /api/workflows/{id}/run' });

  return { launchReview, control, openOptions, start, fillsBrowser, picksDir, notForAgents, acceptText, recentEntries: recentBrowser };
})());
