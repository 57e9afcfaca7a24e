// The remote-desktop view: a canvas that paints the session's frame batches, follows its
// pointer, and sends keys and mouse input back. It appears only when this build answers
// `rdp_start`; the probe sends no arguments, so a bound command answers with an argument error
// and nothing connects.
import { invoke, listen, Channel, drain, errorText, newId } from './api.js';
import { el, notify } from './ui.js';
import { addTab, setState } from './tabs.js';
import { rdpSecret, forgetSecret } from './connect.js';

export async function available() {
  try {
    await invoke('rdp_start', {});
    return true;
  } catch (e) {
    return !/unknown command|not found|no command/i.test(errorText(e));
  }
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
const DRIVE_STATE_TEXT = { waiting: 'waiting for the server', shared: 'shared', refused: 'refused' };

async function startDrives() {
  try {
    const value = await invoke('store_get', { key: START_DRIVES_KEY });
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
    await invoke('store_set', { key: START_DRIVES_KEY, value: all });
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
    await invoke('file_list', { path, ch });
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
      const entry = await invoke('rdp_drive_mount', { id: this.desktop.id, path: chosen.path });
      // The session's event has usually said so already.
      const current = this.rowFor(entry.device_id, chosen.path) || row;
      Object.assign(current, { deviceId: entry.device_id, name: entry.name, state: 'shared', message: '' });
    } catch (e) {
      if (this.rows.includes(row)) Object.assign(row, { state: 'refused', message: errorText(e) });
      else notify(chosen.path + ': ' + errorText(e), 'error');
    }
    this.drawAll();
  }

  async remove(row) {
    if (row.atStart) rememberStartDrive(this.desktop.host, row.path, false);
    if (row.deviceId == null || row.state === 'refused' || this.ended) return this.drop(row);
    row.state = 'removing';
    this.draw(row);
    try {
      await invoke('rdp_drive_unmount', { id: this.desktop.id, deviceId: row.deviceId });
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

class Desktop {
  constructor(host) {
    this.host = host;
    this.id = newId('rdp');
    this.ended = false;
    this.canvas = el('canvas', { class: 'rdp-canvas', tabindex: '0', width: 1, height: 1 });
    this.context = this.canvas.getContext('2d');
    this.status = el('div', { class: 'term-status' }, 'Connecting…');
    this.stage = el('div', { class: 'rdp-stage' }, this.canvas);
    this.drives = new DrivesPanel(this);
    this.pane = el('section', { class: 'pane rdp-pane', 'data-kind': 'rdp' }, this.status, this.drives.root, this.stage);
    this.tab = addTab({ title: host.name, kind: 'rdp', pane: this.pane, onShow: () => this.canvas.focus(), onClose: () => this.stop() });
    // Mouse moves are sent once per animation frame, the last position of each frame only.
    this.pendingMouse = [];
    this.mouseFrame = 0;
    this.drawn = 0;
    this.image = null;
    this.damage = null;
    this.unpainted = 0;
    this.ackSeq = 0;
    this.paintFrame = 0;
    this.paintTimer = 0;
    this.frames = new Channel((m) => this.frame(m));
    this.pointers = new Channel((m) => this.pointer(m));
    this.unlisten = listen('rdp:desktop-size', (e) => {
      if (e.payload && e.payload.id === this.id) this.resize(e.payload.width, e.payload.height);
    });
    this.unlistenDrives = listen('rdp:drive', (e) => {
      if (e.payload && e.payload.id === this.id) this.drives.changed(e.payload);
    });
    this.bindInput();
    sessions.add(this);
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
    this.canvas.dataset.size = width + 'x' + height;
    this.status.textContent = '';
    setState(this.tab, 'live');
    this.drives.live();
    this.canvas.focus();
  }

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
    this.drawn += this.unpainted;
    this.unpainted = 0;
    this.canvas.dataset.frames = String(this.drawn);
    // The session sends at most a few batches ahead of the last one acknowledged.
    invoke('rdp_ack', { id: this.id, seq: this.ackSeq }).catch(() => {});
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

  // A mouse event's position in remote desktop pixels.
  remote(e) {
    const r = this.canvas.getBoundingClientRect();
    const clamp = (v, max) => Math.max(0, Math.min(max - 1, Math.round(v)));
    return {
      x: clamp(((e.clientX - r.left) * this.canvas.width) / (r.width || 1), this.canvas.width),
      y: clamp(((e.clientY - r.top) * this.canvas.height) / (r.height || 1), this.canvas.height),
    };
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
    if (inputs.length) invoke('rdp_mouse_input', { id: this.id, inputs }).catch(() => {});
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
    const key = (e, pressed) => {
      const scancode = scancodeOf(e.code);
      if (scancode === undefined) return;
      e.preventDefault();
      e.stopPropagation();
      if (this.ended) return;
      invoke('rdp_keyboard_input', { id: this.id, scancode, pressed }).catch(() => {});
    };
    c.addEventListener('keydown', (e) => key(e, true));
    c.addEventListener('keyup', (e) => key(e, false));
    // Keys held when the view loses the focus would stay down on the server.
    c.addEventListener('blur', () => {
      if (!this.ended) invoke('rdp_inputs_release', { id: this.id }).catch(() => {});
    });
  }

  async run(request) {
    let failure = null;
    try {
      await invoke('rdp_start', { frameCh: this.frames, pointerCh: this.pointers, id: this.id, ...request });
    } catch (e) {
      failure = e;
      if (failure && failure.code === 'authentication') forgetSecret(this.host);
    }
    await drain();
    this.finish(failure ? 'Session failed: ' + errorText(failure) : 'Session ended.', !!failure);
  }

  finish(text, failed) {
    if (this.ended) return;
    this.ended = true;
    this.unlisten();
    this.unlistenDrives();
    this.drives.end();
    this.frames.close();
    this.pointers.close();
    setState(this.tab, failed ? 'failed' : 'ended');
    this.status.textContent = text;
    sessions.delete(this);
    if (failed) notify(this.host.name + ': ' + text, 'error');
  }

  stop() {
    if (this.ended) return;
    invoke('rdp_stop', { id: this.id }).catch(() => {});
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

export async function openRdp(host) {
  const password = await rdpSecret(host);
  if (password == null) return;
  const remembered = (await startDrives())[host.id];
  const drives = Array.isArray(remembered) ? remembered.filter((p) => typeof p === 'string') : [];
  const desktop = new Desktop(host);
  desktop.drives.expectAtStart(drives);
  // The desktop is asked for at the size of the view, in logical pixels.
  const box = desktop.stage.getBoundingClientRect();
  const width = Math.max(640, Math.min(8192, Math.floor(box.width) || 1024));
  const height = Math.max(480, Math.min(8192, Math.floor(box.height) || 768));
  desktop.run({
    width, height, host: host.host, port: host.port, username: host.user || '', password,
    domain: host.domain || null, transport: transportOf(host), ...(drives.length ? { drives } : {}),
  });
  return desktop;
}
