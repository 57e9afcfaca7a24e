// Terminal tabs: SSH sessions and local shells in xterm. Output arrives as raw channel
// messages and is acknowledged once xterm has parsed it, so the native throttle sees how far
// the page really is; keys go back as raw bodies.
import { Terminal } from './vendor/xterm.mjs';
import { FitAddon } from './vendor/addon-fit.mjs';
import { invoke, Channel, drain, errorText, utf8, newId } from './api.js';
import { el, notify } from './ui.js';
import { addTab, setState, close } from './tabs.js';
import { connect } from './connect.js';

// ESC ] 1337 ; TolvReady = <16 hex digits> BEL, the first message of every session.
const READY = utf8('\x1b]1337;TolvReady=');
const READY_LENGTH = READY.length + 16 + 1;
// Acknowledgements are gathered so that a burst of small messages costs few calls.
const ACK_EVERY = 256 * 1024;
const ACK_DELAY_MS = 20;
// Typed input waits at most one animation frame, or this long where frames stop (a hidden
// window), before it is sent.
const INPUT_FLUSH_MS = 50;

function concat(chunks) {
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) { out.set(c, at); at += c.length; }
  return out;
}

const startsWithReady = (bytes) => bytes.length >= READY_LENGTH && READY.every((b, i) => bytes[i] === b);

const sessions = new Set();
export const openTerminals = () => [...sessions];

class Session {
  // `ops` names the commands of the kind: {start, input, resize, ack, stop}.
  constructor(title, kind, ops) {
    this.ops = ops;
    this.id = null;
    this.live = false;
    this.ended = false;
    this.unacked = 0;
    // Keys wait here until the next frame (and, typed ahead, until the session is live), so
    // that what is typed within one frame goes out as one call.
    this.pending = [];
    this.flushScheduled = false;
    // At most one input call per terminal is on its way: calls that run side by side may reach
    // the remote side in any order, so the next one leaves only when the last has answered.
    this.sending = false;
    this.ackTimer = 0;
    this.term = new Terminal({ cursorBlink: true, fontSize: 14, scrollback: 5000, allowProposedApi: false });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.host = el('div', { class: 'term-host' });
    this.status = el('div', { class: 'term-status' }, 'Starting…');
    this.pane = el('section', { class: 'pane terminal-pane', 'data-kind': kind }, this.status, this.host);
    this.tab = addTab({ title, kind, pane: this.pane, onShow: () => this.refit(), onClose: () => this.stop() });
    this.term.open(this.host);
    this.term.onData((data) => this.send(utf8(data)));
    this.term.onBinary((data) => this.send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
    this.term.onResize(({ rows, cols }) => this.resized(rows, cols));
    this.observer = new ResizeObserver(() => this.refit());
    this.observer.observe(this.host);
    this.refit();
    this.channel = new Channel((message) => this.output(message));
    sessions.add(this);
  }

  refit() {
    if (this.pane.hidden || !this.host.clientWidth) return;
    try { this.fit.fit(); } catch { /* not laid out yet */ }
  }

  output(message) {
    if (!(message instanceof Uint8Array)) return;
    let bytes = message;
    if (!this.live && startsWithReady(bytes)) {
      this.live = true;
      setState(this.tab, 'live');
      this.status.textContent = '';
      this.scheduleFlush();
      bytes = bytes.subarray(READY_LENGTH);
      if (!bytes.length) return;
    }
    const length = bytes.length;
    // xterm keeps the array until it has parsed it: the channel's buffer is not reused.
    this.term.write(bytes, () => this.parsed(length));
  }

  parsed(length) {
    this.unacked += length;
    if (this.unacked >= ACK_EVERY) return this.flushAck();
    if (!this.ackTimer) this.ackTimer = setTimeout(() => this.flushAck(), ACK_DELAY_MS);
  }

  flushAck() {
    clearTimeout(this.ackTimer);
    this.ackTimer = 0;
    const ack = this.unacked;
    this.unacked = 0;
    if (!ack || this.ended || !this.id) return;
    invoke(this.ops.ack, { id: this.id, ack }).catch(() => {});
  }

  send(bytes) {
    if (this.ended || !bytes.length) return;
    this.pending.push(bytes);
    this.scheduleFlush();
  }

  scheduleFlush() {
    if (this.flushScheduled || !this.live || this.sending || !this.pending.length) return;
    this.flushScheduled = true;
    let timer = 0;
    const run = () => {
      if (!this.flushScheduled) return;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      this.flushScheduled = false;
      this.flushInput();
    };
    const frame = requestAnimationFrame(run);
    timer = setTimeout(run, INPUT_FLUSH_MS);
  }

  async flushInput() {
    if (this.ended || !this.live || this.sending || !this.pending.length) return;
    const bytes = concat(this.pending.splice(0));
    this.sending = true;
    try {
      await invoke(this.ops.input, bytes, { headers: { TermId: this.id } });
    } catch (e) {
      if (!this.ended) notify('Input was not delivered: ' + errorText(e), 'error');
    } finally {
      this.sending = false;
    }
    this.scheduleFlush();
  }

  resized(rows, cols) {
    if (!this.id || this.ended) return;
    invoke(this.ops.resize, { id: this.id, rows, cols }).catch(() => {});
  }

  async run(start) {
    let failure = null;
    try {
      await start({ rows: this.term.rows, cols: this.term.cols, ch: this.channel });
    } catch (e) {
      failure = e;
    }
    await drain();
    if (failure) this.finish('Session failed: ' + errorText(failure), true);
    else this.finish('Session ended.');
  }

  finish(text, failed = false) {
    if (this.ended) return;
    this.ended = true;
    this.live = false;
    setState(this.tab, failed ? 'failed' : 'ended');
    this.status.textContent = text;
    this.term.write('\r\n\x1b[2m[' + text + ']\x1b[0m\r\n');
    this.channel.close();
    this.observer.disconnect();
    sessions.delete(this);
    if (failed) notify(text, 'error');
  }

  stop() {
    if (!this.ended && this.id) invoke(this.ops.stop, { id: this.id }).catch(() => {});
    this.ended = true;
    sessions.delete(this);
    this.observer.disconnect();
    this.channel.close();
    setTimeout(() => this.term.dispose(), 0);
  }
}

const SSH_OPS = { input: 'ssh_input', resize: 'ssh_resize', ack: 'ssh_ack', stop: 'ssh_stop' };
const PTY_OPS = { input: 'pty_input', resize: 'pty_resize', ack: 'pty_ack', stop: 'pty_stop' };

export async function openSsh(host) {
  const session = new Session(host.name, 'ssh', SSH_OPS);
  session.status.textContent = 'Connecting to ' + host.user + '@' + host.host + '…';
  let id;
  try {
    id = await connect(host);
  } catch (e) {
    return session.finish('Connection failed: ' + e.message, true);
  }
  session.id = id;
  session.term.focus();
  return session.run((size) => invoke('ssh_start', { id, ...size }));
}

let shells = null;
export async function localShells() {
  if (!shells) shells = invoke('pty_shells').then((list) => (Array.isArray(list) ? list : []));
  return shells;
}

export async function openLocal({ shell, cwd } = {}) {
  const session = new Session(shell || 'Local shell', 'local', PTY_OPS);
  const id = newId('local');
  session.id = id;
  session.term.focus();
  const args = { id };
  if (shell) args.shell = shell;
  if (cwd) args.cwd = cwd;
  return session.run((size) => invoke('pty_start', { ...args, ...size }));
}

export { close as closeTab };
