// The activity line of a running step, on cards and on the workflow page: what the step is doing
// and for how long, ticking every second while the page is visible.
'use strict';

TW.activity = (() => {
  const { h, store, activityText, parseTime } = TW;
  const runIndex = new Map();
  let indexed = new Set(); // the cards whose runs are in the index

  // Runs by ID. A state answer keeps the objects of the cards that did not change, so only the
  // runs of cards that are new objects are indexed again.
  let indexedList = null; // the workflows array indexed last
  store.subscribe(['board'], () => {
    const board = store.data.board;
    const cards = (board && board.workflows) || [];
    const delta = store.data.boardDelta;
    if (delta && delta.from === indexedList && delta.to === cards) {
      // The state reader says which cards changed.
      for (const [card, old] of delta.cards) {
        for (const run of (old && old.runs) || []) if (runIndex.get(run.id) === run) runIndex.delete(run.id);
        for (const run of card.runs || []) runIndex.set(run.id, run);
        indexed.delete(old);
        indexed.add(card);
      }
      indexedList = cards;
      return;
    }
    indexedList = cards;
    const next = new Set(cards);
    for (const card of indexed) {
      if (next.has(card)) continue;
      for (const run of card.runs || []) if (runIndex.get(run.id) === run) runIndex.delete(run.id);
    }
    for (const card of cards) {
      if (indexed.has(card)) continue;
      for (const run of card.runs || []) runIndex.set(run.id, run);
    }
    indexed = next;
  });

  // Every line made, until it leaves the page. (A live collection of the page's lines would walk
  // a whole large board again after each change to it.)
  const made = new Set();

  function line(run) {
    const el = h('div', {
      class: 'activity',
      'data-run': run.id, 'data-node': run.current || '', 'data-updated': run.updatedAt || '',
    }, h('span', { class: 'text' }, activityText(run)), h('span', { class: 'elapsed' }));
    el.made = Date.now();
    made.add(el);
    return el;
  }

  // The lines on the page. A line that was on the page and left it is forgotten (cards and pages
  // are rebuilt, never put back), and so is one never placed within a few seconds (a rendering
  // that was compared and thrown away).
  function pageLines() {
    const out = [];
    const now = Date.now();
    for (const el of made) {
      if (el.isConnected) {
        el.placed = true;
        out.push(el);
      } else if (el.placed || now - el.made > 5000) {
        made.delete(el);
      }
    }
    return out;
  }

  // Updates every line; only what changed is written.
  function tick() {
    if (document.visibilityState !== 'visible' || !made.size) return;
    const lines = pageLines();
    if (!lines.length) return;
    const now = Date.now();
    const connected = store.data.online && now - store.data.lastContact < 8000;
    const followed = store.data.followedRun;
    for (const el of lines) {
      const id = el.dataset.run;
      const run = runIndex.get(id) || (followed && followed.id === id ? followed : null);
      const current = !!run && run.status === 'running' && run.current === el.dataset.node;
      const text = !connected ? '连接中断，正在重新确认运行状态' : current ? activityText(run) : '运行状态已更新';
      let elapsed = '';
      if (connected && current) {
        const since = parseTime(run.updatedAt);
        if (!Number.isNaN(since)) {
          const seconds = Math.max(0, Math.floor((now - since) / 1000));
          elapsed = '已用 ' + (seconds >= 60 ? Math.floor(seconds / 60) + ' 分 ' : '') + (seconds % 60) + ' 秒';
        }
      }
      if (el.classList.contains('muted') === (connected && current)) el.classList.toggle('muted', !(connected && current));
      const textEl = el.firstChild;
      const elapsedEl = el.lastChild;
      if (textEl.textContent !== text) textEl.textContent = text;
      if (elapsedEl.textContent !== elapsed) elapsedEl.textContent = elapsed;
    }
  }
  setInterval(() => tick(), 1000);

  return { line, tick, run: (id) => runIndex.get(id) || null };
})();
