// Port forwarding of a saved SSH host: its rules (local, remote, and dynamic through a SOCKS5
// server here) are kept with the host, each started by hand or with every connection to the
// host, and each shows where it listens, where it leads and its state: listening, failed with
// the command's text, stopped, or ended with its connection.
import { invoke, errorText } from './api.js';
import { commands } from './commands.js';
import { el, dialog, notify } from './ui.js';
import { addTab, show } from './tabs.js';
import { connect, onConnected } from './connect.js';

// The rules of every host, by host id: [{id, kind, bindHost, bindPort, host, port, auto}].
const STORE_KEY = 'ui.forwards';
const KINDS = [
  { value: 'Local', label: 'Local: a port here to a target the server reaches' },
  { value: 'Remote', label: 'Remote: a port on the server to a target here' },
  { value: 'Dynamic', label: 'Dynamic: a SOCKS5 proxy here, out through the server' },
];
// Where a rule listens unless the user names another address; the native side uses the same.
const DEFAULT_BIND = { Local: '127.0.0.1', Remote: 'localhost', Dynamic: '127.0.0.1' };
// A connection that ends closes the listeners of its forwardings but tells nobody: a
// listener here that has gone shows it, looked at this often.
const WATCH_MS = 5000;
// Addresses that port_available's test on 127.0.0.1 covers: a listener on either keeps it busy.
const WATCHABLE = new Set(['127.0.0.1', '0.0.0.0']);

let rules = null;
// What runs, by rule id: {state, message, connId, hostId}.
const running = new Map();
const panels = new Map();  // host id -> panel
let watchTimer = 0;

async function allRules() {
  if (rules) return rules;
  try {
    const value = await invoke(commands.store_get, { key: STORE_KEY });
    rules = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (e) {
    rules = {};
    notify('Saved forwardings cannot be read: ' + errorText(e), 'error');
  }
  return rules;
}

const rulesOf = (host) => (Array.isArray(rules?.[host.id]) ? rules[host.id] : []);

async function saveRules() {
  try {
    await invoke(commands.store_set, { key: STORE_KEY, value: rules });
  } catch (e) {
    notify('Forwardings cannot be saved: ' + errorText(e), 'error');
  }
}

export const isLoopback = (address) =>
  address === 'localhost' || address === '::1' || address === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(address);

const bindOf = (rule) => rule.bindHost || DEFAULT_BIND[rule.kind];
const hostPort = (host, port) => (host.includes(':') && !host.startsWith('[') ? '[' + host + ']' : host) + ':' + port;

function specOf(rule) {
  const data = { bindHost: bindOf(rule), bindPort: rule.bindPort };
  if (rule.kind !== 'Dynamic') Object.assign(data, { host: rule.host, port: rule.port });
  return { type: rule.kind, data };
}

function targetText(rule) {
  if (rule.kind === 'Dynamic') return 'wherever each SOCKS5 client asks, through the server';
  return hostPort(rule.host, rule.port) + (rule.kind === 'Local' ? ' (as the server reaches it)' : ' (from this computer)');
}

function stateText(rule) {
  const run = running.get(rule.id);
  switch (run?.state) {
    case 'starting': return 'Starting…';
    case 'listening': return rule.kind === 'Remote' ? 'Listening on the server' : 'Listening';
    case 'failed': return 'Failed: ' + run.message;
    case 'ended': return 'Ended: the connection ended';
    case 'stopped': return 'Stopped';
    default: return 'Not running';
  }
}

const isActive = (rule) => ['starting', 'listening'].includes(running.get(rule.id)?.state);

function setState(rule, hostId, state, message = '', connId = null) {
  running.set(rule.id, { state, message, connId, hostId });
  panels.get(hostId)?.draw();
  if (state === 'listening') watch();
}

// Connects (or joins the live connection to the host) and starts one rule.
async function start(host, rule) {
  if (isActive(rule)) return;
  setState(rule, host.id, 'starting');
  let id;
  try {
    id = await connect(host, { forward: true });
  } catch (e) {
    return setState(rule, host.id, 'failed', e.message);
  }
  try {
    await invoke(commands.ssh_forward, { id, spec: specOf(rule) });
    setState(rule, host.id, 'listening', '', id);
  } catch (e) {
    setState(rule, host.id, 'failed', errorText(e));
  }
}

async function stop(host, rule) {
  const run = running.get(rule.id);
  if (!run || run.state !== 'listening') return;
  try {
    await invoke(commands.ssh_forward_close, { id: run.connId });
    setState(rule, host.id, 'stopped');
  } catch (e) {
    notify('The forwarding cannot be stopped: ' + errorText(e), 'error');
  }
}

// Every forwarding of a host rides on its one connection: when a listener here has gone, the
// connection has ended and took the others with it. Their entries are released.
async function checkEnded() {
  const byHost = new Map();
  for (const [ruleId, run] of running) {
    if (run.state !== 'listening') continue;
    if (!byHost.has(run.hostId)) byHost.set(run.hostId, []);
    byHost.get(run.hostId).push(ruleId);
  }
  for (const [hostId, ids] of byHost) {
    const own = (rules[hostId] || []).filter((r) => ids.includes(r.id));
    const probe = own.find((r) => r.kind !== 'Remote' && WATCHABLE.has(bindOf(r)));
    if (!probe) continue;
    let gone = false;
    try {
      gone = (await invoke(commands.port_available, { port: probe.bindPort })) === null;
    } catch { /* in use: still listening */ }
    if (!gone || running.get(probe.id)?.state !== 'listening') continue;
    for (const rule of own) {
      const run = running.get(rule.id);
      if (run?.state !== 'listening') continue;
      setState(rule, hostId, 'ended');
      invoke(commands.ssh_forward_close, { id: run.connId }).catch(() => {});
    }
  }
  if (![...running.values()].some((r) => r.state === 'listening')) {
    clearInterval(watchTimer);
    watchTimer = 0;
  }
}

function watch() {
  if (!watchTimer) watchTimer = setInterval(() => { checkEnded(); }, WATCH_MS);
}

// A listener on an address other than loopback lets other computers in: asked first.
async function exposureAccepted(rule) {
  const bind = bindOf(rule);
  if (isLoopback(bind)) return true;
  const where = rule.kind === 'Remote' ? 'on the server at ' : 'on this computer at ';
  const { button } = await dialog({
    title: 'Listen beyond this computer?', warning: true,
    body: ['The forwarding would listen ' + where + hostPort(bind, rule.bindPort) + '.',
      'Other computers that reach that address can use it' +
      (rule.kind === 'Dynamic' ? ' as a proxy into the network behind the server.' : ' to reach ' + hostPort(rule.host, rule.port) + '.'),
      'Listen on 127.0.0.1 (or localhost) to keep it to this computer.'],
    buttons: [{ label: 'Cancel', value: 'cancel', primary: true }, { label: 'Listen on ' + bind, value: 'expose', danger: true }],
  });
  return button === 'expose';
}

function readPort(text) {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

class Panel {
  constructor(host) {
    this.host = host;
    this.rows = el('tbody');
    this.kind = el('select', { name: 'kind' }, KINDS.map((k) => el('option', { value: k.value }, k.label)));
    this.bindHost = el('input', { name: 'bindHost', value: DEFAULT_BIND.Local, autocomplete: 'off', spellcheck: 'false' });
    this.bindPort = el('input', { name: 'bindPort', type: 'number', min: 1, max: 65535, autocomplete: 'off' });
    this.target = el('input', { name: 'host', value: 'localhost', autocomplete: 'off', spellcheck: 'false' });
    this.targetPort = el('input', { name: 'port', type: 'number', min: 1, max: 65535, autocomplete: 'off' });
    this.auto = el('input', { type: 'checkbox', name: 'auto' });
    this.kind.addEventListener('change', () => this.kindChanged());
    this.targetFields = el('span', { class: 'forward-target' },
      el('label', {}, el('span', {}, 'Forward to host'), this.target),
      el('label', {}, el('span', {}, 'Port'), this.targetPort));
    const form = el('form', { class: 'forward-form', 'data-form': 'add-forward', onsubmit: (e) => { e.preventDefault(); this.add(); } },
      el('label', {}, el('span', {}, 'Kind'), this.kind),
      el('label', {}, el('span', {}, 'Listen on'), this.bindHost),
      el('label', {}, el('span', {}, 'Port'), this.bindPort),
      this.targetFields,
      el('label', { class: 'check' }, this.auto, el('span', {}, 'Start with each connection')),
      el('button', { type: 'submit', class: 'primary', 'data-action': 'forward-add' }, 'Add and start'));
    this.pane = el('section', { class: 'pane tool-pane', 'data-kind': 'forwards', 'data-host': host.name },
      el('h2', {}, 'Port forwarding: ' + host.user + '@' + host.host),
      el('table', { class: 'forwards' },
        el('thead', {}, el('tr', {}, ['Kind', 'Listens on', 'Leads to', 'State', 'At connect', ''].map((t) => el('th', {}, t)))),
        this.rows),
      form);
    this.tab = addTab({ title: host.name + ' (ports)', kind: 'forwards', pane: this.pane, onClose: () => panels.delete(host.id) });
    this.draw();
  }

  kindChanged() {
    const kind = this.kind.value;
    this.targetFields.hidden = kind === 'Dynamic';
    if (Object.values(DEFAULT_BIND).includes(this.bindHost.value.trim())) this.bindHost.value = DEFAULT_BIND[kind];
  }

  async add() {
    const kind = this.kind.value;
    const rule = {
      id: crypto.randomUUID(), kind, bindHost: this.bindHost.value.trim() || DEFAULT_BIND[kind],
      bindPort: readPort(this.bindPort.value), auto: this.auto.checked,
    };
    if (!rule.bindPort) return notify('The port to listen on is a number from 1 to 65535', 'error');
    if (kind !== 'Dynamic') {
      rule.host = this.target.value.trim();
      rule.port = readPort(this.targetPort.value);
      if (!rule.host || !rule.port) return notify('A forwarding needs a target host and a port from 1 to 65535', 'error');
    }
    if (!(await exposureAccepted(rule))) return;
    rules[this.host.id] = [...rulesOf(this.host), rule];
    await saveRules();
    this.bindPort.value = '';
    this.targetPort.value = '';
    this.draw();
    start(this.host, rule);
  }

  async remove(rule) {
    if (isActive(rule)) await stop(this.host, rule);
    running.delete(rule.id);
    rules[this.host.id] = rulesOf(this.host).filter((r) => r.id !== rule.id);
    if (!rules[this.host.id].length) delete rules[this.host.id];
    await saveRules();
    this.draw();
  }

  async setAuto(rule, auto) {
    rule.auto = auto;
    await saveRules();
  }

  draw() {
    const list = rulesOf(this.host);
    this.rows.replaceChildren(...list.map((rule) => {
      const state = running.get(rule.id)?.state || 'idle';
      const exposed = !isLoopback(bindOf(rule));
      const action = state === 'listening'
        ? el('button', { type: 'button', 'data-action': 'forward-stop', onclick: () => stop(this.host, rule) }, 'Stop')
        : el('button', { type: 'button', 'data-action': 'forward-start', disabled: state === 'starting',
          onclick: async () => { if (await exposureAccepted(rule)) start(this.host, rule); } }, 'Start');
      return el('tr', { class: 'forward', 'data-rule': rule.id, 'data-kind': rule.kind, 'data-bind-port': String(rule.bindPort), 'data-state': state },
        el('td', {}, rule.kind),
        el('td', {}, (rule.kind === 'Remote' ? 'server ' : '') + hostPort(bindOf(rule), rule.bindPort),
          exposed ? el('span', { class: 'forward-exposed', title: 'Other computers can connect' }, ' (open to the network)') : null),
        el('td', {}, targetText(rule)),
        el('td', { class: 'forward-state' }, stateText(rule)),
        el('td', {}, el('input', { type: 'checkbox', 'data-action': 'forward-auto', checked: !!rule.auto, title: 'Start with each connection to ' + this.host.name,
          onchange: (e) => this.setAuto(rule, e.target.checked) })),
        el('td', { class: 'forward-actions' }, action,
          el('button', { type: 'button', 'data-action': 'forward-delete', onclick: () => this.remove(rule) }, 'Delete')));
    }));
    if (!list.length) this.rows.append(el('tr', { class: 'empty' }, el('td', { colspan: 6 }, 'No forwardings yet.')));
  }
}

// The forwarding panel of a host, in its own tab.
export async function openForwards(host) {
  await allRules();
  const open = panels.get(host.id);
  if (open) return show(open.tab);
  const panel = new Panel(host);
  panels.set(host.id, panel);
  return panel;
}

// A connection to a host was made for a session: its rules marked for every connection start
// on it, unless they run already.
async function connected(host) {
  await allRules();
  for (const rule of rulesOf(host)) {
    if (rule.auto && !isActive(rule)) start(host, rule);
  }
}

onConnected((host) => { connected(host).catch((e) => notify('Forwardings do not start: ' + errorText(e), 'error')); });
