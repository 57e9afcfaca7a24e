// The tab strip: each view (terminal, file browser, desktop) lives in one tab. A tab is
// renamed by a double click on its title, moved by dragging it or with Ctrl+Shift+PageUp and
// PageDown, and chosen from the keyboard (Ctrl+Tab, Ctrl+PageUp, Ctrl+PageDown).
import { el, menu } from './ui.js';
import { report } from './blocking.js';

const tabs = [];
let active = null;
// A press that moves this far is a drag, not a click.
const DRAG_START_PX = 6;

export const list = () => [...tabs];
export const activeTab = () => active;

// Remote desktops and file browsers count as open work for the close guard; terminals report
// their own sessions.
function reportOpen() {
  const live = (kind) => tabs.filter((t) => t.kind === kind && t.head.dataset.state === 'live').length;
  report('rdp', live('rdp'));
  report('sftp', live('sftp'));
}

export function addTab({ title, kind, pane, onShow, onClose, host }) {
  const tab = { title, kind, pane, onShow, onClose, host };
  tab.label = el('span', { class: 'tab-title', title: 'Double-click to rename' }, title);
  tab.head = el('div', { class: 'tab', 'data-kind': kind, role: 'tab', 'data-host': host?.name },
    tab.label, el('button', { type: 'button', class: 'tab-close', title: 'Close (Ctrl+Shift+W)',
      onclick: (e) => { e.stopPropagation(); close(tab); } }, '×'));
  tab.head.addEventListener('dblclick', (e) => { if (!e.target.closest('.tab-close')) rename(tab); });
  tab.head.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    menu(tab.head, [
      { label: 'Rename…', action: 'rename', run: () => rename(tab) },
      { label: 'Move left', action: 'move-left', run: () => move(tab, -1) },
      { label: 'Move right', action: 'move-right', run: () => move(tab, 1) },
      null,
      { label: 'Close', action: 'close', run: () => close(tab) },
    ], 'tab');
  });
  draggable(tab);
  tab.setTitle = (text) => { tab.title = text; tab.label.textContent = text; };
  document.getElementById('tab-strip').append(tab.head);
  document.getElementById('tab-panes').append(pane);
  tabs.push(tab);
  show(tab);
  return tab;
}

export function setState(tab, state) {
  tab.head.dataset.state = state;
  tab.pane.dataset.state = state;
  reportOpen();
}

export function show(tab) {
  active = tab;
  for (const t of tabs) {
    t.head.classList.toggle('active', t === tab);
    t.head.setAttribute('aria-selected', t === tab ? 'true' : 'false');
    t.pane.hidden = t !== tab;
  }
  document.getElementById('welcome').hidden = tabs.length > 0;
  tab.head.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  if (tab.onShow) tab.onShow();
}

export function close(tab) {
  const at = tabs.indexOf(tab);
  if (at < 0) return;
  tabs.splice(at, 1);
  tab.head.remove();
  tab.pane.remove();
  if (tab.onClose) tab.onClose();
  reportOpen();
  if (active === tab) {
    active = null;
    const next = tabs[Math.min(at, tabs.length - 1)];
    if (next) show(next); else document.getElementById('welcome').hidden = false;
  }
}

// The tab `delta` places after the active one, wrapping around.
export function cycle(delta) {
  if (!tabs.length) return;
  const at = Math.max(0, tabs.indexOf(active));
  show(tabs[(at + delta + tabs.length) % tabs.length]);
}

// Moves `tab` `delta` places along the strip.
export function move(tab, delta) {
  const from = tabs.indexOf(tab);
  const to = Math.max(0, Math.min(tabs.length - 1, from + delta));
  if (from < 0 || from === to) return;
  moveTo(tab, to);
}

function moveTo(tab, to) {
  const from = tabs.indexOf(tab);
  tabs.splice(from, 1);
  tabs.splice(to, 0, tab);
  const strip = document.getElementById('tab-strip');
  const after = tabs[to + 1];
  strip.insertBefore(tab.head, after ? after.head : null);
}

// An inline field over the title; Enter keeps the new name, Escape the old one.
export function rename(tab) {
  if (tab.head.querySelector('.tab-rename')) return;
  const input = el('input', { class: 'tab-rename', value: tab.title, 'aria-label': 'Tab name' });
  let done = false;
  const finish = (keep) => {
    if (done) return;
    done = true;
    const name = input.value.trim();
    input.remove();
    tab.label.hidden = false;
    if (keep && name) tab.setTitle(name);
    if (tab.onShow && active === tab) tab.onShow();
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') { e.preventDefault(); finish(true); }
    if (e.key === 'Escape') { e.preventDefault(); finish(false); }
  });
  input.addEventListener('blur', () => finish(true));
  input.addEventListener('mousedown', (e) => e.stopPropagation());
  tab.label.hidden = true;
  tab.head.insertBefore(input, tab.label);
  input.focus();
  input.select();
}

// Dragging a tab along the strip moves it to where it is dropped; a press that does not move
// is a click that shows the tab.
function draggable(tab) {
  tab.head.addEventListener('mousedown', (down) => {
    if (down.button !== 0 || down.target.closest('.tab-close, .tab-rename')) return;
    let dragging = false;
    const onMove = (e) => {
      if (!dragging && Math.abs(e.clientX - down.clientX) < DRAG_START_PX) return;
      dragging = true;
      tab.head.classList.add('dragging');
      const others = tabs.filter((t) => t !== tab);
      let to = others.findIndex((t) => {
        const r = t.head.getBoundingClientRect();
        return e.clientX < r.left + r.width / 2;
      });
      if (to < 0) to = others.length;
      if (to !== tabs.indexOf(tab)) moveTo(tab, to);
    };
    const onUp = () => {
      document.removeEventListener('mousemove', onMove, true);
      document.removeEventListener('mouseup', onUp, true);
      tab.head.classList.remove('dragging');
      if (!dragging) show(tab);
    };
    document.addEventListener('mousemove', onMove, true);
    document.addEventListener('mouseup', onUp, true);
  });
}
