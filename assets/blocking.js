// What would be lost if the application quit now, gathered from every view, and reported to
// the close guard: while anything is open, quitting asks first.
import { invoke } from './api.js';
import { commands } from './commands.js';

const counts = new Map();
let reported = null;

// `source` names a view ("transfers", "ssh", "rdp"); `count` is how many of its things run.
export function report(source, count) {
  if (count) counts.set(source, count); else counts.delete(source);
  const blocking = counts.size > 0;
  if (blocking === reported) return;
  reported = blocking;
  invoke(commands.app_set_blocking_state, { hasBlocking: blocking }).then(
    () => { document.body.dataset.openWork = blocking ? 'yes' : 'no'; },
    () => { reported = null; });
}

export const running = (source) => counts.get(source) || 0;
