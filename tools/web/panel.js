// The simulator's control panel. Whatever is set here is held by the
// simulator over the scenario until released; orange outlines mark what is
// held.
import { TransformControls } from 'three/addons/controls/TransformControls.js';
import * as THREE from 'three';
import { DEVICE_NAMES, devicesOf } from './scene.js';

const POSE_FIELDS = [['x', 'm'], ['y', 'm'], ['z', 'm'], ['yaw', '°'], ['pitch', '°'], ['roll', '°']];

// "held by page" or "held by script" (the HTTP control API) for a held value.
function heldBy(writer) { return writer ? `held by ${writer}` : ''; }

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// What the view shows, for the header: the replies a host fetches; the
// reply a request would get while a host asks but a fault withholds the
// reply ("held"); or, with no host, that same preview.
const WITHHOLDING = ['hang', 'reset', 'pause'];
function sourceText(s) {
  if (s.source === 'served') {
    const rate = s.stats.replyRate === null ? '' : ` ${s.stats.replyRate.toFixed(0)} replies/s`;
    return `serving${rate}, origin ${s.origin}`;
  }
  if (s.source === 'held') {
    const on = WITHHOLDING.filter((f) => s.faults[f]);
    const by = on.length ? `held by the ${on.join(' and ')} fault${on.length > 1 ? 's' : ''}` : 'no reply goes out whole';
    return `a host asks, ${by} (preview)`;
  }
  return 'no host fetching (preview)';
}

export class ControlPanel {
  constructor(side, view, send, hello) {
    this.view = view;
    this.send = send;
    this.hello = hello;
    // The simulator's hello names the devices and the inputs as control
    // messages take them, from its own tables (tools/devicesim/names.h).
    this.deviceIds = hello.devices;
    this.buttonIds = hello.inputs.map((input) => input.id);
    this.analogIds = hello.inputs.filter((input) => input.analog).map((input) => input.id);
    this.inputNames = Object.fromEntries(hello.inputs.map((input) => [input.id, input.name]));
    this.state = null;
    this.lastPose = null;  // the latest pose this page sent, for tests
    this.selected = -1;
    this.dragging = false;
    this.pendingPose = null;

    // The gizmo moves a stand-in; the drawn device follows the replies.
    this.proxy = new THREE.Object3D();
    view.scene.add(this.proxy);
    this.gizmo = new TransformControls(view.camera, view.renderer.domElement);
    this.gizmo.setSize(0.8);
    this.gizmo.addEventListener('dragging-changed', (e) => {
      this.dragging = e.value;
      view.orbit.enabled = !e.value;
    });
    this.gizmo.addEventListener('objectChange', () => {
      if (this.dragging) this.pendingPose = this.selected;
    });
    view.scene.add(this.gizmo.getHelper());

    // What acts on the whole simulator first, so that it is in sight on a
    // short window; then each device, which folds away.
    this.playbackSection(side);
    this.faultSection(side);
    this.controls = DEVICE_NAMES.map((name, i) => this.deviceSection(side, name, i));
    this.eventSection(side);
  }

  deviceSection(side, name, i) {
    const c = { held: {} };
    const section = el('details', { id: `device-${i}`, class: 'device', open: '' }, el('summary', {}, el('h2', { text: name })));
    const select = (mode) => {
      this.selected = i;
      this.gizmo.setMode(mode);
      this.gizmo.attach(this.proxy);
      this.syncProxy();
      for (const b of document.querySelectorAll('.gizmo')) b.classList.remove('active');
      (mode === 'translate' ? c.move : c.rotate).classList.add('active');
    };
    c.move = el('button', { class: 'gizmo', id: `move-${i}`, text: 'move', onclick: () => select('translate') });
    c.rotate = el('button', { class: 'gizmo', id: `rotate-${i}`, text: 'rotate', onclick: () => select('rotate') });
    const device = this.deviceIds[i];
    c.poseHeld = el('span', { class: 'held-mark', id: `held-pose-${i}` });
    section.append(el('div', { class: 'row' }, el('label', { text: 'pose' }), c.move, c.rotate,
      el('button', { text: 'release', onclick: () => this.send({ type: 'release', device, what: 'pose' }) }), c.poseHeld));
    // An exact pose, typed: it shows the device's pose until one of its
    // fields is edited, and holds what is typed once set.
    c.poseInputs = POSE_FIELDS.map(([field, unit]) => el('input', { type: 'number', step: unit === 'm' ? 0.01 : 1,
      id: `pose-${i}-${field}`, class: 'pose-field', title: `${field} (${unit})`, oninput: () => { c.poseEdited = true; } }));
    c.poseEdited = false;
    const positionRow = el('div', { class: 'row' }, el('label', { class: 'pose-label', text: 'x y z (m)' }), ...c.poseInputs.slice(0, 3));
    const rotationRow = el('div', { class: 'row' }, el('label', { class: 'pose-label', text: 'yaw pitch roll (°)' }), ...c.poseInputs.slice(3));
    rotationRow.append(el('button', { id: `pose-set-${i}`, text: 'set',
      title: 'hold this pose (metres; degrees: yaw about +y, then pitch, then roll)',
      onclick: () => {
        const v = c.poseInputs.map((input) => Number(input.value));
        this.send({ type: 'pose', device, position: v.slice(0, 3), euler: v.slice(3) });
        c.poseEdited = false;
      } }));
    section.append(positionRow, rotationRow);

    c.connected = el('button', { id: `connected-${i}`, text: 'connected', onclick: () =>
      this.send({ type: 'connected', device, value: !this.deviceState(i).connected }) });
    c.dof = el('select', { id: `dof-${i}`, onchange: () => this.send({ type: 'dof', device, value: Number(c.dof.value) }) });
    for (const v of [0, 3, 6]) c.dof.append(el('option', { value: v, text: `${v} DoF` }));
    c.battery = el('input', { type: 'range', min: 0, max: 100, step: 1, id: `battery-${i}` });
    c.battery.addEventListener('input', () => this.send({ type: 'battery', device, value: Number(c.battery.value) }));
    c.batteryText = el('span');
    c.statusHeld = el('span', { class: 'held-mark', id: `held-status-${i}` });
    section.append(el('div', { class: 'row' }, el('label', { text: 'status' }), c.connected, c.dof,
      el('button', { text: 'release', onclick: () => {
        for (const what of ['connected', 'dof', 'battery']) this.send({ type: 'release', device, what });
      } }), c.statusHeld));
    section.append(el('div', { class: 'row' }, el('label', { text: 'battery' }), c.battery, c.batteryText));

    if (i > 0) {
      // Click holds the input pressed (touched); click again releases it.
      c.inputsHeld = {};
      const toggles = (label, type, kind, ids) => {
        const grid = el('div', { class: 'inputs' });
        const row = el('div', { class: 'row' }, el('label', { text: label }), grid);
        const buttons = {};
        for (const id of ids) {
          grid.append(buttons[id] = el('button', { id: `${type}-${i}-${id}`, text: this.inputNames[id],
            title: `${type} ${id} (${this.inputNames[id]}): click to hold, again to release`,
            onclick: () => this.send(this.isHeld(i, kind, id)
              ? { type: 'release', device, what: type, input: id }
              : { type, device, input: id, value: 1 }) }));
        }
        c.inputsHeld[kind] = el('span', { class: 'held-mark', id: `held-${kind}-${i}` });
        section.append(row, el('div', { class: 'row marks' }, el('label', { text: '' }), c.inputsHeld[kind]));
        return buttons;
      };
      c.buttons = toggles('buttons', 'button', 'buttons', this.buttonIds);
      c.touches = toggles('touch', 'touch', 'touches', this.analogIds);
      c.pads = {};
      c.axisText = {};
      // One row per axis: its pad, its value in numbers, its release.
      for (const id of this.analogIds) {
        const pad = el('canvas', { class: 'pad', width: 56, height: 56, id: `pad-${i}-${id}`, title: `axis ${id} (${this.inputNames[id]}): drag to set x and y` });
        const release = el('button', { text: 'release', title: `release axis ${id}`, onclick: () => this.send({ type: 'release', device, what: 'axis', input: id }) });
        const setFrom = (e) => {
          const r = pad.getBoundingClientRect();
          const x = Math.max(-1, Math.min(1, ((e.clientX - r.left) / r.width) * 2 - 1));
          const y = Math.max(-1, Math.min(1, 1 - ((e.clientY - r.top) / r.height) * 2));
          this.send({ type: 'axis', device, input: id, value: [Math.round(x * 1000) / 1000, Math.round(y * 1000) / 1000] });
        };
        pad.addEventListener('pointerdown', (e) => { pad.setPointerCapture(e.pointerId); setFrom(e); });
        pad.addEventListener('pointermove', (e) => { if (pad.hasPointerCapture(e.pointerId)) setFrom(e); });
        c.pads[id] = pad;
        c.axisText[id] = el('span', { class: 'axis-value', id: `axis-value-${i}-${id}` });
        section.append(el('div', { class: 'row' }, el('label', { text: id === this.analogIds[0] ? 'axes' : '' }),
          el('span', { class: 'unit axis-name', text: this.inputNames[id] }), pad, c.axisText[id], release));
      }
      c.inputsHeld.axes = el('span', { class: 'held-mark', id: `held-axes-${i}` });
      section.append(el('div', { class: 'row marks' }, el('label', { text: '' }), c.inputsHeld.axes));
    }
    side.append(section);
    return c;
  }

  eventSection(side) {
    const type = el('input', { type: 'number', id: 'event-type', value: 7, step: 1 });
    const payload = el('input', { type: 'text', id: 'event-payload', value: '01020304', size: 24, placeholder: 'payload hex, up to 56 digits' });
    side.append(el('section', {}, el('h2', { text: 'event' }), el('div', { class: 'row' }, el('label', { text: 'type' }), type,
      el('label', { text: 'payload' }), payload,
      el('button', { id: 'event-send', text: 'send', onclick: () => {
        // Sent as typed; the simulator checks the range and the digits.
        const t = Number(type.value);
        this.send({ type: 'event', eventType: Number.isInteger(t) ? t : type.value, payloadHex: payload.value.trim() });
      } }))));
  }

  faultSection(side) {
    this.faults = {};
    const row = el('div', { class: 'row' }, el('label', { text: 'faults' }));
    // The simulator's hello names the faults that can be switched on by hand.
    for (const name of this.hello.faults) {
      const b = el('button', { id: `fault-${name}`, text: name, onclick: () =>
        this.send({ type: 'fault', fault: name, on: !(this.state && this.state.faults[name]) }) });
      this.faults[name] = b;
      row.append(b);
    }
    row.append(el('button', { id: 'release-all', text: 'release everything', title: 'give every held value back to the scenario',
      onclick: () => this.send({ type: 'release', what: 'all' }) }));
    side.append(el('section', {}, el('h2', { text: 'faults (held until switched off)' }), row));
  }

  playbackSection(side) {
    const length = this.hello.length > 0 ? this.hello.length : 600;
    this.playButton = el('button', { id: 'play', text: 'pause', onclick: () =>
      this.send({ type: 'playback', action: this.state && this.state.paused ? 'resume' : 'pause' }) });
    this.seek = el('input', { type: 'range', id: 'seek', min: 0, max: length, step: 0.1, value: 0 });
    this.seek.addEventListener('change', () => this.send({ type: 'playback', action: 'seek', time: Number(this.seek.value) }));
    this.seekText = el('span');
    side.append(el('section', {}, el('h2', { text: this.hello.replay ? 'replay' : 'scenario playback' }),
      el('div', { class: 'row' }, this.playButton, this.seek, this.seekText)));
  }

  deviceState(i) { return this.state ? devicesOf(this.state)[i] : {}; }

  isHeld(i, kind, id) {
    const held = this.state && this.state.held[i];
    return !!held && !!held[kind][String(id)];
  }

  syncProxy() {
    if (this.selected < 0 || this.dragging) return;
    const root = this.view.devices[this.selected].root;
    this.proxy.position.copy(root.position);
    this.proxy.quaternion.copy(root.quaternion);
  }

  // Once per frame: at most one pose message per frame while dragging.
  beforeDraw() {
    if (this.pendingPose !== null && this.pendingPose >= 0) {
      const p = this.proxy.position, q = this.proxy.quaternion;
      const r = (v) => Math.round(v * 1e5) / 1e5;
      const message = { type: 'pose', device: this.deviceIds[this.pendingPose], position: [r(p.x), r(p.y), r(p.z)], quaternion: [q.w, q.x, q.y, q.z] };
      this.lastPose = message;
      this.send(message);
      this.pendingPose = null;
    }
    this.syncProxy();
  }

  summary(s) {
    const time = s.time.toFixed(2);
    return `t ${time} s${s.paused ? ' (paused)' : ''} · ${sourceText(s)} · events sent ${s.stats.eventsSent}`;
  }

  update(s) {
    this.state = s;
    devicesOf(s).forEach((d, i) => {
      const c = this.controls[i], held = s.held[i];
      c.poseHeld.textContent = heldBy(held.pose);
      c.connected.textContent = d.connected ? 'connected' : 'disconnected';
      c.connected.classList.toggle('on', d.connected !== 0);
      c.connected.classList.toggle('held', !!held.connected);
      c.connected.title = heldBy(held.connected);
      if (document.activeElement !== c.dof) c.dof.value = String(d.degreeOfFreedom);
      c.dof.classList.toggle('held', !!held.dof);
      c.dof.title = heldBy(held.dof);
      c.statusHeld.textContent = [['connected', held.connected], ['DoF', held.dof]]
        .filter(([, by]) => by).map(([what, by]) => `${what} ${heldBy(by)}`).join(', ');
      if (document.activeElement !== c.battery) c.battery.value = String(d.battery);
      c.batteryText.textContent = `${d.battery === null ? '?' : d.battery.toFixed(1)}%${held.battery ? ' ' + heldBy(held.battery) : ''}`;
      if (!c.poseEdited && !c.poseInputs.includes(document.activeElement) && d.pose) {
        const o = d.pose.orientation;
        [...d.pose.position.map((v) => v.toFixed(3)), ...[o.yaw, o.pitch, o.roll].map((v) => v.toFixed(1))]
          .forEach((text, k) => { c.poseInputs[k].value = text; });
      }
      if (i === 0) return;
      for (const id of this.buttonIds) {
        c.buttons[id].classList.toggle('on', d.buttons[id] !== 0);
        c.buttons[id].classList.toggle('held', !!held.buttons[id]);
      }
      for (const id of this.analogIds) {
        c.touches[id].classList.toggle('on', d.touches[id] !== 0);
        c.touches[id].classList.toggle('held', !!held.touches[id]);
        drawPad(c.pads[id], d.axes[id], !!held.axes[id]);
        const [x, y] = d.axes[id].map((v) => (v === null ? 0 : v));
        c.axisText[id].textContent = `x ${x.toFixed(3)}\ny ${y.toFixed(3)}`;
      }
      // Beside each row: which of its inputs are held, and by whom.
      for (const kind of ['buttons', 'touches', 'axes']) {
        const byWriter = {};
        for (const [id, by] of Object.entries(held[kind])) (byWriter[by] = byWriter[by] || []).push(id);
        c.inputsHeld[kind].textContent = Object.entries(byWriter).map(([by, ids]) => `${ids.join(' ')} ${heldBy(by)}`).join(', ');
      }
    });
    for (const [name, b] of Object.entries(this.faults)) b.classList.toggle('on', s.faults[name]);
    this.playButton.textContent = s.paused ? 'resume' : 'pause';
    if (document.activeElement !== this.seek) this.seek.value = String(s.time);
    this.seekText.textContent = `${s.time.toFixed(1)} / ${this.hello.length > 0 ? this.hello.length.toFixed(1) + ' s' : 'no end'}`;
  }
}

function drawPad(canvas, value, held) {
  const g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#3a4152';
  g.beginPath();
  g.moveTo(w / 2, 0); g.lineTo(w / 2, h); g.moveTo(0, h / 2); g.lineTo(w, h / 2);
  g.stroke();
  const [x, y] = value.map((v) => (v === null ? 0 : v));
  g.fillStyle = held ? '#e0a040' : '#7fb0ff';
  g.beginPath();
  g.arc((x + 1) / 2 * w, (1 - y) / 2 * h, 5, 0, Math.PI * 2);
  g.fill();
}
