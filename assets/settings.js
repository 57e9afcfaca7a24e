// The settings: the application proxy (beside what the system reports), the look (theme and
// terminal font and size), behaviour (scrollback, the activity panel), what this build is, and
// its updates, in a tab of their own. Look and behaviour apply as they change and are kept
// under one key of the settings store; views that depend on a setting subscribe with onChange.
// The proxy is saved with its own button, its password in the secret store.
import { invoke, Channel, drain, errorText } from './api.js';
import { commands } from './commands.js';
import { el, notify } from './ui.js';
import { addTab, show } from './tabs.js';
import { updatesSection } from './updates.js';

const STORE_KEY = 'ui.settings';
// The keys the native side reads the application proxy from.
const PROXY_KEY = 'store:proxy_config';
const PROXY_PASSWORD_KEY = 'secret:proxy_password';
export const FONT_SIZES = { min: 6, max: 40, standard: 14 };
const DEFAULTS = { theme: 'system', fontSize: FONT_SIZES.standard, fontFamily: '', fontPostscript: '', scrollback: 5000, island: false };
const LIMITS = { fontSize: [FONT_SIZES.min, FONT_SIZES.max], scrollback: [0, 1000000] };
// The window behind the page takes the page's own background, so no other colour shows
// while it draws (a resize, a tab switch).
export const THEMES = {
  dark: { background: '#101318', page: 'dark' },
  light: { background: '#fbfbfc', page: 'light' },
};
const PROXY_KINDS = [
  { value: 'none', label: 'None: connect directly' },
  { value: 'system', label: 'The system proxy' },
  { value: 'http', label: 'HTTP proxy' },
  { value: 'socks5', label: 'SOCKS5 proxy (names resolved by the proxy)' },
];

let settings = { ...DEFAULTS };
const watchers = new Set();
let panel = null;
let buildInfo = null;

export const get = () => settings;
export function onChange(fn) { watchers.add(fn); return () => watchers.delete(fn); }

// The theme in use: "system" follows the system's choice, dark unless it asks for light.
const prefersLight = window.matchMedia?.('(prefers-color-scheme: light)');
export const theme = () => (THEMES[settings.theme] ? settings.theme : prefersLight?.matches ? 'light' : 'dark');

// What this build is: its version and whether a key to check update packages is built in.
export async function build() {
  if (buildInfo) return buildInfo;
  try {
    const response = await fetch('build-info.json', { cache: 'no-store' });
    buildInfo = await response.json();
  } catch {
    buildInfo = { version: '', updateKey: false };
  }
  return buildInfo;
}

async function apply() {
  const now = theme();
  document.body.dataset.theme = now;
  try { await invoke(commands.window_theme_set, { dark: now === 'dark', background: THEMES[now].background }); }
  catch { /* a window without a theme of its own looks the same */ }
  if (settings.fontPostscript) await loadFont(settings.fontPostscript).catch(() => {});
  watchers.forEach((fn) => fn(settings));
}

export async function load() {
  try {
    const value = await invoke(commands.store_get, { key: STORE_KEY });
    if (value && typeof value === 'object' && !Array.isArray(value)) settings = { ...DEFAULTS, ...value };
  } catch (e) {
    notify('Settings cannot be read: ' + errorText(e), 'error');
  }
  prefersLight?.addEventListener('change', () => { if (settings.theme === 'system') apply(); });
  await apply();
}

export async function update(changes) {
  settings = { ...settings, ...changes };
  try { await invoke(commands.store_set, { key: STORE_KEY, value: settings }); }
  catch (e) { notify('Settings cannot be saved: ' + errorText(e), 'error'); }
  await apply();
}

const field = (label, input, hint) => el('label', {}, el('span', {}, label), input, hint ? el('small', {}, hint) : null);
const check = (input, label) => el('label', { class: 'check' }, input, el('span', {}, label));

function numberSetting(name) {
  const [min, max] = LIMITS[name];
  const input = el('input', { type: 'number', name, min, max, value: String(settings[name]) });
  input.addEventListener('change', () => {
    const n = Number(input.value);
    if (!Number.isInteger(n) || n < min || n > max) {
      input.value = String(settings[name]);
      return notify('A whole number from ' + min + ' to ' + max, 'error');
    }
    return update({ [name]: n });
  });
  return input;
}

// --- Proxy --------------------------------------------------------------------------------

const bracketed = (host) => (host.includes(':') && !host.startsWith('[') ? '[' + host + ']' : host);

// The stored configuration as the form shows it.
export function proxyForm(config) {
  const form = { kind: 'none', host: '', port: '', username: '', noProxy: '' };
  if (!config || typeof config !== 'object') return form;
  if (config.mode === 'system') form.kind = 'system';
  if (config.mode !== 'manual' || typeof config.proxy?.url !== 'string') return form;
  try {
    const url = new URL(config.proxy.url);
    const scheme = url.protocol.replace(/:$/, '');
    form.kind = scheme.startsWith('socks') ? 'socks5' : 'http';
    form.host = url.hostname.replace(/^\[|\]$/g, '');
    form.port = url.port || (form.kind === 'socks5' ? '1080' : scheme === 'https' ? '443' : '80');
    form.username = typeof config.proxy.username === 'string' ? config.proxy.username : decodeURIComponent(url.username);
  } catch { /* a URL this form cannot show: offered as none */ }
  form.noProxy = typeof config.noProxy === 'string' ? config.noProxy : '';
  return form;
}

// The form as the configuration the native side reads; an error text when it is incomplete.
export function proxyConfig(form) {
  if (form.kind === 'none') return { config: { mode: 'direct' } };
  if (form.kind === 'system') return { config: { mode: 'system' } };
  const host = form.host.trim();
  const port = Number(form.port);
  if (!host || /[\s/@?#]/.test(host)) return { error: 'The proxy needs a host name or address' };
  if (!Number.isInteger(port) || port < 1 || port > 65535) return { error: 'The proxy port is a number from 1 to 65535' };
  const scheme = form.kind === 'socks5' ? 'socks5h' : 'http';
  const proxy = { url: scheme + '://' + bracketed(host) + ':' + port };
  if (form.username.trim()) proxy.username = form.username.trim();
  const config = { mode: 'manual', proxy };
  if (form.noProxy.trim()) config.noProxy = form.noProxy.trim();
  return { config };
}

function proxySection() {
  const kind = el('select', { name: 'proxyKind' }, PROXY_KINDS.map((k) => el('option', { value: k.value }, k.label)));
  const host = el('input', { name: 'proxyHost', autocomplete: 'off', spellcheck: 'false' });
  const port = el('input', { name: 'proxyPort', type: 'number', min: 1, max: 65535 });
  const username = el('input', { name: 'proxyUser', autocomplete: 'off', spellcheck: 'false' });
  const password = el('input', { name: 'proxyPassword', type: 'password', autocomplete: 'off' });
  const noProxy = el('input', { name: 'noProxy', autocomplete: 'off', spellcheck: 'false', placeholder: 'intranet.example, 10.0.0.0/8' });
  const forget = el('input', { type: 'checkbox', name: 'forgetPassword' });
  const stored = el('small', { class: 'proxy-stored' });
  const manual = el('div', { class: 'proxy-manual' },
    el('div', { class: 'row' }, field('Host', host), field('Port', port)),
    el('div', { class: 'row' }, field('User name (optional)', username), field('Password (kept in the secret store)', password)),
    stored, check(forget, 'Forget the stored password'),
    field('Hosts that bypass the proxy (besides localhost, 127.0.0.1 and ::1)', noProxy));
  const facts = (sys) => {
    const row = (label, value) => [el('dt', {}, label), el('dd', {}, value || 'none')];
    return [...row('HTTP', sys?.http), ...row('HTTPS', sys?.https), ...row('SOCKS', sys?.socks), ...row('Bypass', sys?.noProxy)];
  };
  // Laid out at once, so that nothing below moves when the answer comes.
  const system = el('dl', { class: 'facts', 'data-field': 'system-proxy' }, facts({ http: '…', https: '…', socks: '…', noProxy: '…' }));
  const status = el('p', { class: 'proxy-status', role: 'status' });
  let hasPassword = false;
  const sync = () => { manual.hidden = kind.value !== 'http' && kind.value !== 'socks5'; };
  kind.addEventListener('change', sync);

  const fill = async () => {
    let config = null;
    try { config = await invoke(commands.store_get, { key: PROXY_KEY }); } catch { /* shown as none */ }
    const f = proxyForm(config);
    kind.value = f.kind;
    host.value = f.host;
    port.value = f.port;
    username.value = f.username;
    noProxy.value = f.noProxy;
    password.value = '';
    forget.checked = false;
    try { hasPassword = typeof (await invoke(commands.secret_get, { key: PROXY_PASSWORD_KEY })) === 'string'; }
    catch { hasPassword = false; }
    stored.textContent = hasPassword ? 'A password is stored; type another to replace it.' : 'No password is stored.';
    forget.parentElement.hidden = !hasPassword;
    sync();
    system.replaceChildren(...facts(await invoke(commands.system_proxy_get).catch(() => null)));
  };

  const save = async () => {
    const { config, error } = proxyConfig({ kind: kind.value, host: host.value, port: port.value, username: username.value, noProxy: noProxy.value });
    if (error) { status.textContent = error; return; }
    try {
      await invoke(commands.store_set, { key: PROXY_KEY, value: config });
      // Credentials are kept only while a proxy of our own uses them.
      if (config.mode !== 'manual' || forget.checked) {
        if (hasPassword) await invoke(commands.secret_delete, { key: PROXY_PASSWORD_KEY });
      } else if (password.value) {
        await invoke(commands.secret_set, { key: PROXY_PASSWORD_KEY, value: password.value });
      }
      await fill();
      status.textContent = 'Saved. New connections use it.';
    } catch (e) {
      status.textContent = 'The proxy cannot be saved: ' + errorText(e);
    }
  };

  fill();
  return el('fieldset', { class: 'settings-group', 'data-section': 'proxy' },
    el('legend', {}, 'Proxy'),
    el('p', { class: 'hint' }, 'Used by connections set to the application proxy, by update checks and by local shells.'),
    field('Application proxy', kind), manual,
    el('div', { class: 'row' }, el('button', { type: 'button', class: 'primary', 'data-action': 'proxy-save', onclick: save }, 'Save proxy'), status),
    el('h4', {}, 'What the system reports'), system);
}

// --- Look and behaviour -------------------------------------------------------------------

function lookSection() {
  const themes = el('select', { name: 'theme' },
    [['system', 'As the system'], ['light', 'Light'], ['dark', 'Dark']].map(([v, l]) => el('option', { value: v, selected: settings.theme === v }, l)));
  themes.addEventListener('change', () => update({ theme: themes.value }));
  const font = el('select', { name: 'fontPostscript' }, el('option', { value: '' }, 'Default (monospace)'));
  const fontState = el('small', {}, 'Listing the installed fonts…');
  let entries = [];
  font.addEventListener('change', () => {
    const f = entries.find((e) => e.postscriptName === font.value);
    update({ fontPostscript: font.value, fontFamily: f ? f.family : '' });
  });
  fontList().then((found) => {
    entries = found;
    const option = (o) => el('option', { value: o.value, selected: o.value === settings.fontPostscript }, o.label);
    font.replaceChildren(...fontOptions(found).map((o) => (o.group ? el('optgroup', { label: o.group }, o.options.map(option)) : option(o))));
    if (settings.fontPostscript && font.value !== settings.fontPostscript) {
      font.append(el('option', { value: settings.fontPostscript, selected: true }, settings.fontFamily || settings.fontPostscript));
    }
    fontState.textContent = new Set(found.map((f) => f.family)).size + ' font families';
  }, (e) => { fontState.textContent = 'The fonts cannot be listed: ' + errorText(e); });
  return el('fieldset', { class: 'settings-group', 'data-section': 'look' },
    el('legend', {}, 'Look'),
    field('Theme', themes),
    el('div', { class: 'row' }, field('Terminal font', font, fontState),
      field('Size', numberSetting('fontSize'), 'Ctrl+= / Ctrl+- / Ctrl+0 in a terminal')));
}

// Installed fonts, as font_list streams them family by family.
export async function fontList() {
  const entries = [];
  const ch = new Channel((family) => { if (Array.isArray(family)) entries.push(...family); });
  try {
    await invoke(commands.font_list, { ch });
    await drain();
  } finally {
    ch.close();
  }
  return entries;
}

// Each chosen font is fetched once (font_get) and registered under a name of its own.
const loaded = new Map();
export const fontFaceName = (postscript) => 'tolvarin-' + postscript.replace(/[^A-Za-z0-9_-]/g, '_');
export function loadFont(postscript) {
  if (!loaded.has(postscript)) {
    loaded.set(postscript, (async () => {
      const pieces = [];
      const ch = new Channel((piece) => { if (typeof piece === 'string') pieces.push(piece); });
      try {
        await invoke(commands.font_get, { postscriptName: postscript, ch });
        await drain();
      } finally {
        ch.close();
      }
      const raw = atob(pieces.join(''));
      const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
      const face = new FontFace(fontFaceName(postscript), bytes);
      await face.load();
      document.fonts.add(face);
    })().catch((e) => { loaded.delete(postscript); throw e; }));
  }
  return loaded.get(postscript);
}

// Fixed-width families first: a terminal font is nearly always one of them.
const MONOSPACE_HINT = /mono|code|courier|console|fixed|terminal|hack|menlo|inconsolata/i;
function fontOptions(entries) {
  const regular = new Map();
  for (const f of entries) {
    const best = regular.get(f.family);
    const rank = (e) => (/^(regular|book|normal|roman)$/i.test(e.style) ? 0 : /bold|italic|oblique/i.test(e.style) ? 2 : 1);
    if (!best || rank(f) < rank(best)) regular.set(f.family, f);
  }
  const all = [...regular.values()];
  const option = (f) => ({ value: f.postscriptName, label: f.family });
  return [
    { value: '', label: 'Default (monospace)' },
    { group: 'Fixed width', options: all.filter((f) => MONOSPACE_HINT.test(f.family)).map(option) },
    { group: 'Other fonts', options: all.filter((f) => !MONOSPACE_HINT.test(f.family)).map(option) },
  ];
}

function behaviourSection() {
  const island = el('input', { type: 'checkbox', name: 'island', checked: settings.island });
  island.addEventListener('change', () => update({ island: island.checked }));
  return el('fieldset', { class: 'settings-group', 'data-section': 'behaviour' },
    el('legend', {}, 'Behaviour'),
    field('Terminal scrollback (lines)', numberSetting('scrollback'), 'New and open terminals keep this many lines.'),
    check(island, 'While the window is hidden or minimised, show running transfers and approval requests in the activity panel'));
}

// --- About --------------------------------------------------------------------------------

function aboutSection(info) {
  const first = el('dd', { 'data-field': 'first-version' }, '…');
  const machine = el('dd', { 'data-field': 'machine-id' }, '…');
  invoke(commands.first_version).then((v) => { first.textContent = v || 'unknown'; },
    () => { first.textContent = 'not recorded in the logs'; });
  invoke(commands.machine_id).then((v) => { machine.textContent = v; }, (e) => { machine.textContent = 'unavailable: ' + errorText(e); });
  const copy = el('button', { type: 'button', 'data-action': 'copy-machine-id', onclick: async () => {
    try {
      await navigator.clipboard.writeText(machine.textContent);
      notify('The machine ID is copied');
    } catch {
      const range = document.createRange();
      range.selectNodeContents(machine);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      notify('The machine ID is selected: copy it with Ctrl+C');
    }
  } }, 'Copy');
  return el('fieldset', { class: 'settings-group', 'data-section': 'about' },
    el('legend', {}, 'About'),
    el('dl', { class: 'facts' },
      el('dt', {}, 'Version'), el('dd', { 'data-field': 'version' }, info.version || 'unknown'),
      el('dt', {}, 'First version on this machine'), first,
      el('dt', {}, 'Log folder'), el('dd', { 'data-field': 'log-folder' },
        '$XDG_STATE_HOME/com.tolvarin-desktop.app/logs (without XDG_STATE_HOME: ~/.local/state/com.tolvarin-desktop.app/logs)'),
      el('dt', {}, 'Machine ID (for support)'), machine),
    copy);
}

export async function openSettings() {
  if (panel) return show(panel.tab);
  const info = await build();
  const pane = el('section', { class: 'pane tool-pane settings-pane', 'data-kind': 'settings' },
    el('h2', {}, 'Settings'),
    proxySection(), lookSection(), behaviourSection(), updatesSection(info), aboutSection(info));
  panel = { tab: addTab({ title: 'Settings', kind: 'settings', pane, onClose: () => { panel = null; } }) };
  return panel;
}
