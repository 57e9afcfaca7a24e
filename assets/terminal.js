// Terminal tabs: SSH sessions and local shells in xterm. Output arrives as raw channel
// messages and is acknowledged once xterm has parsed it, so the native throttle sees how far
// the page really is; keys go back as raw bodies. A tab holds one or more panes side by side
// or stacked, each its own session; copy and paste, search, font size, theme and scrollback
// work as on Linux terminals.
import { Terminal } from './vendor/xterm.mjs';
import { FitAddon } from './vendor/addon-fit.mjs';
import { SearchAddon } from './vendor/addon-search.mjs';
import { invoke, Channel, drain, errorText, utf8, newId } from './api.js';
import { commands } from './commands.js';
import { el, notify } from './ui.js';
import { addTab, setState, close as closeTabOf } from './tabs.js';
import { connect } from './connect.js';
import { report } from './blocking.js';
import * as settings from './settings.js';
import { localeEnvs, homeDir } from './local_env.js';
import { MonitorView, remoteCommand } from './monitor.js';

// ESC ] 1337 ; TolvReady = <16 hex digits> BEL, the first message of every session.
const READY = utf8('\x1b]1337;TolvReady=');
const READY_LENGTH = READY.length + 16 + 1;
// Acknowledgements are gathered so that a burst of small messages costs few calls.
const ACK_EVERY = 256 * 1024;
const ACK_DELAY_MS = 20;
// A middle click's paste arrives within this time of the press, or not at all.
const MIDDLE_PASTE_MS = 1000;
// Typed input waits at most one animation frame, or this long where frames stop (a hidden
// window), before it is sent.
const INPUT_FLUSH_MS = 50;

const THEMES = {
  dark: { background: '#101318', foreground: '#d0d7de', cursor: '#d0d7de', selectionBackground: '#3b4f73' },
  light: { background: '#fbfbfc', foreground: '#1d2430', cursor: '#1d2430', selectionBackground: '#b6cdf5',
    black: '#1d2430', white: '#8c959f', brightWhite: '#57606a', yellow: '#9a6700', brightYellow: '#7d4e00' },
};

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
function reportSessions() {
  report('ssh', [...sessions].filter((s) => s.kind === 'ssh' && !s.ended).length);
}

function fontFamily() {
  const s = settings.get();
  return (s.fontPostscript ? '"' + settings.fontFaceName(s.fontPostscript) + '", ' : '') + 'monospace';
}

// The clipboard for Ctrl+Shift+C and Ctrl+Shift+V.
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch { /* the older way below */ }
  const area = el('textarea', { class: 'clipboard-helper' });
  area.value = text;
  document.body.append(area);
  area.select();
  document.execCommand('copy');
  area.remove();
}

// A file name for a recording: the session's name and the time it started.
async function recordingPath(name) {
  const home = await homeDir();
  if (!home) throw new Error('the home folder is unknown, so there is no place for recordings');
  const stamp = new Date().toISOString().replace(/\.\d+Z$/, '').replace(/[-:]/g, '').replace('T', '-');
  return home + '/Tolvarin/recordings/' + name.replace(/[^A-Za-z0-9._-]+/g, '_') + '-' + stamp + '.cast';
}

class Session {
  // `ops` names the commands of the kind: {input, resize, ack, stop}; `start(session)` starts
  // the session and resolves when it ends.
  constructor(group, recipe) {
    const { kind, ops, start, name, host, record } = recipe;
    this.recipe = recipe;
    this.group = group;
    this.kind = kind;
    this.ops = ops;
    this.startFn = start;
    this.name = name;
    this.host = host || null;
    this.record = record || false;
    this.id = null;
    this.live = false;
    this.ended = false;
    this.unacked = 0;
    this.ackTimer = 0;
    // Keys wait here until the next frame (and, typed ahead, until the session is live), so
    // that what is typed within one frame goes out as one call.
    this.pending = [];
    this.flushScheduled = false;
    // At most one input call per terminal is on its way: calls that run side by side may reach
    // the remote side in any order, so the next one leaves only when the last has answered.
    this.sending = false;
    const s = settings.get();
    this.fontSize = s.fontSize;
    this.term = new Terminal({
      cursorBlink: true, fontSize: this.fontSize, fontFamily: fontFamily(), scrollback: s.scrollback,
      theme: THEMES[settings.theme()], allowProposedApi: false,
    });
    this.fit = new FitAddon();
    this.search = new SearchAddon();
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.host_ = el('div', { class: 'term-host' });
    this.statusText = el('span', { class: 'term-status-text' });
    this.reconnectButton = el('button', { type: 'button', 'data-action': 'reconnect', hidden: true, onclick: () => this.restart() }, 'Reconnect');
    this.status = el('div', { class: 'term-status' }, this.statusText, this.reconnectButton);
    this.searchBar = this.makeSearchBar();
    this.body = el('div', { class: 'term-body' }, this.host_);
    this.pane = el('section', { class: 'terminal-pane', 'data-kind': kind },
      this.status, this.searchBar, this.body);
    this.pane.addEventListener('focusin', () => group.focusSession(this));
    this.pane.addEventListener('mousedown', () => group.focusSession(this));
    this.host_.addEventListener('mousedown', (e) => this.middleDown(e), true);
    this.host_.addEventListener('paste', (e) => this.middlePasteEvent(e), true);
    this.host_.addEventListener('beforeinput', (e) => this.middlePasteEvent(e), true);
    this.term.open(this.host_);
    this.term.attachCustomKeyEventHandler((e) => this.onKey(e));
    this.term.onData((data) => this.typed(utf8(data)));
    this.term.onBinary((data) => this.typed(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
    this.term.onResize(({ rows, cols }) => this.resized(rows, cols));
    this.observer = new ResizeObserver(() => this.refit());
    this.observer.observe(this.host_);
    this.unwatch = settings.onChange((now) => this.applySettings(now));
    sessions.add(this);
  }

  setStatus(text, { reconnect = false } = {}) {
    this.statusText.textContent = text;
    this.reconnectButton.hidden = !reconnect;
    this.status.classList.toggle('empty', !text && !reconnect);
  }

  applySettings(s) {
    this.term.options.theme = THEMES[settings.theme()];
    this.term.options.scrollback = s.scrollback;
    this.term.options.fontFamily = fontFamily();
    this.setFontSize(s.fontSize);
  }

  setFontSize(size) {
    this.fontSize = Math.max(settings.FONT_SIZES.min, Math.min(settings.FONT_SIZES.max, size));
    this.term.options.fontSize = this.fontSize;
    this.pane.dataset.fontSize = String(this.fontSize);
    this.refit();
  }

  // The keys of the terminal itself; false keeps a key away from the remote side.
  onKey(e) {
    if (e.type !== 'keydown') return true;
    const ctrlShift = e.ctrlKey && e.shiftKey && !e.altKey;
    if (ctrlShift && e.code === 'KeyC') {
      e.preventDefault();
      if (this.term.hasSelection()) copyText(this.term.getSelection()).catch(() => notify('Nothing could be copied', 'error'));
      return false;
    }
    if (ctrlShift && e.code === 'KeyV') {
      // The platform's own paste binding runs on the terminal's text field and gives xterm a
      // paste event, which it brackets when the program asked for that; only the terminal
      // must not see the key itself.
      return false;
    }
    if (ctrlShift && e.code === 'KeyF') { e.preventDefault(); this.openSearch(); return false; }
    if (e.ctrlKey && !e.altKey && (e.key === '=' || e.key === '+')) { e.preventDefault(); this.setFontSize(this.fontSize + 1); return false; }
    if (e.ctrlKey && !e.altKey && e.key === '-') { e.preventDefault(); this.setFontSize(this.fontSize - 1); return false; }
    if (e.ctrlKey && !e.altKey && e.key === '0') { e.preventDefault(); this.setFontSize(settings.get().fontSize); return false; }
    if (this.ended && !e.ctrlKey && !e.altKey && e.key === 'Enter') { this.restart(); return false; }
    return true;
  }

  // The middle button pastes the primary selection. The platform pastes it when the button
  // is released, into the focused text field: the terminal's field goes under the pointer and
  // keeps the focus. The paste event that comes with it carries CLIPBOARD, though, and only
  // the text inserted is PRIMARY; so that paste event is kept from xterm, and the insertion
  // becomes the terminal's paste (bracketed when the program asked for it).
  middleDown(e) {
    if (e.button !== 1) return;
    const area = this.host_.querySelector('textarea');
    if (!area) return;
    e.preventDefault();
    const screen = this.host_.querySelector('.xterm-screen').getBoundingClientRect();
    area.style.left = (e.clientX - screen.left - 10) + 'px';
    area.style.top = (e.clientY - screen.top - 10) + 'px';
    area.focus();
    clearTimeout(this.middleTimer);
    this.middlePaste = true;
    this.middleTimer = setTimeout(() => { this.middlePaste = false; }, MIDDLE_PASTE_MS);
  }

  middlePasteEvent(e) {
    if (!this.middlePaste) return;
    if (e.type === 'paste') { e.stopImmediatePropagation(); return; }
    if (e.inputType !== 'insertFromPaste') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    this.middlePaste = false;
    clearTimeout(this.middleTimer);
    if (e.data) this.term.paste(e.data);
  }

  makeSearchBar() {
    const input = el('input', { type: 'search', class: 'search-text', 'data-field': 'search', placeholder: 'Find in the scrollback' });
    const state = el('span', { class: 'search-state', 'data-field': 'search-state' });
    const find = (back) => {
      if (!input.value) { state.textContent = ''; return; }
      const found = back ? this.search.findPrevious(input.value) : this.search.findNext(input.value);
      state.textContent = found ? '' : 'Not found';
      bar.dataset.found = found ? 'yes' : 'no';
    };
    const bar = el('div', { class: 'search-bar', hidden: true },
      input, state,
      el('button', { type: 'button', 'data-action': 'search-previous', title: 'Previous (Shift+Enter)', onclick: () => find(true) }, '↑'),
      el('button', { type: 'button', 'data-action': 'search-next', title: 'Next (Enter)', onclick: () => find(false) }, '↓'),
      el('button', { type: 'button', 'data-action': 'search-close', title: 'Close (Escape)', onclick: () => this.closeSearch() }, '×'));
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); find(e.shiftKey); }
      if (e.key === 'Escape') { e.preventDefault(); this.closeSearch(); }
    });
    input.addEventListener('input', () => { state.textContent = ''; delete bar.dataset.found; });
    bar.input = input;
    return bar;
  }

  openSearch() {
    this.searchBar.hidden = false;
    const selected = this.term.getSelection();
    if (selected && !selected.includes('\n')) this.searchBar.input.value = selected;
    this.searchBar.input.focus();
    this.searchBar.input.select();
    this.refit();
  }

  closeSearch() {
    this.searchBar.hidden = true;
    this.term.clearSelection();
    this.term.focus();
    this.refit();
  }

  refit() {
    if (!this.host_.isConnected || !this.host_.clientWidth || this.group.tab.pane.hidden) return;
    try { this.fit.fit(); } catch { /* not laid out yet */ }
  }

  output(message) {
    if (!(message instanceof Uint8Array)) return;
    let bytes = message;
    if (!this.live && startsWithReady(bytes)) {
      this.live = true;
      this.group.stateChanged();
      // The questions of the connection took the focus; the keys belong here again.
      if (this.group.focused === this && !this.group.tab.pane.hidden && !document.getElementById('dialogs').childElementCount) this.focus();
      this.setStatus(this.recordedTo ? 'Recording to ' + this.recordedTo : '');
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
    return undefined;
  }

  flushAck() {
    clearTimeout(this.ackTimer);
    this.ackTimer = 0;
    const ack = this.unacked;
    this.unacked = 0;
    if (!ack || this.ended || !this.id) return;
    invoke(this.ops.ack, { id: this.id, ack }).catch(() => {});
  }

  typed(bytes) {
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
    if (!this.id || this.ended || !this.live) return;
    invoke(this.ops.resize, { id: this.id, rows, cols }).catch(() => {});
  }

  // Runs the session until it ends; a failed start or a closed session leaves the pane with
  // its last screen, a status line and Reconnect.
  async run() {
    this.ended = false;
    this.live = false;
    this.unacked = 0;
    this.pending = [];
    this.channel = new Channel((message) => this.output(message));
    this.group.stateChanged();
    reportSessions();
    this.refit();
    let failure = null;
    try {
      if (this.record) this.recordedTo = await recordingPath(this.name);
      await this.startFn(this);
    } catch (e) {
      failure = e;
    }
    await drain();
    if (failure) this.finish('Session failed: ' + errorText(failure), true);
    else this.finish('Session ended.');
  }

  // The arguments every start takes: size, output channel and the recording file.
  startArgs() {
    const args = { rows: this.term.rows, cols: this.term.cols, ch: this.channel };
    if (this.recordedTo) args.record = this.recordedTo;
    return args;
  }

  finish(text, failed = false) {
    if (this.ended) return;
    this.ended = true;
    this.live = false;
    this.failed = failed;
    this.setStatus(text, { reconnect: true });
    this.term.write('\r\n\x1b[2m[' + text + ' Press Enter or click Reconnect to connect again.]\x1b[0m\r\n');
    this.channel.close();
    this.group.stateChanged();
    reportSessions();
    if (failed) notify(text, 'error');
    if (this.recordedTo) {
      notify('The recording of ' + this.name + ' is in ' + this.recordedTo, 'info');
      this.setStatus(text + ' Recorded to ' + this.recordedTo, { reconnect: true });
      this.recordedTo = null;
    }
  }

  restart() {
    if (!this.ended || this.disposed) return;
    this.term.write('\r\n');
    this.setStatus('Connecting…');
    this.run();
  }

  stop() {
    if (!this.ended && this.id) invoke(this.ops.stop, { id: this.id }).catch(() => {});
    this.ended = true;
    this.disposed = true;
    sessions.delete(this);
    reportSessions();
    this.unwatch();
    this.observer.disconnect();
    if (this.channel) this.channel.close();
    if (this.monitor) this.monitor.stop();
    setTimeout(() => this.term.dispose(), 0);
  }

  focus() { this.term.focus(); }
}

const SSH_OPS = { input: commands.ssh_input, resize: commands.ssh_resize, ack: commands.ssh_ack, stop: commands.ssh_stop };
const PTY_OPS = { input: commands.pty_input, resize: commands.pty_resize, ack: commands.pty_ack, stop: commands.pty_stop };

// How a session of each kind starts; the same recipe makes the panes of a split.
function sshRecipe(host, record = false) {
  return {
    kind: 'ssh', ops: SSH_OPS, name: host.name, host, record,
    start: async (session) => {
      session.setStatus('Connecting to ' + host.user + '@' + host.host + '…');
      let id;
      try {
        id = await connect(host);
      } catch (e) {
        throw new Error('Connection failed: ' + e.message);
      }
      session.id = id;
      const envs = await localeEnvs();
      return invoke(commands.ssh_start, { id, envs, ...session.startArgs() });
    },
  };
}

function localRecipe({ shell, cwd, record = false } = {}) {
  return {
    kind: 'local', ops: PTY_OPS, name: shell || 'Local shell', record,
    start: (session) => {
      session.setStatus('Starting…');
      session.id = newId('local');
      const args = { id: session.id };
      if (shell) args.shell = shell;
      if (cwd) args.cwd = cwd;
      return invoke(commands.pty_start, { ...args, ...session.startArgs() });
    },
  };
}

// The panes of one tab: a tree of splits whose leaves are sessions.
class PaneGroup {
  constructor(title, recipe) {
    this.recipe = recipe;
    this.root = el('div', { class: 'pane-root' });
    this.monitorSlot = el('div', { class: 'monitor-slot', hidden: true });
    this.tools = el('div', { class: 'tab-tools' },
      el('button', { type: 'button', 'data-action': 'split-right', title: 'Split side by side (Ctrl+Shift+E)', onclick: () => this.split('row') }, 'Split ⇥'),
      el('button', { type: 'button', 'data-action': 'split-down', title: 'Split stacked (Ctrl+Shift+O)', onclick: () => this.split('column') }, 'Split ⤓'),
      el('button', { type: 'button', 'data-action': 'find', title: 'Find (Ctrl+Shift+F)', onclick: () => this.focused?.openSearch() }, 'Find'),
      recipe.kind === 'ssh' ? el('button', { type: 'button', 'data-action': 'load', title: 'Load of the host', onclick: () => this.toggleMonitor() }, 'Load') : null);
    this.element = el('section', { class: 'pane terminal-tab', 'data-kind': recipe.kind },
      this.tools, el('div', { class: 'tab-body' }, this.root, this.monitorSlot));
    this.sessions = [];
    this.focused = null;
    this.tab = addTab({ title, kind: recipe.kind, pane: this.element, host: recipe.host,
      onShow: () => { this.refit(); this.focused?.focus(); }, onClose: () => this.dispose() });
    this.tab.group = this;
  }

  add(recipe, nextTo, dir) {
    const session = new Session(this, recipe);
    this.sessions.push(session);
    if (!nextTo) {
      this.root.append(session.pane);
    } else {
      const parent = nextTo.pane.parentElement;
      if (parent.classList.contains('split') && parent.dataset.dir === dir) {
        nextTo.pane.after(session.pane);
      } else {
        const split = el('div', { class: 'split', 'data-dir': dir });
        nextTo.pane.replaceWith(split);
        split.append(nextTo.pane, session.pane);
      }
    }
    this.focusSession(session);
    this.refit();
    session.run();
    return session;
  }

  // A new pane beside (row) or below (column) the focused one, with a session like it.
  split(dir) {
    const from = this.focused || this.sessions[0];
    if (!from) return;
    this.add({ ...from.recipe, record: false }, from, dir);
    this.sessions[this.sessions.length - 1].focus();
  }

  focusSession(session) {
    if (this.focused === session) return;
    this.focused = session;
    for (const s of this.sessions) s.pane.classList.toggle('focused', s === session);
  }

  // Moves the focus to the pane nearest in a direction (Alt+Arrow keys).
  moveFocus(dx, dy) {
    const from = this.focused;
    if (!from || this.sessions.length < 2) return;
    const a = from.pane.getBoundingClientRect();
    const ax = a.left + a.width / 2;
    const ay = a.top + a.height / 2;
    let best = null;
    let bestScore = Infinity;
    for (const s of this.sessions) {
      if (s === from) continue;
      const b = s.pane.getBoundingClientRect();
      const bx = b.left + b.width / 2;
      const by = b.top + b.height / 2;
      const along = (bx - ax) * dx + (by - ay) * dy;
      if (along <= 0) continue;
      const across = Math.abs((bx - ax) * dy) + Math.abs((by - ay) * dx);
      const score = along + 2 * across;
      if (score < bestScore) { bestScore = score; best = s; }
    }
    if (best) { this.focusSession(best); best.focus(); }
  }

  // Closes the focused pane, or the tab with its last pane.
  closeFocused() {
    const session = this.focused;
    if (!session || this.sessions.length < 2) { closeTabOf(this.tab); return; }
    const pane = session.pane;
    const parent = pane.parentElement;
    session.stop();
    pane.remove();
    this.sessions = this.sessions.filter((s) => s !== session);
    if (parent.classList.contains('split') && parent.children.length === 1) parent.replaceWith(parent.firstElementChild);
    this.focused = null;
    const next = this.sessions[this.sessions.length - 1];
    this.focusSession(next);
    next.focus();
    this.refit();
    this.stateChanged();
  }

  refit() {
    requestAnimationFrame(() => { for (const s of this.sessions) s.refit(); });
  }

  stateChanged() {
    const live = this.sessions.some((s) => s.live);
    const connecting = this.sessions.some((s) => !s.live && !s.ended);
    const state = live ? 'live' : connecting ? 'starting' : this.sessions.some((s) => s.failed) ? 'failed' : 'ended';
    setState(this.tab, state);
  }

  // The load panel of the host, beside the panes, fed by the focused pane's session.
  toggleMonitor() {
    if (this.monitor) { this.monitor.stop(); this.monitor = null; this.monitorSlot.hidden = true; this.refit(); return; }
    const session = this.sessions.find((s) => s === this.focused && s.live) || this.sessions.find((s) => s.live);
    if (!session) { notify('The load is measured through a live terminal of the host', 'info'); return; }
    this.monitor = new MonitorView(this.recipe.host.name, { mode: 'ssh', sshSessionId: session.id, command: remoteCommand() });
    this.monitor.onEnd = () => { this.monitor = null; this.monitorSlot.hidden = true; this.refit(); };
    this.monitorSlot.replaceChildren(this.monitor.element);
    this.monitorSlot.hidden = false;
    this.monitor.start();
    this.refit();
  }

  dispose() {
    if (this.monitor) this.monitor.stop();
    for (const s of this.sessions) s.stop();
  }
}

function openGroup(title, recipe) {
  const group = new PaneGroup(title, recipe);
  group.add(recipe).focus();
  return group;
}

export function openSsh(host, { record = false } = {}) {
  openGroup(host.name, sshRecipe(host, record));
}

let shells = null;
export async function localShells() {
  if (!shells) shells = invoke(commands.pty_shells).then((list) => (Array.isArray(list) ? list : []));
  return shells;
}

export function openLocal({ shell, cwd, record = false } = {}) {
  openGroup(shell || 'Local shell', localRecipe({ shell, cwd, record }));
}

// The terminal tab in front, if any.
function activeGroup(tab) {
  return tab && tab.group instanceof PaneGroup ? tab.group : null;
}

// The keys that act on terminal tabs wherever the focus is; true when one was taken.
export function handleKey(e, tab) {
  const group = activeGroup(tab);
  const ctrlShift = e.ctrlKey && e.shiftKey && !e.altKey;
  if (ctrlShift && e.code === 'KeyN') {
    if (group && group.recipe.kind === 'ssh') openSsh(group.recipe.host);
    else if (group) openLocal({ shell: group.recipe.name === 'Local shell' ? undefined : group.recipe.name });
    return true;
  }
  if (!group) return false;
  if (ctrlShift && e.code === 'KeyE') { group.split('row'); return true; }
  if (ctrlShift && e.code === 'KeyO') { group.split('column'); return true; }
  if (ctrlShift && e.code === 'KeyW') { group.closeFocused(); return true; }
  if (ctrlShift && e.code === 'KeyF') { group.focused?.openSearch(); return true; }
  if (e.altKey && !e.ctrlKey && !e.shiftKey) {
    const dir = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[e.key];
    if (dir) { group.moveFocus(...dir); return true; }
  }
  return false;
}
