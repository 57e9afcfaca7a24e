// The activity panel's own page: a pill that sums up what the main window reported (island.js)
// and expands into a card with the transfers and the approval requests. A click on an action
// goes back to the main window, which answers the request; the panel asks the native side for
// the shape that fits what it shows.
import { invoke, listen, emit } from './api.js';
import { commands } from './commands.js';

const STATE_KEY = 'ui.island.state';
const ANSWER_KEY = 'ui.island.answer';
const CARD_WIDTH = 360;
const MAX_HEIGHT = 400;

const $ = (id) => document.getElementById(id);
const island = $('island');
let state = { active: false, transfers: [], approvals: [] };
let expanded = false;
let known = new Set();  // approval requests already shown
let sent = new Set();   // requests answered from here, until they disappear

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v == null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  node.append(...children.filter((c) => c != null));
  return node;
}

const arrow = (t) => ({ upload: '↑ ', download: '↓ ' })[t.direction] ?? '≡ ';

function summary() {
  if (!state.active) return 'Tolvarin';
  const parts = [];
  const t = state.transfers;
  if (t.length === 1 && t[0].fraction != null) parts.push(arrow(t[0]) + Math.floor(t[0].fraction * 100) + '%');
  else if (t.length) parts.push(t.length + ' transfers');
  if (state.approvals.length) parts.push(state.approvals.length === 1 ? '1 request' : state.approvals.length + ' requests');
  return parts.join(' · ') || 'Tolvarin';
}

function answer(value) {
  invoke(commands.store_set, { key: ANSWER_KEY, value: { seq: crypto.randomUUID(), ...value } }).catch(() => {});
}

function drawCard() {
  $('island-transfers').replaceChildren(...state.transfers.map((t) => el('li', { class: 'island-transfer', 'data-transfer': t.name },
    el('div', {}, arrow(t) + t.name, ' ', el('span', { class: 'muted' }, t.text)),
    t.fraction == null ? el('progress') : el('progress', { max: '1', value: String(t.fraction) }))));
  $('island-approvals').replaceChildren(...state.approvals.map((a) => el('article', { class: 'island-approval', 'data-request': a.requestId },
    el('strong', {}, a.provider + ' asks'),
    el('p', {}, a.text),
    el('div', { class: 'actions' }, ...a.actions.map((x) => el('button', {
      type: 'button', class: x.danger ? 'danger' : null, 'data-action-id': x.actionId, disabled: sent.has(a.requestId),
      onclick: () => { sent.add(a.requestId); answer({ kind: 'action', requestId: a.requestId, actionId: x.actionId }); drawCard(); },
    }, x.label))))));
  $('island-empty').hidden = state.transfers.length > 0 || state.approvals.length > 0;
}

function requestShape() {
  const height = expanded ? Math.min(MAX_HEIGHT, Math.ceil(island.scrollHeight)) : 40;
  emit('tolvarin-dynamic-island-resize', { expanded, height, width: expanded ? CARD_WIDTH : null }).catch(() => {});
}

function draw() {
  island.dataset.busy = state.active && state.transfers.length ? 'yes' : 'no';
  island.dataset.asks = state.active && state.approvals.length ? 'yes' : 'no';
  $('summary').textContent = summary();
  island.dataset.expanded = expanded ? 'yes' : 'no';
  $('card').hidden = !expanded;
  if (expanded) drawCard();
  requestShape();
}

function setExpanded(on) {
  expanded = on;
  draw();
}

function received(value) {
  state = value && typeof value === 'object' ? { active: !!value.active, transfers: value.transfers || [], approvals: value.approvals || [] } : { active: false, transfers: [], approvals: [] };
  const ids = new Set(state.approvals.map((a) => a.requestId));
  sent = new Set([...sent].filter((id) => ids.has(id)));
  // A new request wants an answer: the card opens by itself.
  const fresh = state.approvals.some((a) => !known.has(a.requestId));
  known = ids;
  if (!state.active) expanded = false;
  else if (fresh) expanded = true;
  draw();
}

$('pill').addEventListener('click', () => setExpanded(true));
document.querySelector('[data-action=collapse]').addEventListener('click', () => setExpanded(false));
document.querySelector('[data-action=open]').addEventListener('click', () => answer({ kind: 'open' }));
listen('store://change', (e) => { if (e.payload?.key === STATE_KEY) received(e.payload.value); });
emit('tolvarin-dynamic-island-windows-init', { reset: true }).catch(() => {});
invoke(commands.store_get, { key: STATE_KEY }).then(received, () => received(null));
