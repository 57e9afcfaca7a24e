// The transfer queue in the side bar: every upload and download of every file browser, at most
// MAX_PER_SESSION running at once on one SFTP session, the others waiting their turn. A folder
// transfer is one row that opens onto its files. Each row shows bytes done of the total, the
// speed and the time left, and can be cancelled; failed files can be retried and finished rows
// cleared. Archive jobs (zip, unzip) show here too. While anything runs, the native close guard
// is told, so that quitting asks first.
import { invoke, Channel, drain, errorText, newId } from '../api.js';
import { commands } from '../commands.js';
import { el, notify } from '../ui.js';
import { sizeText, rateText, durationText } from './format.js';
import { report } from '../blocking.js';

export const MAX_PER_SESSION = 8;
// The speed is measured over this window, long enough to smooth the once-a-second progress.
const RATE_WINDOW_MS = 5000;
const ACTIVE = new Set(['queued', 'running']);

const jobs = [];
const rows = [];
let blocking = false;
let ticker = 0;

const list = () => document.getElementById('transfers');

function blockingChanged() {
  const now = activeCount() > 0;
  // The close guard hears of all open work at once: transfers, sessions and desktops.
  report('transfers', activeCount());
  if (now === blocking) return;
  blocking = now;
  if (now && !ticker) ticker = setInterval(paintAll, 1000);
  if (!now && ticker) { clearInterval(ticker); ticker = 0; }
}

function activeCount() {
  return jobs.filter((j) => ACTIVE.has(j.state)).length + tasks.size;
}
// Transfers and archive jobs that are queued or running.
export const transfersRunning = () => activeCount();

// Bytes per second over the last few seconds of `samples` ([time, bytes], oldest first).
function rateOf(samples, now) {
  while (samples.length > 2 && now - samples[1][0] > RATE_WINDOW_MS) samples.shift();
  if (samples.length < 2) return null;
  const [t0, b0] = samples[0];
  const [t1, b1] = samples[samples.length - 1];
  return t1 > t0 ? ((b1 - b0) * 1000) / (t1 - t0) : null;
}

function button(action, label, title, onclick) {
  return el('button', { type: 'button', class: 'small', 'data-action': action, title, onclick }, label);
}

// The parts every row has: name, bar, state text, bytes, speed and time left.
function rowParts(name, direction) {
  const parts = {
    name: el('span', { class: 'transfer-name' }, name),
    bar: el('progress', { max: 1, value: 0 }),
    state: el('span', { class: 'transfer-state' }, 'Waiting'),
    bytes: el('span', { class: 'transfer-bytes' }),
    rate: el('span', { class: 'transfer-rate' }),
    left: el('span', { class: 'transfer-left' }),
    buttons: el('span', { class: 'transfer-buttons' }),
  };
  parts.head = el('div', { class: 'transfer-head' }, el('span', { class: 'transfer-dir' }, direction === 'upload' ? '↑' : direction === 'download' ? '↓' : '≡'), parts.name, parts.buttons);
  parts.info = el('div', { class: 'transfer-info' }, parts.state, parts.bytes, parts.rate, parts.left);
  return parts;
}

function paintProgress(parts, { state, done, total, rate, error, files }) {
  const fraction = total ? Math.min(1, done / total) : state === 'finished' ? 1 : 0;
  if (total || state !== 'running') { parts.bar.max = 1; parts.bar.value = fraction; } else parts.bar.removeAttribute('value');
  const percent = Math.floor(fraction * 100) + '%';
  parts.state.textContent = { queued: 'Waiting', running: percent, finished: '100%', stopped: 'Stopped', skipped: 'Skipped', failed: 'Failed: ' + (error || '') }[state] ?? state;
  parts.bytes.textContent = (files ? files + ' · ' : '') + (total != null ? sizeText(done) + ' of ' + sizeText(total) : '');
  const running = state === 'running';
  parts.rate.textContent = running && rate ? rateText(rate) : '';
  parts.left.textContent = running && rate && total ? durationText((total - done) / rate) + ' left' : '';
}

class Job {
  constructor(spec, group) {
    Object.assign(this, spec);
    this.group = group;
    this.state = 'queued';
    this.done = 0;
    this.total = spec.size ?? null;
    this.samples = [];
    this.transferId = null;
    this.error = null;
    this.parts = rowParts(spec.name, spec.direction);
    this.row = el('li', { class: 'transfer', 'data-transfer': spec.name, 'data-direction': spec.direction, 'data-state': 'queued', title: spec.from + ' → ' + spec.to },
      this.parts.head, this.parts.bar, this.parts.info);
    this.paint();
  }

  paint() {
    this.row.dataset.state = this.state;
    const p = this.parts;
    p.buttons.replaceChildren(...[
      ACTIVE.has(this.state) && button('cancel-transfer', 'Cancel', 'Stop this transfer', () => this.cancel()),
      this.state === 'failed' && button('retry-transfer', 'Retry', 'Try again', () => retry([this])),
      !this.group && !ACTIVE.has(this.state) && button('remove-transfer', '×', 'Remove from the list', () => removeRow(this)),
    ].filter(Boolean));
    paintProgress(p, { state: this.state, done: this.done, total: this.total, rate: rateOf(this.samples, performance.now()), error: this.error });
  }

  progressed(bytes) {
    this.done = bytes;
    this.samples.push([performance.now(), bytes]);
  }

  async run() {
    this.state = 'running';
    this.transferId = newId('transfer');
    this.done = 0;
    this.samples = [[performance.now(), 0]];
    this.error = null;
    let ended = null;
    const ch = new Channel((m) => {
      if (!m || typeof m.event !== 'string' || ended) return;
      if (m.event === 'Started') this.total = m.data?.total ?? this.total;
      else if (m.event === 'Progress') this.progressed(m.data?.current ?? this.done);
      else if (m.event === 'Finished') ended = 'finished';
      else if (m.event === 'Stopped') ended = 'stopped';
      this.paintAll();
    });
    const { id, transferId } = { id: this.session, transferId: this.transferId };
    const call = this.direction === 'upload'
      ? invoke(commands.sftp_upload, { ch, id, transferId, local: this.from, remote: this.to })
      : invoke(commands.sftp_download, { ch, id, transferId, remote: this.from, local: this.to });
    try {
      await call;
      await drain();
      this.state = ended === 'stopped' || this.stopping ? 'stopped' : 'finished';
      if (this.state === 'finished') this.done = this.total ?? this.done;
    } catch (e) {
      await drain();
      this.state = ended === 'stopped' || this.stopping ? 'stopped' : 'failed';
      this.error = errorText(e);
    } finally {
      ch.close();
      this.stopping = false;
    }
    this.paintAll();
    if (this.state === 'finished' && this.onDone) this.onDone(this);
    if (this.group) this.group.settled();
    else if (this.state === 'failed') notify((this.direction === 'upload' ? 'Upload' : 'Download') + ' of ' + this.name + ' failed: ' + this.error, 'error');
  }

  cancel() {
    if (this.state === 'queued') {
      this.state = 'stopped';
      this.paintAll();
      if (this.group) this.group.settled();
      pump();
    } else if (this.state === 'running' && !this.stopping) {
      this.stopping = true;
      invoke(commands.sftp_stop_transfer, { transferId: this.transferId }).catch(() => {
        // Not found: the transfer ended meanwhile, and its own answer tells how.
      });
    }
  }

  paintAll() {
    this.paint();
    if (this.group) this.group.paint();
  }
}

class Group {
  constructor(name, direction) {
    this.name = name;
    this.direction = direction;
    this.jobs = [];
    this.skipped = 0;
    this.samples = [];
    this.parts = rowParts(name, direction);
    this.children = el('ul', { class: 'transfer-children', hidden: true });
    this.row = el('li', { class: 'transfer transfer-group', 'data-transfer': name, 'data-direction': direction, 'data-state': 'queued' },
      this.parts.head, this.parts.bar, this.parts.info, this.children);
  }

  toggle() {
    this.children.hidden = !this.children.hidden;
    this.row.dataset.open = this.children.hidden ? 'no' : 'yes';
    this.paint();
  }

  state() {
    const states = this.jobs.map((j) => j.state);
    if (states.some((s) => s === 'running')) return 'running';
    if (states.some((s) => s === 'queued')) return 'queued';
    if (states.some((s) => s === 'failed')) return 'failed';
    if (states.some((s) => s === 'stopped')) return 'stopped';
    return 'finished';
  }

  paint() {
    const state = this.state();
    this.row.dataset.state = state;
    const done = this.jobs.reduce((n, j) => n + (j.state === 'finished' ? j.total ?? 0 : j.done), 0);
    const total = this.jobs.reduce((n, j) => n + (j.total ?? 0), 0);
    const now = performance.now();
    if (!this.samples.length || this.samples[this.samples.length - 1][1] !== done) this.samples.push([now, done]);
    const finished = this.jobs.filter((j) => j.state === 'finished').length;
    const failed = this.jobs.filter((j) => j.state === 'failed');
    const p = this.parts;
    p.buttons.replaceChildren(...[
      button('open-group', this.children.hidden ? 'Files' : 'Hide', 'Show the files of this folder', () => this.toggle()),
      ACTIVE.has(state) && button('cancel-transfer', 'Cancel', 'Stop every file of this folder', () => this.jobs.forEach((j) => j.cancel())),
      failed.length > 0 && !ACTIVE.has(state) && button('retry-transfer', 'Retry', 'Try the failed files again', () => retry(failed)),
      !ACTIVE.has(state) && button('remove-transfer', '×', 'Remove from the list', () => removeRow(this)),
    ].filter(Boolean));
    const files = finished + ' of ' + this.jobs.length + ' files' + (this.skipped ? ', ' + this.skipped + ' skipped' : '') + (failed.length ? ', ' + failed.length + ' failed' : '');
    paintProgress(p, { state, done, total, rate: rateOf(this.samples, now), error: failed[0]?.error, files });
  }

  settled() {
    this.paint();
    if (this.state() === 'failed' && !this.jobs.some((j) => ACTIVE.has(j.state))) notify('Transfer of ' + this.name + ': ' + this.jobs.filter((j) => j.state === 'failed').length + ' files failed', 'error');
  }
}

// Archive jobs and other work that shows as a row: `run(update)` does the work, calling
// update({done, total, note}) as it goes.
const tasks = new Set();
export async function trackTask(name, run) {
  const parts = rowParts(name, 'archive');
  const row = el('li', { class: 'transfer transfer-task', 'data-transfer': name, 'data-state': 'running' }, parts.head, parts.bar, parts.info);
  list().prepend(row);
  const task = { row };
  tasks.add(task);
  blockingChanged();
  const started = performance.now();
  const show = ({ done = 0, total = null, note = '' } = {}) => {
    paintProgress(parts, { state: 'running', done, total, files: note });
    parts.rate.textContent = durationText((performance.now() - started) / 1000) + ' so far';
    // Without a total the bar only says that the work goes on.
    if (total == null) {
      parts.bar.removeAttribute('value');
      parts.state.textContent = 'Working';
    }
  };
  show();
  try {
    const value = await run(show);
    row.dataset.state = 'finished';
    paintProgress(parts, { state: 'finished', done: 0, total: null });
    return value;
  } catch (e) {
    row.dataset.state = 'failed';
    paintProgress(parts, { state: 'failed', done: 0, total: null, error: errorText(e) });
    throw e;
  } finally {
    tasks.delete(task);
    parts.buttons.replaceChildren(button('remove-transfer', '×', 'Remove from the list', () => row.remove()));
    blockingChanged();
  }
}

function removeRow(item) {
  item.row.remove();
  const at = rows.indexOf(item);
  if (at >= 0) rows.splice(at, 1);
  for (const j of item.jobs ?? [item]) {
    const k = jobs.indexOf(j);
    if (k >= 0 && !ACTIVE.has(j.state)) jobs.splice(k, 1);
  }
}

// Finished, stopped and skipped rows go; failed ones stay for a retry.
export function clearFinished() {
  for (const item of [...rows]) {
    const state = item instanceof Group ? item.state() : item.state;
    if (state === 'finished' || state === 'stopped') removeRow(item);
  }
  for (const row of list().querySelectorAll('.transfer-task[data-state=finished]')) row.remove();
}

function retry(failed) {
  for (const j of failed) {
    if (j.state !== 'failed') continue;
    j.state = 'queued';
    j.error = null;
    j.done = 0;
    j.paintAll();
  }
  blockingChanged();
  pump();
}

function paintAll() {
  for (const j of jobs) if (j.state === 'running') j.paintAll();
}

// Starts waiting transfers while their session has room.
function pump() {
  const running = new Map();
  for (const j of jobs) if (j.state === 'running') running.set(j.session, (running.get(j.session) ?? 0) + 1);
  for (const j of jobs) {
    if (j.state !== 'queued') continue;
    const n = running.get(j.session) ?? 0;
    if (n >= MAX_PER_SESSION) continue;
    running.set(j.session, n + 1);
    j.run().finally(() => { blockingChanged(); pump(); });
  }
  blockingChanged();
}

// Queues file transfers: `files` are {from, to, name, size}; with `group` they show as one row
// of that name. `onDone(job)` runs after each file that finished.
export function enqueue({ direction, session, files, group = null, skipped = 0, onDone }) {
  const g = group ? new Group(group, direction) : null;
  if (g) g.skipped = skipped;
  for (const f of files) {
    const job = new Job({ ...f, direction, session, onDone }, g);
    jobs.push(job);
    if (g) { g.jobs.push(job); g.children.append(job.row); } else { rows.push(job); list().prepend(job.row); }
  }
  if (g) { rows.push(g); list().prepend(g.row); g.paint(); }
  pump();
  return g;
}

// Cancels the waiting transfers of a session that is going away.
export function dropSession(session) {
  for (const j of jobs) if (j.session === session && j.state === 'queued') j.cancel();
}

// Stops everything and waits (at most `limitMs`) until each running transfer has ended, so that
// each removes its temporary file as a cancelled one does.
export async function stopAllTransfers(limitMs = 5000) {
  for (const j of jobs) {
    if (j.state !== 'queued') continue;
    j.state = 'stopped';
    j.paintAll();
  }
  for (const j of jobs) if (j.state === 'running') j.cancel();
  blockingChanged();
  const until = performance.now() + limitMs;
  while (jobs.some((j) => j.state === 'running') && performance.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function mountQueue() {
  const clear = document.getElementById('transfers-clear');
  if (clear && !clear.dataset.bound) {
    clear.dataset.bound = 'yes';
    clear.addEventListener('click', () => clearFinished());
  }
}
