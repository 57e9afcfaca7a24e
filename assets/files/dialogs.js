// The file browser's questions: a name (with permission bits on the server), permissions, a
// file that would be overwritten, and deletion. Built like the shared dialogs (ui.js) with
// check boxes added.
import { el, dialog } from '../ui.js';
import { rightsOf } from './sides.js';

// A modal form: `build(form)` adds the contents and returns a function that reads the answer
// for a button's value. Resolves with that answer, or with `read('cancel')` on Escape.
function modal(title, build, buttons) {
  return new Promise((resolve) => {
    const form = el('form', { class: 'dialog', 'data-dialog': title }, el('h2', {}, title));
    const read = build(form);
    const finish = (value) => { overlay.remove(); resolve(read(value)); };
    const row = el('div', { class: 'buttons' });
    for (const b of buttons) {
      row.append(el('button', { type: b.primary ? 'submit' : 'button', 'data-value': b.value,
        class: [b.primary && 'primary', b.danger && 'danger'].filter(Boolean).join(' '),
        onclick: (e) => { e.preventDefault(); finish(b.value); } }, b.label));
    }
    form.append(row);
    form.addEventListener('submit', (e) => { e.preventDefault(); finish(buttons.find((b) => b.primary)?.value ?? 'cancel'); });
    form.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); finish('cancel'); } });
    const overlay = el('div', { class: 'overlay' }, form);
    document.getElementById('dialogs').append(overlay);
    (form.querySelector('input[type=text]') || form.querySelector('button.primary') || form.querySelector('button'))?.focus();
  });
}

const WHO = ['owner', 'group', 'others'];
const WHAT = [['r', 'read'], ['w', 'write'], ['x', 'execute']];

// Nine check boxes for the bits of `mode`, and the octal form beside them. Returns the
// element and a function that reads the mode back.
function modeGrid(mode) {
  const octal = el('code', { class: 'mode-octal' });
  const boxes = [];
  const show = () => { octal.textContent = read().toString(8).padStart(3, '0') + ' ' + rightsOf(read()); };
  const read = () => boxes.reduce((m, b) => (b.input.checked ? m | b.bit : m), 0);
  const grid = el('table', { class: 'mode-grid' },
    el('tr', {}, el('th'), WHAT.map(([, label]) => el('th', {}, label))),
    WHO.map((who, w) => el('tr', {}, el('th', {}, who), WHAT.map(([c], i) => {
      const bit = 1 << (8 - (w * 3 + i));
      const input = el('input', { type: 'checkbox', name: who + '-' + c, checked: (mode & bit) !== 0, onchange: () => show() });
      boxes.push({ input, bit });
      return el('td', {}, input);
    }))));
  show();
  return { node: el('div', { class: 'mode' }, grid, octal), read };
}

// The name of a new folder or file; `mode` (a default) adds the permission bits. Resolves
// with {name, mode} or null.
export function askNew(kind, withMode) {
  const title = kind === 'folder' ? 'New folder' : 'New file';
  return modal(title, (form) => {
    const input = el('input', { type: 'text', name: 'name', autocomplete: 'off' });
    form.append(el('label', {}, el('span', {}, 'Name'), input));
    const grid = withMode ? modeGrid(kind === 'folder' ? 0o755 : 0o644) : null;
    if (grid) form.append(el('p', { class: 'dialog-note' }, 'Permissions on the server'), grid.node);
    return (value) => (value === 'ok' && input.value.trim() ? { name: input.value.trim(), mode: grid ? grid.read() : kind === 'folder' ? 0o755 : 0o644 } : null);
  }, [{ label: 'Cancel', value: 'cancel' }, { label: 'Create', value: 'ok', primary: true }]);
}

// New permissions for an existing file; resolves with the mode or null.
export function askMode(name, mode) {
  return modal('Permissions', (form) => {
    form.append(el('p', {}, name));
    const grid = modeGrid(mode);
    form.append(grid.node, el('p', { class: 'dialog-note' },
      'The server takes new permissions as the file is written: the file is written again with them, and replaces the old one only once it is whole.'));
    return (value) => (value === 'ok' ? grid.read() : null);
  }, [{ label: 'Cancel', value: 'cancel' }, { label: 'Apply', value: 'ok', primary: true }]);
}

// A target that exists already. Resolves with {choice: 'overwrite' | 'skip' | 'rename' |
// 'cancel', all: whether the same goes for the other files of this transfer}.
export function askConflict(name, where, existing, incoming, more) {
  return modal('File exists', (form) => {
    form.append(el('p', {}, name + ' already exists in ' + where + '.'));
    if (existing || incoming) {
      form.append(el('dl', { class: 'facts' },
        existing ? [el('dt', {}, 'There'), el('dd', { 'data-field': 'existing' }, existing)] : null,
        incoming ? [el('dt', {}, 'New'), el('dd', { 'data-field': 'incoming' }, incoming)] : null));
    }
    const all = el('input', { type: 'checkbox', name: 'all' });
    if (more) form.append(el('label', { class: 'check' }, all, el('span', {}, 'Do the same for the other files that exist (' + more + ' more)')));
    return (value) => ({ choice: value, all: all.checked });
  }, [{ label: 'Cancel', value: 'cancel' }, { label: 'Skip', value: 'skip' }, { label: 'Keep both', value: 'rename' },
    { label: 'Overwrite', value: 'overwrite', primary: true }]);
}

// Deletes `entries` once the user agrees; resolves with true or false.
export async function askDelete(entries, where) {
  const one = entries.length === 1 ? entries[0] : null;
  const what = one ? one.name + (one.type === 'd' ? ' and everything in it' : one.type === 'l' ? ' (the link only)' : '')
    : entries.length + ' items';
  const { button } = await dialog({
    title: 'Delete', body: ['Delete ' + what + ' from ' + where + '?'],
    buttons: [{ label: 'Cancel', value: 'cancel', primary: true }, { label: 'Delete', value: 'delete', danger: true }],
  });
  return button === 'delete';
}

// One line of text (a new name); resolves with it or null.
export async function askText(title, label, value, action) {
  const { button, values } = await dialog({
    title, fields: [{ name: 'name', label, value }],
    buttons: [{ label: 'Cancel', value: 'cancel' }, { label: action, value: 'ok', primary: true }],
  });
  return button === 'ok' && values.name.trim() ? values.name.trim() : null;
}

// Yes or no; resolves with true for `action`.
export async function askYes(title, text, action, danger = false) {
  const { button } = await dialog({ title, body: [text],
    buttons: [{ label: 'Cancel', value: 'cancel', primary: danger }, { label: action, value: 'ok', primary: !danger, danger }] });
  return button === 'ok';
}
