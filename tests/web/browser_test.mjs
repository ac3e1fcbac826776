// The simulator's and the monitor's pages in a real headless Chromium, driven
// by puppeteer-core: the pages load without a console error and draw a scene;
// dragging a controller and pressing a button on the simulator's page change
// what the library returns (read by korrin-monitor --once --json, a host of
// the library); a bad control message is refused in the page and changes
// nothing; the monitor's page follows the simulator; requests naming another
// site are refused; names and messages made of markup show as text and run no
// script. Screenshots of both pages go to the output folder.
//
//   KRN_NODE_MODULES=DIR node browser_test.mjs DEVICESIM MONITOR OUTDIR [EMULATOR]
// EMULATOR runs a Windows program (wine-run.sh) for the Windows build. DIR
// is where this folder's package-lock.json was installed (ctest names the
// build folder's npm/tests-web/node_modules).
import { createRequire } from 'node:module';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import http from 'node:http';

const modules = process.env.KRN_NODE_MODULES;
if (!modules) {
  console.error('KRN_NODE_MODULES must name the node_modules folder that holds puppeteer-core');
  process.exit(2);
}
const require = createRequire(path.join(modules, '..', 'package.json'));
const puppeteer = require('puppeteer-core');

const [devicesimBin, monitorBin, outDir, emulator] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });
const children = [];
let failures = 0;

function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${detail ? ': ' + detail : ''}`);
  if (!ok) failures++;
  return ok;
}

function command(bin, args) {
  return emulator ? [emulator, [bin, ...args]] : [bin, args];
}

// Starts a tool and waits for its "page at URL" line.
function startTool(bin, args, stream) {
  const [file, argv] = command(bin, args);
  const child = spawn(file, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.ended = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  children.push({ child, name: path.basename(bin) });
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${bin}: no page address within 30 s; output: ${seen}`)), 30000);
    child[stream].on('data', (d) => {
      seen += d;
      const m = /page at (http:\/\/\S+)/.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`${bin} ended early (${code}): ${seen}`)));
  });
}

// One snapshot through the library: korrin-monitor --once --json.
function readThroughLibrary(address) {
  const [file, argv] = command(monitorBin, ['--address', address, '--once', '--json']);
  return new Promise((resolve, reject) => {
    execFile(file, argv, { polling: 100, timeout: 30000 }, (error, stdout) => {
      if (error) reject(error);
      else resolve(JSON.parse(stdout));
    });
  });
}

function rawRequest(url, headers) {
  const u = new URL(url);
  return new Promise((resolve) => {
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname, headers }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(-1));
    req.end();
  });
}

// A POST to the HTTP control API that the page's port serves beside it.
function postJson(url, body) {
  const u = new URL(url);
  const text = JSON.stringify(body);
  return new Promise((resolve) => {
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname, method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) } }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', (e) => resolve({ status: -1, body: String(e) }));
    req.end(text);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

async function openPage(browser, url, name) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 760 });
  // Every header text from the first one on (the first 10 s), with when it
  // showed: what a user sees in the first second counts too.
  await page.evaluateOnNewDocument(() => {
    window.__headers = [];
    document.addEventListener('DOMContentLoaded', () => {
      const summary = document.getElementById('summary');
      const start = performance.now();
      new MutationObserver(() => {
        if (performance.now() - start < 10000) window.__headers.push({ at: performance.now() - start, text: summary.textContent });
      }).observe(summary, { childList: true, characterData: true, subtree: true });
    });
  });
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__krn && window.__krn.states > 10, { polling: 100, timeout: 30000 });
  const colours = await page.evaluate(() => window.__krn.colourCount());
  check(colours > 20, `${name}: the canvas draws a scene`, `${colours} colours`);
  return { page, problems };
}

const ownLoopback = () => `127.${1 + Math.floor(Math.random() * 250)}.${Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;

// Texts from a device, a scenario, a recording or a control message go into
// the pages as text: a scenario (as a device or a recording could) names
// itself and its controllers with markup that would run script, and a control
// message carries it in its type. Nothing runs; the texts show as typed.
async function hostileTexts(browser, scratch) {
  const hostile = '<img src=x onerror=window.pwn=1>';  // 32 bytes: a render model name's whole field
  const file = path.join(scratch, 'hostile.json');
  writeFileSync(file, JSON.stringify({ name: hostile, controllers: [{ renderModelName: hostile }, { renderModelName: hostile }] }));
  const address = ownLoopback();
  const simUrl = await startTool(devicesimBin, [file, '--listen', `${address}:8000`, '--ui', `${address}:0`, '-q'], 'stdout');
  const monUrl = await startTool(monitorBin, ['--address', address, '--ui', `${address}:0`, '--duration', '120'], 'stderr');
  const sim = await openPage(browser, simUrl, 'simulator page (hostile names)');
  await sim.page.evaluate(() => window.__krn.sendRaw('{"type":"<img src=x onerror=window.pwn=2>"}'));
  await sim.page.waitForFunction(() => window.__krn.errors.length > 0, { polling: 100, timeout: 5000 });
  const mon = await openPage(browser, monUrl, 'monitor page (hostile names)');
  await mon.page.waitForFunction(() => document.querySelectorAll('table.dev tr').length >= 6, { polling: 100, timeout: 10000 });
  await sleep(500);  // the images' load errors, had they been images, would have fired
  for (const [name, page] of [['simulator', sim.page], ['monitor', mon.page]]) {
    const seen = await page.evaluate(() => ({ pwn: window.pwn, images: document.querySelectorAll('img').length }));
    check(seen.pwn === undefined && seen.images === 0, `${name} page: a name made of markup runs no script`, JSON.stringify(seen));
  }
  const title = await sim.page.$eval('#title', (e) => e.textContent);
  check(title.includes(hostile), "the simulator's page shows the scenario's name as typed", title);
  const footer = await sim.page.$eval('#messages', (e) => e.textContent);
  check(footer.includes('<img src=x onerror=window.pwn=2>'), 'the refusal of a type made of markup shows it as typed', footer.slice(-120));
  const shown = await mon.page.$$eval('table.dev tr[class^=inputs-]', (rows) => rows.map((r) => r.textContent));
  check(shown.length === 2 && shown.every((t) => t.endsWith(hostile)), "the monitor's page shows the render model names as typed", JSON.stringify(shown));
  await mon.page.screenshot({ path: path.join(outDir, 'web-monitor-hostile-names.png') });
  check(sim.problems.length === 0 && mon.problems.length === 0, 'pages with hostile names: no console error',
    [...sim.problems, ...mon.problems].slice(0, 3).join(' | '));
  await sim.page.close();
  await mon.page.close();
}

async function main() {
  const address = ownLoopback();
  const simUrl = await startTool(devicesimBin, ['--listen', `${address}:8000`, '--ui', `${address}:0`, '-q'], 'stdout');
  const monUrl = await startTool(monitorBin, ['--address', address, '--ui', `${address}:0`, '--duration', '240'], 'stderr');
  console.log(`simulator page ${simUrl}, monitor page ${monUrl}`);

  // DNS rebinding: another site's name in Host or Origin is refused.
  check(await rawRequest(simUrl, {}) === 200, 'the page is served to its own address');
  check(await rawRequest(simUrl, { Host: 'rebind.example:' + new URL(simUrl).port }) === 403, 'a Host of another site is refused');
  check(await rawRequest(simUrl + 'ws', { Origin: 'http://rebind.example', Connection: 'Upgrade', Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' }) === 403, 'a socket opened from another site is refused');

  const profile = mkdtempSync(path.join(tmpdir(), 'krn-chromium-'));
  const args = ['--disable-gpu', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: process.env.KRN_CHROMIUM || '/usr/bin/chromium', headless: true,
    userDataDir: profile, args });
  try {
    const sim = await openPage(browser, simUrl, 'simulator page');
    const simPage = sim.page;

    // The monitor fetches from the start: the header says so, with a rate,
    // from its first text on (it said "serving 0 replies/s" for a second).
    await sleep(1200);
    const headers = await simPage.evaluate(() => window.__headers.filter((h) => h.at < 1500).map((h) => h.text));
    // How many texts a loaded machine renders in that time varies, and in
    // the server's first tenth of a second there is no rate to give yet
    // ("serving, origin 0"): what is checked is that none says 0. A host's
    // exchange under way with no reply out for a quarter of a second (a
    // sanitizer build's first ones) is truthfully "no reply goes out whole":
    // that text is allowed, "no host fetching" and a rate of 0 are not.
    const serving = /· serving( [1-9]\d* replies\/s)?, origin 0 ·/;
    const asking = /· a host asks, no reply goes out whole \(preview\) ·/;
    const wrong = headers.filter((t) => !serving.test(t) && !asking.test(t));
    check(headers.some((t) => serving.test(t)) && wrong.length === 0,
      'with a host fetching, the header gives its rate from the first second',
      JSON.stringify([...new Set((wrong.length ? wrong : headers).map((t) => t.replace(/^t [\d.]+ s/, '')))].slice(0, 3)));

    // Drag controller 0 with the gizmo's centre handle.
    const before = await readThroughLibrary(address);
    await simPage.click('#move-1');
    await sleep(300);
    // The gizmo follows the moving controller until the press: on a slow
    // machine it can move off the handle between the read and the press, so
    // a drag that took nothing is tried again from where the device is then.
    let sent = null;
    for (let attempt = 1; attempt <= 3 && !sent; attempt++) {
      const at = await simPage.evaluate(() => window.__krn.screenPosition(1));
      await simPage.mouse.move(at.x, at.y);
      await simPage.mouse.down();
      for (let k = 1; k <= 12; k++) {
        await simPage.mouse.move(at.x + 10 * k, at.y - 4 * k);
        await sleep(16);
      }
      await simPage.mouse.up();
      sent = await simPage.waitForFunction(() => window.__krn.panel().lastPose, { polling: 100, timeout: 3000 })
        .then((handle) => handle.jsonValue(), () => null);
    }
    // The pose message goes out on the frame after the drag: let it land.
    await sleep(400);
    if (sent) sent = await simPage.evaluate(() => window.__krn.panel().lastPose);
    if (check(!!sent, 'dragging the gizmo sends a pose')) {
      const after = await readThroughLibrary(address);
      const got = after.controllers[0].pose.position;
      check(near(got, sent.position, 1e-4), 'the library returns the dragged pose', `${JSON.stringify(got)} vs ${JSON.stringify(sent.position)}`);
      await sleep(500);
      const later = await readThroughLibrary(address);
      check(near(later.controllers[0].pose.position, got, 1e-6), 'the dragged pose is held over the scenario');
      check(!near(before.controllers[0].pose.position, got, 0.02), 'the pose moved');
    }

    // Press button 5 of controller 1 (the scenario never presses it).
    check((await readThroughLibrary(address)).controllers[1].buttons['5'] === 0, 'button 5 starts released');
    await simPage.click('#button-2-5');
    await simPage.waitForFunction(() => window.__krn.state.held[2].buttons['5'] === 'page', { polling: 100, timeout: 5000 });
    check((await readThroughLibrary(address)).controllers[1].buttons['5'] === 1, 'pressing the button in the page: the library reads it pressed');
    check(await simPage.$eval('#button-2-5', (e) => e.textContent) === 'thumbrest', 'the buttons carry the inputs\' names');
    await simPage.waitForFunction(() => (document.querySelector('#applied') || {}).textContent?.includes('applied: button'),
      { polling: 100, timeout: 5000 })
      .then(() => check(true, 'a control the simulator took is said to be applied'), () => check(false, 'a control taken is said to be applied'));

    // An axis pad: a click at its right edge holds x near 1, y near 0.
    const pad = await (await simPage.$('#pad-1-16')).boundingBox();
    await simPage.mouse.click(pad.x + pad.width * 0.95, pad.y + pad.height / 2);
    await simPage.waitForFunction(() => window.__krn.state.held[1].axes['16'], { polling: 100, timeout: 5000 });
    const axis = (await readThroughLibrary(address)).controllers[0].axes['16'];
    check(axis[0] > 0.8 && Math.abs(axis[1]) < 0.1, 'the axis pad: the library reads the axis set', JSON.stringify(axis));
    await sleep(200);
    const readOut = await simPage.$eval('#axis-value-1-16', (e) => e.textContent);
    check(readOut === `x ${axis[0].toFixed(3)}\ny ${axis[1].toFixed(3)}`, 'the pad shows the axis in numbers', JSON.stringify(readOut));

    // An exact pose, typed (controller 1): the library reads it.
    await simPage.evaluate(() => {
      const values = { x: 0.123, y: -0.2, z: -0.345, yaw: 30, pitch: -10, roll: 5 };
      for (const [field, v] of Object.entries(values)) {
        const input = document.querySelector(`#pose-2-${field}`);
        input.value = String(v);
        input.dispatchEvent(new Event('input'));
      }
    });
    await simPage.click('#pose-set-2');
    await simPage.waitForFunction(() => window.__krn.state.held[2].pose, { polling: 100, timeout: 5000 });
    const typed = (await readThroughLibrary(address)).controllers[1].pose;
    const o = typed.orientation;
    check(near(typed.position, [0.123, -0.2, -0.345], 1e-4) && near([o.yaw, o.pitch, o.roll], [30, -10, 5], 0.01),
      'a typed pose: the library reads it', JSON.stringify({ position: typed.position, orientation: o }));
    await simPage.evaluate(() => window.__krn.send({ type: 'release', device: 'controller1', what: 'pose' }));

    // A disconnected device is drawn faint: at the headset's middle the
    // colour comes near what is behind it. (The scenario paused, so that
    // both are taken where it stands.)
    await simPage.click('#play');
    await simPage.waitForFunction(() => window.__krn.state.paused, { polling: 100, timeout: 5000 });
    await sleep(300);
    const probe = () => simPage.evaluate(() => {
      const p = window.__krn.screenPosition(0);
      return { drawn: window.__krn.pixelAt(p.x, p.y), behind: window.__krn.pixelAt(p.x, p.y, 0) };
    });
    const distance = (a, b) => Math.hypot(...a.map((v, k) => v - b[k]));
    const solid = await probe();
    await simPage.evaluate(() => window.__krn.send({ type: 'connected', device: 'headset', value: false }));
    await simPage.waitForFunction(() => window.__krn.state.headset.connected === 0, { polling: 100, timeout: 5000 });
    await sleep(300);
    const faint = await probe();
    check(distance(solid.drawn, solid.behind) > 40 && distance(faint.drawn, faint.behind) < 0.6 * distance(solid.drawn, solid.behind),
      'a disconnected device is drawn faint', `connected ${JSON.stringify(solid)}, disconnected ${JSON.stringify(faint)}`);
    await simPage.click('#play');
    await simPage.waitForFunction(() => !window.__krn.state.paused, { polling: 100, timeout: 5000 });
    await simPage.evaluate(() => window.__krn.send({ type: 'release', device: 'headset', what: 'connected' }));

    // Pause: the scenario's motion stops in the replies; resume: it goes on.
    await simPage.click('#play');
    await simPage.waitForFunction(() => window.__krn.state.paused, { polling: 100, timeout: 5000 });
    const still1 = (await readThroughLibrary(address)).headset.pose.matrix;
    await sleep(300);
    const still2 = (await readThroughLibrary(address)).headset.pose.matrix;
    check(near(still1, still2, 0), 'pause in the page: the headset holds still in the replies');
    await simPage.click('#play');
    await simPage.waitForFunction(() => !window.__krn.state.paused, { polling: 100, timeout: 5000 });
    await sleep(300);
    check(!near((await readThroughLibrary(address)).headset.pose.matrix, still2, 1e-4), 'resume: it moves again');

    // Bad messages: refused with a message in the page, and nothing changes.
    const errorsBefore = await simPage.evaluate(() => window.__krn.errors.length);
    await simPage.evaluate(() => {
      window.__krn.sendRaw('{"type":"axis","device":"controller0","input":16,"value":[5,0]}');
      window.__krn.sendRaw('{"type":"button","device":"headset","input":5,"value":1}');
      window.__krn.sendRaw('{"type":"battery","device":2,"value":50}');
      window.__krn.sendRaw('not json at all');
      window.__krn.sendRaw('{"type":"warp"}');
    });
    await simPage.waitForFunction((n) => window.__krn.errors.length >= n + 5, { polling: 100, timeout: 5000 }, errorsBefore);
    const shown = await simPage.$eval('#messages', (e) => e.textContent);
    check(shown.includes('refused') && shown.includes('from -1 to 1'), 'a bad message is refused with a message in the page', shown.slice(-160));
    check(shown.includes('devices are not numbered'), 'a device given by number is refused with the names', shown.slice(-300));
    // Read more than once: a refused value applied late shows in a later reply.
    for (let k = 1; k <= 3; k++) {
      const afterBad = await readThroughLibrary(address);
      const x = afterBad.controllers[0].axes['16'];
      check(Math.abs(x[0]) <= 1 && near(x, axis, 1e-6), `the refused axis value never reaches a reply (read ${k})`, JSON.stringify(x));
      check(afterBad.controllers[1].buttons['5'] === 1, `the simulator still serves after the refusals (read ${k})`);
      await sleep(300);
    }
    check((await readThroughLibrary(address)).controllers[1].battery !== 50, 'the numbered device changed nothing');
    // The next control that is taken clears the errors: they no longer
    // describe what the simulator holds.
    await simPage.evaluate(() => window.__krn.send({ type: 'fault', fault: 'hang', on: false }));
    await simPage.waitForFunction(() => document.querySelectorAll('#messages .error').length === 0, { polling: 100, timeout: 5000 })
      .then(() => check(true, 'a control taken after refusals clears their errors'), () => check(false, 'the errors are cleared'));

    // The hang fault while the monitor asks: the header says a host asks and
    // what holds it, not that no host fetches; off again, it serves.
    const header = () => simPage.$eval('#summary', (e) => e.textContent);
    await simPage.evaluate(() => window.__krn.send({ type: 'fault', fault: 'hang', on: true }));
    await simPage.waitForFunction(() => document.querySelector('#summary').textContent.includes('· a host asks, held by the hang fault (preview) ·'),
      { polling: 100, timeout: 5000 })
      .then(() => check(true, 'the hang fault: the header says a host is held by it'), async () => check(false, 'the hang fault: the header says a host is held by it', await header()));
    await sleep(1500);
    check((await header()).includes('held by the hang fault'), 'and keeps saying so while the host asks again', await header());
    await simPage.evaluate(() => window.__krn.send({ type: 'fault', fault: 'hang', on: false }));
    await simPage.waitForFunction(() => /· serving [1-9]\d* replies\/s/.test(document.querySelector('#summary').textContent),
      { polling: 100, timeout: 10000 })
      .then(() => check(true, 'the fault off: the header says serving again'), async () => check(false, 'the fault off: serving again', await header()));

    // A script holds the trigger through the HTTP control API on the page's
    // port: the page says which value the script holds and which the page.
    const posted = await postJson(simUrl + 'api/control', { type: 'button', device: 'controller1', input: 'trigger', value: true });
    check(posted.status === 200 && JSON.parse(posted.body).ok === true, 'the page\'s port serves the control API', posted.body);
    await simPage.waitForFunction(() => document.querySelector('#held-buttons-2').textContent.includes('17 held by script'),
      { polling: 100, timeout: 5000 })
      .then(() => check(true, 'the page shows "held by script" beside the trigger'), () => check(false, 'the page shows "held by script"'));
    const marks = await simPage.$eval('#held-buttons-2', (e) => e.textContent);
    check(marks.includes('5 held by page'), 'and "held by page" beside the button the page holds', marks);
    check((await readThroughLibrary(address)).controllers[1].buttons['17'] === 1, 'the library reads the trigger the script holds');
    // The page releases what the script holds.
    await simPage.click('#button-2-17');
    await simPage.waitForFunction(() => !window.__krn.state.held[2].buttons['17'], { polling: 100, timeout: 5000 })
      .then(() => check(true, 'the page releases what the script holds'), () => check(false, 'the page releases what the script holds'));

    // The playback's times, both to a tenth of a second.
    const times = await simPage.$eval('#seek + span', (e) => e.textContent);
    check(/^\d+\.\d \/ (\d+\.\d s|no end)$/.test(times), 'the playback shows its times to a tenth of a second', times);

    // Screenshot once the panel shows it all.
    await sleep(500);
    await simPage.screenshot({ path: path.join(outDir, 'web-simulator.png') });
    // The layout at 1400 px: the inputs in full rows of four; at 900 px the
    // playback and faults in sight without scrolling, the view still wide.
    for (const [width, height] of [[1400, 860], [1280, 760], [900, 700]]) {
      await simPage.setViewport({ width, height });
      await sleep(400);
      const layout = await simPage.evaluate(() => {
        const side = document.getElementById('side');
        side.scrollTop = 0;
        const rows = [...document.querySelectorAll('.inputs')].map((g) => {
          const tops = [...g.children].map((b) => Math.round(b.getBoundingClientRect().top));
          const columns = getComputedStyle(g).gridTemplateColumns.split(' ').length;
          const cut = [...g.children].filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.textContent);
          return { buttons: tops.length, rows: new Set(tops).size, columns, cut };
        });
        const bottom = (id) => document.getElementById(id).getBoundingClientRect().bottom;
        return { rows, view: document.getElementById('view').clientWidth, fold: Math.max(bottom('play'), bottom('fault-pause')),
          height: side.getBoundingClientRect().bottom };
      });
      // The 3D view's labels, whole inside the view: controller 1 held at
      // its left edge and the headset at its right one (where the panel
      // begins), their labels none the less whole.
      const edges = await simPage.evaluate(() => {
        const v = document.getElementById('view').getBoundingClientRect();
        const round = (p) => p.map((c) => Math.round(c * 1e4) / 1e4);
        return [round(window.__krn.pointAt(v.left + 4, v.top + v.height * 0.6, 1.4)),
          round(window.__krn.pointAt(v.right - 4, v.top + v.height * 0.4, 1.4))];
      });
      await simPage.evaluate((at) => {
        window.__krn.send({ type: 'pose', device: 'controller1', position: at[0] });
        window.__krn.send({ type: 'pose', device: 'headset', position: at[1] });
      }, edges);
      await simPage.waitForFunction((at) => {
        const s = window.__krn.state, near = (p, q) => p && p.every((c, k) => Math.abs(c - q[k]) < 1e-4);
        return near(s.controllers[1].pose.position, at[0]) && near(s.headset.pose.position, at[1]);
      }, { polling: 100, timeout: 5000 }, edges);
      await sleep(300);
      const outside = await simPage.evaluate(() => {
        const view = document.getElementById('view').getBoundingClientRect();
        return [...document.querySelectorAll('#view .label3d')].filter((e) => e.style.display !== 'none').map((e) => {
          const r = e.getBoundingClientRect();
          return { text: e.textContent, left: Math.round(r.left - view.left), right: Math.round(view.right - r.right),
            top: Math.round(r.top - view.top), bottom: Math.round(view.bottom - r.bottom) };
        }).filter((l) => l.left < 0 || l.right < 0 || l.top < 0 || l.bottom < 0);
      });
      check(outside.length === 0, `at ${width} px the 3D view's labels are whole, inside the view`, JSON.stringify(outside.slice(0, 4)));
      check(layout.rows.every((r) => r.rows === Math.ceil(r.buttons / r.columns) && r.cut.length === 0),
        `at ${width} px the inputs sit in full rows, their names whole`, JSON.stringify(layout.rows));
      check(layout.fold < layout.height, `at ${width} px the playback and faults are in sight`, `${layout.fold} of ${layout.height} px`);
      check(layout.view >= width * 0.5, `at ${width} px the view keeps half the width`, `${layout.view} px`);
      await simPage.screenshot({ path: path.join(outDir, `web-simulator-${width}.png`) });
    }
    await simPage.setViewport({ width: 1280, height: 760 });
    await simPage.evaluate(() => {
      window.__krn.send({ type: 'release', device: 'controller1', what: 'pose' });
      window.__krn.send({ type: 'release', device: 'headset', what: 'pose' });
    });
    check(sim.problems.length === 0, 'simulator page: no console error', sim.problems.join(' | '));

    // The monitor's page shows what the host reads: first the held pose...
    const mon = await openPage(browser, monUrl, 'monitor page');
    const monPage = mon.page;
    await sleep(300);
    const held = await monPage.evaluate(() => window.__krn.state.controllers[0].pose.position);
    check(!!sent && near(held, sent.position, 1e-4), "the monitor's page shows the pose set in the simulator's page", JSON.stringify(held));
    // ...then, released, the scenario's motion.
    await simPage.bringToFront();
    await simPage.evaluate(() => window.__krn.send({ type: 'release', device: 'controller0', what: 'pose' }));
    await monPage.bringToFront();
    await sleep(400);
    const p1 = await monPage.evaluate(() => window.__krn.state.controllers[0].pose.position);
    await sleep(500);
    const p2 = await monPage.evaluate(() => window.__krn.state.controllers[0].pose.position);
    check(!near(p1, p2, 0.01), "the monitor's page follows the simulator's motion", `${JSON.stringify(p1)} -> ${JSON.stringify(p2)}`);
    const monState = await monPage.evaluate(() => window.__krn.state);
    check(monState.changesPerSecond > 50, "the monitor's page shows the cycle rate", String(monState.changesPerSecond));
    check(monState.controllers[1].buttons['5'] === 1, "the monitor's page shows the held button");
    // The inputs line and the plots take the inputs from the monitor's hello:
    // twelve button slots with the held 5 in its place, the touch of 16 and
    // 17, the x and y of both axes.
    const monInputs = await monPage.evaluate(() => ({
      line: document.querySelector('tr.inputs-1').textContent,
      legends: [...document.querySelectorAll('.legend span')].map((s) => s.textContent) }));
    const slots = /buttons (.*) · touch (.*) · /.exec(monInputs.line);
    check(!!slots && slots[1].split(' ').length === 12 && slots[1].split(' ')[5] === '5' && slots[2].split(' ').length === 2,
      "the monitor's inputs line has every input of the hello, the held button in its slot", monInputs.line);
    check(['16 x', '16 y', '17 x', '17 y'].every((a) => monInputs.legends.filter((t) => t === `axis ${a}`).length === 2),
      "the monitor's plots show both axes of each controller", JSON.stringify(monInputs.legends));
    // An event sent from the simulator's page arrives through the library.
    // (A page in a background tab gets no animation frames and may be
    // throttled: the one acted on comes to the front.)
    await simPage.bringToFront();
    await simPage.$eval('#event-type', (e) => { e.value = '4242'; });
    await simPage.click('#event-send');
    await monPage.waitForFunction(() => window.__krn.state.events.some((e) => e.type === 4242), { polling: 100, timeout: 10000 })
      .then(() => check(true, "an event sent from the page reaches the host"), () => check(false, 'an event sent from the page reaches the host'));
    // The pause fault: no replies, so the state stands still; the page says
    // so, and that a still device and a silent one look alike. Off again,
    // the state moves.
    await simPage.click('#fault-pause');
    await monPage.waitForFunction(() => window.__krn.state.stateUnchangedMs > 1500, { polling: 100, timeout: 10000 })
      .then(() => check(true, "the pause fault: the monitor's page shows the state unchanged"), () => check(false, 'the pause fault: the state unchanged'));
    const still = await monPage.evaluate(() => ({ note: document.querySelector('#still').textContent, summary: document.querySelector('#summary').textContent,
      legends: [...document.querySelectorAll('.legend b')].map((b) => b.textContent) }));
    check(still.note.includes("can't tell") && still.summary.includes('state unchanged for'), 'it names what it measures', JSON.stringify(still));
    check(!still.legends.some((t) => t.includes('reply')), 'and plots no reply age it cannot know', JSON.stringify(still.legends));
    await simPage.click('#fault-pause');
    await monPage.waitForFunction(() => window.__krn.state.stateUnchangedMs < 100, { polling: 100, timeout: 10000 })
      .then(() => check(true, 'the pause switched off: the state moves again'), () => check(false, 'the state moves again after the pause'));
    await monPage.bringToFront();
    await sleep(3000);  // some history in the plots
    await monPage.screenshot({ path: path.join(outDir, 'web-monitor.png') });
    check(mon.problems.length === 0, 'monitor page: no console error', mon.problems.join(' | '));

    await hostileTexts(browser, profile);
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main()
  .catch((e) => {
    console.log(`FAIL ${e.stack || e}`);
    failures++;
  })
  .finally(async () => {
    // Ctrl+C, as a user stops them; a sanitizer build reports at exit.
    for (const { child } of children) child.kill('SIGINT');
    for (const { child, name } of children) {
      const ended = await Promise.race([child.ended, sleep(15000).then(() => null)]);
      if (!ended) child.kill('SIGKILL');
      const report = /(ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:)[^\n]*/.exec(child.output);
      check(!report, `${name} ended cleanly`, report ? report[0] : '');
      check(ended && ended.code === 0, `${name} exited with status 0`,
        ended ? `status ${ended.code}, signal ${ended.signal}` : 'still running 15 s after Ctrl+C');
    }
    console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
    process.exit(failures ? 1 : 0);
  });
