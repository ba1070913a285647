// Drives the real quorin program through WebKitWebDriver: starts it with a temporary HOME
// on the X display of DISPLAY (scripts/test starts Xvfb and openbox), calls commands from
// a chosen window's page, collects the events each page receives and stops it.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, Capabilities } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const quorinBinary = process.env.QUORIN_BINARY || path.join(repoRoot, 'build', 'quorin');
export const LABELS = ['widget', 'settings', 'floating_ball', 'onboarding'];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it holds or `ms` have passed; answers its last value.
export async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await sleep(50);
  }
  return check();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

function childPids(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

async function waitGone(pid, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (!fs.existsSync(`/proc/${pid}`)) return true;
    await sleep(50);
  }
  return false;
}

// The web processes may still be writing their caches for a moment after the program ended.
export async function removeTree(dir) {
  for (let attempt = 0; ; attempt++) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      return;
    } catch (err) {
      if (attempt >= 30) throw err;
      await sleep(100);
    }
  }
}

// Runs a command on the display of the test and returns its standard output.
export function x11(cmd, ...args) {
  return execFileSync(cmd, args, { encoding: 'utf8', env: process.env, stdio: ['ignore', 'pipe', 'ignore'] });
}

// Where the X window is on the screen and its size: { x, y, w, h }.
export function geometry(id) {
  const text = x11('xdotool', 'getwindowgeometry', id);
  const [, x, y] = text.match(/Position: (-?\d+),(-?\d+)/);
  const [, w, h] = text.match(/Geometry: (\d+)x(\d+)/);
  return { x: +x, y: +y, w: +w, h: +h };
}

// Whether the X window is mapped and viewable.
export const isMapped = (id) => /Map State: IsViewable/.test(x11('xwininfo', '-id', id));

// Installed in every page: records each event the program delivers, then passes it on to
// the page's dispatcher, also to one the page puts in place after the recorder.
const RECORDER = `
  const q = window.__QUORIN__;
  if (!window.__e2eEvents) {
    window.__e2eEvents = [];
    let deliver = q.__event;
    const record = function (name, payloadJson) {
      window.__e2eEvents.push([name, JSON.parse(payloadJson)]);
      return deliver.apply(this, arguments);
    };
    Object.defineProperty(q, '__event', {
      configurable: true,
      get: () => record,
      set: (next) => { if (next !== record) deliver = next; },
    });
  }
  return q.label;`;

export class Quorin {
  constructor({ home, driverProcess, driver, handles, log }) {
    this.home = home;
    this.dataDir = path.join(home, '.local/share/Quorin');
    this.configDir = path.join(home, '.config');
    this.driverProcess = driverProcess;
    this.driver = driver;
    this.handles = handles; // label -> window handle
    this.driverLog = log;
  }

  get pid() {
    return childPids(this.driverProcess.pid)[0];
  }

  async page(label) {
    const handle = this.handles[label];
    if (!handle) throw new Error(`no page for window ${label}`);
    await this.driver.switchTo().window(handle);
  }

  // Runs a script in the page of `label` (a function body; `arguments` as WebDriver gives).
  async script(label, body, ...args) {
    await this.page(label);
    return this.driver.executeScript(body, ...args);
  }

  // invoke() from the page of `label`: {ok: true, value} or {ok: false, value}.
  async invoke(label, cmd, args = {}) {
    await this.page(label);
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__QUORIN__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (value) => done({ ok: false, value }));`,
      cmd, args);
  }

  // The events the page of `label` received since start (or the last clearEvents).
  async events(label) {
    return this.script(label, 'return window.__e2eEvents.slice();');
  }

  async clearEvents() {
    for (const label of Object.keys(this.handles)) await this.script(label, 'window.__e2eEvents.length = 0;');
  }

  // Waits until `predicate(events of label)` holds.
  async waitForEvents(label, predicate, ms = 5000) {
    const until = Date.now() + ms;
    for (;;) {
      const events = await this.events(label);
      if (predicate(events)) return events;
      if (Date.now() > until) return events;
      await sleep(50);
    }
  }

  logText() {
    try {
      return fs.readFileSync(path.join(this.dataDir, 'logs', 'Quorin.log'), 'utf8');
    } catch {
      return '';
    }
  }

  async waitForLog(fragment, ms = 5000) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      if (this.logText().includes(fragment)) return true;
      await sleep(50);
    }
    return false;
  }

  // The program's top-level X windows by title.
  xWindows() {
    const pid = this.pid;
    if (!pid) return [];
    let ids = [];
    try {
      ids = x11('xdotool', 'search', '--all', '--pid', String(pid), '--name', '.*').trim().split('\n').filter(Boolean);
    } catch {
      return [];
    }
    const windows = [];
    for (const id of ids) {
      try {
        windows.push({ id, name: x11('xdotool', 'getwindowname', id).trim() });
      } catch {
        // The window went away between the search and the question (a menu that closed).
      }
    }
    return windows;
  }

  // Ends the session and the program (SIGTERM when the session's end left it running).
  async stop() {
    const pid = this.pid;
    try {
      await this.driver.quit();
    } catch {
      // The browser may already be gone.
    }
    if (pid && !(await waitGone(pid, 3000))) {
      try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
      await waitGone(pid, 5000);
    }
    this.driverProcess.kill('SIGTERM');
    await new Promise((r) => (this.driverProcess.exitCode !== null ? r() : this.driverProcess.once('exit', r)));
    await removeTree(this.home);
  }
}

// Starts quorin (`binary`, by default the built one) with a fresh HOME (or `home`) and an
// environment of `env` on top.
export async function startQuorin({ env = {}, home, binary = quorinBinary } = {}) {
  if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: start Xvfb first');
  home = home || fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-'));
  const port = await freePort();
  const childEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    MESA_SHADER_CACHE_DISABLE: 'true',
    // A fresh HOME has no models: the program would download them. Tests never reach the
    // public hub; a closed loopback port makes the download fail at once.
    QUOR_MODEL_HUB_URL: 'http://127.0.0.1:9',
    ...env,
  };
  let log = '';
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  driverProcess.stdout.on('data', (d) => { log += d; });
  driverProcess.stderr.on('data', (d) => { log += d; });
  await waitForPort(port, 10000);

  const caps = new Capabilities();
  caps.set('browserName', 'Quorin');
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
  const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();

  // Each window's page, once its document has loaded and its bridge is in place.
  const handles = {};
  const until = Date.now() + 15000;
  while (Object.keys(handles).length < LABELS.length && Date.now() < until) {
    for (const handle of await driver.getAllWindowHandles()) {
      if (Object.values(handles).includes(handle)) continue;
      await driver.switchTo().window(handle);
      const label = await driver.executeScript(
        `if (!window.__QUORIN__ || document.readyState !== 'complete') return null; ${RECORDER}`);
      if (label) handles[label] = handle;
    }
    if (Object.keys(handles).length < LABELS.length) await sleep(100);
  }
  return new Quorin({ home, driverProcess, driver, handles, log });
}
