// Opening an SSH connection for a saved host: the route (jump hosts, proxies), and the
// connection's questions (host key, sign-in method, password, keyboard-interactive, pass
// phrase) answered in dialogs that name the host and the hop they belong to. A refused
// password or pass phrase is asked for again, with a new connection for each answer.
import { invoke, Channel, drain, errorText } from './api.js';
import { commands } from './commands.js';
import { el, dialog, notify } from './ui.js';
import { rememberedSecret, rememberSecret, storedKey, parseJumps, jumpChain, proxyLogin } from './hosts.js';

// Secrets typed this run, by host id (or by the jump's text), so that the second tab of a host
// does not ask again. Never stored unless the host remembers its secret.
const typed = new Map();
// OpenSSH's client asks three times for a password (NumberOfPasswordPrompts).
const SIGN_IN_ATTEMPTS = 3;

const decoder = new TextDecoder();

// Whether the text of a private key file is protected by a pass phrase: OpenSSH's own form
// names its cipher, PEM says ENCRYPTED, PuTTY's files name their encryption.
export function keyIsEncrypted(text) {
  if (/^-----BEGIN OPENSSH PRIVATE KEY-----/m.test(text)) {
    try {
      const body = text.replace(/-----[^-]+-----/g, '').replace(/\s+/g, '');
      const raw = atob(body);
      const magic = 'openssh-key-v1\0';
      if (!raw.startsWith(magic)) return false;
      const at = magic.length;
      const length = (raw.charCodeAt(at) << 24) | (raw.charCodeAt(at + 1) << 16) | (raw.charCodeAt(at + 2) << 8) | raw.charCodeAt(at + 3);
      return raw.slice(at + 4, at + 4 + length) !== 'none';
    } catch {
      return false;
    }
  }
  if (/^PuTTY-User-Key-File/m.test(text)) return !/^Encryption:\s*none\s*$/m.test(text);
  return /ENCRYPTED/.test(text);
}

async function readKeyFile(path) {
  const chunks = [];
  const ch = new Channel((m) => { if (m instanceof Uint8Array) chunks.push(m.slice()); });
  try {
    await invoke(commands.file_read, { path, ch });
    await drain();
  } finally {
    ch.close();
  }
  return chunks.map((c) => decoder.decode(c, { stream: true })).join('') + decoder.decode();
}

// One hop of the route: a saved host (a jump host or the target) or a jump typed as text.
class Hop {
  constructor({ saved, jump, index, count }) {
    this.saved = saved || null;
    this.host = saved ? saved.host : jump.host;
    this.port = saved ? saved.port : jump.port;
    this.user = saved ? saved.user : jump.user;
    this.name = saved ? saved.name : jump.label;
    this.key = saved ? saved.id : 'jump:' + jump.label;
    this.index = index;
    this.count = count;
    this.target = index === count - 1;
    // Why the last answer was refused, shown in the next question.
    this.refused = null;
    // A remembered or typed secret known to be wrong, not offered again.
    this.skipKnown = false;
    this.answer = null;
    // The answer was typed in a question of this attempt (not remembered).
    this.asked = false;
  }

  get authKind() { return this.saved ? this.saved.authKind : 'ask'; }

  // "box (alice@127.0.0.1:22)", with the hop's place when the route has more than one.
  who() {
    const where = this.user + '@' + this.host + ':' + this.port;
    const base = this.name && this.name !== where ? this.name + ' (' + where + ')' : where;
    if (this.count === 1) return base;
    return this.target ? base + ', through ' + (this.count - 1) + (this.count === 2 ? ' jump host' : ' jump hosts') :
      base + ', jump host ' + (this.index + 1) + ' of ' + (this.count - 1);
  }

  whoLine() { return el('p', { class: 'who', 'data-field': 'who' }, this.who()); }

  async known() {
    if (this.skipKnown) return null;
    return typed.get(this.key) ?? (this.saved ? await rememberedSecret(this.saved) : null);
  }

  async keyText() {
    const h = this.saved;
    if (h.keyPath) return readKeyFile(h.keyPath);
    return (await storedKey(h)) || '';
  }

  // The method sent with the connect call: only one that needs no question now. Everything
  // else is asked when the server asks for a method, after the host key.
  async method() {
    switch (this.authKind) {
      case 'password': {
        const password = await this.known();
        if (password == null) return null;
        this.answer = password;
        return { type: 'Password', data: { password } };
      }
      case 'key': {
        const key = await this.keyText();
        if (keyIsEncrypted(key)) {
          const phrase = await this.known();
          if (phrase == null) return null;
          this.answer = phrase;
          return { type: 'PrivateKey', data: { key, phrase } };
        }
        return { type: 'PrivateKey', data: { key } };
      }
      case 'keyboard-interactive': return { type: 'KeyboardInteractive' };
      case 'agent': return { type: 'Agent' };
      default: return null;
    }
  }
}

function routeOf(host) {
  const saved = jumpChain(host);
  const typedJumps = parseJumps(host.jumps);
  const count = saved.length + typedJumps.length + 1;
  const hops = [
    ...saved.map((s, i) => new Hop({ saved: s, index: i, count })),
    ...typedJumps.map((j, i) => new Hop({ jump: j, index: saved.length + i, count })),
  ];
  hops.push(new Hop({ saved: host, index: count - 1, count }));
  return hops;
}

async function proxyOf(host) {
  const endpoint = async () => ({ host: host.proxyHost || '', port: host.proxyPort || 0, ...(await proxyLogin(host)) });
  switch (host.proxyKind) {
    case 'http': return { type: 'HttpProxy', data: await endpoint() };
    case 'socks5': return { type: 'Socks5Proxy', data: await endpoint() };
    case 'command': return { type: 'ProxyCommand', data: { command: host.proxyCommand || '' } };
    case 'app': return { type: 'AppProxy' };
    case 'system': return { type: 'SystemProxy' };
    default: return null;
  }
}

async function transportOf(host, hops) {
  if (hops.length === 1) return proxyOf(host);
  const jumps = [];
  for (const hop of hops.slice(0, -1)) {
    jumps.push({ host: hop.host, port: hop.port, user: hop.user, label: hop.name, auth: await hop.method() });
  }
  return { type: 'ProxyJump', data: { jumps } };
}

// The prompt id names its hop: the connection id for the target, the id and ".hop<N>" for
// jump host N.
function hopOf(hops, id) {
  const m = /\.hop(\d+)$/.exec(id || '');
  return m ? hops[Number(m[1])] || hops[hops.length - 1] : hops[hops.length - 1];
}

async function askSecret(hop, { title, label, signal }) {
  const { button, values } = await dialog({
    title, name: title === 'Passphrase' ? 'Passphrase' : 'Password', signal, error: hop.refused,
    body: [hop.whoLine()],
    fields: [{ name: 'secret', label, type: 'password' }],
    buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Connect', value: 'ok', primary: true }],
  });
  if (button !== 'ok') return null;
  hop.asked = true;
  return values.secret;
}

function hostKeyDialog(p, hop, signal) {
  const changed = p.hostKeyStatus === 'mismatch' || p.hostKeyStatus === 'revoked';
  const body = [
    hop.whoLine(),
    el('p', {}, changed ? 'WARNING: the host key has changed. Someone may be intercepting the connection.' :
      'The authenticity of this host is not known yet.'),
    el('dl', { class: 'facts' },
      el('dt', {}, 'Key type'), el('dd', { 'data-field': 'keyType' }, p.keyType),
      el('dt', {}, 'Fingerprint'), el('dd', { 'data-field': 'fingerprint' }, p.fingerprint),
      el('dt', {}, 'Status'), el('dd', { 'data-field': 'hostKeyStatus' }, p.hostKeyStatus)),
  ];
  // A changed key: rejecting is the default (Enter) answer.
  const buttons = changed
    ? [{ label: 'Reject', value: 'reject', primary: true }, { label: 'Accept once', value: 'accept-once', danger: true },
       { label: 'Accept and save', value: 'accept-always', danger: true }]
    : [{ label: 'Reject', value: 'reject' }, { label: 'Accept once', value: 'accept-once' },
       { label: 'Accept and save', value: 'accept-always', primary: true }];
  return dialog({ title: changed ? 'Host key changed' : 'Unknown host key', body, buttons, warning: changed, cancelValue: 'reject', signal });
}

// One connection attempt: its route, its prompts, and what the user answered.
class Attempt {
  // `accepted`: host keys the user accepted once during this connect call, so that asking
  // again for a password does not ask about the same key again.
  constructor(hops, accepted) {
    this.hops = hops;
    this.accepted = accepted;
    this.abort = new AbortController();
    this.keyRejected = null;
  }

  get signal() { return this.abort.signal; }

  async answer(id, resp) {
    if (this.signal.aborted) return;
    try { await invoke(commands.ssh_reply, { id, resp }); }
    catch (e) { if (!this.signal.aborted) notify('The answer was not taken: ' + errorText(e), 'error'); }
  }

  // A method for `hop` once the server has said which it takes: the hop's own when the server
  // takes it, else the user's choice.
  async chooseMethod(hop, remaining) {
    const wants = { password: 'password', key: 'publickey', agent: 'publickey', 'keyboard-interactive': 'keyboard-interactive' };
    let kind = hop.authKind;
    if (!wants[kind] || !remaining.includes(wants[kind])) {
      const offer = [];
      if (remaining.includes('password')) offer.push({ value: 'password', label: 'Password' });
      if (remaining.includes('keyboard-interactive')) offer.push({ value: 'keyboard-interactive', label: 'Keyboard-interactive' });
      if (remaining.includes('publickey')) offer.push({ value: 'agent', label: 'SSH agent' }, { value: 'key', label: 'Private key' });
      if (!offer.length) return null;
      const { button, values } = await dialog({
        title: 'Choose how to sign in', signal: this.signal,
        body: [hop.whoLine(), 'The server accepts: ' + remaining.join(', ')],
        fields: [{ name: 'method', label: 'Method', type: 'select', value: offer[0].value, options: offer }],
        buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Next', value: 'ok', primary: true }],
      });
      if (button !== 'ok') return null;
      kind = values.method;
    }
    switch (kind) {
      case 'password': {
        const password = (await hop.known()) ?? (await askSecret(hop, { title: 'Password', label: 'Password for ' + hop.user + '@' + hop.host, signal: this.signal }));
        if (password == null) return null;
        hop.answer = password;
        return { type: 'Password', data: { password } };
      }
      case 'key': {
        let key = hop.saved && hop.saved.authKind === 'key' ? await hop.keyText() : '';
        if (!key) {
          const r = await dialog({
            title: 'Private key', signal: this.signal, body: [hop.whoLine()],
            fields: [{ name: 'key', label: 'Key (text of the key file)', type: 'textarea' }],
            buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Next', value: 'ok', primary: true }],
          });
          if (r.button !== 'ok') return null;
          key = r.values.key;
        }
        if (!keyIsEncrypted(key)) return { type: 'PrivateKey', data: { key } };
        const where = hop.saved?.keyPath ? ' of ' + hop.saved.keyPath : '';
        const phrase = (await hop.known()) ?? (await askSecret(hop, { title: 'Passphrase', label: 'Passphrase' + where, signal: this.signal }));
        if (phrase == null) return null;
        hop.answer = phrase;
        return { type: 'PrivateKey', data: { key, phrase } };
      }
      case 'agent': return { type: 'Agent' };
      default: return { type: 'KeyboardInteractive' };
    }
  }

  async onPrompt(prompt) {
    const p = prompt.data || {};
    const hop = hopOf(this.hops, p.id);
    switch (prompt.type) {
      case 'HostKeyConfirm': {
        const seen = hop.index + ' ' + p.keyType + ' ' + p.fingerprint;
        if (this.accepted.has(seen)) return this.answer(p.id, { type: 'HostKeyAccept', data: { action: 'accept-once' } });
        const { button } = await hostKeyDialog(p, hop, this.signal);
        if (button === 'accept-once') this.accepted.add(seen);
        if (button === 'reject') this.keyRejected = hop;
        return this.answer(p.id, { type: 'HostKeyAccept', data: { action: button } });
      }
      case 'HostKeyRejected':
        this.keyRejected = hop;
        return notify('The host key of ' + hop.who() + ' was rejected (' + p.reason?.hostKeyStatus + ', ' +
          p.keyType + ' ' + p.fingerprint + ')', 'error');
      case 'Banner':
        return notify(hop.name + ': ' + p.message, 'info');
      case 'KeyboardInteractive': {
        const fields = (p.prompts || []).map((q, i) => ({ name: 'r' + i, label: q.text, type: q.echo ? 'text' : 'password' }));
        const body = [hop.whoLine(), p.name, p.instructions].filter(Boolean);
        const { button, values } = await dialog({
          title: 'Sign in to ' + hop.host, body, fields, signal: this.signal, error: hop.refused,
          buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Continue', value: 'ok', primary: true }],
        });
        if (button !== 'ok') return this.answer(p.id, { type: 'Cancel' });
        return this.answer(p.id, { type: 'KeyboardInteractive', data: { responses: fields.map((f) => values[f.name]) } });
      }
      case 'AuthMethodRequired': {
        const method = await this.chooseMethod(hop, p.remainingMethods || []);
        if (this.signal.aborted) return undefined;
        return this.answer(p.id, method ? { type: 'AuthMethod', data: { method } } : { type: 'Cancel' });
      }
      default:
        return undefined;
    }
  }
}

// The failure as the user should read it: which host, and why, without internal ids.
function failureText(e, hops, attempt) {
  const code = e && e.code;
  let hop = hops[hops.length - 1];
  let inner = code;
  const m = /^Proxy jump hop (\d+) /.exec(e?.message || '');
  if (code === 'proxy-jump-hop-failed' && m) { hop = hops[Number(m[1])] || hop; inner = e.raw_code; }
  if (attempt.keyRejected) return 'The host key of ' + attempt.keyRejected.who() + ' was rejected';
  switch (inner) {
    case 'cancelled': return 'Cancelled';
    case 'authentication': return 'The server refused the sign-in to ' + hop.who();
    case 'key-decode': return 'The private key of ' + hop.who() + ' cannot be read (is the passphrase right?)';
    case 'connect-refused': return hop.who() + ' refused the connection';
    case 'connect-timeout': return hop.who() + ' did not answer in time';
    case 'connect-unreachable': return hop.who() + ' cannot be reached';
    default: return errorText(e).replace(/`[0-9a-f-]{36}(\.hop\d+)?`/g, hop.name);
  }
}

// The hop whose answer the server refused, when asking again could help.
function refusedHop(e, hops) {
  let hop = hops[hops.length - 1];
  let inner = e && e.code;
  const m = /^Proxy jump hop (\d+) /.exec(e?.message || '');
  if (inner === 'proxy-jump-hop-failed' && m) { hop = hops[Number(m[1])]; inner = e.raw_code; }
  if (!hop || hop.answer == null) return null;
  if (inner === 'authentication') return { hop, why: 'The server refused the ' + (hop.authKind === 'key' ? 'passphrase' : 'password') + '. Try again.' };
  if (inner === 'key-decode') return { hop, why: 'The passphrase is wrong. Try again.' };
  return null;
}

// Called with the host after every connection made for a session (terminal, files, a run).
const connectedWatchers = new Set();
export const onConnected = (fn) => connectedWatchers.add(fn);

// Connects (reusing a live connection to the same place) and answers the connection id.
// `forward`: the connection is parked for ssh_forward, without a session channel.
// Throws an Error with a text for the user on failure.
export async function connect(host, { forward = false } = {}) {
  const hops = routeOf(host);
  const accepted = new Set();
  for (let round = 1; ; ++round) {
    const attempt = new Attempt(hops, accepted);
    for (const hop of hops) { hop.answer = null; hop.asked = false; }
    const prompts = new Channel((message) => { if (message && message.type) attempt.onPrompt(message); });
    try {
      const transport = await transportOf(host, hops);
      const target = hops[hops.length - 1];
      const id = await invoke(commands.ssh_connect, {
        host: host.host, port: host.port, user: host.user, auth: await target.method(), transport, reuse: true, forward, ch: prompts,
      });
      for (const hop of hops) {
        if (hop.answer == null) continue;
        typed.set(hop.key, hop.answer);
        // A host that remembers its secret keeps the one that signed in just now.
        if (hop.saved && hop.asked) await rememberSecret(hop.saved, hop.answer);
        hop.refused = null;
        hop.skipKnown = false;
      }
      if (!forward) for (const fn of connectedWatchers) fn(host);
      return id;
    } catch (e) {
      const again = round < SIGN_IN_ATTEMPTS && !attempt.keyRejected && refusedHop(e, hops);
      if (again) {
        typed.delete(again.hop.key);
        again.hop.skipKnown = true;
        again.hop.refused = again.why;
        continue;
      }
      for (const hop of hops) { hop.refused = null; hop.skipKnown = false; }
      throw new Error(failureText(e, hops, attempt));
    } finally {
      // Questions still open belong to an attempt that has ended.
      attempt.abort.abort();
      prompts.close();
    }
  }
}

// The password for a remote desktop: typed this run, remembered, or asked for now; null when
// the user cancels.
export async function rdpSecret(host) {
  const secret = typed.get(host.id) ?? (await rememberedSecret(host));
  if (secret != null) return secret;
  const who = (host.domain ? host.domain + '\\' : '') + (host.user || '') + '@' + host.host;
  const { button, values } = await dialog({
    title: 'Password', body: [el('p', { class: 'who', 'data-field': 'who' }, host.name + ' (' + who + ')')],
    fields: [{ name: 'secret', label: 'Password for ' + who, type: 'password' }],
    buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Connect', value: 'ok', primary: true }],
  });
  if (button !== 'ok') return null;
  typed.set(host.id, values.secret);
  return values.secret;
}

// Forgets a password typed this run, after the server refused it.
export function forgetSecret(host) {
  typed.delete(host.id);
}

