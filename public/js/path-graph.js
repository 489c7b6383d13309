// Workflow path graph: steps as boxes in columns, right-angled wires, and the route a run took.
// Drawn by the <tw-path> element from JSON kept in a template child, so run data never reaches it.
// Everything it offers is under TW.graph.
'use strict';

TW.graph = (() => {

  const SVG_NS = 'http://www.w3.org/2000/svg';

  const GRAPH_SIZES = {
    mini: { w: 18, h: 12, gap: 26, margin: 7, pitch: 18, clear: 13, r: 2, arrow: 3 },
    full: { w: 136, h: 47, gap: 32, margin: 14, pitch: 68, clear: 29, r: 6, arrow: 5 },
  };
  const BEAT_MS = 340;

  function svgEl(tag, attrs, ...kids) {
    const el = document.createElementNS(SVG_NS, tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        el.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined || kid === false) continue;
      el.append(typeof kid === 'string' ? document.createTextNode(kid) : kid);
    }
    return el;
  }

  // --- Structure ------------------------------------------------------------------------------

  function graphDestinations(step, index) {
    let pairs;
    if (step.whenTrue || step.whenFalse) {
      pairs = [];
      if (step.whenTrue) pairs.push([step.whenTrue, '是']);
      if (step.whenFalse) pairs.push([step.whenFalse, '否']);
    } else if (step.next) {
      pairs = [[step.next, '']];
    } else {
      pairs = [];
    }
    return pairs.filter(([target]) => index.has(target));
  }

  // Each step's column comes after all its parents, so forks and joins stay visible.
  function graphColumns(steps) {
    const index = new Map();
    steps.forEach((s, i) => { if (!index.has(s.id)) index.set(s.id, i); });
    const dests = steps.map((s) => graphDestinations(s, index));
    const arrivals = steps.map(() => 0);
    for (const ds of dests) for (const [t] of ds) arrivals[index.get(t)]++;
    const column = steps.map(() => undefined);
    const reached = steps.map(() => false);
    const queue = [];
    steps.forEach((_, i) => { if (arrivals[i] === 0) queue.push(i); });
    while (queue.length) {
      const i = queue.shift();
      reached[i] = true;
      const c = column[i] ?? 0;
      column[i] = c;
      for (const [t] of dests[i]) {
        const j = index.get(t);
        column[j] = Math.max(column[j] ?? 0, c + 1);
        arrivals[j]--;
        if (arrivals[j] === 0) queue.push(j);
      }
    }
    steps.forEach((_, i) => { if (!reached[i]) column[i] = i; });
    const count = steps.length ? Math.max(...column) + 1 : 0;
    const groups = Array.from({ length: count }, () => []);
    steps.forEach((_, i) => groups[column[i]].push(i));
    return { index, dests, column, groups, count };
  }

  // For each column, the farthest column reached by a transition that skips a column; -1 if none.
  function graphJumps(structure) {
    const jumps = Array.from({ length: structure.count }, () => -1);
    structure.dests.forEach((ds, i) => {
      const c = structure.column[i];
      for (const [t] of ds) {
        const tc = structure.column[structure.index.get(t)];
        if (tc > c + 1) jumps[c] = Math.max(jumps[c], tc);
      }
    });
    return jumps;
  }

  // Bands of columns for the folded layout; null when the path cannot be folded cleanly.
  function graphBands(structure, jumps, width, S, mini) {
    const n = structure.count;
    if (mini) return [[0, n]];
    const capacity = Math.max(1, Math.floor((width - 2 * S.margin + S.gap) / (S.w + S.gap)));
    if (n <= capacity) return [[0, n]];
    const cuts = [0];
    let farthest = -1;
    for (let c = 0; c < n - 1; c++) {
      farthest = Math.max(farthest, jumps[c]);
      if (c >= farthest && structure.groups[c].length === 1 && structure.groups[c + 1].length === 1) cuts.push(c + 1);
    }
    cuts.push(n);
    for (let i = 1; i < cuts.length; i++) if (cuts[i] - cuts[i - 1] > capacity) return null;
    const target = Math.ceil(n / Math.ceil(n / capacity));
    const bands = [];
    let start = 0;
    let prev = 0;
    for (const cut of cuts.slice(1)) {
      if (cut - start > target && prev > start) {
        bands.push([start, prev]);
        start = prev;
      }
      prev = cut;
    }
    bands.push([start, n]);
    return bands;
  }

  function graphLayout(steps, width, mini) {
    const S = mini ? GRAPH_SIZES.mini : GRAPH_SIZES.full;
    const structure = graphColumns(steps);
    const jumps = graphJumps(structure);
    const bands = graphBands(structure, jumps, width, S, mini);
    const pos = steps.map(() => ({ x: 0, y: 0, band: 0 }));
    if (!bands) {
      const anyJump = jumps.some((j) => j >= 0);
      const widest = Math.max(...structure.groups.map((g) => g.length));
      const inner = widest * (S.w + S.gap) - S.gap + 2 * S.margin;
      const w = inner + (anyJump ? S.clear : 0);
      const h = structure.count * (S.h + S.gap) - S.gap + 2 * S.margin;
      structure.groups.forEach((group, c) => {
        const rowWidth = group.length * (S.w + S.gap) - S.gap;
        const x0 = (inner - rowWidth) / 2;
        group.forEach((i, r) => { pos[i] = { x: x0 + r * (S.w + S.gap), y: S.margin + c * (S.h + S.gap), band: 0 }; });
      });
      return { S, structure, pos, width: w, height: h, vertical: true, folded: false, skipLevel: () => w - S.margin };
    }
    const perRow = Math.max(...bands.map(([a, b]) => b - a));
    let top = S.margin;
    const levels = [];
    bands.forEach(([a, b], bi) => {
      let rows = 1;
      for (let c = a; c < b; c++) rows = Math.max(rows, structure.groups[c].length);
      for (let c = a; c < b; c++) {
        const group = structure.groups[c];
        const i = c - a;
        const slot = bi % 2 === 0 ? i : perRow - 1 - i;
        group.forEach((step, r) => {
          pos[step] = { x: S.margin + slot * (S.w + S.gap), y: top + ((rows - group.length) / 2 + r) * S.pitch, band: bi };
        });
      }
      const bottom = top + (rows - 1) * S.pitch + S.h;
      const level = bottom + S.clear;
      levels.push(level);
      let jumpHere = false;
      for (let c = a; c < b; c++) if (jumps[c] >= 0) jumpHere = true;
      top = (jumpHere ? level : bottom) + S.gap;
    });
    return {
      S, structure, pos,
      width: perRow * (S.w + S.gap) - S.gap + 2 * S.margin,
      height: top - S.gap + S.margin,
      vertical: false,
      folded: bands.length > 1,
      skipLevel: (band) => levels[band],
    };
  }

  // Points of one wire, in drawing coordinates.
  function wirePoints(L, a, b, skip) {
    const { S } = L;
    const A = L.pos[a];
    const B = L.pos[b];
    const down = L.vertical || (L.folded && A.band !== B.band);
    if (down) {
      const x1 = A.x + S.w / 2, y1 = A.y + S.h, x2 = B.x + S.w / 2, y2 = B.y;
      if (skip && L.vertical) {
        const level = L.skipLevel(A.band);
        return [[x1, y1], [x1, y1 + S.gap / 2], [level, y1 + S.gap / 2], [level, y2 - S.gap / 2], [x2, y2 - S.gap / 2], [x2, y2]];
      }
      if (x1 === x2) return [[x1, y1], [x2, y2]];
      const my = (y1 + y2) / 2;
      return [[x1, y1], [x1, my], [x2, my], [x2, y2]];
    }
    const s = B.x < A.x ? -1 : 1; // right to left inside an odd band: drawn mirrored
    const x1 = s > 0 ? A.x + S.w : A.x, y1 = A.y + S.h / 2;
    const x2 = s > 0 ? B.x : B.x + S.w, y2 = B.y + S.h / 2;
    if (skip) {
      const level = L.skipLevel(A.band);
      const g1 = x1 + s * S.gap / 2, g2 = x2 - s * S.gap / 2;
      return [[x1, y1], [g1, y1], [g1, level], [g2, level], [g2, y2], [x2, y2]];
    }
    if (y1 === y2) return [[x1, y1], [x2, y2]];
    const mx = (x1 + x2) / 2;
    return [[x1, y1], [mx, y1], [mx, y2], [x2, y2]];
  }

  function roundedPath(points, radius) {
    const f = (n) => Math.round(n * 100) / 100;
    let d = 'M' + f(points[0][0]) + ' ' + f(points[0][1]);
    for (let i = 1; i < points.length - 1; i++) {
      const [px, py] = points[i - 1];
      const [cx, cy] = points[i];
      const [nx, ny] = points[i + 1];
      const l1 = Math.hypot(cx - px, cy - py);
      const l2 = Math.hypot(nx - cx, ny - cy);
      const r = Math.min(radius, l1 / 2, l2 / 2);
      if (r <= 0 || l1 === 0 || l2 === 0) { d += 'L' + f(cx) + ' ' + f(cy); continue; }
      const ax = cx - ((cx - px) / l1) * r, ay = cy - ((cy - py) / l1) * r;
      const bx = cx + ((nx - cx) / l2) * r, by = cy + ((ny - cy) / l2) * r;
      d += 'L' + f(ax) + ' ' + f(ay) + 'Q' + f(cx) + ' ' + f(cy) + ' ' + f(bx) + ' ' + f(by);
    }
    const last = points[points.length - 1];
    return d + 'L' + f(last[0]) + ' ' + f(last[1]);
  }

  // --- Route and states -----------------------------------------------------------------------

  function graphTitle(step) {
    const text = step.name || step.id || '';
    const chars = Array.from(text);
    return chars.length > 8 ? chars.slice(0, 7).join('') + '…' : text;
  }

  function graphRoute(steps, run, upto) {
    const replay = upto !== undefined && upto !== null;
    const empty = { route: [], outcome: new Map(), active: null, states: new Map(), replay, anySkipped: false, notTaken: false };
    if (!run) return empty;
    const log = Array.isArray(run.steps) ? run.steps : [];
    const visible = replay ? log.slice(0, Math.max(0, upto + 1)) : log;
    let active = null;
    if (replay) active = visible.length ? visible[visible.length - 1].nodeId : null;
    else if (['running', 'failed', 'interrupted'].includes(run.status)) active = run.current || null;
    const route = visible.map((e) => e.nodeId);
    if (active && route[route.length - 1] !== active) route.push(active);
    const outcome = new Map();
    for (const e of visible) outcome.set(e.nodeId, e.status);
    const onRoute = new Set(route);
    const finalView = run.status === 'succeeded' && (!replay || upto >= log.length - 1);
    const states = new Map();
    let notTaken = false;
    for (const step of steps) {
      const id = step.id;
      const marks = [];
      let label = '';
      if (!replay && active === id && run.status === 'interrupted') {
        marks.push('interrupted'); label = run.needsUnlock ? '待解锁' : '已中断';
      } else if ((!replay && active === id && run.status === 'failed') || (replay && outcome.get(id) === 'failed')) {
        marks.push('broken'); label = '失败';
      } else if (!replay && active === id && run.status === 'running') {
        marks.push('working'); label = '正在执行';
      } else if (outcome.get(id) === 'succeeded') {
        marks.push('completed');
      } else if (outcome.get(id) === 'skipped') {
        marks.push('skipped'); label = '已跳过';
      } else if (finalView && !onRoute.has(id)) {
        marks.push('nottaken'); label = '未走此分支'; notTaken = true;
      }
      if (onRoute.has(id)) marks.push('done');
      if (active === id) marks.push('current');
      states.set(id, { marks, label });
    }
    return { route, outcome, active, states, replay, anySkipped: visible.some((e) => e.status === 'skipped'), notTaken };
  }

  // --- Completion beats -----------------------------------------------------------------------
  // Presentation times per run and log entry, kept across polls so repaints never restart a wait.
  const graphBeats = new Map(); // run id -> Map(entry index -> time)

  const motionQuery = window.matchMedia('(prefers-reduced-motion: reduce)');
  function reducedMotion() {
    return motionQuery.matches;
  }

  // `delta`: the cards that changed, when the state reader knows them ({ cards: [[card, old]] }).
  function recordCompletionBeats(previous, next, delta) {
    const now = Date.now();
    for (const [runId, beats] of graphBeats) {
      for (const [k, t] of beats) if (t + BEAT_MS < now) beats.delete(k);
      if (!beats.size) graphBeats.delete(runId);
    }
    if (!previous || document.visibilityState !== 'visible' || reducedMotion()) return;
    // Cards the state reader kept (the same objects) have no new steps. Cards keep their places
    // between answers, so each is looked for in the same place first.
    const was = previous.workflows || [];
    const changed = delta ? delta.cards : [];
    let byId = null;
    if (!delta) ((next && next.workflows) || []).forEach((card, i) => {
      if (was[i] === card) return;
      let old = was[i] && was[i].id === card.id ? was[i] : null;
      if (!old) {
        byId = byId || new Map(was.map((c) => [c.id, c]));
        old = byId.get(card.id) || null;
      }
      if (old !== card) changed.push([card, old]);
    });
    if (!changed.length) return;
    for (const [card, old] of changed) {
      const before = new Map();
      for (const run of (old && old.runs) || []) before.set(run.id, (run.steps || []).length);
      for (const run of card.runs || []) {
        const from = before.get(run.id) || 0;
        const fresh = [];
        (run.steps || []).forEach((e, i) => { if (i >= from && e.status === 'succeeded') fresh.push(i); });
        if (!fresh.length) continue;
        const beats = graphBeats.get(run.id) || new Map();
        const latest = Math.max(now - 240, ...beats.values());
        const spacing = Math.min(240, (now + 2200 - latest) / fresh.length);
        fresh.forEach((entry, k) => beats.set(entry, Math.max(now, latest + (k + 1) * spacing)));
        graphBeats.set(run.id, beats);
      }
    }
  }

  // --- Drawing --------------------------------------------------------------------------------

  const GLYPHS = {
    branch: 'M6 0.5L11.5 6L6 11.5L0.5 6Z',
    end: 'M1.5 1.5H10.5V10.5H1.5Z',
    star: 'M6 0Q6.8 5.2 12 6Q6.8 6.8 6 12Q5.2 6.8 0 6Q5.2 5.2 6 0Z',
    code: 'M4 2L0.5 6L4 10M8 2L11.5 6L8 10',
    out: 'M5.5 1.5H1.5V10.5H5.5M4.5 6H11.5M8.5 3L11.5 6L8.5 9',
    in: 'M6.5 1.5H10.5V10.5H6.5M0.5 6H7.5M4.5 3L7.5 6L4.5 9',
    other: 'M1.5 1.5H10.5V10.5H1.5ZM4 6H8',
  };
  const MARKS = {
    check: 'M-3.5 0L-1 2.5L3.5 -2.5',
    cross: 'M-3 -3L3 3M3 -3L-3 3',
    pause: 'M-1.8 -3.2V3.2M1.8 -3.2V3.2',
    skip: 'M-3.5 -3L0 0L-3.5 3M0.5 -3L4 0L0.5 3',
  };

  function glyphFor(kind) {
    kind = kind || '';
    if (kind === 'branch') return GLYPHS.branch;
    if (kind === 'end') return GLYPHS.end;
    if (kind === 'model_json') return GLYPHS.star;
    if (kind === 'code' || kind === 'transform') return GLYPHS.code;
    if (kind.startsWith('write') || kind === 'send_scheduled_mail') return GLYPHS.out;
    if (/^(read|list|http|public)/.test(kind)) return GLYPHS.in;
    return GLYPHS.other;
  }

  let graphSerial = 0;

  // A glyph's path moved to its place in the box. Baked into the path rather than a transform
  // attribute: each transform is one more paint property, and a 50-step graph had 100 of them.
  // Only the absolute commands the constants above use (M L Q H V Z).
  const placed = new Map();
  function placePath(d, dx, dy) {
    const key = d + '@' + dx + ',' + dy;
    let out = placed.get(key);
    if (out === undefined) {
      out = d.replace(/([MLQHV])([^MLQHVZ]*)/g, (_, cmd, args) => {
        const n = args.trim().split(/[\s,]+/).map(Number);
        if (cmd === 'H') return 'H' + (n[0] + dx);
        if (cmd === 'V') return 'V' + (n[0] + dy);
        return cmd + n.map((v, i) => (i % 2 ? v + dy : v + dx)).join(' ');
      });
      placed.set(key, out);
    }
    return out;
  }

  function buildGraph(data, width) {
    const steps = Array.isArray(data.steps) ? data.steps : [];
    const mini = !!data.mini;
    if (!steps.length) {
      return mini ? null : Object.assign(document.createElement('p'), { className: 'graph-empty', textContent: '此版本没有步骤。' });
    }
    const L = graphLayout(steps, width, mini);
    const S = L.S;
    const run = data.run || null;
    const R = graphRoute(steps, run, data.upto);
    const now = Date.now();
    const useBeats = run && !R.replay && !reducedMotion() && (mini || data.scope === 'active' || (data.scope === 'run' && run.status === 'running'));
    const beats = useBeats ? graphBeats.get(run.id) : null;
    const nodeBeat = new Map();
    let lastBeatEnd = 0;
    if (beats) {
      (run.steps || []).forEach((e, i) => {
        const t = beats.get(i);
        if (t === undefined) return;
        nodeBeat.set(e.nodeId, t);
        lastBeatEnd = Math.max(lastBeatEnd, t + BEAT_MS);
      });
    }
    const revealAt = lastBeatEnd > now ? lastBeatEnd : 0;
    const serial = ++graphSerial;

    // The thumbnail is drawn a little larger than its units so it reads on a card. A vertical
    // graph (one that cannot fold) wider than its panel is drawn smaller to fit, down to 80 %;
    // past that the panel scrolls, as labels would be too small to read.
    const scale = mini ? 1.35 : (L.vertical && width > 0 && L.width > width ? Math.max(0.8, width / L.width) : 1);
    const svg = svgEl('svg', {
      width: Math.round(L.width * scale), height: Math.round(L.height * scale), viewBox: '0 0 ' + L.width + ' ' + L.height,
      class: 'graph', role: mini ? null : 'group', 'aria-label': mini ? null : '工作流执行路径', 'aria-hidden': mini ? 'true' : null,
      focusable: 'false',
    });
    if (!mini) {
      svg.append(svgEl('defs', null,
        svgEl('linearGradient', { id: 'tw-sheen-' + serial, x1: '0', x2: '1', y1: '0', y2: '0' },
          svgEl('stop', { offset: '0', 'stop-color': 'currentColor', 'stop-opacity': '0' }),
          svgEl('stop', { offset: '0.5', 'stop-color': 'currentColor', 'stop-opacity': '0.22' }),
          svgEl('stop', { offset: '1', 'stop-color': 'currentColor', 'stop-opacity': '0' })),
        // Long kind labels stop at the box's edge.
        svgEl('clipPath', { id: 'tw-label-' + serial }, svgEl('rect', { x: 0, y: 0, width: S.w - 8, height: S.h }))));
    }
    const labelClip = 'url(#tw-label-' + serial + ')';

    // Wires: all transitions, then the taken ones on top.
    const taken = new Set();
    for (let i = 1; i < R.route.length; i++) taken.add(R.route[i - 1] + '\u0000' + R.route[i]);
    const radius = Math.min(6, S.gap / 8);
    const plain = svgEl('g', { class: 'g-wires' });
    const over = svgEl('g', { class: 'g-wires taken' });
    const labels = svgEl('g', { class: 'g-labels' });
    steps.forEach((step, i) => {
      for (const [target, label] of L.structure.dests[i]) {
        const j = L.structure.index.get(target);
        const skip = L.structure.column[j] - L.structure.column[i] > 1;
        const pts = wirePoints(L, i, j, skip);
        const isTaken = taken.has(step.id + '\u0000' + target);
        // Arrow tip just short of the target; the line stops at the arrow's base.
        const [ex, ey] = pts[pts.length - 1];
        const [qx, qy] = pts[pts.length - 2];
        const len = Math.hypot(ex - qx, ey - qy) || 1;
        const ux = (ex - qx) / len, uy = (ey - qy) / len;
        const tipX = ex - ux, tipY = ey - uy;
        const baseX = tipX - ux * S.arrow, baseY = tipY - uy * S.arrow;
        const linePts = pts.slice(0, -1).concat([[baseX, baseY]]);
        const cls = isTaken ? ' taken' : '';
        let extra = {};
        if (isTaken) {
          const tState = R.states.get(target);
          const t = nodeBeat.get(target);
          if (t !== undefined && t + BEAT_MS > now && tState && tState.marks.includes('completed')) {
            extra = { class: 'beat', style: '--beat-delay:' + Math.round(t - now) + 'ms' };
          } else if (revealAt && tState && tState.marks.includes('working')) {
            extra = { class: 'reveal', style: '--reveal-delay:' + Math.max(0, Math.round(revealAt - 120 - now)) + 'ms' };
          }
        }
        const group = isTaken ? over : plain;
        const wire = svgEl('g', { class: extra.class || null, style: extra.style || null },
          svgEl('path', { class: 'g-wire' + cls, d: roundedPath(linePts, radius) }),
          svgEl('path', {
            class: 'g-arrow' + cls,
            d: 'M' + tipX + ' ' + tipY + 'L' + (baseX - uy * S.arrow * 0.7) + ' ' + (baseY + ux * S.arrow * 0.7) +
              'L' + (baseX + uy * S.arrow * 0.7) + ' ' + (baseY - ux * S.arrow * 0.7) + 'Z',
          }));
        if (extra.class === 'beat') wire.firstChild.classList.add('beat');
        group.append(wire);
        if (!mini && label) {
          // Next to the wire where it turns towards its target, or halfway along a straight one.
          let x, y;
          if (pts.length >= 4) {
            const [bx, by] = pts[1];
            const [cx, cy] = pts[2];
            // Beside the bend, on the side away from the target's arrow.
            if (bx === cx) { x = bx + (pts[pts.length - 1][0] >= bx ? -13 : 3); y = cy + (cy > by ? -4 : 12); } else { x = cx + 4; y = by + (cy > by ? 12 : -4); }
          } else {
            x = (pts[0][0] + pts[1][0]) / 2 - 5;
            y = (pts[0][1] + pts[1][1]) / 2 - 5;
          }
          labels.append(svgEl('text', { class: 'g-label', x, y }, label));
        }
      }
    });
    svg.append(plain, over, labels);

    const stepAvailable = TW.actions.ready('step');
    steps.forEach((step, i) => {
      const p = L.pos[i];
      const st = R.states.get(step.id) || { marks: [], label: '' };
      const marks = st.marks.filter((m) => m !== 'working' || !revealAt);
      const working = st.marks.includes('working');
      const title = graphTitle(step);
      const g = svgEl('g', { class: 'g-node ' + marks.join(' '), transform: 'translate(' + p.x + ' ' + p.y + ')' });
      const t = nodeBeat.get(step.id);
      if (t !== undefined && t + BEAT_MS > now && st.marks.includes('completed')) {
        g.classList.add('beat');
        g.setAttribute('style', '--beat-delay:' + Math.round(t - now) + 'ms');
      }
      const kindText = TW.kindLabel(step.kind);
      g.append(svgEl('title', null, [kindText, step.name || step.id, st.label].filter(Boolean).join(' · ')));
      g.append(svgEl('rect', { class: 'g-box', width: S.w, height: S.h, rx: S.r }));
      if (!mini) {
        g.setAttribute('role', 'button');
        g.setAttribute('tabindex', '0');
        g.setAttribute('data-action', 'step');
        g.setAttribute('data-node', step.id);
        g.setAttribute('data-scope', data.scope || 'flow');
        if (data.workflowId) g.setAttribute('data-flow', data.workflowId);
        if (run) g.setAttribute('data-run', run.id);
        if (!stepAvailable) g.setAttribute('aria-disabled', 'true');
        g.setAttribute('aria-label', '查看步骤 ' + title + (st.label ? '，' + st.label : ''));
        g.append(svgEl('path', { class: 'g-glyph', d: placePath(glyphFor(step.kind), 11, 10) }));
        const stop = st.marks.includes('interrupted') || st.marks.includes('broken');
        g.append(svgEl('text', { class: 'g-kind', x: 30, y: 20, 'clip-path': labelClip }, stop ? st.label : kindText));
        g.append(svgEl('text', { class: 'g-title', x: 11, y: 38 }, title));
        const mark = st.marks.includes('broken') ? 'cross' : st.marks.includes('interrupted') ? 'pause'
          : st.marks.includes('skipped') ? 'skip' : st.marks.includes('completed') ? 'check' : null;
        if (mark) {
          g.append(svgEl('circle', { class: 'g-mark-bg', cx: S.w - 13, cy: 13, r: 8 }));
          g.append(svgEl('path', { class: 'g-mark ' + mark, d: placePath(MARKS[mark], S.w - 13, 13) }));
        }
      }
      if (working) {
        // Working marks wait until the last completion beat of the run has played.
        const layer = svgEl('g', {
          class: 'g-node working' + (revealAt ? ' reveal' : ''),
          style: revealAt ? '--reveal-delay:' + Math.max(0, Math.round(revealAt - now)) + 'ms' : null,
        });
        layer.append(svgEl('rect', { class: 'g-box', width: S.w, height: S.h, rx: S.r }));
        if (!mini) {
          const clipId = 'tw-clip-' + serial + '-' + i;
          layer.append(svgEl('clipPath', { id: clipId }, svgEl('rect', { width: S.w, height: S.h, rx: S.r })));
          layer.append(svgEl('rect', { class: 'g-sheen', width: S.w, height: S.h, fill: 'url(#tw-sheen-' + serial + ')', 'clip-path': 'url(#' + clipId + ')', style: 'color: var(--blue)' }));
          layer.append(svgEl('path', { class: 'g-glyph', d: placePath(glyphFor(step.kind), 11, 10) }));
          layer.append(svgEl('text', { class: 'g-title', x: 11, y: 38 }, title));
          // The bars and "运行中" take the kind label's place; the kind stays in the tooltip.
          const bars = svgEl('g', { transform: 'translate(30 9)' },
            svgEl('rect', { class: 'g-bar', x: 0, y: 2, width: 2.5, height: 9, rx: 1 }),
            svgEl('rect', { class: 'g-bar', x: 4, y: 2, width: 2.5, height: 9, rx: 1 }),
            svgEl('rect', { class: 'g-bar', x: 8, y: 2, width: 2.5, height: 9, rx: 1 }),
            svgEl('text', { class: 'g-run-label', x: 15, y: 10.5 }, '运行中'));
          layer.append(bars);
        }
        g.append(layer);
      }
      svg.append(g);
    });
    svg._route = R;
    return svg;
  }

  // Thumbnails are drawn when they come near the window: a board of a thousand cards draws the
  // few in view first, and the rest as the user scrolls to them. A board card is rendered only
  // near the window (content-visibility: auto), and the browser says when that starts: the
  // thumbnail waits for that. (An observer of every thumbnail would make each frame that moves
  // anything check a thousand more boxes against the window.) Elsewhere, or in a browser that
  // does not say, an intersection observer watches the thumbnail itself.
  const RENDER_EVENT = 'contentvisibilityautostatechange';
  const rendered = new WeakMap(); // card element -> whether the browser renders its content
  const byRendering = typeof window.ContentVisibilityAutoStateChangeEvent === 'function';
  if (byRendering) {
    document.addEventListener(RENDER_EVENT, (e) => {
      rendered.set(e.target, !e.skipped);
      if (e.skipped) return;
      for (const el of e.target.querySelectorAll('tw-path.mini')) if (!el.drawn) el.draw();
    }, true);
  }
  const nearView = 'IntersectionObserver' in window ? new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      nearView.unobserve(e.target);
      if (!e.target.drawn) e.target.draw();
    }
  }, { rootMargin: '600px 0px' }) : null;

  function drawWhenNear(el) {
    const card = byRendering ? el.closest('.card') : null;
    if (card) {
      // A card the browser already renders draws at once; any other waits for the event.
      if (rendered.get(card)) el.draw();
      return;
    }
    if (nearView) nearView.observe(el);
    else el.draw();
  }

  class TwPath extends HTMLElement {
    connectedCallback() {
      // A board card filtered out and back keeps its drawing: only a new width redraws.
      if (!this.data) {
        const template = this.querySelector('template');
        try {
          this.data = JSON.parse(template ? template.content.textContent : '{}');
        } catch (e) {
          this.data = {};
        }
        this.classList.toggle('mini', !!this.data.mini);
      }
      if (this.data.mini) {
        if (!this.drawn) drawWhenNear(this);
        return;
      }
      if (!this.drawn || this.clientWidth !== this.drawnWidth) this.draw();
      if (!this.data.mini && 'ResizeObserver' in window) {
        this.observer = new ResizeObserver(() => {
          if (this.clientWidth !== this.drawnWidth) this.draw();
        });
        this.observer.observe(this);
      }
    }

    disconnectedCallback() {
      if (nearView) nearView.unobserve(this);
      if (this.observer) this.observer.disconnect();
      this.observer = null;
    }

    draw() {
      const active = this.data.mini ? null : document.activeElement;
      const focused = active && this.contains(active) && active.getAttribute ? active.getAttribute('data-node') : null;
      // The thumbnail never folds, so it need not measure (measuring forces a layout per card).
      let width = 0;
      if (!this.data.mini) {
        width = this.clientWidth || (this.parentElement ? this.parentElement.clientWidth : 0) || 720;
        this.drawnWidth = this.clientWidth;
      }
      this.drawn = true;
      for (const child of Array.from(this.children)) if (child.tagName !== 'TEMPLATE') child.remove();
      const drawing = buildGraph(this.data, width);
      if (drawing) this.append(drawing);
      if (focused) {
        const again = Array.from(this.querySelectorAll('[data-node]')).find((n) => n.getAttribute('data-node') === focused);
        if (again) again.focus({ preventScroll: true });
      }
    }
  }
  if (!customElements.get('tw-path')) customElements.define('tw-path', TwPath);

  function reduceRunForGraph(run) {
    if (!run) return null;
    return {
      id: run.id,
      workflowId: run.workflowId,
      current: run.current || '',
      status: run.status,
      needsUnlock: TW.runNeedsUnlock(run),
      steps: (run.steps || []).map((e) => ({ nodeId: e.nodeId, status: e.status })),
    };
  }

  function reduceStepsForGraph(steps) {
    return (steps || []).map((s) => {
      const out = { id: s.id, name: s.name, kind: s.kind };
      if (s.next) out.next = s.next;
      if (s.whenTrue) out.whenTrue = s.whenTrue;
      if (s.whenFalse) out.whenFalse = s.whenFalse;
      return out;
    });
  }

  // A graph element; the full one comes with the activity line of a running run and a legend.
  function graphPanel({ steps, run = null, mini = false, scope = 'flow', upto = null, workflowId = '' }) {
    const data = { steps: reduceStepsForGraph(steps), run: reduceRunForGraph(run), mini, scope, upto, workflowId };
    const el = document.createElement('tw-path');
    const template = document.createElement('template');
    template.content.append(JSON.stringify(data));
    el.append(template);
    if (mini) return el;
    const wrap = document.createElement('div');
    wrap.className = 'graph-panel';
    const scroller = document.createElement('div');
    scroller.className = 'graph-full';
    scroller.append(el);
    wrap.append(scroller);
    if (!data.steps.length) return wrap;
    if (run && run.status === 'running' && (upto === null || upto === undefined) && TW.activity) {
      wrap.append(TW.activity.line(run));
    }
    const R = graphRoute(data.steps, data.run, upto);
    const legend = document.createElement('div');
    legend.className = 'legend';
    const item = (cls, text, glyph) => {
      const span = document.createElement('span');
      if (glyph) {
        span.append(svgEl('svg', { viewBox: '-6 -6 12 12', 'aria-hidden': 'true' }, svgEl('path', { class: 'g-mark skip', d: MARKS.skip })));
      } else {
        const i = document.createElement('i');
        if (cls) i.className = cls;
        span.append(i);
      }
      span.append(text);
      legend.append(span);
    };
    item('', '定义的路径');
    if (run) item('taken', '本次经过');
    if (R.notTaken) item('nottaken', '未走此分支');
    if (R.anySkipped) item('', '已跳过', true);
    wrap.append(legend);
    return wrap;
  }

  return {
    SIZES: GRAPH_SIZES, beats: graphBeats,
    columns: graphColumns, layout: graphLayout, wirePoints, route: graphRoute, title: graphTitle,
    build: buildGraph, panel: graphPanel, recordBeats: recordCompletionBeats,
  };
})();
