// The page's entry: the side bar (hosts, approvals, transfers), the tabs, and the application
// events (a launch that opens a folder, a quit request while transfers run).
import { invoke, listen, errorText } from './api.js';
import { dialog, notify } from './ui.js';
import * as hosts from './hosts.js';
import * as approvals from './approvals.js';
import { openSsh, openLocal, localShells } from './terminal.js';
import { openSftp, transfersRunning, stopAllTransfers } from './sftp.js';
import * as rdp from './rdp.js';

const $ = (id) => document.getElementById(id);

function localTerminal(cwd) {
  const shell = $('shell-select').value || undefined;
  openLocal({ shell, cwd }).catch((e) => notify(errorText(e), 'error'));
}

async function fillShells() {
  try {
    const list = await localShells();
    $('shell-select').replaceChildren(...list.map((s) => {
      const option = document.createElement('option');
      option.value = s.name;
      option.textContent = s.name;
      return option;
    }));
  } catch (e) {
    notify('Local shells cannot be listed: ' + errorText(e), 'error');
  }
}

async function onQuitRequested() {
  const count = transfersRunning();
  const { button } = await dialog({
    title: 'Quit Tolvarin?',
    body: [count ? count + (count === 1 ? ' transfer is' : ' transfers are') + ' still running and will be stopped.' :
      'Work in progress will be stopped.'],
    buttons: [{ label: 'Keep working', value: 'stay', primary: true }, { label: 'Quit', value: 'quit', danger: true }],
    cancelValue: 'stay',
  });
  if (button === 'quit') {
    try {
      await invoke('app_confirm_exit');
    } catch (e) {
      return notify('Cannot quit: ' + errorText(e), 'error');
    }
    // Stopped transfers remove their temporary files before the process ends.
    await stopAllTransfers();
    // Confirmed: closing the window asks for the exit again, and now it goes through.
    window.close();
  }
}

async function main() {
  // The native side reloads the interface after its page process ended unexpectedly.
  if (window.__TOLVARIN_RESTARTED__) {
    notify('The interface stopped unexpectedly and was restarted. The terminals and connections ' +
      'that were open in it have been closed.', 'error');
  }
  $('add-host').addEventListener('click', () => hosts.edit());
  $('local-terminal').addEventListener('click', () => localTerminal());
  hosts.render($('host-list'), {
    terminal: (h) => openSsh(h).catch((e) => notify(errorText(e), 'error')),
    files: (h) => openSftp(h).catch((e) => notify(errorText(e), 'error')),
    desktop: (h) => rdp.openRdp(h).catch((e) => notify(errorText(e), 'error')),
  });
  // The usual terminal shortcut opens a local shell wherever the focus is.
  window.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.shiftKey && e.code === 'KeyT') { e.preventDefault(); localTerminal(); }
  }, true);
  listen('open-path', (e) => { if (e.payload?.path) localTerminal(e.payload.path); });
  listen('app-quit-requested', () => onQuitRequested());
  await Promise.all([hosts.load(), fillShells(), approvals.start()]);
  // Remote desktops: no view in this build until the native side answers for them.
  document.body.dataset.rdp = (await rdp.available()) ? 'yes' : 'no';
  try {
    const pending = await invoke('open_path_pending');
    if (typeof pending === 'string' && pending) localTerminal(pending);
  } catch { /* nothing was handed over */ }
  document.body.dataset.ready = 'yes';
}

main();
