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
    this.pane = el('section', { class: 'pane rdp-pane', 'data-kind': 'rdp' }, this.status, this.stage);
    this.tab = addTab({ title: host.name, kind: 'rdp', pane: this.pane, onShow: () => this.canvas.focus(), onClose: () => this.stop() });
    // Mouse moves are sent once per animation frame, the last position of each frame only.
    this.pendingMouse = [];
    this.mouseFrame = 0;
    this.drawn = 0;
    this.frames = new Channel((m) => this.frame(m));
    this.pointers = new Channel((m) => this.pointer(m));
    this.unlisten = listen('rdp:desktop-size', (e) => {
      if (e.payload && e.payload.id === this.id) this.resize(e.payload.width, e.payload.height);
    });
    this.bindInput();
    sessions.add(this);
  }

  resize(width, height) {
    if (!width || !height) return;
    this.canvas.width = width;
    this.canvas.height = height;
    this.canvas.dataset.size = width + 'x' + height;
    this.status.textContent = '';
    setState(this.tab, 'live');
    this.canvas.focus();
  }

  frame(message) {
    if (!(message instanceof Uint8Array) || this.ended) return;
    let batch;
    try {
      batch = parseBatch(message);
    } catch (e) {
      console.error('frame batch:', e);
      return;
    }
    for (const t of batch.tiles) {
      if (!t.width || !t.height || t.pixels.length < t.width * t.height * 4) continue;
      const pixels = new Uint8ClampedArray(t.pixels.buffer, t.pixels.byteOffset, t.width * t.height * 4);
      this.context.putImageData(new ImageData(pixels, t.width, t.height), t.x, t.y);
    }
    this.drawn += 1;
    this.canvas.dataset.frames = String(this.drawn);
    // Acknowledged once painted: the session sends at most a few batches ahead of the page.
    invoke('rdp_ack', { id: this.id, seq: batch.seq }).catch(() => {});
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
  const desktop = new Desktop(host);
  // The desktop is asked for at the size of the view, in logical pixels.
  const box = desktop.stage.getBoundingClientRect();
  const width = Math.max(640, Math.min(8192, Math.floor(box.width) || 1024));
  const height = Math.max(480, Math.min(8192, Math.floor(box.height) || 768));
  desktop.run({
    width, height, host: host.host, port: host.port, username: host.user || '', password,
    domain: host.domain || null, transport: transportOf(host),
  });
  return desktop;
}
