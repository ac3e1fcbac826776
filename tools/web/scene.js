// The 3D view both pages share: a floor grid, the origin's axes, the headset
// and both controllers posed from the states the tool sends, drawn at the
// display's frame rate and interpolated between states.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { CSS2DRenderer, CSS2DObject } from 'three/addons/renderers/CSS2DRenderer.js';

export const DEVICE_NAMES = ['headset', 'controller 0', 'controller 1'];
const FLOOR = -1.6;  // the floor below the eye-level origin, for the grid
// Drawn this far behind the newest state, so that there are two states to
// interpolate between (states come about 60 times a second).
const DELAY_MS = 34;
// The camera's vertical field of view (degrees), and the least horizontal
// one: what a view about 1.2 times as wide as tall shows (1280 px beside
// the panel), kept when the window is narrower.
const FOV = 50;
const MIN_WIDE_FOV = 58;
// Room between a label and the view's edge (px).
const LABEL_MARGIN = 2;

function headsetModel() {
  const group = new THREE.Group();
  const shell = new THREE.Mesh(new THREE.BoxGeometry(0.2, 0.1, 0.08), new THREE.MeshStandardMaterial({ color: 0xd9dde6, roughness: 0.6 }));
  // The front (the device looks along -z) is a dark visor over the whole face.
  const visor = new THREE.Mesh(new THREE.BoxGeometry(0.19, 0.085, 0.012), new THREE.MeshStandardMaterial({ color: 0x1a1e26, roughness: 0.15, metalness: 0.3 }));
  visor.position.z = -0.045;
  const strap = new THREE.Mesh(new THREE.TorusGeometry(0.095, 0.01, 8, 24, Math.PI), new THREE.MeshStandardMaterial({ color: 0x5a6070 }));
  strap.rotation.x = Math.PI / 2;
  strap.rotation.z = Math.PI;
  strap.position.z = 0.035;
  group.add(shell, visor, strap);
  return group;
}

function controllerModel(color) {
  const group = new THREE.Group();
  const material = new THREE.MeshStandardMaterial({ color, roughness: 0.5 });
  const grip = new THREE.Mesh(new THREE.CylinderGeometry(0.018, 0.022, 0.12, 16), material);
  grip.rotation.x = -Math.PI / 2.6;
  grip.position.set(0, -0.03, 0.03);
  const ring = new THREE.Mesh(new THREE.TorusGeometry(0.045, 0.008, 8, 32), material);
  ring.position.set(0, 0.01, -0.03);
  ring.rotation.x = Math.PI / 2.4;
  const tip = new THREE.Mesh(new THREE.ConeGeometry(0.012, 0.05, 12), new THREE.MeshStandardMaterial({ color: 0xffffff }));
  tip.rotation.x = -Math.PI / 2;
  tip.position.z = -0.06;
  group.add(grip, ring, tip);
  return group;
}

// Row-major pose matrix as the device sends it, to a position and rotation.
function poseOf(matrix) {
  const m = new THREE.Matrix4();
  m.set(...matrix);
  const position = new THREE.Vector3(), quaternion = new THREE.Quaternion(), scale = new THREE.Vector3();
  m.decompose(position, quaternion, scale);
  return { position, quaternion };
}

export function devicesOf(state) {
  return [state.headset, state.controllers[0], state.controllers[1]];
}

export class DeviceScene {
  constructor(container) {
    this.container = container;
    this.renderer = new THREE.WebGLRenderer({ antialias: true });
    this.renderer.setPixelRatio(window.devicePixelRatio);
    container.appendChild(this.renderer.domElement);
    this.labels = new CSS2DRenderer();
    this.labels.domElement.style.position = 'absolute';
    this.labels.domElement.style.top = '0';
    this.labels.domElement.style.pointerEvents = 'none';
    container.appendChild(this.labels.domElement);

    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x1c2029);
    this.camera = new THREE.PerspectiveCamera(FOV, 1, 0.01, 50);
    this.camera.position.set(0.75, 0.35, 0.95);
    this.orbit = new OrbitControls(this.camera, this.renderer.domElement);
    this.orbit.target.set(0, -0.2, -0.1);
    this.orbit.update();

    this.scene.add(new THREE.HemisphereLight(0xdde6ff, 0x303038, 2.2));
    const sun = new THREE.DirectionalLight(0xffffff, 1.6);
    sun.position.set(2, 4, 3);
    this.scene.add(sun);
    const grid = new THREE.GridHelper(6, 30, 0x59627a, 0x343a48);
    grid.position.y = FLOOR;
    this.scene.add(grid);
    const axes = new THREE.AxesHelper(0.3);
    this.scene.add(axes);
    this.labelObjects = [];
    for (const [text, at] of [['+x', [0.33, 0, 0]], ['+y', [0, 0.33, 0]], ['-z (ahead)', [0, 0, -0.33]]]) {
      const div = document.createElement('div');
      div.className = 'label3d';
      div.textContent = text;
      const label = new CSS2DObject(div);
      label.position.set(...at);
      this.scene.add(label);
      this.labelObjects.push(label);
    }
    const ahead = new THREE.ArrowHelper(new THREE.Vector3(0, 0, -1), new THREE.Vector3(0, 0, 0), 0.33, 0x4a7dff, 0.04, 0.02);
    this.scene.add(ahead);

    this.devices = [headsetModel(), controllerModel(0x4f8cff), controllerModel(0xff9a3c)].map((model, i) => {
      const root = new THREE.Group();
      root.add(model);
      const div = document.createElement('div');
      div.className = 'label3d';
      const label = new CSS2DObject(div);
      label.position.set(0, i === 0 ? 0.12 : 0.07, 0);
      root.add(label);
      this.labelObjects.push(label);
      this.scene.add(root);
      return { root, model, label: div, name: DEVICE_NAMES[i], lastLabel: '', faint: false };
    });
    this.history = [];  // [{at, poses: [{position, quaternion} | null]}], oldest first
    this.latest = null;
    window.addEventListener('resize', () => this.resize());
    this.resize();
  }

  resize() {
    const w = this.container.clientWidth, h = this.container.clientHeight;
    this.renderer.setSize(w, h);
    this.labels.setSize(w, h);
    this.camera.aspect = w / Math.max(1, h);
    // A view taller than it is wide (a narrow window beside the panel) keeps
    // the width of scene that a wide one shows, so that the controllers'
    // orbit stays in sight: the vertical field of view grows instead.
    const halfWidth = Math.tan((MIN_WIDE_FOV / 2) * Math.PI / 180);
    this.camera.fov = Math.max(FOV, 2 * Math.atan(halfWidth / this.camera.aspect) * 180 / Math.PI);
    this.camera.updateProjectionMatrix();
  }

  // The labels whole and inside the view: a label whose point is near an
  // edge is moved in, rather than cut by the view's edge (or, on the right,
  // hidden under the panel). Run after the label renderer has placed them.
  keepLabelsInView() {
    const w = this.container.clientWidth, h = this.container.clientHeight, at = new THREE.Vector3();
    for (const label of this.labelObjects) {
      const e = label.element;
      if (e.style.display === 'none') continue;
      const v = label.getWorldPosition(at).project(this.camera);
      const halfW = e.offsetWidth / 2 + LABEL_MARGIN, halfH = e.offsetHeight / 2 + LABEL_MARGIN;
      const x = Math.min(Math.max((v.x + 1) / 2 * w, halfW), Math.max(halfW, w - halfW));
      const y = Math.min(Math.max((1 - v.y) / 2 * h, halfH), Math.max(halfH, h - halfH));
      e.style.transform = `translate(-50%, -50%) translate(${x}px, ${y}px)`;
    }
  }

  // A new state from the tool.
  push(state) {
    const at = performance.now();
    this.latest = state;
    const poses = devicesOf(state).map((d) => (d && d.pose && d.pose.matrix ? poseOf(d.pose.matrix) : null));
    this.history.push({ at, poses });
    while (this.history.length > 2 && this.history[1].at < at - 1000) this.history.shift();
  }

  // The pose of device i at time t (ms), between the two states around it.
  poseAt(i, t) {
    const h = this.history;
    if (h.length === 0) return null;
    let b = h.length - 1;
    while (b > 0 && h[b - 1].at > t) --b;
    const after = h[b], before = h[Math.max(0, b - 1)];
    if (!after.poses[i]) return null;
    if (!before.poses[i] || after.at <= before.at || t >= after.at) return after.poses[i];
    const u = Math.min(1, Math.max(0, (t - before.at) / (after.at - before.at)));
    return {
      position: before.poses[i].position.clone().lerp(after.poses[i].position, u),
      quaternion: before.poses[i].quaternion.clone().slerp(after.poses[i].quaternion, u),
    };
  }

  // Called once per animation frame.
  draw() {
    const t = performance.now() - DELAY_MS;
    const devices = this.latest ? devicesOf(this.latest) : [];
    this.devices.forEach((d, i) => {
      const pose = this.poseAt(i, t);
      d.root.visible = !!pose;
      if (pose) {
        d.root.position.copy(pose.position);
        d.root.quaternion.copy(pose.quaternion);
      }
      const info = devices[i];
      if (info) {
        const connected = info.connected !== 0;
        const battery = info.battery === null ? '?' : info.battery.toFixed(0) + '%';
        const text = `${d.name} · ${connected ? 'connected' : 'disconnected'} · ${battery}`;
        if (text !== d.lastLabel) {
          // Elements with their texts, never HTML.
          const status = document.createElement('span');
          status.className = connected ? '' : 'off';
          status.textContent = connected ? 'connected' : 'disconnected';
          d.label.replaceChildren(`${d.name} · `, status, ` · ${battery}`);
          d.lastLabel = text;
        }
        if (d.faint !== !connected) {
          d.faint = !connected;
          d.model.traverse((o) => {
            if (o.material) {
              o.material.transparent = !connected;
              o.material.opacity = connected ? 1 : 0.3;
              // Transparency is compiled into the material's program: without
              // this the change would not be drawn.
              o.material.needsUpdate = true;
            }
          });
        }
      }
    });
    this.renderer.render(this.scene, this.camera);
    this.labels.render(this.scene, this.camera);
    this.keepLabelsInView();
  }

  // Where device i is drawn, in page pixels (for tests and tools).
  screenPosition(i) {
    const v = this.devices[i].root.getWorldPosition(new THREE.Vector3()).project(this.camera);
    const rect = this.renderer.domElement.getBoundingClientRect();
    return { x: rect.left + (v.x + 1) / 2 * rect.width, y: rect.top + (1 - v.y) / 2 * rect.height };
  }

  // The point of the scene drawn at page pixel (x, y), `distance` from the
  // camera, as [x, y, z] (for tests: a device put at the view's edge).
  pointAt(x, y, distance) {
    const rect = this.renderer.domElement.getBoundingClientRect();
    const ndc = new THREE.Vector3((x - rect.left) / rect.width * 2 - 1, 1 - (y - rect.top) / rect.height * 2, 0.5);
    const direction = ndc.unproject(this.camera).sub(this.camera.position).normalize();
    return this.camera.position.clone().addScaledVector(direction, distance).toArray();
  }

  // The colour drawn at page pixel (x, y), as [r, g, b], with device
  // `hidden` left out if given (for tests: what is behind it).
  pixelAt(x, y, hidden = -1) {
    const root = hidden >= 0 ? this.devices[hidden].root : null;
    const shown = root ? root.visible : false;
    if (root) root.visible = false;
    this.renderer.render(this.scene, this.camera);
    if (root) root.visible = shown;
    const gl = this.renderer.getContext();
    const rect = this.renderer.domElement.getBoundingClientRect();
    const scale = gl.drawingBufferWidth / rect.width;
    const px = Math.round((x - rect.left) * scale), py = gl.drawingBufferHeight - 1 - Math.round((y - rect.top) * scale);
    const pixel = new Uint8Array(4);
    gl.readPixels(px, py, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    return [pixel[0], pixel[1], pixel[2]];
  }

  // How many distinct colours the canvas holds (a blank view has one).
  colourCount() {
    this.renderer.render(this.scene, this.camera);
    const gl = this.renderer.getContext();
    const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight;
    const pixels = new Uint8Array(w * h * 4);
    gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    const seen = new Set();
    for (let p = 0; p < pixels.length; p += 4 * 7) seen.add((pixels[p] << 16) | (pixels[p + 1] << 8) | pixels[p + 2]);
    return seen.size;
  }
}
