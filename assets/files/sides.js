// The two sides of a file browser as one set of operations: this computer (file_* commands)
// and the server of an SFTP session (sftp_* commands), with the arguments each command takes.
import { invoke, Channel, drain } from '../api.js';
import { commands } from '../commands.js';

// Permission words as the commands take them (octal 755 and 644).
export const DIR_MODE = 0o755;
export const FILE_MODE = 0o644;

// A listing: calls `onSlice` with each array of entries as it arrives and resolves once the
// last one has been delivered.
async function listed(start, onSlice) {
  const ch = new Channel((slice) => { if (Array.isArray(slice) && slice.length) onSlice(slice); });
  try {
    await start(ch);
    await drain();
  } finally {
    ch.close();
  }
}

// The bytes of a file from `offset` to its end, as one array.
async function readAll(start) {
  const pieces = [];
  let length = 0;
  const ch = new Channel((m) => { if (m instanceof Uint8Array) { pieces.push(m.slice()); length += m.length; } });
  try {
    await start(ch);
    await drain();
  } finally {
    ch.close();
  }
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of pieces) { out.set(p, at); at += p.length; }
  return out;
}

// The header form of a path: percent-encoded UTF-8, which the native side decodes.
const headerPath = (path) => encodeURIComponent(path);

export function localSide() {
  return {
    kind: 'local',
    list: (path, showHidden, onSlice, filter = null) => listed((ch) => invoke(commands.file_list, { path, filter, showHidden, ch }), onSlice),
    info: (path) => invoke(commands.file_info, { path }),
    exists: (path) => invoke(commands.file_exists, { path }),
    create: (path, isDir, mode, overwrite = false) => invoke(commands.file_create, { path, mode, isDir, overwrite }),
    rename: (from, to) => invoke(commands.file_rename, { old: from, new: to }),
    remove: (path, isDir) => invoke(commands.file_delete, { path, isDir }),
    read: (path, offset = 0) => readAll((ch) => invoke(commands.file_read, { path, offset, ch })),
    write: (path, offset, bytes) => invoke(commands.file_write, bytes, { headers: { FilePath: headerPath(path), FileOffset: String(offset) } }),
  };
}

export function remoteSide(id) {
  return {
    kind: 'remote',
    id,
    list: (path, showHidden, onSlice, filter = null) => listed((ch) => invoke(commands.sftp_list, { id, path, filter, showHidden, ch }), onSlice),
    info: (path) => invoke(commands.sftp_info, { id, path }),
    exists: (path) => invoke(commands.sftp_exists, { id, path }),
    create: (path, isDir, mode, overwrite = false) => invoke(commands.sftp_create, { id, path, mode, isDir, overwrite }),
    rename: (from, to) => invoke(commands.sftp_rename, { id, old: from, new: to }),
    remove: (path, isDir) => invoke(commands.sftp_delete, { id, path, isDir }),
    read: (path, offset = 0) => readAll((ch) => invoke(commands.sftp_read, { id, path, offset, ch })),
    write: (path, offset, bytes) => invoke(commands.sftp_write, bytes, { headers: { SftpId: id, FilePath: headerPath(path), FileOffset: String(offset) } }),
  };
}

// The output of a command run (exec_local, exec_ssh) as text.
export async function runOutput(command, args) {
  const bytes = await readAll((ch) => invoke(command, { ...args, ch }));
  return new TextDecoder().decode(bytes);
}

// The nine permission characters of a listing ("rwxr-x---") as a mode word.
export function modeOf(rights) {
  if (typeof rights !== 'string' || rights.length !== 9) return null;
  let mode = 0;
  for (let i = 0; i < 9; ++i) if (rights[i] !== '-') mode |= 1 << (8 - i);
  return mode;
}

export const rightsOf = (mode) => Array.from('rwxrwxrwx', (c, i) => ((mode >> (8 - i)) & 1 ? c : '-')).join('');
