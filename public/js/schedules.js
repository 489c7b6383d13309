// Timers of published workflows. The card switch and the board's schedule filter need the
// display rules below now; the settings window and switching are not built yet, so the
// switch stays disabled (no "timer-toggle" or "timer-settings" action is registered).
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

  return { effective: effectiveTimer, status: timerStatus, summary: timerSummary, needsLocalChoice, switchInfo: timerSwitchInfo };
})();
