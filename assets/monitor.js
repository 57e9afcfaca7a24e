// Load panels: live graphs of CPU, memory, network and disk over the last minutes, for a host
// (a small awk program on the server, run by monitor_start over the terminal's connection)
// or for this machine (the native sampler). Both speak the same line:
//   ESC ] 1337 ; monitor ; cpu_usage:12.5;cpu_num:8;mem_usage:6000/16000,MB;net_rx:300,KB;
//   net_tx:20,KB;disk_rx:0,KB;disk_tx:48,KB BEL
import { invoke, listen, Channel, errorText, newId } from './api.js';
import { commands } from './commands.js';
import { el, notify } from './ui.js';
import { addTab, setState } from './tabs.js';

// One sample every 2 seconds; the graphs keep the last five minutes.
const SAMPLE_SECONDS = 2;
const HISTORY = 150;
const decoder = new TextDecoder();

// The remote side: /proc read every two seconds, rates computed by awk itself, one line per
// sample in the format above. Loopback and container interfaces and partitions are left out,
// as the local sampler leaves them out.
const AWK = String.raw`BEGIN {
  for (;;) {
    tot = 0; idle = 0; n = 0
    while ((getline l < "/proc/stat") > 0) {
      k = split(l, a, " ")
      if (a[1] == "cpu") { for (i = 2; i <= k; i++) tot += a[i]; idle = a[5] + a[6] }
      else if (a[1] ~ /^cpu[0-9]/) n++
    }
    close("/proc/stat")
    mt = 0; ma = 0
    while ((getline l < "/proc/meminfo") > 0) { split(l, a, " "); if (a[1] == "MemTotal:") mt = a[2]; if (a[1] == "MemAvailable:") ma = a[2] }
    close("/proc/meminfo")
    rx = 0; tx = 0
    while ((getline l < "/proc/net/dev") > 0) {
      c = index(l, ":"); if (c == 0) continue
      nm = substr(l, 1, c - 1); gsub(/ /, "", nm); split(substr(l, c + 1), a, " ")
      if (nm != "lo" && nm !~ /^(veth|docker|br-|virbr)/) { rx += a[1]; tx += a[9] }
    }
    close("/proc/net/dev")
    dr = 0; dw = 0
    while ((getline l < "/proc/diskstats") > 0) {
      split(l, a, " ")
      if (a[3] ~ /^(sd[a-z]+|vd[a-z]+|xvd[a-z]+|hd[a-z]+|nvme[0-9]+n[0-9]+|mmcblk[0-9]+)$/) { dr += a[6] * 512; dw += a[10] * 512 }
    }
    close("/proc/diskstats")
    if (have) {
      dt = tot - ptot; u = dt > 0 ? 100 * (1 - (idle - pidle) / dt) : 0
      printf "\033]1337;monitor;cpu_usage:%.1f;cpu_num:%d;mem_usage:%d/%d,MB;net_rx:%d,KB;net_tx:%d,KB;disk_rx:%d,KB;disk_tx:%d,KB\007", u, n, int((mt - ma) / 1024), int(mt / 1024), int((rx - prx) / 2048), int((tx - ptx) / 2048), int((dr - pdr) / 2048), int((dw - pdw) / 2048)
      fflush()
    }
    ptot = tot; pidle = idle; prx = rx; ptx = tx; pdr = dr; pdw = dw; have = 1
    system("sleep ${SAMPLE_SECONDS}")
  }
}`;

export const remoteCommand = () => "exec awk '" + AWK + "' </dev/null";

const LINE = /\x1b\]1337;monitor;([^\x07]*)\x07/g;

// The figures of one line: {cpu, cpus, memUsed, memTotal, netRx, netTx, diskRead, diskWrite}.
export function parseLine(text) {
  const f = {};
  for (const part of text.split(';')) {
    const at = part.indexOf(':');
    if (at > 0) f[part.slice(0, at)] = part.slice(at + 1).replace(/,(MB|KB)$/, '');
  }
  const [used, total] = (f.mem_usage || '').split('/');
  const n = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  return { cpu: n(f.cpu_usage), cpus: n(f.cpu_num), memUsed: n(used), memTotal: n(total),
    netRx: n(f.net_rx), netTx: n(f.net_tx), diskRead: n(f.disk_rx), diskWrite: n(f.disk_tx) };
}

const rate = (kib) => (kib < 1024 ? Math.round(kib) + ' KiB/s' : (kib / 1024).toFixed(1) + ' MiB/s');

// One graph: a canvas drawing one or two series over the history, with the current value.
class Graph {
  constructor(title, name, series, { max, text }) {
    this.series = series;
    this.fixedMax = max;
    this.text = text;
    this.values = series.map(() => []);
    this.canvas = el('canvas', { class: 'graph-canvas', width: 300, height: 64 });
    this.figure = el('span', { class: 'graph-value', 'data-field': name });
    this.element = el('figure', { class: 'graph', 'data-graph': name },
      el('figcaption', {}, el('span', {}, title), this.figure), this.canvas,
      el('div', { class: 'graph-legend' }, series.map((s) => el('span', { style: 'color:' + s.color }, '■ ' + s.label))));
  }

  push(values) {
    values.forEach((v, i) => {
      this.values[i].push(v);
      if (this.values[i].length > HISTORY) this.values[i].shift();
    });
    this.figure.textContent = this.text(values);
    this.draw();
  }

  draw() {
    const c = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(100, Math.round(c.clientWidth * ratio));
    const height = Math.round(64 * ratio);
    if (c.width !== width) c.width = width;
    if (c.height !== height) c.height = height;
    const g = c.getContext('2d');
    g.clearRect(0, 0, width, height);
    const peak = this.fixedMax || Math.max(1, ...this.values.flat()) * 1.1;
    const step = width / (HISTORY - 1);
    g.strokeStyle = 'rgba(128,128,128,0.25)';
    g.lineWidth = 1;
    for (const f of [0.25, 0.5, 0.75]) { g.beginPath(); g.moveTo(0, height * f); g.lineTo(width, height * f); g.stroke(); }
    this.values.forEach((vals, i) => {
      if (!vals.length) return;
      const x0 = width - (vals.length - 1) * step;
      g.beginPath();
      vals.forEach((v, k) => {
        const x = x0 + k * step;
        const y = height - (Math.min(v, peak) / peak) * (height - 2) - 1;
        if (k) g.lineTo(x, y); else g.moveTo(x, y);
      });
      g.strokeStyle = this.series[i].color;
      g.lineWidth = 1.5 * ratio;
      g.stroke();
      g.lineTo(width, height);
      g.lineTo(x0, height);
      g.closePath();
      g.globalAlpha = 0.15;
      g.fillStyle = this.series[i].color;
      g.fill();
      g.globalAlpha = 1;
    });
  }
}

// The four graphs and the monitor task that feeds them. `target` is {mode: 'pty'} for this
// machine or {mode: 'ssh', sshSessionId, command} for a host.
export class MonitorView {
  constructor(name, target) {
    this.target = target;
    this.taskId = newId('monitor');
    this.buffer = '';
    this.graphs = {
      cpu: new Graph('CPU', 'cpu', [{ label: 'busy', color: '#2f6fde' }], { max: 100, text: ([v]) => v.toFixed(1) + ' %' }),
      memory: new Graph('Memory', 'memory', [{ label: 'used', color: '#8e44ad' }], { max: 100, text: ([v]) => v.toFixed(0) + ' %' }),
      network: new Graph('Network', 'network', [{ label: 'in', color: '#2e7d32' }, { label: 'out', color: '#e67e22' }],
        { text: ([a, b]) => '↓ ' + rate(a) + '  ↑ ' + rate(b) }),
      disk: new Graph('Disk', 'disk', [{ label: 'read', color: '#00838f' }, { label: 'write', color: '#c62828' }],
        { text: ([a, b]) => 'r ' + rate(a) + '  w ' + rate(b) }),
    };
    this.info = el('p', { class: 'monitor-info', 'data-field': 'monitor-info' }, 'Waiting for the first sample…');
    this.element = el('section', { class: 'monitor', 'data-monitor': name },
      el('header', {}, el('h3', {}, 'Load of ' + name), this.info),
      Object.values(this.graphs).map((g) => g.element));
    this.samples = 0;
  }

  onBytes(bytes) {
    this.buffer += decoder.decode(bytes, { stream: true });
    let last = 0;
    for (const m of this.buffer.matchAll(LINE)) {
      this.sample(parseLine(m[1]));
      last = m.index + m[0].length;
    }
    this.buffer = this.buffer.slice(last).slice(-4096);
  }

  sample(s) {
    this.samples += 1;
    this.element.dataset.samples = String(this.samples);
    this.graphs.cpu.push([s.cpu]);
    this.graphs.memory.push([s.memTotal ? (100 * s.memUsed) / s.memTotal : 0]);
    this.graphs.network.push([s.netRx, s.netTx]);
    this.graphs.disk.push([s.diskRead, s.diskWrite]);
    this.info.textContent = s.cpus + ' CPUs, ' + (s.memUsed / 1024).toFixed(1) + ' of ' + (s.memTotal / 1024).toFixed(1) +
      ' GiB in use; every ' + SAMPLE_SECONDS + ' s over the last ' + (HISTORY * SAMPLE_SECONDS) / 60 + ' minutes';
  }

  async start() {
    const ch = new Channel((m) => { if (m instanceof Uint8Array) this.onBytes(m); });
    this.unlisten = listen('monitor-task-ended', (e) => {
      if (e.payload?.taskId !== this.taskId) return;
      this.ended(e.payload);
    });
    try {
      await invoke(commands.monitor_start, { taskId: this.taskId, ch, command: '', ...this.target });
    } catch (e) {
      this.ended({ error: errorText(e) });
    }
    this.channel = ch;
  }

  ended(payload) {
    if (this.done) return;
    this.done = true;
    this.unlisten?.();
    this.channel?.close();
    this.element.dataset.state = 'ended';
    if (payload.error && !payload.cancelled) {
      this.info.textContent = 'The load cannot be measured: ' + payload.error;
      notify('The load cannot be measured: ' + payload.error, 'error');
    }
    this.onEnd?.(payload);
  }

  stop() {
    if (this.done) return;
    invoke(commands.monitor_stop, { taskId: this.taskId }).catch(() => {});
  }
}

// The load of this machine, in a tab of its own.
export function openLocalMonitor() {
  const view = new MonitorView('this computer', { mode: 'pty' });
  const pane = el('section', { class: 'pane monitor-pane', 'data-kind': 'monitor' }, view.element);
  const tab = addTab({ title: 'Load: this computer', kind: 'monitor', pane, onClose: () => view.stop(),
    onShow: () => Object.values(view.graphs).forEach((g) => g.draw()) });
  view.onEnd = () => setState(tab, 'ended');
  setState(tab, 'live');
  view.start();
  return view;
}
