// Small building blocks shared by the views: elements, modal dialogs and notices.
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

// A modal dialog. `fields` are inputs ({name, label, type, value, options}); `buttons` are
// {label, value, primary, danger}. Resolves with {button, values}; Escape answers `cancelValue`.
// `signal` (an AbortSignal) closes the dialog with `cancelValue` when the question lapses.
export function dialog({ title, body = [], fields = [], buttons, warning = false, cancelValue = 'cancel', signal }) {
  return new Promise((resolve) => {
    const inputs = new Map();
    const form = el('form', { class: 'dialog' + (warning ? ' warning' : ''), 'data-dialog': title });
    form.append(el('h2', {}, title));
    for (const line of body) form.append(line instanceof Node ? line : el('p', {}, line));
    for (const f of fields) {
      let input;
      if (f.type === 'select') {
        input = el('select', { name: f.name },
          f.options.map((o) => el('option', { value: o.value, selected: o.value === f.value }, o.label)));
      } else if (f.type === 'textarea') {
        input = el('textarea', { name: f.name, rows: 4, spellcheck: 'false' });
        input.value = f.value ?? '';
      } else {
        input = el('input', { name: f.name, type: f.type || 'text', value: f.value ?? '', autocomplete: 'off' });
      }
      inputs.set(f.name, input);
      form.append(el('label', {}, el('span', {}, f.label), input));
    }
    const row = el('div', { class: 'buttons' });
    let chosen = null;
    const finish = (button) => {
      const values = {};
      for (const [name, input] of inputs) values[name] = input.value;
      overlay.remove();
      resolve({ button, values });
    };
    for (const b of buttons) {
      const button = el('button', {
        type: b.primary ? 'submit' : 'button',
        class: [b.primary && 'primary', b.danger && 'danger'].filter(Boolean).join(' '),
        'data-value': b.value,
        onclick: (e) => { if (!b.primary) { e.preventDefault(); finish(b.value); } else chosen = b.value; },
      }, b.label);
      row.append(button);
    }
    form.append(row);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const primary = buttons.find((b) => b.primary);
      finish(chosen ?? (primary ? primary.value : cancelValue));
    });
    form.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); finish(cancelValue); } });
    const overlay = el('div', { class: 'overlay' }, form);
    if (signal) signal.addEventListener('abort', () => { if (overlay.isConnected) finish(cancelValue); });
    layer().append(overlay);
    const first = form.querySelector('input, select') || form.querySelector('button.primary') || form.querySelector('button');
    if (first) first.focus();
  });
}

// A notice in the corner; errors stay until dismissed.
export function notify(text, kind = 'info') {
  const box = el('div', { class: 'notice ' + kind, role: kind === 'error' ? 'alert' : 'status' },
    el('span', {}, text), el('button', { type: 'button', title: 'Dismiss', onclick: () => box.remove() }, '×'));
  document.getElementById('notices').append(box);
  if (kind !== 'error') setTimeout(() => box.remove(), 8000);
  return box;
}
