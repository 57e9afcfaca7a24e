// The activity panel (the dynamic island) as the main window drives it. While the setting is
// on and this window is hidden or minimised, what the side bar shows as running (transfers
// with their progress, approval requests with their actions) is mirrored to the panel's own
// window, and what is clicked there is carried out here, by the same controls.
//
// The two pages meet only through the settings store: this page writes the panel's state
// under one key and the panel writes its clicks under another; every write reaches every page
// as a "store://change" event. Agent-host decisions may come only from the main window, so the
// panel never answers a request itself.
import { invoke, listen } from './api.js';
import { commands } from './commands.js';
import * as settings from './settings.js';

export const STATE_KEY = 'ui.island.state';
export const ANSWER_KEY = 'ui.island.answer';
// Progress changes often; the panel is told at most this often. A hidden page's timers may be
// slowed down, so a change publishes at once when the last publication is old enough.
const PUBLISH_MS = 300;
const WINDOW_OPTIONS = {
  url: 'island.html', title: 'Tolvarin activity', width: 480, height: 400, decorations: false, resizable: false,
  transparent: true, alwaysOnTop: true, skipTaskbar: true, focus: false, visible: true,
};

let created = false;
let creating = null;
let timer = 0;
let lastPublished = 0;
let lastText = '';
let lastAnswer = null;

const hidden = () => document.visibilityState === 'hidden';

// What the side bar shows, read from its own rows.
function transfers() {
  // A folder's row stands for its files: only the top rows count.
  return [...document.querySelectorAll('#transfers > .transfer[data-state=running]')].map((row) => {
    const bar = row.querySelector(':scope > progress');
    const known = bar && bar.hasAttribute('value') && bar.max > 0;
    return {
      name: row.dataset.transfer,
      direction: row.dataset.direction || '',
      fraction: known ? Math.min(1, bar.value / bar.max) : null,
      text: row.querySelector(':scope > .transfer-info .transfer-state')?.textContent || '',
    };
  });
}

function approvals() {
  return [...document.querySelectorAll('#approvals .approval[data-request]')].map((card) => ({
    requestId: card.dataset.request,
    provider: card.querySelector('header strong')?.textContent || 'An agent',
    text: card.querySelector('.approval-text')?.textContent || '',
    actions: [...card.querySelectorAll('button[data-action-id]')].map((b) => ({
      actionId: b.dataset.actionId, label: b.textContent, danger: b.classList.contains('danger'),
    })),
  }));
}

async function ensureWindow() {
  if (created) return true;
  if (!creating) {
    creating = invoke(commands.ensure_windows_dynamic_island, { options: WINDOW_OPTIONS }).then(
      () => { created = true; return true; },
      (e) => { console.error('activity panel:', e); return false; }).finally(() => { creating = null; });
  }
  return creating;
}

async function publish() {
  clearTimeout(timer);
  timer = 0;
  lastPublished = performance.now();
  const on = settings.get().island;
  const state = on && hidden() ? { active: true, transfers: transfers(), approvals: approvals() } : { active: false, transfers: [], approvals: [] };
  const busy = state.transfers.length > 0 || state.approvals.length > 0;
  if (!created && !(state.active && busy)) return;
  if (!(await ensureWindow())) return;
  const text = JSON.stringify(state);
  if (text === lastText) return;
  lastText = text;
  invoke(commands.store_set, { key: STATE_KEY, value: state }).catch(() => {});
}

function schedule() {
  const wait = lastPublished + PUBLISH_MS - performance.now();
  if (wait <= 0) publish();
  else if (!timer) timer = setTimeout(publish, wait);
}

// A click in the panel: the same button of the side bar's card, or the main window brought back.
function answered(value) {
  if (!value || typeof value !== 'object' || value.seq === lastAnswer) return;
  lastAnswer = value.seq;
  if (value.kind === 'open') {
    invoke(commands.window_show).catch(() => {});
  } else if (value.kind === 'action' && typeof value.requestId === 'string' && typeof value.actionId === 'string') {
    const card = [...document.querySelectorAll('#approvals .approval')].find((c) => c.dataset.request === value.requestId);
    const button = card && [...card.querySelectorAll('button[data-action-id]')].find((b) => b.dataset.actionId === value.actionId);
    if (button) button.click();
  }
}

export function start() {
  // Whatever an earlier run left there is stale.
  for (const key of [STATE_KEY, ANSWER_KEY]) {
    invoke(commands.store_get, { key }).then((v) => (v == null ? null : invoke(commands.store_set, { key, value: null }))).catch(() => {});
  }
  const observer = new MutationObserver(schedule);
  for (const id of ['transfers', 'approvals']) {
    observer.observe(document.getElementById(id), { childList: true, subtree: true, attributes: true, characterData: true });
  }
  document.addEventListener('visibilitychange', schedule);
  settings.onChange(schedule);
  listen('store://change', (e) => { if (e.payload?.key === ANSWER_KEY) answered(e.payload.value); });
}
