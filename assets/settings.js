// The interface's own settings (theme, terminal font and size, scrollback, the approval panel),
// kept under one key of the settings store, and the settings dialog. Views that depend on a
// setting subscribe with onChange.
import { invoke, Channel, drain, errorText } from './api.js';
import { dialog, notify } from './ui.js';

const STORE_KEY = 'ui.settings';
export const FONT_SIZES = { min: 6, max: 40, standard: 14 };
const DEFAULTS = {
  theme: window.matchMedia?.('(prefers-color-scheme: light)').matches ? 'light' : 'dark',
  fontSize: FONT_SIZES.standard,
  fontFamily: '',
  fontPostscript: '',
  scrollback: 5000,
  island: false,
};
// The window behind the page takes the page's own background, so no other colour shows
// while it draws (a resize, a tab switch).
export const THEMES = {
  dark: { background: '#101318', page: 'dark' },
  light: { background: '#fbfbfc', page: 'light' },
};

let settings = { ...DEFAULTS };
const watchers = new Set();

export const get = () => settings;
export function onChange(fn) { watchers.add(fn); return () => watchers.delete(fn); }

export async function load() {
  try {
    const value = await invoke('store_get', { key: STORE_KEY });
    if (value && typeof value === 'object') settings = { ...DEFAULTS, ...value };
  } catch { /* the defaults */ }
  await apply();
}

export async function update(changes) {
  settings = { ...settings, ...changes };
  try { await invoke('store_set', { key: STORE_KEY, value: settings }); }
  catch (e) { notify('Settings cannot be saved: ' + errorText(e), 'error'); }
  await apply();
}

async function apply() {
  const theme = THEMES[settings.theme] ? settings.theme : 'dark';
  document.body.dataset.theme = theme;
  try { await invoke('window_theme_set', { dark: theme === 'dark', background: THEMES[theme].background }); }
  catch { /* a window without a theme of its own looks the same */ }
  if (settings.fontPostscript) await loadFont(settings.fontPostscript).catch(() => {});
  watchers.forEach((fn) => fn(settings));
}

// Installed fonts, as font_list streams them family by family.
export async function fontList() {
  const entries = [];
  const ch = new Channel((family) => { if (Array.isArray(family)) entries.push(...family); });
  try {
    await invoke('font_list', { ch });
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
        await invoke('font_get', { postscriptName: postscript, ch });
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

export async function edit() {
  let entries = [];
  try { entries = await fontList(); } catch (e) { notify('Fonts cannot be listed: ' + errorText(e), 'error'); }
  const { button, values } = await dialog({
    title: 'Settings',
    fields: [
      { name: 'theme', label: 'Theme', type: 'select', value: settings.theme,
        options: [{ value: 'dark', label: 'Dark' }, { value: 'light', label: 'Light' }] },
      { name: 'fontPostscript', label: 'Terminal font', type: 'select', value: settings.fontPostscript, options: fontOptions(entries) },
      { name: 'fontSize', label: 'Font size (Ctrl+= / Ctrl+- / Ctrl+0 in a terminal)', type: 'number',
        value: String(settings.fontSize), min: FONT_SIZES.min, max: FONT_SIZES.max },
      { name: 'scrollback', label: 'Scrollback (lines kept above the screen)', type: 'number', value: String(settings.scrollback), min: 0 },
      { name: 'island', label: 'Show approval requests in a panel at the top of the screen when this window is in the background',
        type: 'checkbox', value: settings.island },
    ],
    buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Save', value: 'save', primary: true }],
  });
  if (button !== 'save') return;
  const size = Math.round(Number(values.fontSize));
  const scrollback = Math.round(Number(values.scrollback));
  if (!(size >= FONT_SIZES.min && size <= FONT_SIZES.max) || !(scrollback >= 0 && scrollback <= 1000000)) {
    notify('The font size is ' + FONT_SIZES.min + ' to ' + FONT_SIZES.max + ', the scrollback 0 to 1000000 lines', 'error');
    return;
  }
  const font = entries.find((f) => f.postscriptName === values.fontPostscript);
  await update({ theme: values.theme, fontPostscript: values.fontPostscript, fontFamily: font ? font.family : '',
    fontSize: size, scrollback, island: values.island });
}
