// The tab strip: each view (terminal, file browser) lives in one tab.
import { el } from './ui.js';

const tabs = [];
let active = null;

export function addTab({ title, kind, pane, onShow, onClose }) {
  const tab = { title, kind, pane, onShow, onClose };
  tab.label = el('span', { class: 'tab-title' }, title);
  tab.head = el('div', { class: 'tab', 'data-kind': kind, role: 'tab', onclick: () => show(tab) },
    tab.label, el('button', { type: 'button', class: 'tab-close', title: 'Close', onclick: (e) => { e.stopPropagation(); close(tab); } }, '×'));
  document.getElementById('tab-strip').append(tab.head);
  document.getElementById('tab-panes').append(pane);
  tabs.push(tab);
  show(tab);
  return tab;
}

export function setState(tab, state) {
  tab.head.dataset.state = state;
  tab.pane.dataset.state = state;
}

export function show(tab) {
  active = tab;
  for (const t of tabs) {
    t.head.classList.toggle('active', t === tab);
    t.pane.hidden = t !== tab;
  }
  document.getElementById('welcome').hidden = tabs.length > 0;
  if (tab.onShow) tab.onShow();
}

export function close(tab) {
  const at = tabs.indexOf(tab);
  if (at < 0) return;
  tabs.splice(at, 1);
  tab.head.remove();
  tab.pane.remove();
  if (tab.onClose) tab.onClose();
  if (active === tab) {
    const next = tabs[Math.min(at, tabs.length - 1)];
    if (next) show(next); else document.getElementById('welcome').hidden = false;
  }
}
