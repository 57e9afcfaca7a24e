// The page's one way to the native side: the bridge that the shell injects, and how its
// answers read as text for the user.
const bridge = window.__TOLVARIN__;

export const invoke = (command, args, options) => bridge.invoke(command, args, options);
export const listen = (event, handler) => bridge.listen(event, handler);
// An event to the native side's listeners (other pages do not receive it).
export const emit = (event, payload) => bridge.emit(event, payload);
export const Channel = bridge.Channel;
// The window takes the size and position it had at the last exit; rejects on the first run.
export const restoreWindowState = () => bridge.restoreWindowState();
// Resolves once every channel message sent before now has been delivered. A command's answer
// can arrive before its channel's last messages: await this before treating a channel as done.
export const drain = () => bridge.__pull();

// A command's rejection as one line: a command error carries its message, an argument error is
// a bare text.
export function errorText(error) {
  if (error == null) return 'unknown error';
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error.message === 'string') return error.message;
  return JSON.stringify(error);
}

const encoder = new TextEncoder();
export const utf8 = (text) => encoder.encode(text);

// A fresh id for terminals and transfers the page names itself.
export function newId(prefix) {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return prefix + '-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
