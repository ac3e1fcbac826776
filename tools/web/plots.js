// The monitor's side panel: what the host reads through the library (status,
// inputs, events, the library's texts) and live plots of the last 10 s.
import { DEVICE_NAMES, devicesOf } from './scene.js';

const WINDOW_MS = 10000;
// Each analog input's x and y, in the order the hello names the inputs.
const AXIS_COLOURS = [['#7fb0ff', '#3f6fd0'], ['#ffb35c', '#c0782a'], ['#e0d070', '#a89a3a'], ['#d99be0', '#9a5aa3']];

class Plot {
  constructor(parent, title, series, range) {
    this.series = series;  // [{label, color}]
    this.range = range;    // [low, high] or null: fit
    this.samples = [];     // [{at, values}]
    const legend = document.createElement('div');
    legend.className = 'legend';
    const name = document.createElement('b');
    name.textContent = title;
    legend.append(name, ' ');
    for (const s of series) {
      const key = document.createElement('span');
      key.style.color = s.color;
      key.textContent = s.label;
      legend.append(key);
    }
    this.value = document.createElement('span');
    legend.append(this.value);
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'plot';
    parent.append(legend, this.canvas);
  }

  add(at, values) {
    this.samples.push({ at, values });
    while (this.samples.length && this.samples[0].at < at - WINDOW_MS) this.samples.shift();
  }

  draw(now) {
    const c = this.canvas;
    const w = c.clientWidth * devicePixelRatio, h = c.clientHeight * devicePixelRatio;
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext('2d');
    g.clearRect(0, 0, w, h);
    let [low, high] = this.range || [Infinity, -Infinity];
    if (!this.range) {
      for (const s of this.samples) for (const v of s.values) if (v !== null) { low = Math.min(low, v); high = Math.max(high, v); }
      if (!isFinite(low)) { low = 0; high = 1; }
      low = Math.min(0, low);
      high = high > low ? high * 1.15 : low + 1;
    }
    const y = (v) => h - 4 - ((v - low) / (high - low)) * (h - 8);
    g.strokeStyle = '#2c313b';
    g.beginPath();
    for (let s = 0; s <= 10; s += 2) { const x = w - (s * 1000 / WINDOW_MS) * w; g.moveTo(x, 0); g.lineTo(x, h); }
    if (low < 0 && high > 0) { g.moveTo(0, y(0)); g.lineTo(w, y(0)); }
    g.stroke();
    g.fillStyle = '#6d7687';
    g.font = `${10 * devicePixelRatio}px sans-serif`;
    g.fillText(String(+high.toPrecision(3)), 3, 11 * devicePixelRatio);
    g.fillText(String(+low.toPrecision(3)), 3, h - 3);
    this.series.forEach((series, k) => {
      g.strokeStyle = series.color;
      g.lineWidth = 1.5 * devicePixelRatio;
      g.beginPath();
      let started = false;
      for (const s of this.samples) {
        const v = s.values[k];
        if (v === null) { started = false; continue; }
        const x = w - ((now - s.at) / WINDOW_MS) * w;
        if (started) g.lineTo(x, y(v)); else g.moveTo(x, y(v));
        started = true;
      }
      g.stroke();
    });
  }
}

// Past this without a change, the page says that the state stands still.
const STILL_MS = 1000;

function unchanged(ms) {
  if (ms === null || ms === undefined) return 'no state read yet';
  return ms < STILL_MS ? `state unchanged for ${ms.toFixed(0)} ms` : `state unchanged for ${(ms / 1000).toFixed(1)} s`;
}

// A device that holds still and one that stopped answering look the same
// through the library; the page says so rather than guess.
function silentNote(ms) {
  if (ms === null || ms === undefined || ms < STILL_MS) return '';
  return `${unchanged(ms)}: the device holds still, or has stopped answering (the library can't tell which)`;
}

export class MonitorPanel {
  constructor(side, hello) {
    this.hello = hello;
    // The monitor's hello names the inputs (tools/web/page_state.h), as the
    // simulator's does for its panel.
    this.buttonIds = hello.inputs.map((input) => input.id);
    this.analogIds = hello.inputs.filter((input) => input.analog).map((input) => input.id);
    this.axisSeries = this.analogIds.flatMap((id, k) => ['x', 'y'].map((axis, j) =>
      ({ id, j, color: AXIS_COLOURS[k % AXIS_COLOURS.length][j], label: `axis ${id} ${axis}` })));
    const add = (tag, cls, text) => {
      const e = document.createElement(tag);
      if (cls) e.className = cls;
      if (text) e.textContent = text;
      side.append(e);
      return e;
    };
    add('h2', '', 'devices, as the host reads them');
    this.still = add('div', 'still');
    this.still.id = 'still';
    this.table = add('table', 'dev');
    add('h2', '', 'live, last 10 s');
    this.plots = [1, 2].map((i) => new Plot(side, DEVICE_NAMES[i], this.axisSeries, [-1, 1]));
    // What the monitor can know: how often the state it reads through the
    // library changes. Not the replies: a device that holds still is served
    // as often as one that moves, and a reply that changes nothing can't be
    // told from no reply at all.
    this.rate = new Plot(side, 'state changes a second', [{ color: '#8fd19e', label: 'changes/s' }], null);
    add('h2', '', 'events (newest last)');
    this.events = add('div', 'list');
    add('h2', '', "library's texts (newest last)");
    this.texts = add('div', 'list');
  }

  summary(s) {
    return `up ${s.uptime.toFixed(1)} s · ${s.changesPerSecond.toFixed(0)} state changes/s · ${unchanged(s.stateUnchangedMs)} · origin ${s.origin}`;
  }

  update(s) {
    const now = performance.now();
    const devices = devicesOf(s);
    devices.slice(1).forEach((d, k) => {
      this.plots[k].add(now, this.axisSeries.map(({ id, j }) => d.axes[id][j]));
    });
    this.rate.add(now, [s.changesPerSecond]);
    this.still.textContent = silentNote(s.stateUnchangedMs);
    const f = (v, n = 3) => (v === null || v === undefined ? '-' : v.toFixed(n));
    // Built as elements with their texts, never as HTML: the render model
    // names (and every other text here) come from the device, a scenario or
    // a recording.
    const row = (tag, cells) => {
      const tr = document.createElement('tr');
      for (const c of cells) {
        const cell = document.createElement(tag);
        if (typeof c === 'object') {
          cell.textContent = c.text;
          if (c.span) cell.colSpan = c.span;
          if (c.left) cell.style.textAlign = 'left';
        } else {
          cell.textContent = c;
        }
        tr.append(cell);
      }
      return tr;
    };
    const rows = [row('th', ['device', 'conn', 'dof', 'battery', 'x', 'y', 'z', 'yaw', 'pitch', 'roll'])];
    devices.forEach((d, i) => {
      const p = d.pose;
      rows.push(row('td', [DEVICE_NAMES[i], d.connected ? 'yes' : 'no', String(d.degreeOfFreedom), `${f(d.battery, 1)}%`,
        ...(p ? [f(p.position[0]), f(p.position[1]), f(p.position[2]), f(p.orientation.yaw, 1), f(p.orientation.pitch, 1), f(p.orientation.roll, 1)]
          : [{ text: 'no pose yet', span: 6 }])]));
    });
    devices.slice(1).forEach((d, k) => {
      const buttons = this.buttonIds.map((id) => (d.buttons[id] ? id : '·')).join(' ');
      const touches = this.analogIds.map((id) => (d.touches[id] ? id : '·')).join(' ');
      const line = `controller ${k}: buttons ${buttons} · touch ${touches} · ${d.renderModelName}`;
      const tr = row('td', [{ text: line, span: 10, left: true }]);
      tr.className = `inputs-${k}`;
      rows.push(tr);
    });
    this.table.replaceChildren(...rows);
    this.events.textContent = s.events.map((e) => `${e.time.toFixed(2).padStart(8)} s  type ${String(e.type).padStart(6)}  ${e.payload.slice(0, 24)}…`).join('\n') || '(none yet)';
    this.texts.textContent = s.texts.map((t) => t).join('\n') || '(none yet)';
  }

  beforeDraw() {
    const now = performance.now();
    for (const p of [...this.plots, this.rate]) p.draw(now);
  }
}
