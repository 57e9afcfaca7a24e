// Saved hosts: kept under one key of the settings store. Secrets never go there: a password
// or pass phrase lives in the secret store, and only when the user asks to remember it; a
// pasted private key always lives in the secret store, the host entry naming it by `keyRef`.
import { invoke, errorText } from './api.js';
import { el, dialog, notify } from './ui.js';

const STORE_KEY = 'ui.hosts';
const secretKey = (host) => 'ui.host.' + host.id;
const keySecretKey = (host) => 'ui.host.' + host.id + '.key';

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

let hosts = [];
const watchers = new Set();

export const list = () => hosts;
export const onChange = (fn) => watchers.add(fn);

export async function load() {
  try {
    const value = await invoke('store_get', { key: STORE_KEY });
    hosts = Array.isArray(value) ? value : [];
  } catch (e) {
    hosts = [];
    notify('Saved hosts cannot be read: ' + errorText(e), 'error');
  }
  await moveKeysToSecretStore();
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
        await invoke('secret_set', { key: keySecretKey(h), value: h.keyText });
        h.keyRef = keySecretKey(h);
      }
      delete h.keyText;
      moved = true;
    } catch (e) {
      notify('The key of ' + h.name + ' cannot be moved to the secret store: ' + errorText(e), 'error');
    }
  }
  if (!moved) return;
  try { await invoke('store_set', { key: STORE_KEY, value: hosts }); }
  catch (e) { notify('Saved hosts cannot be written: ' + errorText(e), 'error'); }
}

// The pasted private key of a host, from the secret store; null when it has none.
export async function storedKey(host) {
  if (!host.keyRef) return null;
  const value = await invoke('secret_get', { key: host.keyRef });
  return typeof value === 'string' ? value : null;
}

async function save() {
  await invoke('store_set', { key: STORE_KEY, value: hosts });
  watchers.forEach((fn) => fn(hosts));
}

// The remembered secret of a host, or null.
export async function rememberedSecret(host) {
  if (!host.remember) return null;
  try {
    const value = await invoke('secret_get', { key: secretKey(host) });
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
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

export async function edit(existing) {
  const h = existing || { protocol: 'ssh', authKind: 'password', proxyKind: 'none' };
  const { button, values } = await dialog({
    title: existing ? 'Edit host' : 'Add host',
    fields: [
      { name: 'protocol', label: 'Protocol', type: 'select', value: protocolOf(h), options: PROTOCOLS },
      { name: 'name', label: 'Name', value: h.name },
      { name: 'host', label: 'Host', value: h.host },
      { name: 'port', label: 'Port (22 for SSH, 3389 for RDP when empty)', type: 'number', value: h.port ? String(h.port) : '' },
      { name: 'user', label: 'User', value: h.user },
      { name: 'authKind', label: 'Authentication (SSH)', type: 'select', value: h.authKind, options: AUTH_KINDS },
      { name: 'domain', label: 'Domain (RDP)', value: h.domain },
      { name: 'keyText', label: h.keyRef ? 'Private key (kept in the secret store; paste a new one to replace it)' :
        'Private key (text of the key file)', type: 'textarea', value: '' },
      { name: 'secret', label: 'Password or pass phrase', type: 'password', value: '' },
      { name: 'remember', label: 'Remember it', type: 'select', value: h.remember ? 'yes' : 'no',
        options: [{ value: 'no', label: 'No' }, { value: 'yes', label: 'Yes' }] },
      { name: 'jumps', label: 'Jump hosts (user@host:port, …)', value: h.jumps },
      { name: 'proxyKind', label: 'Proxy', type: 'select', value: h.proxyKind, options: PROXY_KINDS },
      { name: 'proxyHost', label: 'Proxy host', value: h.proxyHost },
      { name: 'proxyPort', label: 'Proxy port', type: 'number', value: h.proxyPort ? String(h.proxyPort) : '' },
      { name: 'proxyCommand', label: 'Proxy command', value: h.proxyCommand },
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
  if (protocol === 'rdp' && (values.proxyKind === 'command' || values.jumps.trim())) {
    notify('A remote desktop is reached directly or through an HTTP, SOCKS5, application or system proxy', 'error');
    return null;
  }
  try { parseJumps(values.jumps); } catch (e) { notify(e.message, 'error'); return null; }
  const host = {
    id: h.id || crypto.randomUUID(),
    protocol,
    name: values.name.trim() || (values.user.trim() ? values.user.trim() + '@' : '') + values.host.trim(),
    domain: values.domain.trim() || undefined,
    host: values.host.trim(), port, user: values.user.trim(),
    authKind: values.authKind, keyRef: h.keyRef,
    remember: values.remember === 'yes',
    jumps: values.jumps.trim() || undefined,
    proxyKind: values.proxyKind,
    proxyHost: values.proxyHost.trim() || undefined,
    proxyPort: values.proxyPort ? Number(values.proxyPort) : undefined,
    proxyCommand: values.proxyCommand.trim() || undefined,
  };
  try {
    if (values.keyText.trim()) {
      await invoke('secret_set', { key: keySecretKey(host), value: values.keyText });
      host.keyRef = keySecretKey(host);
    }
    if (host.remember && values.secret) await invoke('secret_set', { key: secretKey(host), value: values.secret });
    if (!host.remember) await invoke('secret_delete', { key: secretKey(host) }).catch(() => {});
    const at = hosts.findIndex((x) => x.id === host.id);
    if (at >= 0) hosts[at] = host; else hosts.push(host);
    await save();
  } catch (e) {
    notify('The host cannot be saved: ' + errorText(e), 'error');
    return null;
  }
  return host;
}

export async function remove(host) {
  const { button } = await dialog({
    title: 'Delete host', body: ['Delete the saved host ' + host.name + '?'],
    buttons: [{ label: 'Cancel', value: 'cancel', primary: true }, { label: 'Delete', value: 'delete', danger: true }],
  });
  if (button !== 'delete') return;
  hosts = hosts.filter((x) => x.id !== host.id);
  try {
    await invoke('secret_delete', { key: secretKey(host) }).catch(() => {});
    if (host.keyRef) await invoke('secret_delete', { key: host.keyRef }).catch(() => {});
    await save();
  } catch (e) {
    notify('The host cannot be deleted: ' + errorText(e), 'error');
  }
}

// The host list in the side bar; `actions` open a terminal, a file browser or a remote desktop
// for a host.
export function render(container, actions) {
  const opens = (h) => (protocolOf(h) === 'rdp' ?
    [el('button', { type: 'button', 'data-action': 'desktop', title: 'Open the remote desktop', onclick: () => actions.desktop(h) }, 'Desktop')] :
    [el('button', { type: 'button', 'data-action': 'terminal', title: 'Open a terminal', onclick: () => actions.terminal(h) }, 'Terminal'),
      el('button', { type: 'button', 'data-action': 'files', title: 'Browse files', onclick: () => actions.files(h) }, 'Files')]);
  const draw = () => {
    container.replaceChildren(...hosts.map((h) => el('li', { class: 'host', 'data-host': h.name, 'data-protocol': protocolOf(h) },
      el('div', { class: 'host-name', title: (h.user ? h.user + '@' : '') + h.host + ':' + h.port }, h.name),
      el('div', { class: 'host-actions' },
        ...opens(h),
        el('button', { type: 'button', 'data-action': 'edit', title: 'Edit', onclick: () => edit(h) }, 'Edit'),
        el('button', { type: 'button', 'data-action': 'delete', title: 'Delete', onclick: () => remove(h) }, 'Delete')))));
    if (!hosts.length) container.append(el('li', { class: 'empty' }, 'No saved hosts yet.'));
  };
  onChange(draw);
  draw();
}
