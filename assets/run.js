// Command runs: one command on an SSH host (exec_ssh) or on this computer (exec_local) with a
// time limit. Each run shows its output as it arrives, then its exit code, or says that the
// time limit ended it. Commands saved as snippets, per host, run again with one click.
import { invoke, Channel, drain, errorText } from './api.js';
import { commands } from './commands.js';
import { el, dialog, notify } from './ui.js';
import { addTab, show } from './tabs.js';
import { connect } from './connect.js';

// Snippets by target ("local" or a host id): [{name, cmd, timeout}].
const STORE_KEY = 'ui.snippets';
const DEFAULT_TIMEOUT = 60;
const MAX_TIMEOUT = 24 * 60 * 60;
// What one run keeps on screen; a command that prints more is cut there.
const MAX_OUTPUT = 1024 * 1024;
// Neither command reports a time-out: a run ended by its limit answers the code a killed
// command gets (-1 over SSH, 1 here) no sooner than the limit. Timers differ by a few
// milliseconds between the page and the native side.
const LIMIT_SLACK_MS = 50;

let snippets = null;
const panels = new Map();  // target key -> panel

async function allSnippets() {
  if (snippets) return snippets;
  try {
    const value = await invoke(commands.store_get, { key: STORE_KEY });
    snippets = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (e) {
    snippets = {};
    notify('Saved snippets cannot be read: ' + errorText(e), 'error');
  }
  return snippets;
}

async function saveSnippets() {
  try { await invoke(commands.store_set, { key: STORE_KEY, value: snippets }); }
  catch (e) { notify('Snippets cannot be saved: ' + errorText(e), 'error'); }
}

const seconds = (ms) => (ms < 10000 ? (ms / 1000).toFixed(1) : Math.round(ms / 1000)) + ' s';

// One run's result as the user reads it.
export function outcomeText({ code, elapsedMs, timeout, local }) {
  const killedCode = local ? 1 : -1;
  if (code === killedCode && elapsedMs + LIMIT_SLACK_MS >= timeout * 1000) {
    return { kind: 'timeout', text: 'Timed out after ' + timeout + ' s: the command was ended' };
  }
  if (!local && code === -1) return { kind: 'no-status', text: 'Ended without an exit code (a signal, or the server refused the command) after ' + seconds(elapsedMs) };
  return { kind: code === 0 ? 'ok' : 'nonzero', text: 'Exit code ' + code + ' after ' + seconds(elapsedMs) };
}

class RunPanel {
  // `host`: the saved SSH host, or null for this computer.
  constructor(host) {
    this.host = host;
    this.key = host ? host.id : 'local';
    this.cmd = el('textarea', { name: 'cmd', rows: 3, spellcheck: 'false', placeholder: host ? 'uname -a' : 'echo hello' });
    this.timeout = el('input', { name: 'timeout', type: 'number', min: 1, max: MAX_TIMEOUT, value: String(DEFAULT_TIMEOUT) });
    this.cmd.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); this.runForm(); }
    });
    this.list = el('ul', { class: 'snippets' });
    this.output = el('div', { class: 'runs' });
    const where = host ? host.user + '@' + host.host : 'this computer';
    this.pane = el('section', { class: 'pane tool-pane', 'data-kind': 'run', 'data-target': host ? host.name : 'local' },
      el('h2', {}, 'Run a command on ' + where),
      el('p', { class: 'hint' }, host ? 'Runs without a terminal; standard output and errors show below.' :
        'Runs in the local command interpreter (PowerShell where it is installed, else the system shell).'),
      el('form', { class: 'run-form', onsubmit: (e) => { e.preventDefault(); this.runForm(); } },
        el('label', { class: 'run-cmd' }, el('span', {}, 'Command (Ctrl+Enter runs it)'), this.cmd),
        el('div', { class: 'row' },
          el('label', {}, el('span', {}, 'Time limit (seconds)'), this.timeout),
          el('button', { type: 'submit', class: 'primary', 'data-action': 'run' }, 'Run'),
          el('button', { type: 'button', 'data-action': 'snippet-save', onclick: () => this.saveSnippet() }, 'Save as snippet'))),
      el('h3', {}, 'Snippets'), this.list,
      el('h3', {}, 'Runs'), this.output);
    this.tab = addTab({ title: (host ? host.name : 'Local') + ' (run)', kind: 'run', pane: this.pane, onClose: () => panels.delete(this.key) });
    this.drawSnippets();
    this.cmd.focus();
  }

  readTimeout() {
    const n = Number(this.timeout.value || DEFAULT_TIMEOUT);
    return Number.isInteger(n) && n >= 1 && n <= MAX_TIMEOUT ? n : null;
  }

  runForm() {
    const cmd = this.cmd.value;
    const timeout = this.readTimeout();
    if (!cmd.trim()) return notify('Type a command to run');
    if (timeout == null) return notify('The time limit is a whole number of seconds from 1 to ' + MAX_TIMEOUT, 'error');
    return this.run(cmd, timeout);
  }

  async saveSnippet() {
    const cmd = this.cmd.value;
    const timeout = this.readTimeout();
    if (!cmd.trim() || timeout == null) return notify('Type a command and a time limit first');
    const { button, values } = await dialog({
      title: 'Save snippet', fields: [{ name: 'name', label: 'Name', value: cmd.trim().split('\n')[0].slice(0, 40) }],
      buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Save', value: 'save', primary: true }],
    });
    if (button !== 'save' || !values.name.trim()) return;
    snippets[this.key] = [...(snippets[this.key] || []), { name: values.name.trim(), cmd, timeout }];
    await saveSnippets();
    this.drawSnippets();
  }

  async deleteSnippet(at) {
    snippets[this.key] = (snippets[this.key] || []).filter((_, i) => i !== at);
    if (!snippets[this.key].length) delete snippets[this.key];
    await saveSnippets();
    this.drawSnippets();
  }

  drawSnippets() {
    const list = snippets[this.key] || [];
    this.list.replaceChildren(...list.map((s, i) => el('li', { class: 'snippet', 'data-snippet': s.name },
      el('span', { class: 'snippet-name', title: s.cmd }, s.name),
      el('code', {}, s.cmd.length > 60 ? s.cmd.slice(0, 60) + '…' : s.cmd),
      el('span', { class: 'snippet-limit' }, s.timeout + ' s'),
      el('button', { type: 'button', 'data-action': 'snippet-run', onclick: () => this.run(s.cmd, s.timeout) }, 'Run'),
      el('button', { type: 'button', 'data-action': 'snippet-edit', title: 'Put it into the command field',
        onclick: () => { this.cmd.value = s.cmd; this.timeout.value = String(s.timeout); this.cmd.focus(); } }, 'Edit'),
      el('button', { type: 'button', 'data-action': 'snippet-delete', onclick: () => this.deleteSnippet(i) }, 'Delete'))));
    if (!list.length) this.list.append(el('li', { class: 'empty' }, 'None saved yet.'));
  }

  async run(cmd, timeout) {
    const out = el('pre', { class: 'run-output' });
    const status = el('div', { class: 'run-status' }, 'Running…');
    const block = el('article', { class: 'run', 'data-state': 'running' },
      el('header', {}, el('code', {}, '$ ' + cmd)), out, status);
    this.output.prepend(block);
    const decoder = new TextDecoder();
    let shown = 0;
    let cut = false;
    const append = (text) => {
      if (cut || !text) return;
      if (shown + text.length > MAX_OUTPUT) {
        text = text.slice(0, MAX_OUTPUT - shown);
        cut = true;
      }
      shown += text.length;
      out.append(text);
      if (cut) out.append('\n… the rest of the output is not shown (over 1 MiB)');
    };
    const ch = new Channel((m) => { if (m instanceof Uint8Array) append(decoder.decode(m, { stream: true })); });
    const started = performance.now();
    let code;
    try {
      if (this.host) {
        const id = await connect(this.host);
        code = await invoke(commands.exec_ssh, { id, cmd, timeout, ch });
      } else {
        code = await invoke(commands.exec_local, { cmd, timeout, ch });
      }
    } catch (e) {
      await drain();
      ch.close();
      append(decoder.decode());
      block.dataset.state = 'failed';
      status.textContent = 'Failed: ' + (e instanceof Error ? e.message : errorText(e));
      return;
    }
    const elapsedMs = performance.now() - started;
    await drain();
    ch.close();
    append(decoder.decode());
    const outcome = outcomeText({ code, elapsedMs, timeout, local: !this.host });
    block.dataset.state = outcome.kind;
    block.dataset.code = String(code);
    status.textContent = outcome.text;
  }
}

// The run panel of a saved SSH host, or of this computer when `host` is null.
export async function openRun(host = null) {
  await allSnippets();
  const open = panels.get(host ? host.id : 'local');
  if (open) {
    show(open.tab);
    return open;
  }
  const panel = new RunPanel(host);
  panels.set(panel.key, panel);
  return panel;
}
