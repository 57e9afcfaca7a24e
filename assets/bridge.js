// The page side of the IPC bridge, injected by the shell into every page before its own scripts.
//
//   __TOLVARIN__.invoke(command, args?, options?)  -> Promise of the answer
//       args: an object of named arguments (sent as JSON), or an ArrayBuffer / typed array
//       (sent as a raw body, with options.headers such as {TermId: "3"}).
//       The promise resolves with the command's JSON value or rejects with its rejection value.
//   __TOLVARIN__.listen(event, handler)             -> function that removes the handler
//       handler receives {event, payload} for every event the native side emits to pages.
//   __TOLVARIN__.emit(event, payload?)              -> Promise, sends an event to the native side
//   __TOLVARIN__.restoreWindowState()               -> Promise; the window takes the size,
//       position and maximised state saved for it at the last exit (rejects when none was).
//   new __TOLVARIN__.Channel(onmessage)             -> pass it as a call argument; the native side
//       then sends it an ordered stream of messages: JSON values, or Uint8Array for raw bytes.
(() => {
  'use strict';
  if (window.__TOLVARIN__) return;

  const ipc = 'tolvarin-ipc://localhost/';
  const decoder = new TextDecoder();
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  async function post(path, body, headers) {
    const response = await fetch(ipc + path, { method: 'POST', body, headers });
    const text = await response.text();
    const value = text.length ? JSON.parse(text) : null;
    if (!response.ok) throw value;
    return value;
  }

  function invoke(command, args, options) {
    const headers = Object.assign({}, options && options.headers);
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers['Content-Type'] = 'application/octet-stream';
      body = args;
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(args == null ? {} : args);
    }
    return post(encodeURIComponent(command), body, headers);
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (e) => handler(e);
    listeners.get(event).add(entry);
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(entry);
    };
  }

  function emit(event, payload) {
    return post('.emit', JSON.stringify({ event, payload: payload === undefined ? null : payload }),
                { 'Content-Type': 'application/json' });
  }

  const restoreWindowState = () => post('.restore-window-state', null);

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); this.closed = true; }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  // Called by the native side for every event sent to this page.
  function deliverEvent(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  }

  // Channel messages wait on the native side; it asks the page to fetch them in batches. A batch
  // is one flag byte (1: more are waiting) and then records of
  // [u32 channel id][u8 kind: 0 JSON text, 1 bytes][u32 length][payload], little-endian.
  function deliverBatch(buffer) {
    const view = new DataView(buffer);
    let offset = 1;
    // Runs of one channel are the rule: look it up once per run.
    let lastId = -1;
    let channel;
    while (offset + 9 <= buffer.byteLength) {
      const id = view.getUint32(offset, true);
      const kind = view.getUint8(offset + 4);
      const length = view.getUint32(offset + 5, true);
      offset += 9;
      const bytes = new Uint8Array(buffer, offset, length);
      offset += length;
      if (id !== lastId) { channel = channels.get(id); lastId = id; }
      if (!channel || channel.closed) continue;
      try {
        channel.onmessage(kind === 0 ? JSON.parse(decoder.decode(bytes)) : bytes);
      } catch (e) { console.error(e); }
    }
    return buffer.byteLength > 0 && view.getUint8(0) === 1;
  }

  // Resolves once every message queued before the call has been delivered: a command's answer
  // can overtake its channel's last messages, and a page that awaits this after the answer
  // sees them all.
  let pulling = null;
  let again = false;
  function pull() {
    if (pulling) { again = true; return pulling; }
    pulling = pullRounds();
    return pulling;
  }
  async function pullRounds() {
    try {
      let more = true;
      while (more || again) {
        again = false;
        const response = await fetch(ipc + '.pull', { method: 'POST' });
        more = deliverBatch(await response.arrayBuffer());
      }
    } catch (e) {
      console.error(e);
    } finally {
      pulling = null;
    }
  }

  Object.defineProperty(window, '__TOLVARIN__', {
    value: Object.freeze({ invoke, listen, emit, restoreWindowState, Channel, __event: deliverEvent, __pull: pull }),
    writable: false,
    configurable: false,
  });
})();
