// Reads the state route off the page's thread: a large workspace answers with a megabyte of JSON,
// and receiving and parsing it on the page would stall the board for every poll that changed
// anything. The page sends { op: 'read', id, tag }; the worker asks with that tag and posts back
// one answer per read:
//   { id, failed }                    the request itself failed (the browser's error text);
//   { id, status: 304, receivedAt }   not modified;
//   { id, status, error }             any other status outside 200 to 299;
//   { id, status, tag, receivedAt, changed, head, order, cards }
//                                     a full answer: the top-level facts, the workflow IDs in
//                                     order (null when they are those of the last answer
//                                     posted), and the JSON text of an array of the cards whose
//                                     text differs from the last full answer posted;
//   { id, status, tag, receivedAt, changed, whole }
//                                     a full answer without keyed cards, parsed whole (or null).
// The page merges every full answer it is posted, in order, also the ones it then drops, so the
// cards it holds are always those of the last answer posted here; that is what the next answer
// is compared with.
'use strict';

let lastText = null; // the last full answer's text
let cardTexts = new Map(); // workflow ID -> its card's JSON text in that answer
let lastOrder = null; // its workflow IDs in order, when it had keyed cards

self.onmessage = (ev) => {
  const msg = ev.data || {};
  if (msg.op === 'read') read(msg.id, typeof msg.tag === 'string' ? msg.tag : '');
};

// The page's clock differs from the worker's: times travel as absolute milliseconds.
const now = () => performance.timeOrigin + performance.now();

async function read(id, tag) {
  let res;
  let text;
  let receivedAt;
  try {
    const headers = {};
    if (tag) headers['If-None-Match'] = tag;
    res = await fetch('/api/state?view=board', { credentials: 'same-origin', cache: 'no-store', headers });
    receivedAt = now();
    if (res.status === 304) {
      self.postMessage({ id, status: 304, receivedAt });
      return;
    }
    text = await res.text();
  } catch (err) {
    self.postMessage({ id, failed: (err && err.message) || String(err) });
    return;
  }
  let body = null;
  if (text) {
    try { body = JSON.parse(text); } catch (e) { body = null; }
  }
  if (res.status < 200 || res.status > 299) {
    const error = body && typeof body.error === 'string' && body.error ? body.error : '';
    self.postMessage({ id, status: res.status, error });
    return;
  }
  const answer = { id, status: res.status, tag: res.headers.get('ETag') || '', receivedAt, changed: text !== lastText };
  if (!answer.changed && body && Array.isArray(body.workflows) && cardTexts.size === body.workflows.length) {
    // The same text again: every card is the one the page holds.
    Object.assign(answer, { head: headOf(body), order: lastOrder ? null : Array.from(cardTexts.keys()), cards: '[]' });
    lastOrder = Array.from(cardTexts.keys());
    self.postMessage(answer);
    return;
  }
  lastText = text;
  const keyed = body && typeof body === 'object' && !Array.isArray(body) && Array.isArray(body.workflows) ? cardsOf(body.workflows) : null;
  if (!keyed) {
    cardTexts = new Map();
    lastOrder = null;
    answer.whole = body;
    self.postMessage(answer);
    return;
  }
  const fresh = [];
  for (const [key, json] of keyed) if (cardTexts.get(key) !== json) fresh.push(json);
  cardTexts = keyed;
  answer.head = headOf(body);
  // The IDs in order, or null when they are those of the last answer posted: then the page
  // needs only put the cards posted in their places.
  const order = Array.from(keyed.keys());
  const same = lastOrder && lastOrder.length === order.length && order.every((id, i) => id === lastOrder[i]);
  answer.order = same ? null : order;
  lastOrder = order;
  // One string crosses to the page far faster than a thousand cloned objects, and the page
  // parses it in one go.
  answer.cards = '[' + fresh.join(',') + ']';
  self.postMessage(answer);
}

// The answer's top-level facts: everything but the cards.
function headOf(body) {
  const head = {};
  for (const key of Object.keys(body)) if (key !== 'workflows') head[key] = body[key];
  return head;
}

// Each card's JSON text by workflow ID, in order; null when a card has no ID of its own (or
// shares one), so that cards cannot be told apart.
function cardsOf(list) {
  const keyed = new Map();
  for (const card of list) {
    if (!card || typeof card !== 'object' || typeof card.id !== 'string' || keyed.has(card.id)) return null;
    keyed.set(card.id, JSON.stringify(card));
  }
  return keyed;
}
