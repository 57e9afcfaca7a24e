// Saved hosts: kept under one key of the settings store. Secrets never go there: a password
// or pass phrase lives in the secret store, and only when the user asks to remember it; a
// pasted private key and a proxy's password always live in the secret store, the host entry
// naming them by `keyRef` and `proxyAuthRef`.
// The side bar lists the hosts in their groups, with a search, the latency to each, and a
// menu per host.
import { invoke, Channel, drain, errorText } from './api.js';
import { commands } from './commands.js';
import { el, dialog, menu, notify } from './ui.js';
import { homeDir } from './local_env.js';

const STORE_KEY = 'ui.hosts';
const secretKey = (host) => 'ui.host.' + host.id;
const keySecretKey = (host) => 'ui.host.' + host.id + '.key';
const proxySecretKey = (host) => 'ui.host.' + host.id + '.proxy';
// Proxies that take a user and a password of their own.
const signsInToProxy = (kind) => kind === 'http' || kind === 'socks5';

export const AUTH_KINDS = [
  { value: 'password', label: 'Password' },
  { value: 'key', label: 'Private key' },
  { value: 'keyboard-interactive', label: 'Keyboard-interactive' },
  { value: 'agent', label: 'SSH agent' },
  { value: 'ask', label: 'Ask when connecting' },
];
export const PROTOCOLS = [
  { value: 'ssh', label: 'SSH' },
  { value: 'rdp', label: 'Remote desktop (RDP)' },
];
const DEFAULT_PORT = { ssh: 22, rdp: 3389 };
export const protocolOf = (host) => (host.protocol === 'rdp' ? 'rdp' : 'ssh');
export const PROXY_KINDS = [
  { value: 'none', label: 'Direct' },
  { value: 'http', label: 'HTTP proxy' },
  { value: 'socks5', label: 'SOCKS5 proxy' },
  { value: 'command', label: 'Proxy command' },
  { value: 'app', label: 'Application proxy' },
  { value: 'system', label: 'System proxy' },
];
// How often the latency beside each host is measured again.
const PING_EVERY_MS = 30000;

let hosts = [];
const watchers = new Set();

export const list = () => hosts;
export const byId = (id) => hosts.find((h) => h.id === id) || null;
export const onChange = (fn) => watchers.add(fn);
export const address = (h) => (h.user ? h.user + '@' : '') + h.host + ':' + h.port;

export async function load() {
  try {
    const value = await invoke(commands.store_get, { key: STORE_KEY });
    hosts = Array.isArray(value) ? value : [];
  } catch (e) {
    hosts = [];
    notify('Saved hosts cannot be read: ' + errorText(e), 'error');
  }
  await moveKeysToSecretStore();
  watchers.forEach((fn) => fn(hosts));
}

async function save() {
  await invoke(commands.store_set, { key: STORE_KEY, value: hosts });
  watchers.forEach((fn) => fn(hosts));
}

// Earlier versions kept a pasted key as plain text in the host entry. Each such key moves to
// the secret store; the plain copy goes only once the secret store holds it, so a failure
// loses nothing (the next start tries again).
async function moveKeysToSecretStore() {
  let moved = false;
  for (const h of hosts) {
    if (typeof h.keyText !== 'string') continue;
    try {
      if (h.keyText) {
        await invoke(commands.secret_set, { key: keySecretKey(h), value: h.keyText });
        h.keyRef = keySecretKey(h);
      }
      delete h.keyText;
      moved = true;
    } catch (e) {
      notify('The key of ' + h.name + ' cannot be moved to the secret store: ' + errorText(e), 'error');
    }
  }
  if (!moved) return;
  try { await invoke(commands.store_set, { key: STORE_KEY, value: hosts }); }
  catch (e) { notify('Saved hosts cannot be written: ' + errorText(e), 'error'); }
}

// The pasted private key of a host, from the secret store; null when it has none.
export async function storedKey(host) {
  if (!host.keyRef) return null;
  const value = await invoke(commands.secret_get, { key: host.keyRef });
  return typeof value === 'string' ? value : null;
}

// The user and password a host's proxy takes ({} when it takes none).
export async function proxyLogin(host) {
  if (!signsInToProxy(host.proxyKind) || !host.proxyUser) return {};
  const login = { user: host.proxyUser };
  if (host.proxyAuthRef) {
    const value = await invoke(commands.secret_get, { key: host.proxyAuthRef });
    if (typeof value === 'string') login.password = value;
  }
  return login;
}

// The remembered secret of a host, or null.
export async function rememberedSecret(host) {
  if (!host.remember) return null;
  try {
    const value = await invoke(commands.secret_get, { key: secretKey(host) });
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

// Keeps a secret that signed in, when the host remembers its secret.
export async function rememberSecret(host, value) {
  if (!host.remember || value == null) return;
  try { await invoke(commands.secret_set, { key: secretKey(host), value }); } catch { /* asked again next time */ }
}

// "user@host:port" items separated by commas.
export function parseJumps(text) {
  const jumps = [];
  for (const item of (text || '').split(',').map((s) => s.trim()).filter(Boolean)) {
    const m = /^([^@\s]+)@([^:\s]+|\[[^\]]+\])(?::(\d+))?$/.exec(item);
    if (!m) throw new Error('jump host "' + item + '" is not user@host[:port]');
    jumps.push({ host: m[2].replace(/^\[|\]$/g, ''), port: m[3] ? Number(m[3]) : 22, user: m[1], label: item });
  }
  return jumps;
}

// The saved hosts a connection to `host` goes through, first hop first: its jump host, that
// host's own jump host, and so on. A loop is an error.
export function jumpChain(host) {
  const chain = [];
  const seen = new Set([host.id]);
  for (let at = host.jumpHost && byId(host.jumpHost); at; at = at.jumpHost && byId(at.jumpHost)) {
    if (seen.has(at.id)) throw new Error('the jump hosts of ' + host.name + ' lead back to ' + at.name);
    seen.add(at.id);
    chain.unshift(at);
  }
  return chain;
}

// The private key files in ~/.ssh that a user would pick from: id_* without the .pub beside.
async function keyFiles() {
  const home = await homeDir();
  if (!home) return [];
  const names = [];
  const ch = new Channel((batch) => { if (Array.isArray(batch)) names.push(...batch.map((f) => f.name)); });
  try {
    await invoke(commands.file_list, { path: home + '/.ssh', ch });
    await drain();
  } catch {
    return [];
  } finally {
    ch.close();
  }
  return names.filter((n) => /^id_/.test(n) && !n.endsWith('.pub')).sort().map((n) => home + '/.ssh/' + n);
}

const tilde = (path, home) => (home && path.startsWith(home + '/') ? '~' + path.slice(home.length) : path);

// The host dialog: a new host, an existing one, or (with `template`) a copy to be saved anew.
export async function edit(existing, template) {
  const h = existing || template || { protocol: 'ssh', authKind: 'password', proxyKind: 'none' };
  // The dialog opens at once; the key files join their list when they are found.
  const files = Promise.all([keyFiles(), homeDir()])
    .then(([found, home]) => found.map((f) => ({ value: f, label: tilde(f, home) })));
  const others = hosts.filter((x) => x.id !== h.id && protocolOf(x) === 'ssh');
  const groups = [...new Set(hosts.map((x) => x.group).filter(Boolean))].sort();
  const ssh = (v) => v.protocol !== 'rdp';
  const { button, values } = await dialog({
    title: existing ? 'Edit host' : 'Add host',
    body: [el('datalist', { id: 'host-groups' }, groups.map((g) => el('option', { value: g })))],
    fields: [
      { name: 'protocol', label: 'Protocol', type: 'select', value: protocolOf(h), options: PROTOCOLS },
      { name: 'name', label: 'Name', value: h.name },
      { name: 'group', label: 'Group (folders as Work/Servers)', value: h.group, list: 'host-groups' },
      { name: 'host', label: 'Host', value: h.host },
      { name: 'port', label: 'Port (22 for SSH, 3389 for RDP when empty)', type: 'number', value: h.port ? String(h.port) : '' },
      { name: 'user', label: 'User', value: h.user },
      { name: 'authKind', label: 'Sign in with (SSH)', type: 'select', value: h.authKind, options: AUTH_KINDS, show: ssh },
      { name: 'domain', label: 'Domain (RDP)', value: h.domain, show: (v) => !ssh(v) },
      { name: 'keyPath', label: 'Private key file', type: 'select', value: h.keyPath || '', show: (v) => ssh(v) && v.authKind === 'key',
        options: [{ value: '', label: h.keyRef ? 'The pasted key (kept in the secret store)' : 'None: paste the key below' },
          ...(h.keyPath ? [{ value: h.keyPath, label: h.keyPath }] : [])], more: files },
      { name: 'keyText', label: h.keyRef ? 'Private key (kept in the secret store; paste a new one to replace it)' :
        'Private key (text of the key file, kept in the secret store)', type: 'textarea', value: '', show: ssh },
      { name: 'secret', label: 'Password or pass phrase', type: 'password', value: '' },
      { name: 'remember', label: 'Remember it', type: 'select', value: h.remember ? 'yes' : 'no',
        options: [{ value: 'no', label: 'No' }, { value: 'yes', label: 'Yes, in the secret store' }] },
      { name: 'jumpHost', label: 'Jump host', type: 'select', value: h.jumpHost || '', show: ssh,
        options: [{ value: '', label: 'None' }, ...others.map((x) => ({ value: x.id, label: x.name + ' (' + address(x) + ')' }))] },
      { name: 'jumps', label: 'Further jump hosts (user@host:port, …)', value: h.jumps, show: ssh },
      { name: 'proxyKind', label: 'Proxy', type: 'select', value: h.proxyKind, options: PROXY_KINDS },
      { name: 'proxyHost', label: 'Proxy host', value: h.proxyHost, show: (v) => v.proxyKind === 'http' || v.proxyKind === 'socks5' },
      { name: 'proxyPort', label: 'Proxy port', type: 'number', value: h.proxyPort ? String(h.proxyPort) : '',
        show: (v) => v.proxyKind === 'http' || v.proxyKind === 'socks5' },
      { name: 'proxyUser', label: 'Proxy user (when the proxy asks for one)', value: h.proxyUser, show: (v) => signsInToProxy(v.proxyKind) },
      { name: 'proxyPassword', type: 'password', value: '', show: (v) => signsInToProxy(v.proxyKind) && v.proxyUser.trim(),
        label: h.proxyAuthRef ? 'Proxy password (kept in the secret store; type a new one to replace it)' :
          'Proxy password (kept in the secret store)' },
      { name: 'proxyCommand', label: 'Proxy command (%h host, %p port, %r user)', value: h.proxyCommand, show: (v) => v.proxyKind === 'command' },
    ],
    buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Save', value: 'save', primary: true }],
  });
  if (button !== 'save') return null;
  const protocol = values.protocol === 'rdp' ? 'rdp' : 'ssh';
  const port = Number(values.port || DEFAULT_PORT[protocol]);
  if (!values.host.trim() || (protocol === 'ssh' && !values.user.trim()) || !Number.isInteger(port) || port < 1 || port > 65535) {
    notify('A host needs a host name, a user (for SSH) and a port from 1 to 65535', 'error');
    return null;
  }
  if (protocol === 'rdp' && (values.proxyKind === 'command' || values.jumps.trim() || values.jumpHost)) {
    notify('A remote desktop is reached directly or through an HTTP, SOCKS5, application or system proxy', 'error');
    return null;
  }
  try { parseJumps(values.jumps); } catch (e) { notify(e.message, 'error'); return null; }
  const host = {
    id: existing ? h.id : crypto.randomUUID(),
    protocol,
    name: values.name.trim() || (values.user.trim() ? values.user.trim() + '@' : '') + values.host.trim(),
    group: values.group.trim().replace(/^\/+|\/+$/g, '') || undefined,
    domain: protocol === 'rdp' ? values.domain.trim() || undefined : undefined,
    host: values.host.trim(), port, user: values.user.trim(),
    authKind: values.authKind,
    keyPath: protocol === 'ssh' && values.authKind === 'key' && values.keyPath && !values.keyText.trim() ? values.keyPath : undefined,
    keyRef: existing ? h.keyRef : undefined,
    remember: values.remember === 'yes',
    jumpHost: protocol === 'ssh' && values.jumpHost ? values.jumpHost : undefined,
    jumps: values.jumps.trim() || undefined,
    proxyKind: values.proxyKind,
    proxyHost: values.proxyHost.trim() || undefined,
    proxyPort: values.proxyPort ? Number(values.proxyPort) : undefined,
    proxyCommand: values.proxyCommand.trim() || undefined,
    proxyUser: signsInToProxy(values.proxyKind) && values.proxyUser.trim() || undefined,
    proxyAuthRef: existing ? h.proxyAuthRef : undefined,
  };
  try { jumpChain(host); } catch (e) { notify(e.message, 'error'); return null; }
  try {
    if (values.keyText.trim()) {
      await invoke(commands.secret_set, { key: keySecretKey(host), value: values.keyText });
      host.keyRef = keySecretKey(host);
    } else if (template && template.keyRef) {
      const key = await storedKey(template);
      if (key) {
        await invoke(commands.secret_set, { key: keySecretKey(host), value: key });
        host.keyRef = keySecretKey(host);
      }
    }
    if (host.proxyUser && values.proxyPassword) {
      await invoke(commands.secret_set, { key: proxySecretKey(host), value: values.proxyPassword });
      host.proxyAuthRef = proxySecretKey(host);
    } else if (host.proxyUser && template && !existing && template.proxyAuthRef) {
      const login = await proxyLogin(template);
      if (login.password != null) {
        await invoke(commands.secret_set, { key: proxySecretKey(host), value: login.password });
        host.proxyAuthRef = proxySecretKey(host);
      }
    }
    // A proxy without a user of its own keeps no password.
    if (!host.proxyUser && host.proxyAuthRef) {
      await invoke(commands.secret_delete, { key: host.proxyAuthRef }).catch(() => {});
      delete host.proxyAuthRef;
    }
    if (host.remember && values.secret) await invoke(commands.secret_set, { key: secretKey(host), value: values.secret });
    else if (host.remember && template && !existing) {
      const secret = await rememberedSecret(template);
      if (secret != null) await invoke(commands.secret_set, { key: secretKey(host), value: secret });
    }
    if (!host.remember) await invoke(commands.secret_delete, { key: secretKey(host) }).catch(() => {});
    const at = hosts.findIndex((x) => x.id === host.id);
    if (at >= 0) hosts[at] = host; else hosts.push(host);
    await save();
  } catch (e) {
    notify('The host cannot be saved: ' + errorText(e), 'error');
    return null;
  }
  return host;
}

// A copy of `host` under a new name, edited before it is saved.
export function duplicate(host) {
  const copy = { ...host, name: host.name + ' (copy)' };
  delete copy.id;
  return edit(null, copy);
}

export async function remove(host) {
  const { button } = await dialog({
    title: 'Delete host', body: ['Delete the saved host ' + host.name + '?'],
    buttons: [{ label: 'Cancel', value: 'cancel', primary: true }, { label: 'Delete', value: 'delete', danger: true }],
  });
  if (button !== 'delete') return;
  hosts = hosts.filter((x) => x.id !== host.id);
  for (const h of hosts) if (h.jumpHost === host.id) delete h.jumpHost;
  try {
    await invoke(commands.secret_delete, { key: secretKey(host) }).catch(() => {});
    if (host.keyRef) await invoke(commands.secret_delete, { key: host.keyRef }).catch(() => {});
    if (host.proxyAuthRef) await invoke(commands.secret_delete, { key: host.proxyAuthRef }).catch(() => {});
    await save();
  } catch (e) {
    notify('The host cannot be deleted: ' + errorText(e), 'error');
  }
}

// --- Latency -------------------------------------------------------------------------------

// The last round trip to each address in milliseconds (null: no answer).
const latency = new Map();
let pinging = false;

// Only hosts reached directly: a jump host or proxy stands between this machine and the
// others, so an echo to them would measure another path.
const pingable = (h) => !h.jumpHost && !h.jumps && (!h.proxyKind || h.proxyKind === 'none');

async function measure() {
  if (pinging) return;
  const addrs = [...new Set(hosts.filter(pingable).map((h) => h.host))];
  if (!addrs.length) return;
  pinging = true;
  const ch = new Channel((m) => {
    if (m && typeof m.addr === 'string') {
      latency.set(m.addr, typeof m.delay === 'number' ? m.delay : null);
      showLatency();
    }
  });
  try {
    await invoke(commands.ping, { addrs, ch });
    await drain();
  } catch { /* shown as unknown */ } finally {
    ch.close();
    pinging = false;
  }
}

function latencyText(h) {
  if (!pingable(h)) return { text: '', title: 'Reached through another host' };
  if (!latency.has(h.host)) return { text: '', title: 'Measuring' };
  const d = latency.get(h.host);
  if (d == null) return { text: '—', title: 'No answer to ping' };
  return { text: d < 1 ? '<1 ms' : Math.round(d) + ' ms', title: 'Round trip ' + d.toFixed(2) + ' ms' };
}

function showLatency() {
  for (const span of document.querySelectorAll('.host [data-field=latency]')) {
    const h = byId(span.closest('.host').dataset.id);
    if (!h) continue;
    const { text, title } = latencyText(h);
    span.textContent = text;
    span.title = title;
  }
}

// --- The list in the side bar --------------------------------------------------------------

const matches = (h, query) => !query ||
  [h.name, h.host, h.user, h.group].some((v) => typeof v === 'string' && v.toLowerCase().includes(query));

// Groups as a tree of folders: {name, path, folders: Map, hosts: []}.
function tree(list) {
  const root = { name: '', path: '', folders: new Map(), hosts: [] };
  for (const h of list) {
    let at = root;
    for (const part of (h.group || '').split('/').map((s) => s.trim()).filter(Boolean)) {
      if (!at.folders.has(part)) at.folders.set(part, { name: part, path: (at.path ? at.path + '/' : '') + part, folders: new Map(), hosts: [] });
      at = at.folders.get(part);
    }
    at.hosts.push(h);
  }
  return root;
}

// The host list. `actions` open a view for a host: terminal, files, desktop, recorded
// (a recorded terminal) and knownHost (its known_hosts entries); `more(host)` gives an SSH
// host's further buttons.
export function render(container, search, actions) {
  const closed = new Set();
  const row = (h) => {
    const { text, title } = latencyText(h);
    const more = el('button', { type: 'button', class: 'host-more', 'data-action': 'menu', title: 'More', 'aria-haspopup': 'menu',
      onclick: () => menu(more, [
        ...(protocolOf(h) === 'rdp' ? [{ label: 'Open the remote desktop', action: 'desktop', run: () => actions.desktop(h) }] : [
          { label: 'Terminal', action: 'terminal', run: () => actions.terminal(h) },
          { label: 'Terminal, recorded to a file', action: 'recorded', run: () => actions.recorded(h) },
          { label: 'Files', action: 'files', run: () => actions.files(h) },
          { label: 'Known host key…', action: 'known-host', run: () => actions.knownHost(h) },
        ]),
        null,
        { label: 'Edit…', action: 'edit', run: () => edit(h) },
        { label: 'Duplicate…', action: 'duplicate', run: () => duplicate(h) },
        { label: 'Delete…', action: 'delete', danger: true, run: () => remove(h) },
      ], 'host') }, '⋯');
    const opens = protocolOf(h) === 'rdp'
      ? [el('button', { type: 'button', 'data-action': 'desktop', title: 'Open the remote desktop', onclick: () => actions.desktop(h) }, 'Desktop')]
      : [el('button', { type: 'button', 'data-action': 'terminal', title: 'Open a terminal', onclick: () => actions.terminal(h) }, 'Terminal'),
        el('button', { type: 'button', 'data-action': 'files', title: 'Browse files', onclick: () => actions.files(h) }, 'Files'),
        ...(actions.more ? actions.more(h) : [])];
    return el('li', { class: 'host', 'data-host': h.name, 'data-id': h.id, 'data-protocol': protocolOf(h) },
      el('div', { class: 'host-line' },
        el('span', { class: 'host-name', title: address(h) }, h.name),
        el('span', { class: 'latency', 'data-field': 'latency', title }, text)),
      el('div', { class: 'host-address' }, address(h)),
      el('div', { class: 'host-actions' }, ...opens, more));
  };
  const folder = (f, query) => {
    const body = [...[...f.folders.values()].sort((a, b) => a.name.localeCompare(b.name)).map((sub) => folder(sub, query)),
      ...f.hosts.map(row)];
    if (!f.path) return body;
    const open = query ? true : !closed.has(f.path);
    const details = el('li', { class: 'host-group', 'data-group': f.path },
      el('details', { open, ontoggle: (e) => { if (!query) { if (e.target.open) closed.delete(f.path); else closed.add(f.path); } } },
        el('summary', {}, f.name), el('ul', {}, body)));
    return details;
  };
  const draw = () => {
    const query = search.value.trim().toLowerCase();
    const shown = hosts.filter((h) => matches(h, query));
    container.replaceChildren(...folder(tree(shown), query).flat());
    if (!hosts.length) container.append(el('li', { class: 'empty' }, 'No saved hosts yet.'));
    else if (!shown.length) container.append(el('li', { class: 'empty' }, 'No host matches “' + search.value.trim() + '”.'));
  };
  search.addEventListener('input', draw);
  onChange(() => { draw(); measure(); });
  draw();
  measure();
  setInterval(measure, PING_EVERY_MS);
}
