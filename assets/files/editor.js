// A text file of either side in an editor tab: read whole with the side's read command, saved
// with its write command in pieces at their offsets. Saving asks first when the file changed
// since it was opened. A file is saved into a new file beside it, which replaces it only once
// it is whole, so that a save that breaks off loses nothing; the file keeps its permissions.
import { errorText } from '../api.js';
import { el, dialog, notify } from '../ui.js';
import { addTab, setState } from '../tabs.js';
import { join, parent, baseName } from './paths.js';
import { modeOf, FILE_MODE } from './sides.js';
import { sizeText } from './format.js';

// Larger files are not text a user edits by hand, and would be held in memory whole.
export const MAX_EDIT_BYTES = 8 * 1024 * 1024;
// Bytes per write call.
const PIECE = 256 * 1024;

const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

function decodeText(bytes) {
  if (bytes.includes(0)) return null;
  try { return new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch { return null; }
}

function randomTag() {
  return Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0')).join('');
}

// Writes `bytes` over `path` through a new file beside it. `link`: the path is a link, whose
// target is written in place (replacing the link would turn it into a file).
async function saveBytes(side, path, bytes, mode, link) {
  if (link) {
    await side.create(path, false, mode, true);
    for (let at = 0; at < bytes.length; at += PIECE) await side.write(path, at, bytes.subarray(at, at + PIECE));
    return;
  }
  const dir = parent(path);
  const temp = join(dir, '.' + baseName(path) + '.saving-' + randomTag());
  await side.create(temp, false, mode, false);
  try {
    for (let at = 0; at < bytes.length; at += PIECE) await side.write(temp, at, bytes.subarray(at, at + PIECE));
    const written = await side.info(temp);
    if (written.size !== bytes.length) throw new Error('the new file holds ' + written.size + ' of ' + bytes.length + ' bytes');
    await side.rename(temp, path);
  } catch (e) {
    await side.remove(temp, false).catch(() => {});
    throw e;
  }
}

// Opens `entry` (of `side`, at `path`) in an editor tab.
export async function openEditor(side, path, entry, where) {
  let info;
  let bytes;
  try {
    info = await side.info(path);
    if (info.type === 'd') return notify(entry.name + ' is a folder', 'error');
    if (info.size > MAX_EDIT_BYTES) return notify(entry.name + ' is ' + sizeText(info.size) + ': files above ' + sizeText(MAX_EDIT_BYTES) + ' are not opened in the editor', 'error');
    bytes = await side.read(path, 0);
  } catch (e) {
    return notify('Cannot open ' + entry.name + ': ' + errorText(e), 'error');
  }
  const text = decodeText(bytes);
  if (text == null) return notify(entry.name + ' is not a text file (it is not UTF-8 text)', 'error');

  const base = { size: info.size, modifyTime: info.modifyTime, bytes };
  const mode = side.kind === 'remote' ? modeOf(entry.rights ?? info.rights) ?? FILE_MODE : FILE_MODE;
  const status = el('span', { class: 'editor-status' }, sizeText(bytes.length));
  const area = el('textarea', { class: 'editor-text', spellcheck: 'false', wrap: 'off' });
  area.value = text;
  let saved = text;
  let busy = false;
  const title = entry.name + ' (' + where + ')';
  const dirty = () => {
    const changed = area.value !== saved;
    tab.label.textContent = (changed ? '● ' : '') + title;
    pane.dataset.dirty = changed ? 'yes' : 'no';
  };

  const reload = async () => {
    try {
      const fresh = await side.read(path, 0);
      const now = await side.info(path);
      const t = decodeText(fresh);
      if (t == null) throw new Error('the file is no longer UTF-8 text');
      Object.assign(base, { size: now.size, modifyTime: now.modifyTime, bytes: fresh });
      area.value = t;
      saved = t;
      status.textContent = 'Reloaded · ' + sizeText(fresh.length);
      dirty();
    } catch (e) {
      notify('Cannot reload ' + entry.name + ': ' + errorText(e), 'error');
    }
  };

  // The server's copy differs from the one opened: its size or time, or (within the same
  // second) its bytes.
  const changedOnServer = async () => {
    let now;
    try { now = await side.info(path); } catch { return 'gone'; }
    if (now.size !== base.size || now.modifyTime !== base.modifyTime) return 'changed';
    const current = await side.read(path, 0);
    return sameBytes(current, base.bytes) ? null : 'changed';
  };

  const save = async () => {
    if (busy) return;
    busy = true;
    pane.dataset.saving = 'yes';
    try {
      const change = await changedOnServer();
      if (change) {
        const { button } = await dialog({
          title: 'Changed on the server',
          body: [change === 'gone' ? entry.name + ' is no longer on the server. Save it there again?'
            : entry.name + ' changed on the server since it was opened here. Save over the changes?'],
          buttons: [{ label: 'Cancel', value: 'cancel', primary: true }, ...(change === 'gone' ? [] : [{ label: 'Reload', value: 'reload' }]),
            { label: 'Save over it', value: 'save', danger: true }],
        });
        if (button === 'reload') return reload();
        if (button !== 'save') return;
      }
      const text = area.value;
      const out = new TextEncoder().encode(text);
      status.textContent = 'Saving…';
      await saveBytes(side, path, out, mode, entry.type === 'l');
      const now = await side.info(path);
      Object.assign(base, { size: now.size, modifyTime: now.modifyTime, bytes: out });
      saved = text;
      status.textContent = 'Saved · ' + sizeText(out.length);
      dirty();
    } catch (e) {
      status.textContent = 'Not saved';
      notify('Cannot save ' + entry.name + ': ' + errorText(e), 'error');
    } finally {
      busy = false;
      pane.dataset.saving = 'no';
      // The keys go back to the text after a question.
      if (!pane.hidden && (document.activeElement === document.body || !document.activeElement)) area.focus();
    }
  };

  area.addEventListener('input', dirty);
  area.addEventListener('keydown', (e) => {
    if (e.ctrlKey && !e.shiftKey && e.key.toLowerCase() === 's') { e.preventDefault(); save(); }
  });
  const pane = el('section', { class: 'pane editor-pane', 'data-kind': 'editor', 'data-path': path },
    el('div', { class: 'editor-bar' },
      el('span', { class: 'editor-path', title: path }, where + ': ' + path),
      el('button', { type: 'button', 'data-action': 'editor-save', title: 'Ctrl+S', onclick: () => save() }, 'Save'),
      el('button', { type: 'button', 'data-action': 'editor-reload', onclick: () => reload() }, 'Reload'),
      status),
    area);
  const tab = addTab({ title, kind: 'editor', pane, onShow: () => area.focus() });
  setState(tab, 'live');
  dirty();
  area.focus();
  return tab;
}
