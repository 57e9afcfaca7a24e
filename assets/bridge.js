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

  // Channel messages wait on the native side for the page to fetch them. Once the page has
  // loaded it keeps one fetch of them out (".wait"), which the native side holds until
  // messages wait: a message reaches the page in one answer, without a call into the page
  // first. Until then (a fetch still out would hold the page's load from finishing) the native
  // side asks the page to fetch (".pull", answered at once). A batch is one flag byte
  // (1: more are waiting) and then records of
  // [u32 channel id][u8 kind: 0 JSON text, 1 bytes][u32 length][payload], little-endian.
  // Records handed to this page so far, of any channel.
  let delivered = 0;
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
      ++delivered;
      if (id !== lastId) { channel = channels.get(id); lastId = id; }
      if (!channel || channel.closed) continue;
      try {
        channel.onmessage(kind === 0 ? JSON.parse(decoder.decode(bytes)) : bytes);
      } catch (e) { console.error(e); }
    }
    if (waiters.length) settle(false);
    return buffer.byteLength > 0 && view.getUint8(0) === 1;
  }

  // Callers of pull() waiting for `delivered` to reach their count.
  let waiters = [];
  function settle(all) {
    const left = [];
    for (const w of waiters) (all || delivered >= w.count ? w.resolve() : left.push(w));
    waiters = left;
  }

  // The standing fetch, one out at a time. It ends when the native side refuses (a page outside
  // a window, one not of the application's origins); a fetch that fails is tried again after a
  // pause.
  let looping = false;
  async function waitLoop() {
    looping = true;
    try {
      for (;;) {
        let buffer;
        try {
          const response = await fetch(ipc + '.wait', { method: 'POST' });
          if (!response.ok) break;
          buffer = await response.arrayBuffer();
        } catch (e) {
          console.error(e);
          await new Promise(resolve => setTimeout(resolve, 100));
          continue;
        }
        deliverBatch(buffer);
      }
    } finally {
      looping = false;
      settle(true);
    }
  }
  // After the load event's task: the page has finished loading by then.
  const startLoop = () => setTimeout(() => { if (!looping) waitLoop(); }, 0);
  if (document.readyState === 'complete') startLoop();
  else addEventListener('load', startLoop, { once: true });

  // Fetches what waits until nothing does (before the standing fetch is out).
  let pulling = null;
  let again = false;
  function pullRounds() {
    if (pulling) { again = true; return pulling; }
    pulling = (async () => {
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
    })();
    return pulling;
  }

  // Resolves once every message queued before the call has been delivered: a command's answer
  // can overtake its channel's last messages, and a page that awaits this after the answer
  // sees them all. With the standing fetch out, the native side says how many were queued for
  // the page and that fetch delivers them.
  async function pull() {
    if (!looping) return pullRounds();
    try {
      const count = await post('.drain', null);
      if (delivered >= count || !looping) return;
      await new Promise(resolve => waiters.push({ count, resolve }));
    } catch (e) {
      console.error(e);
    }
  }

  Object.defineProperty(window, '__TOLVARIN__', {
    value: Object.freeze({ invoke, listen, emit, restoreWindowState, Channel, __event: deliverEvent, __pull: pull }),
    writable: false,
    configurable: false,
  });
})();
