// What the page needs to know of this machine's environment, read once: the home folder (for
// ~/.ssh) and the locale variables that SSH sessions take along, as OpenSSH's
// "SendEnv LANG LC_*" does.
import { invoke, Channel, drain } from './api.js';
import { commands } from './commands.js';

const decoder = new TextDecoder();
// Only these names come back, so nothing else of the environment reaches the page.
const READ_ENV = "env | grep -E '^(HOME|LANG|LC_[A-Z_]+)='";
const LOCALE_NAME = /^(LANG|LC_[A-Z_]+)$/;

let reading = null;

// The variables above, as a map; empty when they cannot be read.
export function localEnv() {
  if (!reading) reading = readEnv();
  return reading;
}

async function readEnv() {
  const chunks = [];
  const ch = new Channel((m) => { if (m instanceof Uint8Array) chunks.push(m.slice()); });
  const env = {};
  try {
    await invoke(commands.exec_local, { cmd: READ_ENV, timeout: 10, ch });
    await drain();
  } catch {
    return env;
  } finally {
    ch.close();
  }
  const text = chunks.map((c) => decoder.decode(c, { stream: true })).join('') + decoder.decode();
  for (const line of text.split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) env[line.slice(0, at)] = line.slice(at + 1).replace(/\r$/, '');
  }
  return env;
}

export async function homeDir() {
  const home = (await localEnv()).HOME;
  return home ? home.replace(/\/+$/, '') : null;
}

// LANG and every LC_* that is set here; without any, LANG from the page's language (en-GB
// gives en_GB.UTF-8), so that a remote shell does not fall back to the POSIX locale.
export async function localeEnvs() {
  const env = await localEnv();
  const out = {};
  for (const [name, value] of Object.entries(env)) if (LOCALE_NAME.test(name) && value) out[name] = value;
  if (!Object.keys(out).length) {
    const m = /^([a-z]{2,3})(?:-([A-Z]{2}))?/.exec(navigator.language || '');
    if (m) out.LANG = m[1] + (m[2] ? '_' + m[2] : '') + '.UTF-8';
  }
  return out;
}
