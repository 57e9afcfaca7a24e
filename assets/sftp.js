// The file browser tab: this computer beside the server of an SFTP session, and transfers
// between them (buttons, F5, drag and drop) through the transfer queue of the side bar.
import { invoke, errorText } from './api.js';
import { commands } from './commands.js';
import { el, notify } from './ui.js';
import { addTab, setState } from './tabs.js';
import { connect } from './connect.js';
import { FilePane } from './files/pane.js';
import { localSide, remoteSide, runOutput } from './files/sides.js';
import { transfer } from './files/transfers.js';
import { normalise, isDrivePath, baseName, parent } from './files/paths.js';
import { transfersRunning, stopAllTransfers, dropSession, mountQueue } from './files/queue.js';

export { transfersRunning, stopAllTransfers };

// Time limit (seconds) of the runs that find the two home folders.
const HOME_RUN_LIMIT = 10;

// The local user's home folder ("C:/Users/me" or "/home/me"), or null. Every shell the local
// command runner starts (PowerShell or a POSIX shell) expands $HOME.
let localHomeOnce = null;
function localHome() {
  localHomeOnce ??= runOutput(commands.exec_local, { cmd: 'echo $HOME', timeout: HOME_RUN_LIMIT })
    .then((out) => {
      const path = normalise(out.replace(/^\uFEFF/, '').trim());
      return path.startsWith('/') || isDrivePath(path) ? path : null;
    }, () => null);
  return localHomeOnce;
}

// The remote home as its real path: the folder the session starts in, asked of the server's
// shell on a second channel of the same connection. Null where the server runs no such shell.
async function remoteHome(host) {
  try {
    const id = await connect(host);
    const out = await runOutput(commands.exec_ssh, { id, cmd: 'pwd -P', timeout: HOME_RUN_LIMIT });
    const lines = out.split(/\r?\n/).filter(Boolean);
    return lines.length === 1 && lines[0].startsWith('/') ? lines[0] : null;
  } catch {
    return null;
  }
}

export async function openSftp(host) {
  mountQueue();
  const pane = el('section', { class: 'pane sftp-pane', 'data-kind': 'sftp' }, el('div', { class: 'term-status' }, 'Connecting…'));
  let id = null;
  const tab = addTab({ title: host.name + ' (files)', kind: 'sftp', pane, onClose: () => {
    if (!id) return;
    dropSession(id);
    invoke(commands.sftp_stop, { id }).catch(() => {});
  } });
  tab.head.dataset.host = host.name;
  try {
    const connection = await connect(host);
    await invoke(commands.sftp_start, { id: connection });
    id = connection;
  } catch (e) {
    setState(tab, 'failed');
    pane.firstChild.textContent = 'Connection failed: ' + errorText(e);
    notify('SFTP to ' + host.name + ' failed: ' + errorText(e), 'error');
    return null;
  }
  const home = (await localHome()) ?? '/';
  const drives = isDrivePath(home);
  const localOps = localSide();
  const remoteOps = remoteSide(id);

  const send = (from, entries, into) => {
    const upload = from === local;
    const to = upload ? remote : local;
    transfer({
      direction: upload ? 'upload' : 'download', session: id,
      source: from.side, target: to.side, entries, into, where: to.where + ' ' + into,
      onDone: (job) => refreshSoon(to, parent(job.to)),
    }).catch((e) => notify('Cannot transfer: ' + errorText(e), 'error'));
  };
  // Local paths dropped from the desktop onto the server's pane.
  const uploadPaths = async (paths, into) => {
    const entries = [];
    for (const path of paths) {
      try {
        const info = await localOps.info(path);
        entries.push({ name: baseName(path), path, type: info.type, size: info.size });
      } catch (e) {
        notify('Cannot upload ' + path + ': ' + errorText(e), 'error');
      }
    }
    if (entries.length) send(local, entries, into);
  };
  const actions = { transfer: send, upload: uploadPaths };
  const local = new FilePane({ title: 'This computer', side: localOps, where: 'this computer', home, drives, actions });
  const remote = new FilePane({ title: host.name, side: remoteOps, where: host.name, home: '.', actions });
  local.other = remote;
  remote.other = local;

  pane.replaceChildren(el('div', { class: 'sftp-panes' }, local.root,
    el('div', { class: 'sftp-middle' },
      el('button', { type: 'button', 'data-action': 'upload', title: 'Upload the local selection (F5)', onclick: () => local.transferSelection() }, 'Upload →'),
      el('button', { type: 'button', 'data-action': 'download', title: 'Download the remote selection (F5)', onclick: () => remote.transferSelection() }, '← Download')),
    remote.root));
  setState(tab, 'live');
  await Promise.all([local.go(home), remote.go('.')]);
  // The real path replaces "." once known, unless the user has moved on meanwhile.
  remoteHome(host).then((real) => {
    if (!real) return;
    remote.home = real;
    if (remote.path === '.') {
      remote.path = real;
      if (remote.listed === '.') remote.listed = real;
      remote.pathInput.value = real;
      remote.paintCrumbs();
      for (const e of remote.list.all()) e.path = remote.entryPath(e);
    }
  });
  return { local, remote, id };
}

// Refreshes `pane` shortly after files arrive in `dir`, when it shows that folder; many files
// of one folder transfer cost one listing.
const pendingRefresh = new Map();
function refreshSoon(pane, dir) {
  if (pane.path !== dir || pendingRefresh.has(pane)) return;
  pendingRefresh.set(pane, setTimeout(() => { pendingRefresh.delete(pane); pane.refresh(); }, 300));
}
