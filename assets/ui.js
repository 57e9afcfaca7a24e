// Small building blocks shared by the views: elements, modal dialogs, pop-up menus and notices.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value == null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child == null || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

const layer = () => document.getElementById('dialogs');

function fieldInput(f) {
  if (f.type === 'select') {
    const option = (o) => el('option', { value: o.value, selected: o.value === f.value }, o.label);
    const select = el('select', { name: f.name },
      f.options.map((o) => (o.group ? el('optgroup', { label: o.group }, o.options.map(option)) : option(o))));
    // Entries that take a while to find (files, fonts) join the list when they arrive.
    if (f.more) {
      f.more.then((extra) => {
        const have = new Set([...select.options].map((o) => o.value));
        for (const o of extra) if (!have.has(o.value)) select.append(option(o));
      }, () => {});
    }
    return select;
  }
  if (f.type === 'textarea') {
    const input = el('textarea', { name: f.name, rows: 4, spellcheck: 'false', placeholder: f.placeholder });
    input.value = f.value ?? '';
    return input;
  }
  if (f.type === 'checkbox') return el('input', { name: f.name, type: 'checkbox', checked: !!f.value });
  return el('input', { name: f.name, type: f.type || 'text', value: f.value ?? '', autocomplete: 'off',
    placeholder: f.placeholder, list: f.list, min: f.min, max: f.max });
}

// A modal dialog. `fields` are inputs ({name, label, type, value, options, more, hint, show}); a
// field's `show(values)` decides whether it is shown for the values of the others. `buttons`
// are {label, value, primary, danger}. Resolves with {button, values}; Escape answers
// `cancelValue`. `signal` (an AbortSignal) closes the dialog with `cancelValue` when the
// question lapses. `error` is a line shown first, in the error colour. `name` tells dialogs of
// one kind apart (data-dialog); it is the title unless given.
export function dialog({ title, name, body = [], fields = [], buttons, warning = false, cancelValue = 'cancel', signal, error }) {
  return new Promise((resolve) => {
    const inputs = new Map();
    const rows = [];
    const form = el('form', { class: 'dialog' + (warning ? ' warning' : ''), 'data-dialog': name || title });
    form.append(el('h2', {}, title));
    if (error) form.append(el('p', { class: 'dialog-error', role: 'alert' }, error));
    for (const line of body) form.append(line instanceof Node ? line : el('p', {}, line));
    const values = () => {
      const out = {};
      for (const [name, input] of inputs) out[name] = input.type === 'checkbox' ? input.checked : input.value;
      return out;
    };
    const relayout = () => {
      const now = values();
      for (const { f, row } of rows) if (f.show) row.hidden = !f.show(now);
    };
    for (const f of fields) {
      const input = fieldInput(f);
      inputs.set(f.name, input);
      const row = f.type === 'checkbox'
        ? el('label', { class: 'check', 'data-row': f.name }, input, el('span', {}, f.label))
        : el('label', { 'data-row': f.name }, el('span', {}, f.label), input, f.hint ? el('small', {}, f.hint) : null);
      rows.push({ f, row });
      form.append(row);
      input.addEventListener('change', relayout);
      input.addEventListener('input', relayout);
    }
    relayout();
    const row = el('div', { class: 'buttons' });
    let chosen = null;
    // Keys go back to the field or terminal they were typed into when the dialog opened. A
    // button that opened it gets no focus back: its view decides where the keys go next.
    const before = document.activeElement;
    const typedInto = before && before.matches('input, textarea, select, [contenteditable]');
    const finish = (button) => {
      const out = values();
      overlay.remove();
      if (typedInto && before.isConnected && !layer().childElementCount) before.focus();
      resolve({ button, values: out });
    };
    for (const b of buttons) {
      row.append(el('button', {
        type: b.primary ? 'submit' : 'button',
        class: [b.primary && 'primary', b.danger && 'danger'].filter(Boolean).join(' '),
        'data-value': b.value,
        onclick: (e) => { if (!b.primary) { e.preventDefault(); finish(b.value); } else chosen = b.value; },
      }, b.label));
    }
    form.append(row);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const primary = buttons.find((b) => b.primary);
      finish(chosen ?? (primary ? primary.value : cancelValue));
    });
    form.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(cancelValue); }
    });
    const overlay = el('div', { class: 'overlay' }, form);
    if (signal) signal.addEventListener('abort', () => { if (overlay.isConnected) finish(cancelValue); });
    layer().append(overlay);
    const first = [...form.querySelectorAll('input, select, textarea')].find((i) => !i.closest('[hidden]')) ||
      form.querySelector('button.primary') || form.querySelector('button');
    if (first) first.focus();
  });
}

// A pop-up menu below `anchor`: `items` are {label, action, run, danger} or null for a rule.
// It closes on a choice, a click elsewhere or Escape.
let openMenu = null;
export function menu(anchor, items, name) {
  closeMenu();
  const box = el('div', { class: 'menu', role: 'menu', 'data-menu': name },
    items.map((item) => (item ? el('button', {
      type: 'button', role: 'menuitem', 'data-action': item.action, class: item.danger ? 'danger' : '',
      onclick: (e) => { e.stopPropagation(); closeMenu(); item.run(); },
    }, item.label) : el('hr'))));
  document.body.append(box);
  const r = anchor.getBoundingClientRect();
  const left = Math.min(r.left, window.innerWidth - box.offsetWidth - 4);
  const below = r.bottom + box.offsetHeight < window.innerHeight;
  box.style.left = Math.max(4, left) + 'px';
  box.style.top = (below ? r.bottom + 2 : Math.max(4, r.top - box.offsetHeight - 2)) + 'px';
  const away = (e) => { if (!box.contains(e.target)) closeMenu(); };
  const key = (e) => { if (e.key === 'Escape') { e.preventDefault(); closeMenu(); } };
  setTimeout(() => document.addEventListener('mousedown', away, true), 0);
  document.addEventListener('keydown', key, true);
  openMenu = { box, away, key };
  box.querySelector('button')?.focus();
  return box;
}
export function closeMenu() {
  if (!openMenu) return;
  openMenu.box.remove();
  document.removeEventListener('mousedown', openMenu.away, true);
  document.removeEventListener('keydown', openMenu.key, true);
  openMenu = null;
}

// How long a notice that is not an error stays.
const NOTICE_MS = 6000;

// A notice in the corner. Errors stay until dismissed; others go by themselves. The same
// notice again counts up on the one shown instead of adding another.
export function notify(text, kind = 'info') {
  const notices = document.getElementById('notices');
  const same = [...notices.children].find((n) => n.dataset.kind === kind && n.dataset.text === text);
  if (same) {
    const count = Number(same.dataset.count || '1') + 1;
    same.dataset.count = String(count);
    same.querySelector('.notice-count').textContent = '×' + count;
    same.restartTimer?.();
    return same;
  }
  const box = el('div', { class: 'notice ' + kind, role: kind === 'error' ? 'alert' : 'status',
    'data-kind': kind, 'data-text': text, 'data-count': '1' },
  el('span', { class: 'notice-text' }, text), el('span', { class: 'notice-count' }),
  el('button', { type: 'button', class: 'notice-close', title: 'Dismiss', onclick: () => box.remove() }, '×'));
  if (kind !== 'error') {
    let timer = 0;
    box.restartTimer = () => { clearTimeout(timer); timer = setTimeout(() => box.remove(), NOTICE_MS); };
    box.restartTimer();
  }
  notices.append(box);
  return box;
}
