// The approval panel (the dynamic island): the main window tells it, over a channel between
// the two pages, which requests wait while that window is in the background; "Open" asks the
// main window to come forward.
const bridge = window.__TOLVARIN__;
const $ = (id) => document.getElementById(id);
const channel = new BroadcastChannel('tolvarin-approvals');
const island = $('island');

function shape(expanded) {
  island.dataset.state = expanded ? 'expanded' : 'collapsed';
  const r = island.getBoundingClientRect();
  bridge.emit('tolvarin-dynamic-island-resize',
    { expanded, height: Math.ceil(r.height), width: Math.ceil(r.width) }).catch(() => {});
}

function show(requests) {
  $('island-count').textContent = String(requests.length);
  if (!requests.length) return shape(false);
  const first = requests[0];
  $('island-who').textContent = (first.providerId || 'An agent') + ' asks';
  $('island-what').textContent = first.text;
  $('island-more').textContent = requests.length > 1 ? '+' + (requests.length - 1) + ' more' : '';
  shape(true);
}

channel.onmessage = (e) => { if (e.data?.type === 'requests') show(e.data.requests || []); };
$('island-open').addEventListener('click', () => channel.postMessage({ type: 'open' }));
bridge.emit('tolvarin-dynamic-island-windows-init', { reset: true }).catch(() => {});
channel.postMessage({ type: 'hello' });
