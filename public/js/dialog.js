// The one modal dialog, holding a stack of windows: a window opened from another lies over it,
// and closing it shows the one below again as it was. Tab stays inside the dialog, and closing a
// window gives the focus back to the control that opened it.
'use strict';

TW.dialog = (() => {
  const { $, h, appendKids } = TW;
  const dialog = $('dialog');
  const stack = []; // { view, title, review, nodes, opener }
  const closeListeners = [];

  const top = () => stack[stack.length - 1] || null;

  function focusable(root) {
    return Array.from(root.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])'))
      .filter((el) => !el.disabled && !el.closest('[hidden]') && el.getClientRects().length > 0);
  }

  function show(entry) {
    $('dialog-title').textContent = entry.title;
    $('dialog-review').hidden = !entry.review;
    $('dialog-body').replaceChildren(...entry.nodes);
  }

  // Opens a window over whatever is open and returns its view object. With `replace`, the new
  // window takes the top window's place (and its opener).
  function open(view, title, body, options = {}) {
    const holder = h('div');
    appendKids(holder, [body]);
    holder.append(h('p', { class: 'dialog-error', role: 'alert', hidden: true }));
    let opener = document.activeElement;
    const below = top();
    if (below && options.replace) {
      stack.pop();
      opener = below.opener;
    } else if (below) {
      below.nodes = Array.from($('dialog-body').childNodes);
    }
    const entry = { view, title, review: !!options.review, nodes: Array.from(holder.childNodes), opener };
    stack.push(entry);
    show(entry);
    if (!dialog.open) dialog.showModal();
    const first = focusable(dialog)[0];
    if (first) first.focus();
    return view;
  }

  function giveFocusBack(el) {
    if (el && el.isConnected && typeof el.focus === 'function') el.focus({ preventScroll: true });
  }

  function finish(options) {
    if (dialog.open) dialog.close();
    $('dialog-body').replaceChildren();
    $('dialog-review').hidden = true;
    for (const fn of closeListeners) fn(options);
  }

  // Closes the top window; the one below comes back, or the dialog closes.
  function close(options = {}) {
    const entry = stack.pop();
    if (!entry) {
      if (dialog.open) finish(options);
      return;
    }
    const below = top();
    if (below) {
      show(below);
      giveFocusBack(entry.opener);
      return;
    }
    finish(options);
    giveFocusBack(entry.opener);
  }

  // Closes every window (a route change, a lost session, quitting).
  function closeAll(options = {}) {
    if (!stack.length && !dialog.open) return;
    const bottom = stack[0];
    stack.length = 0;
    finish(options);
    if (bottom && !options.keepFocus) giveFocusBack(bottom.opener);
  }

  // Escape closes the top window unless it is busy with something that must finish.
  dialog.addEventListener('cancel', (ev) => {
    ev.preventDefault();
    const entry = top();
    if (entry && entry.view && entry.view.locked) return;
    close();
  });

  // The browser may close the dialog itself (a repeated Escape): forget every window then too.
  dialog.addEventListener('close', () => {
    if (stack.length) closeAll();
  });

  // Tab and Shift+Tab go round inside the dialog.
  dialog.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Tab') return;
    const items = focusable(dialog);
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    const at = document.activeElement;
    if (ev.shiftKey && (at === first || !dialog.contains(at))) {
      ev.preventDefault();
      last.focus();
    } else if (!ev.shiftKey && (at === last || !dialog.contains(at))) {
      ev.preventDefault();
      first.focus();
    }
  });

  // The error line of the top window; `note` shows it as a quiet success note.
  function showError(message, note) {
    const lines = $('dialog-body').querySelectorAll('.dialog-error');
    const line = lines[lines.length - 1];
    if (!line) return;
    line.textContent = message;
    line.classList.toggle('note', !!note);
    line.hidden = false;
  }

  return {
    open, close, closeAll, showError,
    isOpen: () => dialog.open,
    view: () => (top() ? top().view : null),
    depth: () => stack.length,
    contains: (node) => dialog.contains(node),
    onClose: (fn) => closeListeners.push(fn),
  };
})();
