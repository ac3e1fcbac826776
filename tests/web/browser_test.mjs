// The simulator's and the monitor's pages in a real headless Chromium, driven
// by puppeteer-core: the pages load without a console error and draw a scene;
// dragging a controller and pressing a button on the simulator's page change
// what the library returns (read by korrin-monitor --once --json, a host of
// the library); a bad control message is refused in the page and changes
// nothing; the monitor's page follows the simulator; requests naming another
// site are refused. Screenshots of both pages go to the output folder.
//
//   KRN_NODE_MODULES=DIR node browser_test.mjs DEVICESIM MONITOR OUTDIR [EMULATOR]
// EMULATOR runs a Windows program (wine-run.sh) for the Windows build. DIR
// is where this folder's package-lock.json was installed (ctest names the
// build folder's npm/tests-web/node_modules).
import { createRequire } from 'node:module';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

async function openPage(browser, url, name) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 760 });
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

async function main() {
  const address = `127.${1 + Math.floor(Math.random() * 250)}.${Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;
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

    // Drag controller 0 with the gizmo's centre handle.
    const before = await readThroughLibrary(address);
    await simPage.click('#move-1');
    await sleep(300);
    const at = await simPage.evaluate(() => window.__krn.screenPosition(1));
    await simPage.mouse.move(at.x, at.y);
    await simPage.mouse.down();
    for (let k = 1; k <= 12; k++) {
      await simPage.mouse.move(at.x + 10 * k, at.y - 4 * k);
      await sleep(16);
    }
    await simPage.mouse.up();
    await sleep(400);
    const sent = await simPage.evaluate(() => window.__krn.panel().lastPose);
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
    await simPage.waitForFunction(() => window.__krn.state.held[2].buttons.includes(5), { polling: 100, timeout: 5000 });
    check((await readThroughLibrary(address)).controllers[1].buttons['5'] === 1, 'pressing the button in the page: the library reads it pressed');

    // An axis pad: a click at its right edge holds x near 1, y near 0.
    const pad = await (await simPage.$('#pad-1-16')).boundingBox();
    await simPage.mouse.click(pad.x + pad.width * 0.95, pad.y + pad.height / 2);
    await simPage.waitForFunction(() => window.__krn.state.held[1].axes.includes(16), { polling: 100, timeout: 5000 });
    const axis = (await readThroughLibrary(address)).controllers[0].axes['16'];
    check(axis[0] > 0.8 && Math.abs(axis[1]) < 0.1, 'the axis pad: the library reads the axis set', JSON.stringify(axis));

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
      window.__krn.sendRaw('{"type":"axis","device":1,"input":16,"value":[5,0]}');
      window.__krn.sendRaw('{"type":"button","device":0,"input":5,"value":1}');
      window.__krn.sendRaw('{"type":"battery","device":2,"value":"full"}');
      window.__krn.sendRaw('not json at all');
      window.__krn.sendRaw('{"type":"warp"}');
    });
    await simPage.waitForFunction((n) => window.__krn.errors.length >= n + 5, { polling: 100, timeout: 5000 }, errorsBefore);
    const shown = await simPage.$eval('#messages', (e) => e.textContent);
    check(shown.includes('refused') && shown.includes('from -1 to 1'), 'a bad message is refused with a message in the page', shown.slice(-160));
    // Read more than once: a refused value applied late shows in a later reply.
    for (let k = 1; k <= 3; k++) {
      const afterBad = await readThroughLibrary(address);
      const x = afterBad.controllers[0].axes['16'];
      check(Math.abs(x[0]) <= 1 && near(x, axis, 1e-6), `the refused axis value never reaches a reply (read ${k})`, JSON.stringify(x));
      check(afterBad.controllers[1].buttons['5'] === 1, `the simulator still serves after the refusals (read ${k})`);
      await sleep(300);
    }

    // Screenshot once the panel shows it all.
    await sleep(500);
    await simPage.screenshot({ path: path.join(outDir, 'web-simulator.png') });
    check(sim.problems.length === 0, 'simulator page: no console error', sim.problems.join(' | '));

    // The monitor's page shows what the host reads: first the held pose...
    const mon = await openPage(browser, monUrl, 'monitor page');
    const monPage = mon.page;
    await sleep(300);
    const held = await monPage.evaluate(() => window.__krn.state.controllers[0].pose.position);
    check(!!sent && near(held, sent.position, 1e-4), "the monitor's page shows the pose set in the simulator's page", JSON.stringify(held));
    // ...then, released, the scenario's motion.
    await simPage.bringToFront();
    await simPage.evaluate(() => window.__krn.send({ type: 'release', device: 1, what: 'pose' }));
    await monPage.bringToFront();
    await sleep(400);
    const p1 = await monPage.evaluate(() => window.__krn.state.controllers[0].pose.position);
    await sleep(500);
    const p2 = await monPage.evaluate(() => window.__krn.state.controllers[0].pose.position);
    check(!near(p1, p2, 0.01), "the monitor's page follows the simulator's motion", `${JSON.stringify(p1)} -> ${JSON.stringify(p2)}`);
    const monState = await monPage.evaluate(() => window.__krn.state);
    check(monState.changesPerSecond > 50, "the monitor's page shows the cycle rate", String(monState.changesPerSecond));
    check(monState.controllers[1].buttons['5'] === 1, "the monitor's page shows the held button");
    // An event sent from the simulator's page arrives through the library.
    // (A page in a background tab gets no animation frames and may be
    // throttled: the one acted on comes to the front.)
    await simPage.bringToFront();
    await simPage.$eval('#event-type', (e) => { e.value = '4242'; });
    await simPage.click('#event-send');
    await monPage.waitForFunction(() => window.__krn.state.events.some((e) => e.type === 4242), { polling: 100, timeout: 10000 })
      .then(() => check(true, "an event sent from the page reaches the host"), () => check(false, 'an event sent from the page reaches the host'));
    // The pause fault: no replies, so the latest reply ages; off again, it is fresh.
    await simPage.click('#fault-pause');
    await monPage.waitForFunction(() => window.__krn.state.replyAgeMs > 300, { polling: 100, timeout: 10000 })
      .then(() => check(true, "the pause fault: the monitor's page shows the reply ageing"), () => check(false, 'the pause fault ages the reply'));
    await simPage.click('#fault-pause');
    await monPage.waitForFunction(() => window.__krn.state.replyAgeMs < 100, { polling: 100, timeout: 10000 })
      .then(() => check(true, 'the pause switched off: replies come again'), () => check(false, 'replies come again after the pause'));
    await monPage.bringToFront();
    await sleep(3000);  // some history in the plots
    await monPage.screenshot({ path: path.join(outDir, 'web-monitor.png') });
    check(mon.problems.length === 0, 'monitor page: no console error', mon.problems.join(' | '));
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
