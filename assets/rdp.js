// The remote-desktop view: a canvas that paints the session's frame batches, follows its
// pointer, and sends keys and mouse input back. It appears only when this build declares
// `rdp_start`.
import { invoke, listen, Channel, drain, errorText, newId } from './api.js';
import { commands, offers } from './commands.js';
import { el, notify } from './ui.js';
import { addTab, setState } from './tabs.js';
import { rdpSecret, forgetSecret } from './connect.js';

export async function available() {
  return offers('rdp_start');
}

// --- Wire formats -------------------------------------------------------------------------

// A protobuf reader over one message: just enough for varints and length-delimited fields.
class Fields {
  constructor(bytes) { this.bytes = bytes; this.at = 0; }
  done() { return this.at >= this.bytes.length; }
  varint() {
    let value = 0;
    let scale = 1;
    for (;;) {
      if (this.at >= this.bytes.length) throw new Error('truncated varint');
      const b = this.bytes[this.at++];
      value += (b & 0x7f) * scale;
      if (!(b & 0x80)) return value;
      scale *= 128;
      if (scale > 2 ** 56) throw new Error('varint too long');
    }
  }
  // The next field as {field, value}: a number for varints, a byte view for length-delimited.
  next() {
    const key = this.varint();
    const field = Math.floor(key / 8);
    switch (key & 7) {
      case 0: return { field, value: this.varint() };
      case 2: {
        const length = this.varint();
        if (this.at + length > this.bytes.length) throw new Error('truncated field');
        const value = this.bytes.subarray(this.at, this.at + length);
        this.at += length;
        return { field, value };
      }
      case 1: this.at += 8; return { field, value: null };
      case 5: this.at += 4; return { field, value: null };
      default: throw new Error('unknown wire type ' + (key & 7));
    }
  }
}

// A frame batch: the sequence number (8 bytes, little-endian), then the tiles, each with its
// position, size and RGBA pixels.
export function parseBatch(bytes) {
  if (bytes.length < 8) throw new Error('frame batch shorter than its sequence number');
  const view = new DataView(bytes.buffer, bytes.byteOffset, 8);
  const seq = view.getUint32(0, true) + view.getUint32(4, true) * 2 ** 32;
  const tiles = [];
  const batch = new Fields(bytes.subarray(8));
  while (!batch.done()) {
    const { field, value } = batch.next();
    if (field !== 1 || !(value instanceof Uint8Array)) continue;
    const tile = { x: 0, y: 0, width: 0, height: 0, pixels: new Uint8Array(0) };
    const inner = new Fields(value);
    while (!inner.done()) {
      const f = inner.next();
      if (f.field === 1) tile.x = f.value;
      else if (f.field === 2) tile.y = f.value;
      else if (f.field === 3) tile.width = f.value;
      else if (f.field === 4) tile.height = f.value;
      else if (f.field === 5 && f.value instanceof Uint8Array) tile.pixels = f.value;
    }
    tiles.push(tile);
  }
  return { seq, tiles };
}

// A pointer message: exactly one of default (1), hidden (2), bitmap (3) or position (4).
export function parsePointer(bytes) {
  const outer = new Fields(bytes);
  while (!outer.done()) {
    const { field, value } = outer.next();
    if (!(value instanceof Uint8Array)) continue;
    if (field === 1) return { kind: 'default' };
    if (field === 2) return { kind: 'hidden' };
    const inner = new Fields(value);
    const v = {};
    while (!inner.done()) {
      const f = inner.next();
      v[f.field] = f.value;
    }
    if (field === 3) {
      return { kind: 'bitmap', hotspotX: v[1] || 0, hotspotY: v[2] || 0, width: v[3] || 0, height: v[4] || 0,
        data: v[5] instanceof Uint8Array ? v[5] : new Uint8Array(0) };
    }
    if (field === 4) return { kind: 'position', x: v[1] || 0, y: v[2] || 0 };
  }
  return null;
}

// KeyboardEvent.code to the key's set-1 scan code; 0xE0xx marks an extended key.
const SCANCODES = (() => {
  const map = {
    Escape: 0x01, Minus: 0x0c, Equal: 0x0d, Backspace: 0x0e, Tab: 0x0f, BracketLeft: 0x1a, BracketRight: 0x1b,
    Enter: 0x1c, ControlLeft: 0x1d, Semicolon: 0x27, Quote: 0x28, Backquote: 0x29, ShiftLeft: 0x2a,
    Backslash: 0x2b, Comma: 0x33, Period: 0x34, Slash: 0x35, ShiftRight: 0x36, NumpadMultiply: 0x37,
    AltLeft: 0x38, Space: 0x39, CapsLock: 0x3a, NumLock: 0x45, ScrollLock: 0x46, Numpad7: 0x47, Numpad8: 0x48,
    Numpad9: 0x49, NumpadSubtract: 0x4a, Numpad4: 0x4b, Numpad5: 0x4c, Numpad6: 0x4d, NumpadAdd: 0x4e,
    Numpad1: 0x4f, Numpad2: 0x50, Numpad3: 0x51, Numpad0: 0x52, NumpadDecimal: 0x53, IntlBackslash: 0x56,
    F11: 0x57, F12: 0x58, NumpadEnter: 0xe01c, ControlRight: 0xe01d, NumpadDivide: 0xe035, PrintScreen: 0xe037,
    AltRight: 0xe038, Home: 0xe047, ArrowUp: 0xe048, PageUp: 0xe049, ArrowLeft: 0xe04b, ArrowRight: 0xe04d,
    End: 0xe04f, ArrowDown: 0xe050, PageDown: 0xe051, Insert: 0xe052, Delete: 0xe053, MetaLeft: 0xe05b,
    MetaRight: 0xe05c, ContextMenu: 0xe05d,
  };
  '1234567890'.split('').forEach((d, i) => { map['Digit' + d] = 0x02 + i; });
  [['QWERTYUIOP', 0x10], ['ASDFGHJKL', 0x1e], ['ZXCVBNM', 0x2c]].forEach(([row, first]) =>
    row.split('').forEach((c, i) => { map['Key' + c] = first + i; }));
  for (let i = 1; i <= 10; i++) map['F' + i] = 0x3a + i;
  return map;
})();
export const scancodeOf = (code) => SCANCODES[code];

const BUTTONS = ['Left', 'Middle', 'Right', 'Back', 'Forward'];
// One notch of a wheel, as servers expect it.
const WHEEL_NOTCH = 120;

// --- Drives -------------------------------------------------------------------------------

// The folders each host gets shared as its session starts, by host id, in the settings store.
const START_DRIVES_KEY = 'ui.rdpDrives';
// A mount refused while the desktop changes size is sent again, at most this many times.
const MOUNT_ATTEMPTS = 5;
const MOUNT_RETRY_MS = 500;
const DRIVE_STATE_TEXT = { waiting: 'waiting for the server', shared: 'shared', refused: 'refused' };

async function startDrives() {
  try {
    const value = await invoke(commands.store_get, { key: START_DRIVES_KEY });
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (e) {
    return {};
  }
}

async function rememberStartDrive(host, path, keep) {
  const all = await startDrives();
  const list = (Array.isArray(all[host.id]) ? all[host.id] : []).filter((p) => p !== path);
  if (keep) list.push(path);
  if (list.length) all[host.id] = list;
  else delete all[host.id];
  try {
    await invoke(commands.store_set, { key: START_DRIVES_KEY, value: all });
  } catch (e) {
    notify('The drives to share cannot be saved: ' + errorText(e), 'error');
  }
}

const joinPath = (dir, name) => (dir.endsWith('/') ? dir : dir + '/') + name;
const parentPath = (dir) => {
  const trimmed = dir.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
};

// The local folders in `path`, by name.
async function listFolders(path) {
  const entries = [];
  const ch = new Channel((batch) => { if (Array.isArray(batch)) entries.push(...batch); });
  try {
    await invoke(commands.file_list, { path, ch });
    await drain();
  } finally {
    ch.close();
  }
  return entries.filter((f) => f.type === 'd' || f.type === 'l').map((f) => f.name)
    .sort((a, b) => a.localeCompare(b));
}

// A folder chooser over the local file system: the folder shown is the one shared. Resolves
// with {path, remember} or null.
function chooseFolder(hostName, start) {
  return new Promise((resolve) => {
    const pathInput = el('input', { class: 'folder-path', name: 'path', value: start, autocomplete: 'off', spellcheck: 'false' });
    const folders = el('ul', { class: 'folder-list' });
    const remember = el('input', { type: 'checkbox', name: 'remember' });
    const show = async (path) => {
      try {
        const names = await listFolders(path);
        pathInput.value = path;
        folders.replaceChildren(...names.map((name) => el('li', { class: 'folder', 'data-name': name,
          onclick: () => show(joinPath(path, name)) }, name + '/')));
      } catch (e) {
        notify('Cannot list ' + path + ': ' + errorText(e), 'error');
      }
    };
    const finish = (value) => { overlay.remove(); resolve(value); };
    const button = (label, value, onclick, primary) =>
      el('button', { type: primary ? 'submit' : 'button', class: primary ? 'primary' : '', 'data-value': value, onclick }, label);
    const form = el('form', { class: 'dialog', 'data-dialog': 'Share a folder' },
      el('h2', {}, 'Share a folder with ' + hostName),
      el('div', { class: 'row' }, pathInput,
        button('Up', 'up', (e) => { e.preventDefault(); show(parentPath(pathInput.value)); })),
      folders,
      el('label', { class: 'check' }, remember, el('span', {}, 'Share it at every connection')),
      el('div', { class: 'buttons' },
        button('Cancel', 'cancel', (e) => { e.preventDefault(); finish(null); }),
        button('Share', 'share', null, true)));
    // Enter in the path opens that folder; the Share button shares what is shown.
    pathInput.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); show(pathInput.value.trim() || '/'); }
    });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const path = pathInput.value.trim();
      if (path) finish({ path, remember: remember.checked });
    });
    form.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); finish(null); } });
    const overlay = el('div', { class: 'overlay' }, form);
    document.getElementById('dialogs').append(overlay);
    pathInput.focus();
    show(start);
  });
}

// The drives of one session: those shared at start and those added since, each with what the
// server made of it. Removing one stops sharing it now and at later connections.
class DrivesPanel {
  constructor(desktop) {
    this.desktop = desktop;
    this.rows = [];  // {path, name, deviceId, state, message, atStart, node}
    this.list = el('ul', { class: 'rdp-drive-list' });
    this.add = el('button', { type: 'button', 'data-action': 'drive-add', disabled: true,
      title: 'Share a local folder with the remote desktop', onclick: () => this.choose() }, 'Add folder…');
    this.root = el('div', { class: 'rdp-drives', 'data-panel': 'drives' },
      el('span', { class: 'rdp-drives-title' }, 'Drives'), this.list, this.add);
    this.lastFolder = '/';
    this.ended = false;
  }

  // The session runs: a drive named at start that got no device was not a folder.
  live() {
    if (this.ended) return;
    this.add.disabled = false;
    for (const row of this.rows) {
      if (row.atStart && row.deviceId == null && row.state === 'waiting') Object.assign(row, { state: 'refused', message: 'not a folder' });
    }
    this.drawAll();
  }

  end() {
    this.ended = true;
    this.add.disabled = true;
    for (const row of this.rows) this.draw(row);
  }

  expectAtStart(paths) {
    for (const path of paths) this.rows.push({ path, name: '', deviceId: null, state: 'waiting', message: '', atStart: true });
    this.drawAll();
  }

  // The row of a device id, else the first row of the path still without one.
  rowFor(deviceId, path) {
    return this.rows.find((r) => r.deviceId === deviceId) ||
      this.rows.find((r) => r.deviceId == null && r.path === path && r.state !== 'refused');
  }

  // A change the session reports (rdp:drive).
  changed(notice) {
    let row = this.rowFor(notice.deviceId, notice.path);
    if (notice.state === 'removed') {
      if (row) this.drop(row);
      return;
    }
    if (!row) {
      row = { path: notice.path, atStart: false };
      this.rows.push(row);
    }
    Object.assign(row, { deviceId: notice.deviceId, name: notice.name, state: notice.state, message: notice.message || '' });
    this.drawAll();
  }

  drop(row) {
    this.rows = this.rows.filter((r) => r !== row);
    this.drawAll();
  }

  async choose() {
    const host = this.desktop.host;
    const chosen = await chooseFolder(host.name, this.lastFolder);
    if (!chosen || this.ended) return;
    this.lastFolder = chosen.path;
    const row = { path: chosen.path, name: '', deviceId: null, state: 'waiting', message: '', atStart: chosen.remember };
    this.rows.push(row);
    this.drawAll();
    if (chosen.remember) rememberStartDrive(host, chosen.path, true);
    try {
      const entry = await this.mount(chosen.path);
      // The session's event has usually said so already.
      const current = this.rowFor(entry.device_id, chosen.path) || row;
      Object.assign(current, { deviceId: entry.device_id, name: entry.name, state: 'shared', message: '' });
    } catch (e) {
      if (this.rows.includes(row)) Object.assign(row, { state: 'refused', message: errorText(e) });
      else notify(chosen.path + ': ' + errorText(e), 'error');
    }
    this.drawAll();
  }

  // The session takes no drive while the desktop changes its size (the view follows its own
  // size): such a refusal is tried again once the resize is over.
  async mount(path) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await invoke(commands.rdp_drive_mount, { id: this.desktop.id, path });
      } catch (e) {
        if (!/resize in progress/i.test(errorText(e)) || attempt >= MOUNT_ATTEMPTS || this.ended) throw e;
      }
      await this.desktop.resized();
    }
  }

  async remove(row) {
    if (row.atStart) rememberStartDrive(this.desktop.host, row.path, false);
    if (row.deviceId == null || row.state === 'refused' || this.ended) return this.drop(row);
    row.state = 'removing';
    this.draw(row);
    try {
      await invoke(commands.rdp_drive_unmount, { id: this.desktop.id, deviceId: row.deviceId });
      this.drop(row);
    } catch (e) {
      row.state = 'shared';
      this.draw(row);
      notify('Cannot stop sharing ' + row.path + ': ' + errorText(e), 'error');
    }
  }

  draw(row) {
    const state = row.state === 'removing' ? 'removing' : DRIVE_STATE_TEXT[row.state] || row.state;
    const node = el('li', { class: 'rdp-drive', 'data-path': row.path, 'data-state': row.state,
      'data-device': row.deviceId == null ? null : String(row.deviceId), title: row.path + (row.message ? '\n' + row.message : '') },
    el('span', { class: 'rdp-drive-name' }, row.name || row.path.split('/').filter(Boolean).pop() || row.path),
    el('span', { class: 'rdp-drive-state' }, state + (row.state === 'refused' && row.message ? ': ' + row.message : '')),
    row.atStart ? el('span', { class: 'rdp-drive-tag', title: 'Shared at every connection' }, '(at start)') : null,
    this.ended ? null : el('button', { type: 'button', 'data-action': 'drive-remove',
      disabled: row.state === 'removing', title: 'Stop sharing ' + row.path, onclick: () => this.remove(row) }, '×'));
    if (row.node) row.node.replaceWith(node);
    row.node = node;
  }

  drawAll() {
    for (const row of this.rows) if (!row.node) this.draw(row);
    for (const row of this.rows) this.draw(row);
    this.list.replaceChildren(...this.rows.map((r) => r.node));
    this.list.dataset.count = String(this.rows.length);
  }
}

// --- The view -----------------------------------------------------------------------------

const sessions = new Set();
export const openDesktops = () => [...sessions];
// While a desktop view has the focus it takes the keyboard: every key goes to the remote
// desktop, the page's own shortcuts included.
export const keyboardTaken = () => !!document.activeElement?.classList.contains('rdp-canvas');

const SCALES = [
  { value: 'fit', label: 'Fit the view' },
  { value: 'actual', label: '1:1 with scroll bars' },
  { value: 'full', label: 'Full screen' },
];
// The view has to keep its size this long before the remote desktop follows it: a window
// dragged bigger passes through many sizes, and every layout makes the server reactivate.
const FOLLOW_AFTER_MS = 300;
// A server may answer a layout with a reactivation at its old size, or act on none while its
// desktop still starts: the size is asked for again this long after each answer, at most
// this many times for one size.
const FOLLOW_CHECK_MS = 2000;
const FOLLOW_ATTEMPTS = 4;
// What rdp_resize takes: each side from 200 to 8192, even.
const MIN_SIDE = 200;
const MAX_SIDE = 8192;
export const evenSide = (v) => {
  const n = Math.max(MIN_SIDE, Math.min(MAX_SIDE, Math.floor(v)));
  return n - (n % 2);
};
// The desktop size the session makes of a logical side: times the window's scale, even.
const physicalSide = (v) => {
  const p = Math.max(MIN_SIDE, v * (window.devicePixelRatio || 1));
  return p > MAX_SIDE ? MAX_SIDE : Math.round(p) & ~1;
};

// Key combinations the local desktop would take for itself, by scan code: pressed in this
// order, released in the reverse one.
const COMBOS = [
  { key: 'ctrl-alt-del', label: 'Ctrl+Alt+Del', codes: [0x1d, 0x38, 0xe053] },
  { key: 'windows', label: 'Windows key', codes: [0xe05b] },
];

// The keys the web view of this platform keeps for itself in full screen.
const FULLSCREEN_KEYS = new Set(['Escape', 'KeyF']);
const FULLSCREEN_KEY_MS = 1000;

// What the remote desktop's clipboard holds, from the formats the server lists.
const TEXT_FORMATS = new Set([1, 7, 13]);         // CF_TEXT, CF_OEMTEXT, CF_UNICODETEXT
const IMAGE_FORMATS = new Set([2, 8, 17]);        // CF_BITMAP, CF_DIB, CF_DIBV5
export function clipboardKinds(formats) {
  const kinds = new Set();
  for (const f of Array.isArray(formats) ? formats : []) {
    const name = typeof f?.name === 'string' ? f.name.toLowerCase() : '';
    if (name === 'filegroupdescriptorw' || f?.id === 15) kinds.add('files');
    else if (IMAGE_FORMATS.has(f?.id) || /^(png|jfif|gif|image\/)/.test(name)) kinds.add('image');
    else if (TEXT_FORMATS.has(f?.id) || /^(html format|rich text format|text\/|utf8_string)/.test(name)) kinds.add('text');
  }
  // Files come with their names as text as well: they are files.
  if (kinds.has('files')) return ['files'];
  return ['text', 'image'].filter((k) => kinds.has(k));
}
const KIND_TEXT = { text: 'text', image: 'an image', files: 'files' };
const listText = (kinds) => kinds.map((k) => KIND_TEXT[k]).join(' and ');

// The clipboard events name no session: each open desktop shows them.
function everyDesktop(fn) {
  for (const d of sessions) fn(d);
}
listen('rdp:clipboard-ready', () => everyDesktop((d) => d.clipboardState('ready')));
listen('rdp:clipboard-remote-copy', (e) => everyDesktop((d) => d.clipboardState('remote', clipboardKinds(e.payload))));
listen('rdp:clipboard-synced', () => everyDesktop((d) => d.clipboardState('synced')));

class Desktop {
  constructor(host) {
    this.host = host;
    this.id = null;
    this.ended = true;
    this.closed = false;
    this.canvas = el('canvas', { class: 'rdp-canvas', tabindex: '0', width: 1, height: 1 });
    this.context = this.canvas.getContext('2d');
    this.status = el('span', { class: 'term-status rdp-status', role: 'status' }, 'Connecting…');
    this.reconnectButton = el('button', { type: 'button', class: 'primary', 'data-action': 'reconnect', hidden: true,
      onclick: () => this.reconnect() }, 'Reconnect');
    this.scale = el('select', { name: 'scale', title: 'How the remote desktop fills the view' },
      SCALES.map((s) => el('option', { value: s.value }, s.label)));
    this.scale.addEventListener('change', () => this.setScale(this.scale.value));
    this.keysMenu = el('div', { class: 'rdp-keys-menu', role: 'menu', hidden: true },
      COMBOS.map((c) => el('button', { type: 'button', role: 'menuitem', 'data-key': c.key, onclick: () => this.sendCombo(c) }, c.label)));
    const keys = el('div', { class: 'rdp-keys' },
      el('button', { type: 'button', 'data-action': 'keys', title: 'Send keys this computer keeps for itself',
        onclick: () => { this.keysMenu.hidden = !this.keysMenu.hidden; } }, 'Keys ▾'),
      this.keysMenu);
    this.clipboard = el('span', { class: 'rdp-clipboard', 'data-state': 'waiting' });
    this.grab = el('span', { class: 'rdp-grab', title: 'Click outside the desktop to give the keyboard back' }, 'Keyboard: this computer');
    this.bar = el('div', { class: 'rdp-bar' }, this.status, this.reconnectButton,
      el('label', { class: 'rdp-scale' }, el('span', {}, 'View'), this.scale), keys, this.clipboard, this.grab);
    this.stage = el('div', { class: 'rdp-stage', 'data-scale': 'fit' }, this.canvas);
    this.drives = new DrivesPanel(this);
    this.pane = el('section', { class: 'pane rdp-pane', 'data-kind': 'rdp' }, this.bar, this.drives.root, this.stage);
    this.tab = addTab({ title: host.name, kind: 'rdp', pane: this.pane, onShow: () => this.canvas.focus(), onClose: () => this.close() });
    this.mode = 'fit';
    this.follower = new ResizeObserver(() => this.viewChanged());
    this.follower.observe(this.stage);
    // Full screen ended without the page asking: the web view keeps Escape and F for that.
    this.onFullscreen = () => {
      if (this.mode !== 'full' || document.fullscreenElement === this.pane) return;
      this.fullscreenEnded = performance.now();
      this.setScale('fit');
      notify('Full screen ended (Escape and F leave it)');
    };
    this.down = new Set();
    document.addEventListener('fullscreenchange', this.onFullscreen);
    this.clipboardState('waiting');
    this.bindInput();
  }

  // The size the remote desktop should have to fill the view, or null when it keeps its own.
  viewSize() {
    if (this.mode === 'actual') return null;
    const box = this.stage.getBoundingClientRect();
    if (!box.width || !box.height) return null;
    return { width: evenSide(box.width), height: evenSide(box.height) };
  }

  // Starts a session in this view with the drives the panel expects at its start.
  start(password, drives) {
    this.id = newId('rdp');
    this.ended = false;
    this.live = false;
    this.desktop = null;
    this.target = null;
    this.attempts = 0;
    this.following = false;
    this.followAgain = false;
    // Mouse moves are sent once per animation frame, the last position of each frame only.
    this.pendingMouse = [];
    this.mouseFrame = 0;
    this.drawn = 0;
    delete this.canvas.dataset.frames;
    this.image = null;
    this.damage = null;
    this.unpainted = 0;
    this.ackSeq = 0;
    this.paintFrame = 0;
    this.paintTimer = 0;
    this.frames = new Channel((m) => this.frame(m));
    this.pointers = new Channel((m) => this.pointer(m));
    const id = this.id;
    this.unlisten = [
      listen('rdp:desktop-size', (e) => { if (e.payload && e.payload.id === id) this.resize(e.payload.width, e.payload.height); }),
      listen('rdp:drive', (e) => { if (e.payload && e.payload.id === id) this.drives.changed(e.payload); }),
    ];
    sessions.add(this);
    this.status.textContent = 'Connecting…';
    this.reconnectButton.hidden = true;
    this.clipboardState('waiting');
    setState(this.tab, 'connecting');
    this.drives.expectAtStart(drives);
    // The desktop is asked for at the size of the view in logical pixels; a view of 1:1 asks
    // for the size the last session had.
    const size = this.viewSize() || this.lastSize || { width: 1024, height: 768 };
    const host = this.host;
    this.run({
      width: size.width, height: size.height, host: host.host, port: host.port, username: host.user || '', password,
      domain: host.domain || null, transport: transportOf(host), ...(drives.length ? { drives } : {}),
    });
  }

  async reconnect() {
    if (!this.ended || this.closed) return;
    const password = await rdpSecret(this.host);
    if (password == null || this.closed) return;
    // The drives are offered again as at any start: those kept for every connection.
    const drives = await rememberedDrives(this.host);
    const panel = new DrivesPanel(this);
    this.drives.root.replaceWith(panel.root);
    this.drives = panel;
    this.start(password, drives);
  }

  resize(width, height) {
    if (!width || !height) return;
    // The desktop's pixels as the page holds them; painted from with one call per frame.
    if (!this.image || this.image.width !== width || this.image.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.image = new ImageData(width, height);
      this.damage = null;
    }
    this.desktop = { width, height };
    this.lastSize = { width, height };
    this.canvas.dataset.size = width + 'x' + height;
    this.applyScale();
    if (!this.live) {
      this.live = true;
      this.status.textContent = '';
      setState(this.tab, 'live');
      this.drives.live();
      this.canvas.focus();
    }
  }

  // --- Scaling and following the view's size ---

  async setScale(mode) {
    this.keysMenu.hidden = true;
    if (mode === 'full' && document.fullscreenElement !== this.pane) {
      try {
        await this.pane.requestFullscreen();
      } catch (e) {
        notify('Full screen is not available: ' + (e?.message || errorText(e)), 'error');
        this.scale.value = this.mode;
        return;
      }
    } else if (mode !== 'full' && document.fullscreenElement === this.pane) {
      await document.exitFullscreen().catch(() => {});
    }
    this.mode = mode;
    this.scale.value = mode;
    this.stage.dataset.scale = mode;
    this.applyScale();
    this.viewChanged();
    this.canvas.focus();
  }

  // 1:1 shows one remote pixel on one pixel of the screen; the other modes fit the view.
  applyScale() {
    const ratio = window.devicePixelRatio || 1;
    const actual = this.mode === 'actual' && this.desktop;
    this.canvas.style.width = actual ? this.desktop.width / ratio + 'px' : '';
    this.canvas.style.height = actual ? this.desktop.height / ratio + 'px' : '';
  }

  viewChanged() {
    clearTimeout(this.followTimer);
    if (this.ended || !this.live || this.mode === 'actual') return;
    this.followTimer = setTimeout(() => this.follow(), FOLLOW_AFTER_MS);
  }

  // Asks the session for the size of the view, one request at a time; a server that settles
  // at another size is asked again a few times.
  async follow() {
    clearTimeout(this.followTimer);
    const want = this.viewSize();
    if (!want || this.ended || !this.live || !this.drawn) return;
    if (this.following) {
      this.followAgain = true;
      return;
    }
    const d = this.desktop;
    if (d && d.width === physicalSide(want.width) && d.height === physicalSide(want.height)) return;
    if (!this.target || this.target.width !== want.width || this.target.height !== want.height) {
      this.target = want;
      this.attempts = 0;
    }
    if (this.attempts >= FOLLOW_ATTEMPTS) return;
    this.attempts += 1;
    this.following = true;
    let failure = null;
    try {
      await invoke(commands.rdp_resize, { id: this.id, width: want.width, height: want.height });
    } catch (e) {
      failure = e;
    }
    this.following = false;
    if (this.ended) return;
    const superseded = failure && /superseded/i.test(errorText(failure));
    if (failure && !superseded && this.attempts >= FOLLOW_ATTEMPTS) {
      notify(this.host.name + ': the remote desktop keeps its size: ' + errorText(failure), 'error');
    }
    if (this.followAgain) {
      this.followAgain = false;
      return this.follow();
    }
    this.followTimer = setTimeout(() => this.follow(), FOLLOW_CHECK_MS);
  }

  // Resolves once no resize of this view is on its way, a little later, as a server
  // finishes a resize with a reactivation after its answer.
  resized() {
    return new Promise((resolve) => {
      const check = () => (this.following && !this.ended ? setTimeout(check, MOUNT_RETRY_MS) : setTimeout(resolve, MOUNT_RETRY_MS));
      check();
    });
  }

  // --- Keys ---

  // The key that ends full screen is released after the page has been told that it ended.
  justLeftFullscreen() {
    return this.mode === 'full' || performance.now() - (this.fullscreenEnded || -Infinity) < FULLSCREEN_KEY_MS;
  }

  async sendCombo(combo) {
    this.keysMenu.hidden = true;
    this.canvas.focus();
    if (this.ended) return;
    // One after another: each key reaches the session in the order sent.
    try {
      for (const scancode of combo.codes) await invoke(commands.rdp_keyboard_input, { id: this.id, scancode, pressed: true });
      for (const scancode of [...combo.codes].reverse()) await invoke(commands.rdp_keyboard_input, { id: this.id, scancode, pressed: false });
    } catch (e) {
      notify(combo.label + ' was not sent: ' + errorText(e), 'error');
    }
  }

  // --- Clipboard ---

  clipboardState(state, kinds = this.clipboardKinds || []) {
    if (state === 'remote') this.clipboardKinds = kinds;
    let text;
    switch (state) {
      case 'waiting': text = 'Clipboard: not shared yet'; break;
      case 'ready': text = 'Clipboard: shared'; break;
      case 'remote': text = kinds.length ? 'Clipboard: the remote desktop copied ' + listText(kinds) : 'Clipboard: the remote desktop copied something this computer cannot take'; break;
      case 'synced': text = 'Clipboard: ' + (kinds.length ? listText(kinds) : 'what') + ' the remote desktop copied is on this computer\'s clipboard'; break;
      case 'ended': text = 'Clipboard: not shared'; break;
      default: return;
    }
    this.clipboard.dataset.state = state;
    this.clipboard.dataset.kinds = kinds.join(' ');
    this.clipboard.textContent = text;
  }

  // --- Frames and the pointer ---

  // A batch's tiles go into the page's copy of the desktop at once; the canvas is painted from
  // it once per display frame, whatever number of batches came in between, and the batches are
  // acknowledged once painted.
  frame(message) {
    if (!(message instanceof Uint8Array) || this.ended) return;
    let batch;
    try {
      batch = parseBatch(message);
    } catch (e) {
      console.error('frame batch:', e);
      return;
    }
    const image = this.image;
    if (image) {
      const W = image.width;
      const H = image.height;
      const data = image.data;
      let d = this.damage;
      for (const t of batch.tiles) {
        if (!t.width || !t.height || t.pixels.length < t.width * t.height * 4) continue;
        if (t.x >= W || t.y >= H) continue;
        const w = Math.min(t.width, W - t.x);
        const h = Math.min(t.height, H - t.y);
        const row = t.width * 4;
        if (t.x === 0 && t.width === W) {
          data.set(t.pixels.subarray(0, h * row), t.y * W * 4);
        } else {
          for (let r = 0, at = (t.y * W + t.x) * 4; r < h; r++, at += W * 4) {
            data.set(t.pixels.subarray(r * row, r * row + w * 4), at);
          }
        }
        if (!d) d = { left: t.x, top: t.y, right: t.x + w, bottom: t.y + h };
        else {
          d.left = Math.min(d.left, t.x);
          d.top = Math.min(d.top, t.y);
          d.right = Math.max(d.right, t.x + w);
          d.bottom = Math.max(d.bottom, t.y + h);
        }
      }
      this.damage = d;
    }
    this.unpainted += 1;
    this.ackSeq = Math.max(this.ackSeq, batch.seq);
    if (!this.paintFrame) {
      const paint = () => this.paint();
      // A hidden page gets no animation frames: the timer paints and acknowledges then.
      this.paintFrame = requestAnimationFrame(paint);
      this.paintTimer = setTimeout(paint, 100);
    }
  }

  paint() {
    if (!this.paintFrame) return;
    cancelAnimationFrame(this.paintFrame);
    clearTimeout(this.paintTimer);
    this.paintFrame = 0;
    const d = this.damage;
    if (d && this.image && !this.ended) {
      this.context.putImageData(this.image, 0, 0, d.left, d.top, d.right - d.left, d.bottom - d.top);
    }
    this.damage = null;
    const first = !this.drawn;
    this.drawn += this.unpainted;
    this.unpainted = 0;
    this.canvas.dataset.frames = String(this.drawn);
    // The session sends at most a few batches ahead of the last one acknowledged.
    invoke(commands.rdp_ack, { id: this.id, seq: this.ackSeq }).catch(() => {});
    // A server still starting its desktop acts on no layout: the view is followed once the
    // desktop has been drawn.
    if (first && this.drawn) this.viewChanged();
  }

  pointer(message) {
    if (!(message instanceof Uint8Array)) return;
    let p;
    try { p = parsePointer(message); } catch (e) { console.error('pointer:', e); return; }
    if (!p) return;
    if (p.kind === 'default') this.canvas.style.cursor = 'default';
    else if (p.kind === 'hidden') this.canvas.style.cursor = 'none';
    else if (p.kind === 'bitmap' && p.width && p.height && p.data.length >= p.width * p.height * 4) {
      const c = document.createElement('canvas');
      c.width = p.width;
      c.height = p.height;
      const pixels = new Uint8ClampedArray(p.data.buffer, p.data.byteOffset, p.width * p.height * 4);
      c.getContext('2d').putImageData(new ImageData(pixels, p.width, p.height), 0, 0);
      this.canvas.style.cursor = `url(${c.toDataURL()}) ${p.hotspotX} ${p.hotspotY}, default`;
    }
  }

  // A mouse event's position in remote desktop pixels. The picture fills the canvas's box
  // with its own proportions (object-fit: contain), centred.
  remote(e) {
    const r = this.canvas.getBoundingClientRect();
    const W = this.canvas.width;
    const H = this.canvas.height;
    const scale = Math.min((r.width || 1) / W, (r.height || 1) / H) || 1;
    const left = r.left + (r.width - W * scale) / 2;
    const top = r.top + (r.height - H * scale) / 2;
    const clamp = (v, max) => Math.max(0, Math.min(max - 1, Math.round(v)));
    return { x: clamp((e.clientX - left) / scale, W), y: clamp((e.clientY - top) / scale, H) };
  }

  mouse(inputs, now = false) {
    if (this.ended) return;
    this.pendingMouse.push(...inputs);
    if (now) return this.flushMouse();
    if (!this.mouseFrame) this.mouseFrame = requestAnimationFrame(() => this.flushMouse());
  }

  flushMouse() {
    cancelAnimationFrame(this.mouseFrame);
    this.mouseFrame = 0;
    // Consecutive moves collapse into the last one; buttons and wheels keep their order.
    const inputs = [];
    for (const i of this.pendingMouse.splice(0)) {
      const last = inputs[inputs.length - 1];
      if (i.event === 'Pointer' && last && last.event === 'Pointer') inputs[inputs.length - 1] = i;
      else inputs.push(i);
    }
    if (inputs.length) invoke(commands.rdp_mouse_input, { id: this.id, inputs }).catch(() => {});
  }

  bindInput() {
    const c = this.canvas;
    const move = (e) => ({ event: 'Pointer', data: this.remote(e) });
    c.addEventListener('mousemove', (e) => this.mouse([move(e)]));
    const button = (e, pressed) => {
      const name = BUTTONS[e.button];
      if (!name) return;
      e.preventDefault();
      c.focus();
      this.keysMenu.hidden = true;
      this.mouse([move(e), { event: 'Button', data: { button: name, pressed } }], true);
    };
    c.addEventListener('mousedown', (e) => button(e, true));
    c.addEventListener('mouseup', (e) => button(e, false));
    c.addEventListener('contextmenu', (e) => e.preventDefault());
    c.addEventListener('wheel', (e) => {
      e.preventDefault();
      const inputs = [move(e)];
      // A notch per event; the sign follows the servers' convention (positive turns away).
      if (e.deltaY) inputs.push({ event: 'Wheel', data: { vertical: true, rotation: e.deltaY < 0 ? WHEEL_NOTCH : -WHEEL_NOTCH } });
      if (e.deltaX) inputs.push({ event: 'Wheel', data: { vertical: false, rotation: e.deltaX > 0 ? WHEEL_NOTCH : -WHEEL_NOTCH } });
      this.mouse(inputs, true);
    }, { passive: false });
    // Every key the view receives is the remote desktop's (Tab does not move the focus on,
    // the page's shortcuts stay quiet); keys without a scan code of their own go nowhere.
    const key = (e, pressed) => {
      e.preventDefault();
      e.stopPropagation();
      const scancode = scancodeOf(e.code);
      if (scancode === undefined || this.ended) return;
      if (pressed) this.down.add(e.code);
      else if (!this.down.delete(e.code) && FULLSCREEN_KEYS.has(e.code) && this.justLeftFullscreen()) {
        // WebKitGTK takes the press of these keys to leave full screen, and the page sees only
        // the release: the remote desktop gets the whole key now.
        this.sendCombo({ label: e.code, codes: [scancode] });
        return;
      }
      invoke(commands.rdp_keyboard_input, { id: this.id, scancode, pressed }).catch(() => {});
    };
    c.addEventListener('keydown', (e) => key(e, true));
    c.addEventListener('keyup', (e) => key(e, false));
    c.addEventListener('focus', () => {
      this.pane.dataset.keyboard = 'remote';
      this.grab.textContent = 'Keyboard: the remote desktop';
    });
    // Keys held when the view loses the focus would stay down on the server.
    c.addEventListener('blur', () => {
      this.down.clear();
      this.pane.dataset.keyboard = 'local';
      this.grab.textContent = 'Keyboard: this computer';
      if (!this.ended) invoke(commands.rdp_inputs_release, { id: this.id }).catch(() => {});
    });
  }

  async run(request) {
    let failure = null;
    try {
      await invoke(commands.rdp_start, { frameCh: this.frames, pointerCh: this.pointers, id: this.id, ...request });
    } catch (e) {
      failure = e;
      if (failure && failure.code === 'authentication') forgetSecret(this.host);
    }
    await drain();
    this.finish(failure ? 'Session failed: ' + errorText(failure) : 'The session ended: the remote desktop closed it.', !!failure);
  }

  finish(text, failed) {
    if (this.ended) return;
    this.ended = true;
    this.live = false;
    clearTimeout(this.followTimer);
    for (const off of this.unlisten) off();
    this.drives.end();
    this.frames.close();
    this.pointers.close();
    sessions.delete(this);
    this.clipboardState('ended');
    if (this.closed) return;
    setState(this.tab, failed ? 'failed' : 'ended');
    this.status.textContent = text;
    this.reconnectButton.hidden = false;
    if (failed) notify(this.host.name + ': ' + text, 'error');
  }

  stop() {
    if (this.ended) return;
    invoke(commands.rdp_stop, { id: this.id }).catch(() => {});
  }

  close() {
    this.closed = true;
    this.follower.disconnect();
    document.removeEventListener('fullscreenchange', this.onFullscreen);
    if (document.fullscreenElement === this.pane) document.exitFullscreen().catch(() => {});
    this.stop();
  }
}

function transportOf(host) {
  const proxy = () => ({ host: host.proxyHost || '', port: host.proxyPort || 0 });
  switch (host.proxyKind) {
    case 'http': return { type: 'HttpProxy', data: proxy() };
    case 'socks5': return { type: 'Socks5Proxy', data: proxy() };
    case 'app': return { type: 'AppProxy' };
    case 'system': return { type: 'SystemProxy' };
    default: return null;
  }
}

async function rememberedDrives(host) {
  const remembered = (await startDrives())[host.id];
  return Array.isArray(remembered) ? remembered.filter((p) => typeof p === 'string') : [];
}

export async function openRdp(host) {
  const password = await rdpSecret(host);
  if (password == null) return;
  const drives = await rememberedDrives(host);
  const desktop = new Desktop(host);
  desktop.start(password, drives);
  return desktop;
}
