// Timers of published workflows: the display rules that the card switch, the board's schedule
// filter and the workflow page use, switching a timer from its card ("timer-toggle"), and the
// settings window "定时设置" ("timer-settings").
'use strict';

TW.timers = (() => {
  const WEEKDAY_NAMES = ['日', '一', '二', '三', '四', '五', '六'];
  const WEEK_ORDER = [1, 2, 3, 4, 5, 6, 0];

  // The workflow's timer, else a daily plan from the definition's legacy schedule, else none.
  function effectiveTimer(card) {
    if (card.timer) return card.timer;
    if (card.schedule && card.schedule.time) {
      return { mode: 'daily', time: card.schedule.time, timezone: card.schedule.timezone, revision: 0 };
    }
    return null;
  }

  // Empty text means the timer is active.
  function timerStatus(timer) {
    if (!timer) return '未设置';
    if (timer.paused) return '已暂停';
    if (timer.issue) return '需要更新参数';
    if (timer.mode === 'once') {
      if (timer.lastKey && timer.lastKey === timer.date) return '已触发';
      const at = TW.parseTime(timer.onceAt);
      if (!Number.isNaN(at) && Date.now() - at >= 60000) return '已错过';
    }
    return '';
  }

  function timerSummary(timer, compact) {
    if (!timer) return '未设置定时';
    let text;
    if (timer.mode === 'interval') {
      text = '每隔 ' + timer.minutes + ' 分钟';
    } else {
      let period = '每天';
      if (timer.mode === 'weekly') {
        const days = new Set(timer.weekdays || []);
        period = '每周' + WEEK_ORDER.filter((d) => days.has(d)).map((d) => WEEKDAY_NAMES[d]).join('、');
      } else if (timer.mode === 'monthly') period = '每月 ' + timer.monthDay + ' 日';
      else if (timer.mode === 'once') period = '仅一次 · ' + timer.date;
      text = period + ' ' + (timer.time || '') + (compact ? '' : '（' + (timer.timezone || '') + '）');
    }
    const status = timerStatus(timer);
    if (status && !(compact && timer.paused)) text += ' · ' + status;
    return text;
  }

  function needsLocalChoice(card) {
    const first = (card.nodes || [])[0];
    if (first && first.kind === 'list_directory') return true;
    return (card.inputs || []).some((f) => f.type === 'file' && !f.optional);
  }

  // What the card's timer switch shows; `settings` tells whether the page offers "定时设置".
  function timerSwitchInfo(card) {
    const timer = effectiveTimer(card);
    const local = needsLocalChoice(card);
    const on = !!card.published && !!timer && !timerStatus(timer);
    const label = timer ? (card.published ? '' : '待发布 · ') + timerSummary(timer, true) : '定时未开启';
    let hint;
    if (!card.published) hint = '发布工作流后可设置触发方式';
    else if (local) hint = '此流程需要在本机选择文件或目录';
    else if (timer) hint = (on ? '暂停定时 · ' : '开启或调整定时 · ') + timerSummary(timer, false);
    else hint = '设置定时';
    const disabled = !card.published || (!timer && local);
    return { on, label, hint, disabled, settings: !!card.published && !(!timer && local) };
  }

  // --- Switching and the settings window ----------------------------------------------------
  const { h, actions } = TW;
  const ROUTE = 'POST /api/workflows/{id}/schedule';
  // The plan as it is sent back; revision, anchor, lastKey, issue and onceAt never are.
  const PLAN_KEYS = ['mode', 'paused', 'time', 'timezone', 'date', 'weekdays', 'monthDay', 'minutes', 'inputs'];
  const MODES = [['daily', '每天'], ['weekly', '每周'], ['monthly', '每月'], ['interval', '固定间隔'], ['once', '仅一次']];
  const CLOCK_MODES = 'daily weekly monthly once';
  const MAX_MINUTES = 2147483647;
  const enc = encodeURIComponent;

  function planOf(timer) {
    const plan = {};
    for (const k of PLAN_KEYS) if (timer[k] !== undefined && timer[k] !== null) plan[k] = timer[k];
    return plan;
  }

  // A once timer that fired, or whose instant has come.
  function oncePassed(timer) {
    if (timer.mode !== 'once') return false;
    if (timer.lastKey && timer.lastKey === timer.date) return true;
    const at = TW.parseTime(timer.onceAt);
    return !Number.isNaN(at) && at <= Date.now();
  }

  function sendPlan(flow, version, revision, plan) {
    return TW.shell.mutate('/api/workflows/' + enc(flow) + '/schedule', { version, revision, plan });
  }

  // The card's switch: a plain pause or resume where that is all it takes, else the window.
  async function toggle(data) {
    const card = TW.flowById(data.flow);
    if (!card || !card.published) return;
    const timer = effectiveTimer(card);
    const on = !timerSwitchInfo(card).on;
    if (!timer || (on && (timer.issue || oncePassed(timer)))) {
      openSettings(card, true);
      return;
    }
    try {
      await sendPlan(card.id, card.version, timer.revision || 0, Object.assign(planOf(timer), { paused: !on }));
    } catch (err) {
      if (!on || err.status !== 400) throw err;
      const fresh = TW.flowById(card.id);
      if (!fresh || !fresh.published) throw err;
      openSettings(fresh, true);
      TW.dialog.showError(err.message);
      return;
    }
    TW.shell.notice(on ? '定时已开启' : '定时已暂停');
  }

  function browserZone() {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone || '';
    } catch (e) {
      return '';
    }
  }

  function zoneList(current) {
    let known = [];
    try {
      known = typeof Intl.supportedValuesOf === 'function' ? Intl.supportedValuesOf('timeZone') : [];
    } catch (e) {
      known = [];
    }
    return Array.from(new Set([current, browserZone(), 'UTC', ...known].filter(Boolean)));
  }

  function today() {
    const d = new Date();
    const two = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
  }

  function field(id, label, control, help, modes) {
    return h('div', { class: 'field', dataset: modes ? { modes } : undefined },
      h('label', { for: id }, label), control, help ? h('p', { class: 'field-help' }, help) : null);
  }

  function input(attrs, value) {
    const el = h('input', attrs);
    el.value = value;
    return el;
  }

  // Fields of other modes are hidden and disabled, so they are neither checked nor sent.
  function showMode(form) {
    const mode = form.querySelector('#timer-mode').value;
    for (const el of form.querySelectorAll('[data-modes]')) {
      const shown = el.dataset.modes.split(' ').includes(mode);
      el.hidden = !shown;
      for (const c of el.querySelectorAll('input')) c.disabled = !shown;
    }
  }

  // "定时设置"; `switchingOn` when the card's switch opened it to turn the timer on.
  function openSettings(card, switchingOn) {
    const timer = effectiveTimer(card);
    const existing = timer ? planOf(timer) : null;
    const plan = existing || { mode: 'daily' };
    const inputs = TW.views.get('run-inputs');
    const view = {
      kind: 'timer-settings', flow: card.id, version: card.version, revision: timer ? timer.revision || 0 : 0,
      existing, enabled: !(timer && timer.paused && !switchingOn),
    };
    const mode = MODES.some(([m]) => m === plan.mode) ? plan.mode : 'daily';
    const zone = plan.timezone || browserZone() || 'UTC';

    const enable = h('button', {
      type: 'button', class: 'switch', role: 'switch', id: 'timer-enable', 'aria-checked': String(view.enabled),
      'data-action': 'timer-enable', 'data-key': 'timer-enable',
    }, h('span', { class: 'track', 'aria-hidden': 'true' }), h('span', { class: 'text' }, '启用定时'));

    const modeSelect = h('select', { id: 'timer-mode', 'data-key': 'timer-mode' }, MODES.map(([v, t]) => h('option', { value: v }, t)));
    modeSelect.value = mode;
    const days = new Set(plan.mode === 'weekly' && plan.weekdays && plan.weekdays.length ? plan.weekdays : [1]);
    const dayList = h('fieldset', { class: 'field weekdays', dataset: { modes: 'weekly' } },
      h('legend', null, '执行日'),
      h('div', { class: 'day-list' }, WEEK_ORDER.map((d) => {
        const box = h('input', { type: 'checkbox', id: 'timer-day-' + d, 'data-key': 'timer-day-' + d });
        box.checked = days.has(d);
        return h('label', { class: 'day', for: 'timer-day-' + d }, box, '周' + WEEKDAY_NAMES[d]);
      })));
    const zones = zoneList(zone);
    const fieldsBox = h('fieldset', { class: 'timer-fields', id: 'timer-fields', disabled: !view.enabled },
      h('legend', { class: 'sr-only' }, '定时规则'),
      field('timer-mode', '执行方式', modeSelect),
      dayList,
      field('timer-month-day', '每月几日',
        input({ id: 'timer-month-day', type: 'number', min: 1, max: 31, step: 1, required: true, 'data-key': 'timer-month-day' }, String(plan.monthDay || 1)),
        '当月没有该日期时跳过。', 'monthly'),
      field('timer-minutes', '间隔（分钟）',
        input({ id: 'timer-minutes', type: 'number', min: 1, max: MAX_MINUTES, step: 1, required: true, 'data-key': 'timer-minutes' }, String(plan.minutes || 30)),
        '以分钟为单位，从设置或恢复间隔起计算。', 'interval'),
      field('timer-date', '执行日期',
        input({ id: 'timer-date', type: 'date', required: true, 'data-key': 'timer-date' }, plan.date || today()), null, 'once'),
      field('timer-time', '执行时间',
        input({ id: 'timer-time', type: 'time', step: 60, required: true, 'data-key': 'timer-time' }, plan.time || '09:00'), null, CLOCK_MODES),
      field('timer-zone', '时区',
        input({ id: 'timer-zone', type: 'text', list: 'timer-zones', required: true, autocomplete: 'off', spellcheck: 'false', 'data-key': 'timer-zone' }, zone),
        null, CLOCK_MODES),
      h('datalist', { id: 'timer-zones' }, zones.map((z) => h('option', { value: z }))));

    const declared = (card.inputs || []).filter((f) => f.type !== 'file');
    const saved = plan.inputs && typeof plan.inputs === 'object' ? plan.inputs : {};
    if (declared.length && inputs) {
      fieldsBox.append(h('section', { class: 'win-section' }, h('h3', null, '定时运行时使用的参数'),
        declared.map((f, i) => inputs.control(f, saved[f.key] !== undefined ? saved[f.key] : f.default, i))));
    }
    const notes = (card.triggerNotes || {}).schedule || [];
    const submit = h('button', { type: 'submit', class: 'btn primary', 'data-key': 'timer-save' }, '保存定时');
    const form = h('form', { class: 'run-form timer-form' },
      h('div', { class: 'timer-head' }, h('p', { class: 'win-name wrap' }, TW.flowName(card)), enable),
      fieldsBox,
      h('div', { class: 'win-section' },
        notes.length ? h('ul', { class: 'plain-list notes' }, notes.map((n) => h('li', { class: 'wrap' }, n))) : null,
        h('p', { class: 'field-help wrap' }, '到点时请保持电脑唤醒并运行 Tarnwheel。休眠或退出期间错过的时间将跳过。')),
      h('div', { class: 'dialog-actions' }, TW.button('取消', 'close-dialog'), submit));
    modeSelect.addEventListener('change', () => showMode(form));
    showMode(form);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (submit.disabled) return;
      submit.disabled = true;
      save(view, form, declared).catch((err) => TW.shell.reportError(err, view)).finally(() => { submit.disabled = false; });
    });
    TW.dialog.open(view, '定时设置', form);
    enable.focus();
    return view;
  }

  async function save(view, form, declared) {
    const line = form.parentElement && form.parentElement.querySelector('.dialog-error');
    if (line) line.hidden = true;
    if (!view.enabled) {
      if (!view.existing) {
        TW.dialog.close();
        return;
      }
      await savePlan(view, Object.assign({}, view.existing, { paused: true }));
      return;
    }
    const value = (id) => form.querySelector('#' + id).value;
    const mode = value('timer-mode');
    const plan = { mode };
    if (mode === 'interval') plan.minutes = Number(value('timer-minutes'));
    else {
      plan.time = value('timer-time');
      plan.timezone = value('timer-zone').trim();
      if (mode === 'once') plan.date = value('timer-date');
      if (mode === 'monthly') plan.monthDay = Number(value('timer-month-day'));
      if (mode === 'weekly') {
        plan.weekdays = WEEK_ORDER.filter((d) => form.querySelector('#timer-day-' + d).checked);
        if (!plan.weekdays.length) {
          TW.dialog.showError('请至少选择一个执行日。');
          form.querySelector('#timer-day-1').focus();
          return;
        }
      }
    }
    const inputs = {};
    declared.forEach((f, i) => {
      const raw = form.querySelector('#run-in-' + i).value;
      if (raw.trim() === '') return;
      inputs[f.key] = f.type === 'number' ? Number(raw) : f.type === 'boolean' ? raw === 'true' : raw;
    });
    if (Object.keys(inputs).length) plan.inputs = inputs;
    await savePlan(view, plan);
  }

  async function savePlan(view, plan) {
    try {
      await sendPlan(view.flow, view.version, view.revision, plan);
    } catch (err) {
      if (err.status === 409) throw new TW.RequestError('设置或工作流版本已更新，请重新打开定时设置。', 409);
      throw err;
    }
    if (TW.dialog.view() === view) TW.dialog.close();
    TW.shell.notice(plan.paused ? '定时已暂停' : '定时设置已保存');
  }

  function flipEnabled(data, el) {
    const view = TW.dialog.view();
    if (!view || view.kind !== 'timer-settings') return;
    view.enabled = !view.enabled;
    el.setAttribute('aria-checked', String(view.enabled));
    const box = document.getElementById('timer-fields');
    if (box) box.disabled = !view.enabled;
  }

  actions.register('timer-toggle', toggle, { route: ROUTE });
  actions.register('timer-settings', (data) => {
    const card = TW.flowById(data.flow);
    if (card && card.published) openSettings(card, false);
  }, { route: ROUTE });
  actions.register('timer-enable', flipEnabled);

  return {
    effective: effectiveTimer, status: timerStatus, summary: timerSummary, needsLocalChoice, switchInfo: timerSwitchInfo,
    plan: planOf, openSettings,
  };
})();
