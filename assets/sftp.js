// The file browser: the local side (file_*) beside the remote side (sftp_*), and transfers
// between them with a progress bar each.
import { invoke, Channel, drain, errorText, newId } from './api.js';
import { el, dialog, notify } from './ui.js';
import { addTab, setState } from './tabs.js';
import { connect } from './connect.js';

// A new folder's permissions (rwxr-xr-x), as the SFTP attributes carry them; the local side
// keeps the platform's own.
const FOLDER_MODE = 0o755;

const join = (dir, name) => (dir.endsWith('/') ? dir : dir + '/') + name;
function parent(dir) {
  if (dir === '/' || dir === '.' || dir === '') return dir === '.' ? '..' : '/';
  if (/^(\.\.\/?)+$/.test(dir)) return dir.replace(/\/$/, '') + '/..';
  const trimmed = dir.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? (trimmed.startsWith('/') ? '/' : '.') : trimmed.slice(0, at);
}
const sizeText = (n) => (n < 1024 ? n + ' B' : n < 1048576 ? (n / 1024).toFixed(1) + ' KiB' :
  n < 1073741824 ? (n / 1048576).toFixed(1) + ' MiB' : (n / 1073741824).toFixed(2) + ' GiB');

// One side of the browser. `ops` lists, makes folders, renames and deletes on that side.
class FilePane {
  constructor(title, side, ops, start) {
    this.ops = ops;
    this.side = side;
    this.path = start;
    this.entries = [];
    this.selected = null;
    this.pathInput = el('input', { class: 'path', 'data-field': side + '-path', value: start,
      onkeydown: (e) => { if (e.key === 'Enter') this.go(this.pathInput.value); } });
    this.body = el('tbody');
    const button = (label, action, fn) => el('button', { type: 'button', 'data-action': side + '-' + action, onclick: fn }, label);
    this.root = el('div', { class: 'file-pane', 'data-side': side },
      el('div', { class: 'pane-head' }, el('strong', {}, title), this.pathInput),
      el('div', { class: 'pane-tools' },
        button('Up', 'up', () => this.go(parent(this.path))),
        button('Refresh', 'refresh', () => this.refresh()),
        button('New folder', 'mkdir', () => this.mkdir()),
        button('Rename', 'rename', () => this.rename()),
        button('Delete', 'delete', () => this.remove())),
      el('div', { class: 'file-list' }, el('table', {},
        el('thead', {}, el('tr', {}, el('th', {}, 'Name'), el('th', {}, 'Size'), el('th', {}, 'Modified'))), this.body)));
  }

  async go(path) {
    const previous = this.path;
    this.path = path || '/';
    this.pathInput.value = this.path;
    if (!(await this.refresh())) { this.path = previous; this.pathInput.value = previous; }
  }

  async refresh() {
    const entries = [];
    const ch = new Channel((batch) => { if (Array.isArray(batch)) entries.push(...batch); });
    try {
      await this.ops.list(this.path, ch);
      await drain();
    } catch (e) {
      notify('Cannot list ' + this.path + ': ' + errorText(e), 'error');
      return false;
    } finally {
      ch.close();
    }
    entries.sort((a, b) => (a.type === 'd' || a.type === 'p' ? 0 : 1) - (b.type === 'd' || b.type === 'p' ? 0 : 1) || a.name.localeCompare(b.name));
    this.entries = entries;
    this.selected = null;
    this.body.replaceChildren(...entries.map((f) => {
      const row = el('tr', { class: 'entry', 'data-name': f.name, 'data-type': f.type,
        onclick: () => this.select(f, row),
        ondblclick: () => { if (f.type === 'd' || f.type === 'l' || f.type === 'p') this.go(f.type === 'p' ? f.name : join(this.path, f.name)); } },
      el('td', {}, (f.type === 'd' || f.type === 'p' ? '📁 ' : f.type === 'l' ? '🔗 ' : '') + f.name),
      el('td', {}, f.type === '-' ? sizeText(f.size) : ''),
      el('td', {}, f.modifyTime ? new Date(f.modifyTime).toLocaleString() : ''));
      return row;
    }));
    return true;
  }

  select(entry, row) {
    this.selected = entry;
    for (const r of this.body.children) r.classList.toggle('selected', r === row);
  }

  async mkdir() {
    const { button, values } = await dialog({ title: 'New folder', fields: [{ name: 'name', label: 'Name' }],
      buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Create', value: 'ok', primary: true }] });
    if (button !== 'ok' || !values.name) return;
    try { await this.ops.create(join(this.path, values.name)); } catch (e) { notify('Cannot create the folder: ' + errorText(e), 'error'); }
    this.refresh();
  }

  async rename() {
    if (!this.selected) return notify('Select an entry first');
    const { button, values } = await dialog({ title: 'Rename', fields: [{ name: 'name', label: 'New name', value: this.selected.name }],
      buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Rename', value: 'ok', primary: true }] });
    if (button !== 'ok' || !values.name || values.name === this.selected.name) return;
    try { await this.ops.rename(join(this.path, this.selected.name), join(this.path, values.name)); } catch (e) { notify('Cannot rename: ' + errorText(e), 'error'); }
    this.refresh();
  }

  async remove() {
    const f = this.selected;
    if (!f) return notify('Select an entry first');
    const { button } = await dialog({ title: 'Delete', body: ['Delete ' + f.name + (f.type === 'd' ? ' and everything in it' : '') + '?'],
      buttons: [{ label: 'Cancel', value: 'cancel', primary: true }, { label: 'Delete', value: 'delete', danger: true }] });
    if (button !== 'delete') return;
    try { await this.ops.delete(join(this.path, f.name), f.type === 'd'); } catch (e) { notify('Cannot delete: ' + errorText(e), 'error'); }
    this.refresh();
  }
}

// Transfers of every browser, listed in the side bar.
const running = new Map();
async function blockingChanged() {
  try { await invoke('app_set_blocking_state', { hasBlocking: running.size > 0 }); } catch { /* shown nowhere else */ }
}
export const transfersRunning = () => running.size;

function transfer(kind, name, start, onDone) {
  const transferId = newId('transfer');
  const bar = el('progress', { max: 1, value: 0 });
  const state = el('span', { class: 'transfer-state' }, 'Starting');
  const cancel = el('button', { type: 'button', 'data-action': 'cancel-transfer', onclick: () => {
    invoke('sftp_stop_transfer', { transferId }).catch((e) => notify('Cannot stop: ' + errorText(e), 'error'));
  } }, 'Cancel');
  const row = el('li', { class: 'transfer', 'data-transfer': name, 'data-state': 'running' },
    el('div', {}, (kind === 'upload' ? '↑ ' : '↓ ') + name), bar, el('div', {}, state, cancel));
  document.getElementById('transfers').prepend(row);
  let total = null;
  let ended = null;
  const ch = new Channel((m) => {
    if (!m || typeof m.event !== 'string') return;
    if (m.event === 'Started') { total = m.data?.total ?? null; bar.max = total || 1; state.textContent = '0%'; }
    else if (m.event === 'Progress') {
      const current = m.data?.current ?? 0;
      if (total) { bar.value = current; state.textContent = Math.floor((current * 100) / total) + '%'; }
      else { bar.removeAttribute('value'); state.textContent = sizeText(current); }
    } else if (m.event === 'Finished') { ended = 'finished'; bar.value = bar.max; state.textContent = '100%'; }
    else if (m.event === 'Stopped') ended = 'stopped';
  });
  running.set(transferId, row);
  blockingChanged();
  start(transferId, ch).then(async (v) => { await drain(); return v; },
    async (e) => { await drain(); throw e; }).then(
    () => { row.dataset.state = ended === 'stopped' ? 'stopped' : 'finished'; if (ended === 'stopped') state.textContent = 'Stopped'; else { bar.value = bar.max; state.textContent = '100%'; } },
    (e) => {
      row.dataset.state = ended === 'stopped' ? 'stopped' : 'failed';
      state.textContent = ended === 'stopped' ? 'Stopped' : 'Failed: ' + errorText(e);
      if (ended !== 'stopped') notify(kind + ' of ' + name + ' failed: ' + errorText(e), 'error');
    }).finally(() => {
    ch.close();
    cancel.remove();
    running.delete(transferId);
    blockingChanged();
    onDone();
  });
}

export async function openSftp(host, localStart = '/') {
  const pane = el('section', { class: 'pane sftp-pane', 'data-kind': 'sftp' }, el('div', { class: 'term-status' }, 'Connecting…'));
  const tab = addTab({ title: host.name + ' (files)', kind: 'sftp', pane, onClose: () => { if (id) invoke('sftp_stop', { id }).catch(() => {}); } });
  let id = null;
  try {
    const connection = await connect(host);
    await invoke('sftp_start', { id: connection });
    id = connection;
  } catch (e) {
    setState(tab, 'failed');
    pane.firstChild.textContent = 'Connection failed: ' + errorText(e);
    notify('SFTP to ' + host.name + ' failed: ' + errorText(e), 'error');
    return null;
  }
  const local = new FilePane('This computer', 'local', {
    list: (path, ch) => invoke('file_list', { path, ch }),
    create: (path) => invoke('file_create', { path, mode: FOLDER_MODE, isDir: true, overwrite: false }),
    rename: (o, n) => invoke('file_rename', { old: o, new: n }),
    delete: (path, isDir) => invoke('file_delete', { path, isDir }),
  }, localStart);
  const remote = new FilePane(host.name, 'remote', {
    list: (path, ch) => invoke('sftp_list', { id, path, ch }),
    create: (path) => invoke('sftp_create', { id, path, mode: FOLDER_MODE, isDir: true, overwrite: false }),
    rename: (o, n) => invoke('sftp_rename', { id, old: o, new: n }),
    delete: (path, isDir) => invoke('sftp_delete', { id, path, isDir }),
  }, '.');
  const upload = () => {
    const f = local.selected;
    if (!f || f.type !== '-') return notify('Select a local file to upload');
    const from = join(local.path, f.name);
    const to = join(remote.path, f.name);
    transfer('upload', f.name, (transferId, ch) => invoke('sftp_upload', { ch, id, transferId, local: from, remote: to }), () => remote.refresh());
  };
  const download = () => {
    const f = remote.selected;
    if (!f || f.type !== '-') return notify('Select a remote file to download');
    const from = join(remote.path, f.name);
    const to = join(local.path, f.name);
    transfer('download', f.name, (transferId, ch) => invoke('sftp_download', { ch, id, transferId, remote: from, local: to }), () => local.refresh());
  };
  pane.replaceChildren(el('div', { class: 'sftp-panes' }, local.root,
    el('div', { class: 'sftp-middle' },
      el('button', { type: 'button', 'data-action': 'upload', title: 'Upload the selected local file', onclick: upload }, 'Upload →'),
      el('button', { type: 'button', 'data-action': 'download', title: 'Download the selected remote file', onclick: download }, '← Download')),
    remote.root));
  setState(tab, 'live');
  await Promise.all([local.refresh(), remote.refresh()]);
  return { local, remote, id };
}
