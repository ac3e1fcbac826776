// The page of korrin-devicesim and korrin-monitor: the tool says which it is
// in its first message; the simulator's page gets the control panel, the
// monitor's the live plots.
import { DeviceScene } from './scene.js';
import { ControlPanel } from './panel.js';
import { MonitorPanel } from './plots.js';

const view = new DeviceScene(document.getElementById('view'));
const side = document.getElementById('side');
const messages = document.getElementById('messages');
const link = document.getElementById('link');
const summary = document.getElementById('summary');
let socket = null;
let panel = null;
let nextId = 1;
const pending = new Map();  // id -> what was asked, for the error text

export function note(text, kind = 'note') {
  const line = document.createElement('div');
  line.className = kind;
  line.textContent = `${new Date().toLocaleTimeString()}  ${text}`;
  messages.appendChild(line);
  while (messages.childElementCount > 30) messages.firstElementChild.remove();
  messages.scrollTop = messages.scrollHeight;
}

// A control the tool took: one line that says so (a drag's many changes
// update it in place), and the errors of earlier ones cleared, since they no
// longer describe what the simulator holds.
function applied(what) {
  for (const line of [...messages.querySelectorAll('.error')]) line.remove();
  let line = messages.querySelector('.ok');
  if (!line) {
    line = document.createElement('div');
    line.className = 'ok';
    line.id = 'applied';
    messages.appendChild(line);
  }
  line.textContent = `${new Date().toLocaleTimeString()}  applied: ${what}`;
}

// Sends a control message; the tool answers with an ack or an error.
function send(message) {
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    note('not connected: the change was not sent', 'error');
    return 0;
  }
  const id = nextId++;
  pending.set(id, message.type);
  socket.send(JSON.stringify({ ...message, id }));
  return id;
}

function onMessage(data) {
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    note('the tool sent something that is not JSON', 'error');
    return;
  }
  if (m.type === 'hello') {
    document.title = m.tool === 'devicesim' ? 'korrin-devicesim' : 'korrin-monitor';
    document.getElementById('title').textContent = m.tool === 'devicesim'
      ? `korrin-devicesim · ${m.scenario}` : `korrin-monitor · ${m.target}`;
    if (!panel) {
      panel = m.tool === 'devicesim' ? new ControlPanel(side, view, send, m) : new MonitorPanel(side, m);
    }
  } else if (m.type === 'state') {
    view.push(m);
    if (panel) panel.update(m);
    summary.textContent = panel ? panel.summary(m) : '';
    window.__krn.state = m;
    window.__krn.states++;
  } else if (m.type === 'ack') {
    const what = pending.get(m.id) || m.of;
    pending.delete(m.id);
    window.__krn.acks++;
    applied(what);
  } else if (m.type === 'error') {
    pending.delete(m.id);
    const ok = messages.querySelector('.ok');
    if (ok) ok.remove();
    window.__krn.errors.push(m.message);
    note(`refused: ${m.message}`, 'error');
  }
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.onopen = () => {
    link.textContent = 'live';
    link.className = 'badge on';
  };
  socket.onmessage = (e) => onMessage(e.data);
  socket.onclose = () => {
    link.textContent = 'no connection: retrying';
    link.className = 'badge off';
    setTimeout(connect, 1000);
  };
}

// For the browser tests: what the page shows and sends.
window.__krn = {
  state: null, states: 0, acks: 0, errors: [],
  send: (m) => send(m),
  sendRaw: (text) => socket.send(text),
  screenPosition: (i) => view.screenPosition(i),
  pointAt: (x, y, distance) => view.pointAt(x, y, distance),
  pixelAt: (x, y, hidden) => view.pixelAt(x, y, hidden),
  colourCount: () => view.colourCount(),
  panel: () => panel,
};

// The side panel folds away for a wider view on a small window.
document.getElementById('toggle-panel').addEventListener('click', () => {
  document.body.classList.toggle('panel-hidden');
  view.resize();
});

function frame() {
  if (panel && panel.beforeDraw) panel.beforeDraw();
  view.draw();
  requestAnimationFrame(frame);
}

connect();
requestAnimationFrame(frame);
