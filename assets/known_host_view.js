// The host menu's "Known host key": what the user's known_hosts file trusts for a saved host,
// with the removal of a line that is no longer wanted (a server that was set up again).
import { errorText } from './api.js';
import { el, dialog, notify } from './ui.js';
import { entriesFor, removeLines, lookupName } from './known_hosts.js';
import { protocolOf } from './hosts.js';

export async function showKnownHost(host) {
  if (protocolOf(host) !== 'ssh') return;
  let found;
  try {
    found = await entriesFor(host.host, host.port);
  } catch (e) {
    notify('The known hosts cannot be read: ' + errorText(e), 'error');
    return;
  }
  const { path, text, entries } = found;
  const name = lookupName(host.host, host.port);
  const rows = entries.map((e) => el('li', { class: 'known-entry', 'data-line': String(e.index + 1) },
    el('label', { class: 'check' }, el('input', { type: 'checkbox', name: 'line-' + e.index, checked: true }),
      el('span', {},
        el('strong', {}, e.keyType), e.marker ? ' ' + e.marker : '', e.hashed ? ' (hashed name)' : '',
        el('br'), el('code', { 'data-field': 'fingerprint' }, e.fingerprint),
        el('br'), el('small', {}, 'line ' + (e.index + 1))))));
  const body = [
    el('p', {}, 'Keys that ', el('code', {}, path), ' trusts for ', el('code', {}, name), ':'),
    entries.length ? el('ul', { class: 'known-list' }, rows) : el('p', { class: 'empty', 'data-field': 'none' }, 'None: the next connection asks about the key.'),
  ];
  const buttons = [{ label: 'Close', value: 'close', primary: !entries.length }];
  if (entries.length) buttons.push({ label: 'Remove the chosen keys', value: 'remove', danger: true });
  const { button } = await dialog({ title: 'Known host key', body, buttons, cancelValue: 'close' });
  if (button !== 'remove') return;
  const chosen = entries.filter((e, i) => rows[i].querySelector('input').checked).map((e) => e.index);
  if (!chosen.length) return;
  try {
    await removeLines(path, text, chosen);
    notify('Removed ' + chosen.length + (chosen.length === 1 ? ' key' : ' keys') + ' of ' + host.name + ' from ' + path, 'info');
  } catch (e) {
    notify('The known hosts cannot be written: ' + errorText(e), 'error');
  }
}
