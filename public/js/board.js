// The board: summary, filters and the three lanes of workflow cards. Cards are built once per
// workflow and rebuilt only when that workflow's card data changed; filtering hides and shows
// the built cards, and lane moves move them, without rebuilding them.
'use strict';

TW.views.register('board', (() => {
  const {
    $, h, store, button, icon, badge, actions, collator, LANES,
    flowName, runningRun, needsAttention, flowLane, picksDirectory, versionLabel, formatTime,
  } = TW;

  let ui = null; // the board's frame while it is on the page
  const built = new Map(); // workflow ID -> { card, starting, el (null until built) }
  let order = []; // built entries by name (zh-CN), then ID
  let tagList = '';
  let attached = { needs: [], live: [], idle: [] }; // each lane's card elements, as placed last

  // --- Filters ------------------------------------------------------------------------------
  function tagOptions(cards) {
    const seen = new Map();
    for (const card of cards) {
      for (const tag of card.tags || []) {
        const key = tag.toLowerCase();
        if (!seen.has(key)) seen.set(key, tag);
      }
    }
    return Array.from(seen.entries()).sort((a, b) => collator.compare(a[1], b[1])).map(([key, tag]) => ['t' + key, tag]);
  }

  // The search finds a term in the short ID, name, description, draft name or a tag.
  const searched = (card) => [card.shortId, card.name, card.description, card.draft && card.draft.name, ...(card.tags || [])]
    .filter((v) => typeof v === 'string').map((v) => v.toLowerCase());

  // `hay` is the card's searched texts in lower case, when the caller keeps them.
  function matches(card, f, hay) {
    const term = f.query.trim();
    if (term) {
      if (/^#\d+$/.test(term)) {
        if (card.shortId !== term) return false;
      } else {
        const needle = term.toLowerCase();
        if (!(hay || searched(card)).some((v) => v.includes(needle))) return false;
      }
    }
    if (f.tag === '-') {
      if ((card.tags || []).length) return false;
    } else if (f.tag.startsWith('t')) {
      const want = f.tag.slice(1);
      if (!(card.tags || []).some((t) => t.toLowerCase() === want)) return false;
    }
    if (f.trigger) {
      if (!card.published) return false;
      if (f.trigger === 'webhook' && !card.webhookEnabled) return false;
      if (f.trigger === 'schedule') {
        const timer = TW.timers.effective(card);
        if (!timer || TW.timers.status(timer)) return false;
      }
    }
    return true;
  }

  const filtersActive = (f) => !!(f.query.trim() || f.status || f.trigger || f.tag);

  function setFilter(key, value) {
    store.set({ filters: { ...store.data.filters, [key]: value } });
  }

  function clearFilters() {
    store.set({ filters: { query: '', status: '', trigger: '', tag: '' } });
    if (ui) ui.search.focus();
  }
  actions.register('clear-filters', clearFilters);

  function filterSelect(key, label, options) {
    const el = h('select', { 'aria-label': label, 'data-key': key, 'data-filter': key },
      options.map(([v, text]) => h('option', { value: v }, text)));
    el.addEventListener('change', () => setFilter(key, el.value));
    return el;
  }

  // --- Cards --------------------------------------------------------------------------------
  function webhookSwitch(card) {
    const on = !!card.webhookEnabled;
    let hint;
    let disabled = false;
    if (!card.published) {
      hint = '发布工作流后可设置触发方式';
      disabled = true;
    } else if (picksDirectory(card)) {
      hint = '此流程需要在本机选择目录';
      disabled = true;
    } else if (on) hint = '暂停 Webhook';
    else if (card.webhookPaused) hint = '恢复原 Webhook 地址';
    else hint = '开启 Webhook 并复制地址';
    return h('button', {
      type: 'button', class: 'switch', role: 'switch', 'aria-checked': on ? 'true' : 'false',
      title: hint, 'aria-description': hint, disabled: disabled || !actions.ready('webhook-toggle'),
      'data-action': 'webhook-toggle', 'data-key': 'hook:' + card.id, 'data-flow': card.id,
    }, h('span', { class: 'track', 'aria-hidden': 'true' }), h('span', { class: 'text' }, on ? 'Webhook 开' : 'Webhook 关'));
  }

  function timerSwitch(card) {
    const info = TW.timers.switchInfo(card);
    return h('button', {
      type: 'button', class: 'switch', role: 'switch', 'aria-checked': info.on ? 'true' : 'false',
      title: info.hint, 'aria-description': info.hint, disabled: info.disabled || !actions.ready('timer-toggle'),
      'data-action': 'timer-toggle', 'data-key': 'timer:' + card.id, 'data-flow': card.id,
    }, h('span', { class: 'track', 'aria-hidden': 'true' }), h('span', { class: 'text' }, info.label));
  }

  // The card's thumbnail traces the running run, else the newest run of the card's version.
  function cardGraphRun(card) {
    const running = runningRun(card);
    if (running) return running;
    const newest = (card.runs || [])[0];
    return newest && newest.version === card.version ? newest : null;
  }

  function renderCard(card) {
    const running = runningRun(card);
    const starting = store.data.starting.has(card.id);
    const last = (card.runs || [])[0] || null;
    const draft = card.draft;
    const name = flowName(card);
    let lastLine;
    if (last) {
      let label = '查看记录';
      if (last.status === 'running') label = '查看进度';
      else if ((last.steps || []).length) label = '回放';
      lastLine = h('div', { class: 'last' },
        h('span', { class: 'last-label' }, '最近运行'),
        h('span', null, formatTime(last.updatedAt)),
        last.version !== card.version ? h('span', { class: 'quiet' }, versionLabel(last.version)) : null,
        badge(last.status, true),
        button(label, 'record', { class: 'btn small ghost', key: 'record:' + card.id, data: { flow: card.id, run: last.id, replay: label === '回放' ? '1' : '' } }));
    } else {
      lastLine = h('div', { class: 'last' }, h('span', { class: 'quiet' }, '尚无运行记录'));
    }
    return h('article', { class: 'card', 'data-flow': card.id, 'aria-label': name },
      h('div', { class: 'card-top' },
        // The name may be cut to fit; the full name shows on hover.
        h('button', { type: 'button', class: 'card-name', title: name, 'data-action': 'open-flow', 'data-flow': card.id, 'data-key': 'name:' + card.id }, name),
        h('button', {
          type: 'button', class: 'icon-btn', 'data-action': 'rename', 'data-flow': card.id, 'aria-label': '重命名', title: '重命名',
          'data-key': 'rename:' + card.id, disabled: !actions.ready('rename'),
        }, icon('pencil')),
        h('button', {
          type: 'button', class: 'chip-btn', 'data-action': 'copy-short', 'data-short': card.shortId || '',
          'aria-label': '复制工作流短 ID', title: '复制工作流短 ID', 'data-key': 'short:' + card.id,
        }, card.shortId || ''),
        h('span', { class: 'card-version', title: card.published ? '已发布版本' : '草稿版本' },
          h('b', null, versionLabel(card.version)), ' ', card.published ? '已发布版本' : '草稿版本')),
      draft ? button((card.published ? '审阅新版本 ' : '审阅草稿 ') + versionLabel(draft.version), 'review', {
        class: 'btn primary small card-review', key: 'review:' + card.id, data: { flow: card.id },
      }) : null,
      card.description ? h('p', { class: 'card-desc' }, card.description) : null,
      (card.tags || []).length ? h('ul', { class: 'tags', 'aria-label': '标签' }, card.tags.map((t) => h('li', { class: 'tag' }, t))) : null,
      h('div', { class: 'card-graph' }, TW.graph.panel({ steps: running ? running.nodes : card.nodes, run: cardGraphRun(card), mini: true, scope: 'flow', workflowId: card.id })),
      running ? TW.activity.line(running) : null,
      h('div', { class: 'triggers' }, timerSwitch(card), webhookSwitch(card)),
      h('div', { class: 'card-foot' },
        lastLine,
        card.published ? h('div', { class: 'actions' },
          button('运行', 'run', { class: 'btn small', key: 'run:' + card.id, disabled: !!running || starting, data: { flow: card.id } })) : null));
  }

  // The drawing data of a card's graph, or null for any other part.
  const graphData = (part) => (part.classList.contains('card-graph') ? (part.querySelector('template') || {}).innerHTML : null);

  // Brings a built card's element up to a new rendering of it. The element stays: a new element
  // in a lane of a thousand cards makes the browser lay out and style the whole lane again,
  // while new content in a card costs that card. Parts that are the same stay too (a drawn
  // graph whose data did not change stays drawn).
  function morph(el, fresh) {
    for (const name of ['aria-label', 'data-flow', 'class']) {
      if (el.getAttribute(name) !== fresh.getAttribute(name)) el.setAttribute(name, fresh.getAttribute(name));
    }
    const olds = Array.from(el.children);
    const news = Array.from(fresh.children);
    if (olds.length !== news.length || olds.some((o, i) => o.className !== news[i].className)) {
      el.replaceChildren(...news);
      return;
    }
    news.forEach((part, i) => {
      const old = olds[i];
      const data = graphData(part);
      if (data !== null ? data === graphData(old) : old.isEqualNode(part)) return;
      old.replaceWith(part);
    });
  }

  // --- Frame --------------------------------------------------------------------------------
  function mount(main) {
    building = 0;
    built.clear();
    totals.attention = 0;
    totals.running = 0;
    seenCards = null;
    seenStarting = null;
    order = [];
    toShow = [];
    tagList = '';
    attached = { needs: [], live: [], idle: [] };
    const f = store.data.filters;
    const search = h('input', {
      type: 'search', placeholder: '搜索工作流', 'aria-label': '搜索工作流', 'data-key': 'search', 'data-filter': 'query', autocomplete: 'off',
    });
    search.value = f.query;
    search.addEventListener('input', () => setFilter('query', search.value));
    const status = filterSelect('status', '状态', [['', '全部状态'], ...LANES]);
    const trigger = filterSelect('trigger', '触发方式', [['', '全部触发方式'], ['manual', '手动触发'], ['schedule', '定时触发'], ['webhook', 'Webhook 触发']]);
    const tag = filterSelect('tag', '标签', [['', '全部标签'], ['-', '无标签']]);
    const clear = h('button', { type: 'button', class: 'btn ghost', 'data-action': 'clear-filters', 'data-key': 'clear-filters', hidden: true }, '清除筛选');
    const counts = { total: h('b'), attention: h('b'), running: h('b') };
    const head = h('div', { class: 'board-head' },
      h('div', null,
        h('h1', null, '工作流看板'),
        h('div', { class: 'summary' },
          h('span', null, counts.total, '个工作流'),
          h('span', null, counts.attention, '个需要处理'),
          h('span', null, counts.running, '个运行中'))),
      button('回收站', 'trash', { class: 'btn', key: 'trash' }));
    const filters = h('div', { class: 'filters', role: 'search' },
      h('label', { class: 'search' }, icon('search'), search), status, trigger, tag, clear);
    const lanes = {};
    for (const [lane, title] of LANES) {
      const count = h('span', { class: 'lane-count' });
      const list = h('div', { class: 'cards' });
      const section = h('section', { class: 'lane lane-' + lane, 'aria-label': title },
        h('div', { class: 'lane-head' }, h('h2', null, title), count), list);
      lanes[lane] = { section, count, list };
    }
    const lanesEl = h('div', { id: 'lanes' });
    ui = { search, status, trigger, tag, clear, counts, lanes, lanesEl, empty: h('p', { class: 'empty' }) };
    main.replaceChildren(head, filters, lanesEl);
    update();
    place();
  }

  const mounted = () => !!ui && ui.lanesEl.isConnected;

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // Makes `parent`'s children exactly `els`, in order, moving only what is out of place: one
  // walk along the children, where a child that does not belong is taken out rather than
  // passed by (so one stray card never makes every card after it move).
  function sync(parent, els) {
    const want = new Set(els);
    let at = parent.firstElementChild;
    for (const el of els) {
      while (at && at !== el && !want.has(at)) {
        const next = at.nextElementSibling;
        at.remove();
        at = next;
      }
      if (at === el) at = at.nextElementSibling;
      else parent.insertBefore(el, at);
    }
    while (at) {
      const next = at.nextElementSibling;
      at.remove();
      at = next;
    }
  }

  const byName = (a, b) => collator.compare(flowName(a.card), flowName(b.card))
    || (a.card.id < b.card.id ? -1 : a.card.id > b.card.id ? 1 : 0);

  // What the board counts and sorts by, kept per entry so that a change to one card touches that
  // card's share alone.
  const totals = { attention: 0, running: 0 };
  let seenCards = null; // the workflows array the board was last brought up to
  let seenStarting = null; // and the starting set
  function count(entry, sign) {
    const card = entry.card;
    if (sign > 0) {
      entry.needs = needsAttention(card);
      entry.running = !!runningRun(card);
      entry.lane = flowLane(card);
      entry.name = flowName(card);
      entry.tagsKey = JSON.stringify(card.tags || []);
    }
    if (entry.needs) totals.attention += sign;
    if (entry.running) totals.running += sign;
  }

  // Brings the cards up to the last state. A card is rebuilt only when its workflow's data
  // changed (a new object: the state reader keeps the objects of unchanged cards) or its start
  // began or ended. New cards are built in slices, the first lane's first, so the first board
  // paints at once and no single task runs long; filtering works on the data meanwhile. When
  // only some cards changed and none changed lanes, only those cards are placed again.
  function update() {
    if (!mounted()) return;
    const board = store.data.board;
    const cards = (board && board.workflows) || [];
    document.title = 'Tarnwheel Ⅱ · 工作流看板';
    $('contextbar').hidden = true;
    const starting = store.data.starting;
    let added = false;
    let removed = false;
    let tagsChanged = false;
    let laneChanged = false;
    const touched = []; // entries whose card changed
    const moved = []; // new or renamed entries, to be put in their places by name
    // When the state reader says which cards changed since the cards seen last (and no start
    // began or ended since), those alone are looked at.
    const delta = store.data.boardDelta;
    const fast = !!delta && delta.from === seenCards && delta.to === cards && starting === seenStarting;
    const look = fast ? delta.cards.map(([card]) => card) : cards;
    seenCards = cards;
    seenStarting = starting;
    const seen = new Set();
    for (const card of look) {
      const isStarting = starting.has(card.id);
      const entry = built.get(card.id);
      if (!entry) {
        const fresh = { card, starting: isStarting, el: null };
        unbuilt = true;
        count(fresh, 1);
        built.set(card.id, fresh);
        moved.push(fresh);
        added = true;
      } else if (entry.card !== card || entry.starting !== isStarting) {
        const was = { lane: entry.lane, name: entry.name, tagsKey: entry.tagsKey };
        count(entry, -1);
        entry.card = card;
        entry.starting = isStarting;
        count(entry, 1);
        if (entry.name !== was.name) moved.push(entry);
        if (entry.tagsKey !== was.tagsKey) tagsChanged = true;
        if (entry.lane !== was.lane) laneChanged = true;
        if (entry.el) morph(entry.el, renderCard(card));
        touched.push(entry);
      }
      seen.add(card.id);
    }
    if (!fast && built.size !== seen.size) {
      for (const [id, entry] of built) {
        if (seen.has(id)) continue;
        if (entry.el) entry.el.remove();
        count(entry, -1);
        built.delete(id);
        removed = true;
      }
    }
    if (moved.length > 32 || (removed && moved.length)) {
      order = Array.from(built.values()).sort(byName);
    } else {
      if (removed) order = order.filter((entry) => built.has(entry.card.id));
      // A few new or renamed cards: each taken out and put back in its place.
      for (const entry of moved) {
        const at = order.indexOf(entry);
        if (at >= 0) order.splice(at, 1);
        let lo = 0;
        let hi = order.length;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (byName(order[mid], entry) <= 0) lo = mid + 1;
          else hi = mid;
        }
        order.splice(lo, 0, entry);
      }
    }
    if (!added && !removed && !touched.length) return;
    setText(ui.counts.total, String(built.size));
    setText(ui.counts.attention, String(totals.attention));
    setText(ui.counts.running, String(totals.running));

    let filtersDropped = false;
    if (added || removed || tagsChanged) {
      const tags = tagOptions(cards);
      const list = JSON.stringify(tags);
      if (list !== tagList) {
        tagList = list;
        ui.tag.replaceChildren(...[['', '全部标签'], ['-', '无标签'], ...tags].map(([v, text]) => h('option', { value: v }, text)));
        const f = store.data.filters;
        // A remembered tag that no longer exists is dropped (the filter subscription places
        // the cards).
        if (f.tag.startsWith('t') && !tags.some(([v]) => v === f.tag)) {
          buildSome(true);
          store.set({ filters: { ...f, tag: '' } });
          filtersDropped = true;
        }
      }
    }
    if (filtersDropped) return;
    if (buildSome(true) || added || removed || laneChanged || !placeTouched(touched, moved)) place();
  }

  // How many cards can fill the window, and `more` rows: cards are at least 330 px wide and rarely
  // under 240 px tall.
  const screenful = (more = 0) => Math.ceil(window.innerWidth / 330) * (Math.ceil(window.innerHeight / 240) + more);

  // Builds cards that are not built yet, in lane order: at once what fills the window (the first
  // board paints with it), then the rest in slices of a few milliseconds, one after each painted
  // frame, so that frames keep coming and no task runs long.
  let building = 0; // the scheduled slice's number, 0 when none is
  let slices = 0;
  let unbuilt = false; // some entry may have no element yet
  function buildSome(first) {
    if (!mounted() || !unbuilt) return false;
    const pending = [];
    for (const [lane] of LANES) for (const entry of order) if (!entry.el && entry.lane === lane) pending.push(entry);
    if (!pending.length) {
      unbuilt = false;
      return false;
    }
    const until = performance.now() + 6;
    const fill = screenful();
    let n = 0;
    for (const entry of pending) {
      if (first ? n >= fill : n > 0 && performance.now() > until) break;
      entry.el = renderCard(entry.card);
      n++;
    }
    if (n < pending.length) nextSlice();
    return true;
  }

  function nextSlice() {
    if (building) return;
    const serial = ++slices;
    building = serial;
    const run = () => {
      if (building !== serial) return;
      building = 0;
      if (buildSome(false)) place();
      else showSome();
    };
    // A task queued from a frame's callback runs once that frame is painted; a hidden page
    // paints no frames, so a timer stands in.
    requestAnimationFrame(() => setTimeout(run, 0));
    setTimeout(run, 250);
  }

  // The lane a card is shown in: the running filter also finds running workflows that need
  // attention.
  const shownLane = (entry, f) => (f.status === 'live' && entry.lane === 'needs' && entry.running ? 'live' : entry.lane);

  // Whether a card passes the search, trigger and tag filters. The status filter picks lanes and
  // leaves the cards alone: choosing a status, or none again, flips no card.
  function showing(entry, f) {
    const card = entry.card;
    if (entry.hayOf !== card) {
      entry.hay = searched(card);
      entry.hayOf = card;
    }
    return matches(card, f, entry.hay);
  }
  const laneShown = (lane, f) => !f.status || f.status === lane;

  const shownCount = { needs: 0, live: 0, idle: 0 }; // as placed last

  // Places the cards that changed, when they stay in their lanes: a renamed card moves to its
  // place by name, every other card is left alone. False when the whole board must be placed
  // (a card left its lane, or a lane empties or fills).
  function placeTouched(touched, moved) {
    // Cards still to be shown make the lanes' counts unknown here.
    if (toShow.length) return false;
    const f = store.data.filters;
    for (const entry of touched) if (!entry.el || shownLane(entry, f) !== entry.placed) return false;
    const shown = { ...shownCount };
    for (const entry of touched) {
      const lane = entry.placed;
      const list = attached[lane];
      const at = list.indexOf(entry.el);
      if (at < 0) return false;
      const show = showing(entry, f);
      if (entry.el.hidden === show) {
        entry.el.hidden = !show;
        shown[lane] += show ? 1 : -1;
      }
      if (!moved.includes(entry)) continue;
      // Its place: before the next card in order that is in the same lane. It is moved only
      // when that is not where it is.
      let next = null;
      for (let i = order.indexOf(entry) + 1; i < order.length && !next; i++) {
        const other = order[i];
        if (other.el && other.placed === lane) next = other.el;
      }
      if (next === (list[at + 1] || null)) continue;
      list.splice(at, 1);
      const to = next ? list.indexOf(next) : list.length;
      if (to < 0) return false;
      list.splice(to, 0, entry.el);
      ui.lanes[lane].list.insertBefore(entry.el, next);
    }
    for (const [lane] of LANES) {
      // A shown lane that empties, or one that fills, is placed whole.
      if (!shown[lane] !== !shownCount[lane] && laneShown(lane, f)) return false;
      shownCount[lane] = shown[lane];
      setText(ui.lanes[lane].count, String(shown[lane]));
    }
    TW.activity.tick();
    return true;
  }

  // Cards still to be shown, in page order, as [element, how many cards are shown above it once
  // all are]. Hiding cards costs the browser one layout of the lane, however many go, so they
  // all go at once; but each card shown must be styled and laid out anew, so a keystroke that
  // shows most of a thousand cards would take several frames' time at once. The first frame
  // shows what the window shows (the cards with fewer than `shownFirst` shown above them), so
  // the top of the page is right at once; each frame after shows a share of the rest.
  const SHOWN_PER_FRAME = 240;
  let toShow = [];
  function showSome(shownFirst = 0) {
    let n = 0;
    while (n < toShow.length && (shownFirst ? toShow[n][1] < shownFirst : n < SHOWN_PER_FRAME)) n++;
    for (const [el] of toShow.splice(0, n)) el.hidden = false;
    // The mark tells the board benchmark that the filters' outcome is all on the page.
    if (toShow.length) nextSlice();
    else TW.mark('tw:board-placed');
  }

  // Puts each built card into its lane, in order, and hides what the filters leave out. A
  // keystroke in the search or a filter change only flips `hidden` on the cards whose match
  // changed: moving a thousand cards in and out of the page costs far more than a frame.
  function place() {
    if (!mounted()) return;
    const f = store.data.filters;
    if (ui.search.value !== f.query) ui.search.value = f.query;
    for (const key of ['status', 'trigger', 'tag']) if (ui[key].value !== f[key]) ui[key].value = f[key];
    const perLane = { needs: [], live: [], idle: [] };
    const shown = { needs: 0, live: 0, idle: 0 };
    const showsOf = { needs: [], live: [], idle: [] };
    for (const entry of order) {
      if (!entry.el) continue;
      const lane = shownLane(entry, f);
      perLane[lane].push(entry.el);
      const show = showing(entry, f);
      if (!show && !entry.el.hidden) entry.el.hidden = true;
      else if (show && entry.el.hidden) showsOf[lane].push([entry.el, shown[lane]]);
      entry.placed = lane;
      if (show) shown[lane]++;
    }
    // A lane with cards stays on the page while the filters show none of them or the status
    // filter leaves it out: putting hundreds of cards back into the page, or a lane that was
    // out of the layout, costs far more than showing them again. Out of sight, it keeps its
    // cards' boxes but is neither drawn nor read out.
    const sections = [];
    let visible = 0;
    // The cards of the lanes in sight first, in page order; those of the others can wait.
    toShow = [];
    const later = [];
    for (const [lane] of LANES) {
      const { section, count, list } = ui.lanes[lane];
      const els = perLane[lane];
      const was = attached[lane];
      if (els.length !== was.length || els.some((el, i) => el !== was[i])) sync(list, els);
      attached[lane] = els;
      shownCount[lane] = shown[lane];
      setText(count, String(shown[lane]));
      const show = shown[lane] > 0 && laneShown(lane, f);
      if (section.hasAttribute('aria-hidden') === show) {
        if (show) section.removeAttribute('aria-hidden');
        else section.setAttribute('aria-hidden', 'true');
      }
      if (els.length) sections.push(section);
      if (show) {
        for (const [el, before] of showsOf[lane]) toShow.push([el, visible + before]);
        visible += shown[lane];
      } else {
        for (const [el] of showsOf[lane]) later.push([el, Infinity]);
      }
    }
    toShow.push(...later);
    const active = filtersActive(f);
    setText(ui.empty, active ? '没有符合筛选条件的工作流。' : '还没有工作流。连接你的 Agent 后，即可让它创建工作流。');
    if (!visible) sections.push(ui.empty);
    sync(ui.lanesEl, sections);
    ui.clear.hidden = !active;
    // What the window shows at once: a screenful of cards and a row more.
    showSome(screenful(1));
    TW.activity.tick();
  }

  store.subscribe(['filters'], () => place());

  // A click on a card that is not on a control opens the workflow page.
  document.addEventListener('click', (ev) => {
    if (ev.defaultPrevented || ev.button !== 0) return;
    const card = ev.target.closest('.card[data-flow]');
    if (!card) return;
    if (ev.target.closest('button, a, input, select, textarea, label, [role="button"], [data-action]')) return;
    if (TW.userSelecting()) return;
    TW.shell.navigate('#workflow/' + card.dataset.flow);
  });

  return { mount, mounted, update, matches, cards: () => built.size };
})());
