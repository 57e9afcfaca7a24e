// Approval requests of command-line agents running in local terminals: one card per request;
// usage and agent events go to a short activity list. While the window is hidden, the
// activity panel (island.js) shows the waiting cards too.
import { invoke, listen, errorText } from './api.js';
import { commands } from './commands.js';
import { el, notify } from './ui.js';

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
}

// One claim per card: a click on a button also reaches the card, and two claims sent side by
// side could leave the button's the refused one, so its decision was never sent.
function claim(req, card) {
  if (!card.claiming) {
    card.claiming = (async () => {
      try {
        await invoke(commands.agent_host_claim_request, { requestId: req.requestId, routeId: req.routeId });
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
        await invoke(commands.agent_host_resolve, { requestId: req.requestId, actionId: a.actionId, expectedVersion: REQUEST_VERSION });
        removeCard(req.requestId);
      } catch (e) { notify('The decision was not taken: ' + errorText(e), 'error'); }
    },
  }, a.label || a.title || a.actionId)),
  el('button', { type: 'button', 'data-action': 'dismiss', onclick: async () => {
    try { await invoke(commands.agent_host_cancel, { requestId: req.requestId, reason: 'user_dismissed' }); }
    catch (e) { notify('The request cannot be dismissed: ' + errorText(e), 'error'); }
    removeCard(req.requestId);
  } }, 'Dismiss'));
  const card = el('article', { class: 'approval', 'data-request': req.requestId, onclick: () => claim(req, card) },
    el('header', {}, el('strong', {}, req.providerId), ' asks'),
    el('p', { class: 'approval-text' }, requestText(payload)),
    detail && typeof detail === 'string' ? el('pre', {}, detail) : null,
    buttons);
  cards.set(req.requestId, card);
  document.getElementById('approvals').append(card);
  document.getElementById('approvals-empty').hidden = true;
}

export async function start() {
  listen('agent-host-action-request', (e) => { if (e.payload?.requestId) addCard(e.payload); });
  listen('agent-host-cancelled', (e) => { if (e.payload?.requestId) removeCard(e.payload.requestId); });
  listen('agent-host-usage', (e) => activity('usage', e));
  listen('agent-host-agent-event', (e) => activity('event', e));
  try {
    await invoke(commands.agent_host_set_approval_capture_enabled, { enabled: true });
  } catch (e) {
    notify('Approval requests cannot be shown: ' + errorText(e), 'error');
  }
}
