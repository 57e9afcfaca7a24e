// Updates: check (update_check), install with the download's progress (update_install and its
// transfer events) and restart (update_restart). The server and the key that checks the
// packages are fixed when the program is built; a build without a key cannot install anything,
// and the section says so instead of offering a check.
import { invoke, Channel, drain, errorText } from './api.js';
import { commands } from './commands.js';
import { el } from './ui.js';

const sizeText = (n) => (n < 1048576 ? (n / 1024).toFixed(0) + ' KiB' : (n / 1048576).toFixed(1) + ' MiB');

// `info`: {version, updateKey} of this build.
export function updatesSection(info) {
  const status = el('p', { class: 'update-status', role: 'status', 'data-field': 'update-status' });
  const notes = el('pre', { class: 'update-notes', hidden: true });
  const bar = el('progress', { max: 1, value: 0, hidden: true });
  const actions = el('div', { class: 'row' });
  const check = el('button', { type: 'button', 'data-action': 'update-check', onclick: () => run() }, 'Check for updates');
  actions.append(check);
  const section = el('fieldset', { class: 'settings-group', 'data-section': 'updates' },
    el('legend', {}, 'Updates'), status, notes, bar, actions);

  if (!info.updateKey) {
    check.disabled = true;
    status.textContent = 'No update server is configured in this build: it was built without the key that ' +
      'checks update packages, so it cannot check for or install updates.';
    return section;
  }

  const restart = () => el('button', { type: 'button', class: 'primary', 'data-action': 'update-restart',
    onclick: () => { invoke(commands.update_restart).catch((e) => { status.textContent = 'Cannot restart: ' + errorText(e); }); } },
  'Restart now');

  async function install(offer) {
    actions.replaceChildren();
    bar.hidden = false;
    bar.removeAttribute('value');
    status.textContent = 'Downloading ' + offer.target + '…';
    let total = null;
    const ch = new Channel((m) => {
      if (m?.event === 'Started') {
        total = m.data?.total ?? null;
        if (total) { bar.max = total; bar.value = 0; }
      } else if (m?.event === 'Progress') {
        const current = m.data?.current ?? 0;
        if (total) bar.value = current;
        status.textContent = 'Downloading ' + offer.target + ': ' + sizeText(current) + (total ? ' of ' + sizeText(total) : '');
      } else if (m?.event === 'Finished') {
        if (total) bar.value = total;
        status.textContent = 'Checking the signature and installing ' + offer.target + '…';
      }
    });
    try {
      await invoke(commands.update_install, { ch });
      await drain();
      status.textContent = 'Version ' + offer.target + ' is installed. Restart Tolvarin to use it.';
      actions.replaceChildren(restart());
    } catch (e) {
      await drain();
      bar.hidden = true;
      status.textContent = 'The update was not installed: ' + errorText(e);
      actions.replaceChildren(check);
    } finally {
      ch.close();
    }
  }

  async function run() {
    check.disabled = true;
    notes.hidden = true;
    status.textContent = 'Checking…';
    try {
      const offer = await invoke(commands.update_check);
      if (!offer) {
        status.textContent = 'Tolvarin ' + info.version + ' is up to date.';
        return;
      }
      status.textContent = 'Version ' + offer.target + ' is available (this is ' + offer.current + ').';
      if (offer.description) { notes.textContent = offer.description; notes.hidden = false; }
      actions.replaceChildren(el('button', { type: 'button', class: 'primary', 'data-action': 'update-install',
        onclick: () => install(offer) }, 'Install ' + offer.target), check);
    } catch (e) {
      status.textContent = 'The check failed: ' + errorText(e);
    } finally {
      check.disabled = false;
    }
  }

  status.textContent = 'This is version ' + info.version + '.';
  return section;
}
