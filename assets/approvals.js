// Approval requests of command-line agents running in local terminals: one card per request;
// usage and agent events go to a short activity list. While the window is in the background,
// waiting requests also show in the approval panel at the top of the screen (the dynamic
// island), when the settings turn it on.
import { invoke, listen, errorText } from './api.js';
import { el, notify } from './ui.js';
import * as settings from './settings.js';

const cards = new Map();
const ACTIVITY_LIMIT = 50;
// The registry starts every request at this version; a resolve must name it.
const REQUEST_VERSION = 1;

function requestText(payload) {
  for (const key of ['title', 'message', 'prompt', 'description', 'text', 'command']) {
    if (typeof payload?.[key] === 'string' && payload[key]) return payload[key];
  }
  return 'An agent asks for a decision.';
}

function activity(kind, e) {
  const list = document.getElementById('activity');
  const p = e.payload || {};
  const what = p.payload && (p.payload.message || p.payload.summary || p.payload.event || p.payload.kind);
  list.prepend(el('li', {}, el('strong', {}, p.providerId || 'agent'), ' ', kind, what ? ': ' + what : ''));
  while (list.children.length > ACTIVITY_LIMIT) list.lastChild.remove();
}

function removeCard(requestId) {
  const card = cards.get(requestId);
  if (!card) return;
  cards.delete(requestId);
  card.remove();
  document.getElementById('approvals-empty').hidden = cards.size > 0;
  tellIsland();
}

// --- The approval panel ----------------------------------------------------------------------

// The panel's window, as the island page wants it: frameless, above the others, off the
// task bar; its page clips it to the pill or the card.
const ISLAND_WINDOW = { url: 'island.html', title: 'Tolvarin requests', width: 480, height: 400, decorations: false,
  transparent: true, alwaysOnTop: true, skipTaskbar: true, visible: true };
const island = new BroadcastChannel('tolvarin-approvals');
let islandBuilt = null;

async function tellIsland() {
  if (!settings.get().island) return;
  const requests = document.hasFocus() ? [] : [...cards.values()].map((c) => ({ providerId: c.dataset.provider, text: c.dataset.text }));
  if (requests.length && !islandBuilt) {
    islandBuilt = invoke('ensure_windows_dynamic_island', { options: ISLAND_WINDOW }).then((failure) => {
      if (typeof failure === 'string') throw new Error(failure);
    });
    islandBuilt.catch((e) => { islandBuilt = null; notify('The approval panel cannot be shown: ' + errorText(e), 'error'); });
  }
  if (islandBuilt) island.postMessage({ type: 'requests', requests });
}

island.onmessage = (e) => {
  if (e.data?.type === 'hello') tellIsland();
  if (e.data?.type === 'open') invoke('window_show').catch(() => {});
};
window.addEventListener('focus', () => tellIsland());
window.addEventListener('blur', () => tellIsland());

// One claim per card: a click on a button also reaches the card, and two claims sent side by
// side could leave the button's the refused one, so its decision was never sent.
function claim(req, card) {
  if (!card.claiming) {
    card.claiming = (async () => {
      try {
        await invoke('agent_host_claim_request', { requestId: req.requestId, routeId: req.routeId });
        card.dataset.claimed = 'yes';
        return true;
      } catch (e) {
        card.claiming = null;
        notify('The request cannot be opened: ' + errorText(e), 'error');
        return false;
      }
    })();
  }
  return card.claiming;
}

function addCard(req) {
  const payload = req.payload || {};
  const actions = Array.isArray(payload.availableActions) ? payload.availableActions : [];
  const detail = payload.detail || payload.details || payload.command;
  const buttons = el('div', { class: 'card-actions' }, actions.map((a) => el('button', {
    type: 'button', 'data-action-id': a.actionId, class: a.destructive || a.kind === 'deny' ? 'danger' : '',
    onclick: async () => {
      if (!(await claim(req, card))) return;
      try {
        await invoke('agent_host_resolve', { requestId: req.requestId, actionId: a.actionId, expectedVersion: REQUEST_VERSION });
        removeCard(req.requestId);
      } catch (e) { notify('The decision was not taken: ' + errorText(e), 'error'); }
    },
  }, a.label || a.title || a.actionId)),
  el('button', { type: 'button', 'data-action': 'dismiss', onclick: async () => {
    try { await invoke('agent_host_cancel', { requestId: req.requestId, reason: 'user_dismissed' }); }
    catch (e) { notify('The request cannot be dismissed: ' + errorText(e), 'error'); }
    removeCard(req.requestId);
  } }, 'Dismiss'));
  const card = el('article', { class: 'approval', 'data-request': req.requestId, 'data-provider': req.providerId || '',
    'data-text': requestText(payload), onclick: () => claim(req, card) },
    el('header', {}, el('strong', {}, req.providerId), ' asks'),
    el('p', { class: 'approval-text' }, requestText(payload)),
    detail && typeof detail === 'string' ? el('pre', {}, detail) : null,
    buttons);
  cards.set(req.requestId, card);
  document.getElementById('approvals').append(card);
  document.getElementById('approvals-empty').hidden = true;
  tellIsland();
}

export async function start() {
  listen('agent-host-action-request', (e) => { if (e.payload?.requestId) addCard(e.payload); });
  listen('agent-host-cancelled', (e) => { if (e.payload?.requestId) removeCard(e.payload.requestId); });
  listen('agent-host-usage', (e) => activity('usage', e));
  listen('agent-host-agent-event', (e) => activity('event', e));
  try {
    await invoke('agent_host_set_approval_capture_enabled', { enabled: true });
  } catch (e) {
    notify('Approval requests cannot be shown: ' + errorText(e), 'error');
  }
}
