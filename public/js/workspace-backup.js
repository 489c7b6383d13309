// Workspace transfer ("工作区迁移"): exporting the workspace as a password-protected backup file,
// and importing one, after which the program switches to it and this page stops for good.
'use strict';

TW.views.register('workspace-transfer', (() => {
  const { $, h, actions, button } = TW;
  const EXPORT = 'POST /api/workspace/export';
  const IMPORT = 'POST /api/workspace/import';

  // The answer, or an error carrying the server's text and the status.
  async function send(path, init) {
    const response = await fetch(path, Object.assign({ method: 'POST', credentials: 'same-origin', cache: 'no-store' }, init));
    if (response.ok) return response;
    let message = '';
    try {
      const body = await response.json();
      if (body && typeof body.error === 'string') message = body.error;
    } catch (e) {
      message = '';
    }
    throw new TW.RequestError(message || '请求失败（HTTP ' + response.status + '）', response.status);
  }

  function openChooser() {
    TW.dialog.open({ kind: 'transfer' }, '工作区迁移', [
      h('p', null, '将工作流、运行记录、工作文件和凭证一起带到新电脑。'),
      h('div', { class: 'dialog-actions transfer-choices' },
        button('导出工作区', 'transfer-export', { key: 'transfer-export' }),
        button('导入工作区', 'transfer-import', { class: 'btn primary', key: 'transfer-import' })),
    ]);
  }

  function passwordField(id, attrs) {
    return h('div', { class: 'field' }, h('label', { for: id }, '备份密码'),
      h('input', Object.assign({ id, type: 'password', required: true, 'data-key': id }, attrs)));
  }

  // A transfer window's form: while its request runs, nothing closes the window.
  function transferForm(view, kids, submitLabel, busyText, work) {
    const status = h('p', { class: 'transfer-status', role: 'status', 'aria-live': 'polite' });
    const cancel = button('取消', 'close-dialog', { key: 'transfer-cancel' });
    const submit = h('button', { type: 'submit', class: 'btn primary', 'data-key': 'transfer-submit' }, submitLabel);
    const form = h('form', { class: 'run-form transfer-form' }, kids, status, h('div', { class: 'dialog-actions' }, cancel, submit));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      if (view.locked || TW.dialog.view() !== view) return;
      const line = form.parentElement && form.parentElement.querySelector('.dialog-error');
      if (line) line.hidden = true;
      const close = document.querySelector('#dialog .dialog-close');
      view.locked = true;
      submit.disabled = true;
      cancel.disabled = true;
      close.disabled = true;
      status.textContent = busyText;
      try {
        await work(form);
      } catch (err) {
        status.textContent = '';
        TW.shell.reportError(err, view);
      } finally {
        view.locked = false;
        submit.disabled = false;
        cancel.disabled = false;
        close.disabled = false;
      }
    });
    return form;
  }

  function openExport() {
    const view = { kind: 'transfer-export' };
    const form = transferForm(view, [
      h('p', null, '整个备份受密码保护。请保管好密码，新电脑恢复工作区时需要它。'),
      passwordField('export-password', { minlength: 8, placeholder: '至少 8 个字符', autocomplete: 'new-password' }),
    ], '下载加密备份', '正在生成加密备份…', (f) => exportNow(view, f));
    TW.dialog.open(view, '导出工作区', form);
    $('export-password').focus();
  }

  function fileName(disposition) {
    const m = /filename="([^"]+)"/.exec(disposition || '');
    return m ? m[1] : 'Tarnwheel.twbackup';
  }

  async function exportNow(view, form) {
    const password = form.querySelector('#export-password').value;
    const response = await send('/api/workspace/export', { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password }) });
    const blob = await response.blob();
    const url = URL.createObjectURL(blob);
    const link = h('a', { href: url, download: fileName(response.headers.get('Content-Disposition')), hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    form.querySelector('#export-password').value = '';
    view.locked = false;
    if (TW.dialog.view() === view) TW.dialog.closeAll();
    TW.shell.notice('加密备份已生成');
  }

  function openImport() {
    const view = { kind: 'transfer-import' };
    const form = transferForm(view, [
      h('div', { class: 'field' }, h('label', { for: 'import-file' }, '工作区备份'),
        h('input', { id: 'import-file', type: 'file', accept: '.twbackup', required: true, 'data-key': 'import-file' })),
      h('p', { class: 'wrap' }, '请选择可信的备份。导入成功后将切换工作区，已发布的定时任务将按计划运行。原工作区会保留。'),
      passwordField('import-password', { autocomplete: 'off' }),
    ], '导入并切换工作区', '正在验证并恢复工作区…', (f) => importNow(f));
    TW.dialog.open(view, '导入工作区', form);
    $('import-file').focus();
  }

  async function importNow(form) {
    const data = new FormData();
    // The program reads the password part first, then streams the backup.
    data.append('password', form.querySelector('#import-password').value);
    data.append('backup', form.querySelector('#import-file').files[0]);
    const response = await send('/api/workspace/import', { body: data });
    let answer = null;
    try { answer = await response.json(); } catch (e) { answer = null; }
    const reopening = !!(answer && answer.reopening);
    TW.shell.shutDown('工作区已导入',
      reopening ? '正在打开恢复的工作流和凭证…' : '重新打开 Tarnwheel，即可使用恢复的工作流和凭证。',
      reopening ? '正在切换工作区' : '请重新打开应用');
  }

  actions.register('workspace-transfer', openChooser, { route: EXPORT });
  actions.register('transfer-export', openExport, { route: EXPORT });
  actions.register('transfer-import', openImport, { route: IMPORT });

  return { open: openChooser };
})());
