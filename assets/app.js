// The page's entry: the side bar (hosts, approvals, transfers), the tabs, the keyboard
// shortcuts that work wherever the focus is, and the application events (a launch that opens
// a folder, a quit request while work is open).
import { invoke, listen, errorText, restoreWindowState } from './api.js';
import { commands } from './commands.js';
import { dialog, el, menu, notify } from './ui.js';
import * as hosts from './hosts.js';
import * as approvals from './approvals.js';
import * as settings from './settings.js';
import * as tabs from './tabs.js';
import { running } from './blocking.js';
import { openSsh, openLocal, localShells, handleKey as terminalKey } from './terminal.js';
import { openSftp, transfersRunning, stopAllTransfers } from './sftp.js';
import { openLocalMonitor } from './monitor.js';
import { showKnownHost } from './known_host_view.js';
import * as rdp from './rdp.js';
import { openForwards } from './forwards.js';
import { openRun } from './run.js';
import * as island from './island.js';

const $ = (id) => document.getElementById(id);

function localTerminal(cwd, record = false) {
  const shell = $('shell-select').value || undefined;
  openLocal({ shell, cwd, record });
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

const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

async function onQuitRequested() {
  const transfers = transfersRunning();
  const sessions = running('ssh') + running('sftp');
  const desktops = running('rdp');
  const lines = [];
  if (sessions) lines.push(plural(sessions, 'SSH session is', 'SSH sessions are') + ' open and will be closed.');
  if (desktops) lines.push(plural(desktops, 'remote desktop is', 'remote desktops are') + ' open and will be closed.');
  if (transfers) lines.push(plural(transfers, 'transfer is', 'transfers are') + ' still running and will be stopped.');
  const { button } = await dialog({
    title: 'Quit Tolvarin?',
    body: lines.length ? lines : ['Work in progress will be stopped.'],
    buttons: [{ label: 'Keep working', value: 'stay', primary: true }, { label: 'Quit', value: 'quit', danger: true }],
    cancelValue: 'stay',
  });
  if (button === 'quit') {
    try {
      await invoke(commands.app_confirm_exit);
    } catch (e) {
      return notify('Cannot quit: ' + errorText(e), 'error');
    }
    // Stopped transfers remove their temporary files before the process ends.
    await stopAllTransfers();
    // Confirmed: closing the window asks for the exit again, and now it goes through.
    window.close();
  }
  return undefined;
}

// Shortcuts of the tab strip and the panes; a terminal's own keys (copy, paste, search, font
// size) are the terminal's.
function onKey(e) {
  // A dialog keeps its keys; the window's shortcuts wait until it is answered. A remote
  // desktop with the focus takes every key.
  if (e.defaultPrevented || $('dialogs').childElementCount || rdp.keyboardTaken()) return;
  const ctrlShift = e.ctrlKey && e.shiftKey && !e.altKey;
  let taken = true;
  if (ctrlShift && e.code === 'KeyT') localTerminal();
  else if (e.ctrlKey && !e.altKey && e.key === 'Tab') tabs.cycle(e.shiftKey ? -1 : 1);
  else if (e.ctrlKey && !e.shiftKey && !e.altKey && e.key === 'PageDown') tabs.cycle(1);
  else if (e.ctrlKey && !e.shiftKey && !e.altKey && e.key === 'PageUp') tabs.cycle(-1);
  else if (ctrlShift && e.key === 'PageDown' && tabs.activeTab()) tabs.move(tabs.activeTab(), 1);
  else if (ctrlShift && e.key === 'PageUp' && tabs.activeTab()) tabs.move(tabs.activeTab(), -1);
  else if (ctrlShift && e.code === 'KeyW' && tabs.activeTab() && !tabs.activeTab().group) tabs.close(tabs.activeTab());
  else taken = terminalKey(e, tabs.activeTab());
  if (taken) { e.preventDefault(); e.stopPropagation(); }
}

async function main() {
  // The window opens where it was left; on the first run nothing is saved and it keeps its
  // default size. A page reloaded after a crash leaves the window as it is.
  if (!window.__TOLVARIN_RESTARTED__) restoreWindowState().catch(() => {});
  // The native side reloads the interface after its page process ended unexpectedly.
  if (window.__TOLVARIN_RESTARTED__) {
    notify('The interface stopped unexpectedly and was restarted. The terminals and connections ' +
      'that were open in it have been closed.', 'error');
  }
  $('add-host').addEventListener('click', () => hosts.edit());
  $('settings').addEventListener('click', () => settings.openSettings().catch((e) => notify(errorText(e), 'error')));
  $('local-terminal').addEventListener('click', () => localTerminal());
  $('local-run').addEventListener('click', () => openRun().catch((e) => notify(errorText(e), 'error')));
  $('local-more').addEventListener('click', () => menu($('local-more'), [
    { label: 'Local terminal, recorded to a file', action: 'local-recorded', run: () => localTerminal(undefined, true) },
    { label: 'Load of this computer', action: 'local-load', run: () => openLocalMonitor() },
  ], 'local'));
  hosts.render($('host-list'), $('host-search'), {
    terminal: (h) => openSsh(h),
    recorded: (h) => openSsh(h, { record: true }),
    files: (h) => openSftp(h).catch((e) => notify(errorText(e), 'error')),
    desktop: (h) => rdp.openRdp(h).catch((e) => notify(errorText(e), 'error')),
    knownHost: (h) => showKnownHost(h),
    more: (h) => [
      el('button', { type: 'button', 'data-action': 'forwards', title: 'Port forwarding', onclick: () => openForwards(h).catch((e) => notify(errorText(e), 'error')) }, 'Ports'),
      el('button', { type: 'button', 'data-action': 'run', title: 'Run a command', onclick: () => openRun(h).catch((e) => notify(errorText(e), 'error')) }, 'Run'),
    ],
  });
  window.addEventListener('keydown', onKey, true);
  listen('open-path', (e) => { if (e.payload?.path) localTerminal(e.payload.path); });
  listen('app-quit-requested', () => onQuitRequested());
  await settings.load();
  await Promise.all([hosts.load(), fillShells(), approvals.start()]);
  island.start();
  // Remote desktops: no view in this build until the native side answers for them.
  document.body.dataset.rdp = (await rdp.available()) ? 'yes' : 'no';
  try {
    const pending = await invoke(commands.open_path_pending);
    if (typeof pending === 'string' && pending) localTerminal(pending);
  } catch { /* nothing was handed over */ }
  document.body.dataset.ready = 'yes';
}

main();
