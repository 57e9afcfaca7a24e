// Opening an SSH connection for a saved host: the request in its tagged forms, and the
// connection's questions (host key, keyboard-interactive, method choice) answered in dialogs.
import { invoke, Channel, errorText } from './api.js';
import { el, dialog, notify } from './ui.js';
import { rememberedSecret, storedKey, parseJumps } from './hosts.js';

// Secrets typed this run, so that the second tab of a host does not ask again. Never stored.
const typed = new Map();

function transportOf(host) {
  const jumps = parseJumps(host.jumps);
  if (jumps.length) return { type: 'ProxyJump', data: { jumps } };
  switch (host.proxyKind) {
    case 'http': return { type: 'HttpProxy', data: { host: host.proxyHost || '', port: host.proxyPort || 0 } };
    case 'socks5': return { type: 'Socks5Proxy', data: { host: host.proxyHost || '', port: host.proxyPort || 0 } };
    case 'command': return { type: 'ProxyCommand', data: { command: host.proxyCommand || '' } };
    case 'app': return { type: 'AppProxy' };
    case 'system': return { type: 'SystemProxy' };
    default: return null;
  }
}

async function askSecret(title, what, signal) {
  const { button, values } = await dialog({
    title, body: [what], signal,
    fields: [{ name: 'secret', label: 'Password', type: 'password' }],
    buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Connect', value: 'ok', primary: true }],
  });
  return button === 'ok' ? values.secret : null;
}

async function authOf(host) {
  const who = host.user + '@' + host.host;
  const secret = typed.get(host.id) ?? (await rememberedSecret(host));
  switch (host.authKind) {
    case 'password': {
      const password = secret ?? (await askSecret('Password', 'Password for ' + who));
      if (password == null) throw new Error('cancelled');
      typed.set(host.id, password);
      return { type: 'Password', data: { password } };
    }
    case 'key': {
      const data = { key: (await storedKey(host)) || '' };
      if (secret) data.phrase = secret;
      return { type: 'PrivateKey', data };
    }
    case 'keyboard-interactive': return { type: 'KeyboardInteractive' };
    case 'agent': return { type: 'Agent' };
    default: return null;
  }
}

function hostKeyDialog(p, signal) {
  const changed = p.hostKeyStatus === 'mismatch' || p.hostKeyStatus === 'revoked';
  const body = [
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

// `attempt`: {signal} of the connection attempt; once it has ended, nobody waits for answers.
async function answer(attempt, id, resp) {
  if (attempt.signal.aborted) return;
  try { await invoke('ssh_reply', { id, resp }); }
  catch (e) { notify('The answer was not taken: ' + errorText(e), 'error'); }
}

async function onPrompt(prompt, host, attempt) {
  const p = prompt.data || {};
  const signal = attempt.signal;
  switch (prompt.type) {
    case 'HostKeyConfirm': {
      const { button } = await hostKeyDialog(p, signal);
      return answer(attempt, p.id, { type: 'HostKeyAccept', data: { action: button } });
    }
    case 'HostKeyRejected':
      return notify('The host key of ' + host.host + ' was rejected (' + p.reason?.hostKeyStatus + ', ' +
        p.keyType + ' ' + p.fingerprint + ')', 'error');
    case 'Banner':
      return notify(p.message, 'info');
    case 'KeyboardInteractive': {
      const fields = (p.prompts || []).map((q, i) => ({ name: 'r' + i, label: q.text, type: q.echo ? 'text' : 'password' }));
      const body = [p.label && 'Jump host ' + p.label, p.name, p.instructions].filter(Boolean);
      const { button, values } = await dialog({
        title: 'Sign in to ' + host.host, body, fields, signal,
        buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Continue', value: 'ok', primary: true }],
      });
      if (button !== 'ok') return answer(attempt, p.id, { type: 'Cancel' });
      return answer(attempt, p.id, { type: 'KeyboardInteractive', data: { responses: fields.map((f) => values[f.name]) } });
    }
    case 'AuthMethodRequired': {
      const offer = [];
      const remaining = p.remainingMethods || [];
      if (remaining.includes('password')) offer.push({ value: 'password', label: 'Password' });
      if (remaining.includes('keyboard-interactive')) offer.push({ value: 'kbd', label: 'Keyboard-interactive' });
      if (remaining.includes('publickey')) offer.push({ value: 'agent', label: 'SSH agent' }, { value: 'key', label: 'Private key' });
      if (!offer.length) return answer(attempt, p.id, { type: 'Cancel' });
      const { button, values } = await dialog({
        title: 'Choose how to sign in', body: ['The server accepts: ' + remaining.join(', ')], signal,
        fields: [{ name: 'method', label: 'Method', type: 'select', value: offer[0].value, options: offer }],
        buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Next', value: 'ok', primary: true }],
      });
      if (button !== 'ok') return answer(attempt, p.id, { type: 'Cancel' });
      let method;
      if (values.method === 'password') {
        const password = await askSecret('Password', 'Password for ' + host.user + '@' + host.host, signal);
        if (password == null) return answer(attempt, p.id, { type: 'Cancel' });
        typed.set(host.id, password);
        method = { type: 'Password', data: { password } };
      } else if (values.method === 'key') {
        const r = await dialog({
          title: 'Private key', signal, fields: [{ name: 'key', label: 'Key (text)' }, { name: 'phrase', label: 'Pass phrase', type: 'password' }],
          buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Next', value: 'ok', primary: true }],
        });
        if (r.button !== 'ok') return answer(attempt, p.id, { type: 'Cancel' });
        method = { type: 'PrivateKey', data: r.values.phrase ? { key: r.values.key, phrase: r.values.phrase } : { key: r.values.key } };
      } else {
        method = { type: values.method === 'agent' ? 'Agent' : 'KeyboardInteractive' };
      }
      return answer(attempt, p.id, { type: 'AuthMethod', data: { method } });
    }
    default:
      return undefined;
  }
}

// Connects (reusing a live connection to the same place) and answers the connection id.
// Throws with the command's error message on failure.
export async function connect(host) {
  const auth = await authOf(host);
  const attempt = new AbortController();
  const prompts = new Channel((message) => { if (message && message.type) onPrompt(message, host, attempt); });
  try {
    return await invoke('ssh_connect', {
      host: host.host, port: host.port, user: host.user, auth, transport: transportOf(host), reuse: true, ch: prompts,
    });
  } catch (e) {
    // A refused password is not worth typing in again unchanged.
    typed.delete(host.id);
    throw new Error(errorText(e));
  } finally {
    // Questions still open belong to an attempt that has ended.
    attempt.abort();
    prompts.close();
  }
}

// The password for a remote desktop: typed this run, remembered, or asked for now; null when
// the user cancels.
export async function rdpSecret(host) {
  const secret = typed.get(host.id) ?? (await rememberedSecret(host));
  if (secret != null) return secret;
  const who = (host.domain ? host.domain + '\\' : '') + (host.user || '') + '@' + host.host;
  const password = await askSecret('Password', 'Password for ' + who);
  if (password != null) typed.set(host.id, password);
  return password;
}

// Forgets a password typed this run, after the server refused it.
export function forgetSecret(host) {
  typed.delete(host.id);
}
