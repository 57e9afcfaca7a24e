// The user's known_hosts file as a saved host's menu shows it: the lines that name the host
// (plain or hashed names, wildcards, the [host]:port form), each with its key type and
// SHA256 fingerprint, and the removal of chosen lines. The file is rewritten beside itself and
// renamed over the old one, so a failure leaves the old file whole.
import { invoke, Channel, drain } from './api.js';
import { commands } from './commands.js';
import { homeDir } from './local_env.js';

const encoder = new TextEncoder();
const decoder = new TextDecoder();

export async function knownHostsPath() {
  const home = await homeDir();
  return home ? home + '/.ssh/known_hosts' : null;
}

async function readText(path) {
  const chunks = [];
  const ch = new Channel((m) => { if (m instanceof Uint8Array) chunks.push(m.slice()); });
  try {
    await invoke(commands.file_read, { path, ch });
    await drain();
  } catch (e) {
    if (e && e.code === 'not-found') return '';
    throw e;
  } finally {
    ch.close();
  }
  return chunks.map((c) => decoder.decode(c, { stream: true })).join('') + decoder.decode();
}

function fromBase64(text) {
  const raw = atob(text);
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}
const toBase64 = (bytes) => btoa(String.fromCharCode(...bytes));

// The name under which known_hosts lists a host: the bare name on port 22, [name]:port
// otherwise; names in lower case.
export function lookupName(host, port) {
  const name = host.toLowerCase();
  return port === 22 ? name : '[' + name + ']:' + port;
}

function wildcard(pattern, subject) {
  const p = pattern.toLowerCase().replace(/\*+/g, '*');
  const re = new RegExp('^' + p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$');
  return re.test(subject);
}

async function hashedMatch(field, text) {
  const parts = field.slice(3).split('|');
  if (parts.length !== 2) return false;
  try {
    const key = await crypto.subtle.importKey('raw', fromBase64(parts[0]), { name: 'HMAC', hash: 'SHA-1' }, false, ['sign']);
    const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, encoder.encode(text)));
    return toBase64(mac) === parts[1];
  } catch {
    return false;
  }
}

async function fieldMatches(field, host, port) {
  const text = lookupName(host, port);
  if (field.startsWith('|1|')) return hashedMatch(field, text);
  let matched = false;
  for (const raw of field.split(',')) {
    const negated = raw.startsWith('!');
    const pattern = negated ? raw.slice(1) : raw;
    const bracketed = pattern.startsWith('[') && pattern.includes(']');
    const subject = bracketed && port !== 22 ? text : port === 22 ? host.toLowerCase() : null;
    const hit = subject != null && (bracketed || port === 22) && wildcard(pattern, subject);
    if (hit && negated) return false;
    if (hit) matched = true;
  }
  return matched;
}

async function fingerprintOf(blob) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', fromBase64(blob)));
  return 'SHA256:' + toBase64(digest).replace(/=+$/, '');
}

// {path, text, entries}: the lines of the user's known_hosts that name `host` on `port`, each
// {index (line number from 0), marker, keyType, fingerprint, hashed}.
export async function entriesFor(host, port) {
  const path = await knownHostsPath();
  if (!path) throw new Error('the home folder is unknown');
  const text = await readText(path);
  const entries = [];
  const lines = text.split('\n');
  for (let index = 0; index < lines.length; ++index) {
    const words = lines[index].replace(/\r$/, '').split(' ').filter(Boolean);
    if (!words.length || words[0].startsWith('#')) continue;
    const marker = words[0].startsWith('@') ? words.shift() : null;
    if (words.length < 3 || marker === '@cert-authority') continue;
    const [field, keyType, blob] = words;
    if (!(await fieldMatches(field, host, port))) continue;
    let fingerprint;
    try { fingerprint = await fingerprintOf(blob); } catch { continue; }
    entries.push({ index, marker, keyType, fingerprint, hashed: field.startsWith('|1|') });
  }
  return { path, text, entries };
}

function header(path) {
  return encodeURIComponent(path);
}

// Rewrites the file without the lines numbered in `indexes`.
export async function removeLines(path, text, indexes) {
  const drop = new Set(indexes);
  const kept = text.split('\n').filter((_, i) => !drop.has(i)).join('\n');
  const temp = path + '.tolvarin-new';
  await invoke(commands.file_create, { path: temp, mode: 0o600, isDir: false, overwrite: true });
  const body = encoder.encode(kept);
  if (body.length) await invoke(commands.file_write, body, { headers: { FilePath: header(temp), FileOffset: '0' } });
  await invoke(commands.file_rename, { old: temp, new: path });
}
