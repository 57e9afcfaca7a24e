// The remote-desktop view. It appears only when this build answers `rdp_start`; until then RDP
// hosts are not offered. The probe sends no arguments, so a bound command answers with an
// argument error and nothing connects.
import { invoke, errorText } from './api.js';

export async function available() {
  try {
    await invoke('rdp_start', {});
    return true;
  } catch (e) {
    return !/unknown command|not found|no command/i.test(errorText(e));
  }
}
