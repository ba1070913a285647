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

// Polls `check` until it holds or `ms` have passed; answers its last value. The default is
// the driver's look-up deadline: on a busy machine a window may take seconds to map.
export async function until(check, ms = LOOKUP_DEADLINE_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await sleep(50);
  }
  return check();
}

// How long a driver call may wait on the program before it fails: a window look-up, and a
// script or command (a little longer than the session's script timeout of 30 s, so that
// WebKitWebDriver's own answer to a script that never ends arrives first).
export const LOOKUP_DEADLINE_MS = 10000;
export const CALL_DEADLINE_MS = 35000;

// Runs `work()` and fails when it has not settled within `ms`, or when it fails itself; the
// error names `what` and ends with `context()` (the last lines of the program's log). An
// error that already went through here passes on unchanged.
export async function withDeadline(work, ms, what, context = () => '') {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error(`${what}: no answer within ${ms} ms`), { timedOut: true })), ms);
  });
  try {
    return await Promise.race([Promise.resolve().then(work), expired]);
  } catch (err) {
    if (err?.driverCall) throw err;
    const message = err?.timedOut ? err.message : `${what} failed: ${err?.name || 'Error'}: ${err?.message || '(no message)'}`;
    throw Object.assign(new Error(`${message}${context()}`), { cause: err, driverCall: true, timedOut: !!err?.timedOut });
  } finally {
    clearTimeout(timer);
  }
}

// The last lines of the log in `dataDir`, for the message of a call that failed.
function logTail(dataDir, lines = 20) {
  let text = '';
  try {
    text = fs.readFileSync(path.join(dataDir, 'logs', 'Quorin.log'), 'utf8');
  } catch {
    return '\n(no Quorin.log yet)';
  }
  return `\nlast lines of Quorin.log:\n${text.trimEnd().split('\n').slice(-lines).join('\n')}`;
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
    if (!alive(pid)) return true;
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

// Calls `each(line)` for every whole line the readable `stream` gives (text, without its end).
export function eachLine(stream, each) {
  let partial = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    for (const line of parts) each(line);
  });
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

// Whether the X window is mapped and viewable; a window that no longer exists is not.
export function isMapped(id) {
  try {
    return /Map State: IsViewable/.test(x11('xwininfo', '-id', id));
  } catch {
    return false;
  }
}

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

  // Runs one driver call for the window `label` under a deadline.
  call(label, what, work, ms = CALL_DEADLINE_MS) {
    return withDeadline(work, ms, `${what} (window ${label})`, () => logTail(this.dataDir));
  }

  async page(label) {
    const handle = this.handles[label];
    if (!handle) throw new Error(`no page for window ${label}`);
    // The switch waits for the page's web process, which may be busy drawing (a share image).
    await this.call(label, 'switching to the page', () => this.driver.switchTo().window(handle));
  }

  // Runs a script in the page of `label` (a function body; `arguments` as WebDriver gives).
  // `ms` bounds the whole call.
  async script(label, body, ...args) {
    return this.scriptWithin(CALL_DEADLINE_MS, label, body, ...args);
  }

  async scriptWithin(ms, label, body, ...args) {
    await this.page(label);
    const first = body.trim().split('\n')[0].slice(0, 60);
    return this.call(label, `script "${first}"`, () => this.driver.executeScript(body, ...args), ms);
  }

  // invoke() from the page of `label`: {ok: true, value} or {ok: false, value}.
  async invoke(label, cmd, args = {}, { ms = CALL_DEADLINE_MS } = {}) {
    await this.page(label);
    return this.call(label, `invoke ${cmd}`, () => this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__QUORIN__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (value) => done({ ok: false, value }));`,
      cmd, args), ms);
  }

  // The events the page of `label` received since start (or the last clearEvents).
  async events(label) {
    return this.script(label, 'return window.__e2eEvents.slice();');
  }

  async clearEvents() {
    for (const label of Object.keys(this.handles)) await this.script(label, 'window.__e2eEvents.length = 0;');
  }

  // Waits until `predicate(events of label)` holds.
  async waitForEvents(label, predicate, ms = LOOKUP_DEADLINE_MS) {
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

  async waitForLog(fragment, ms = LOOKUP_DEADLINE_MS) {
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

  // Ends the session and the program (SIGTERM when the session's end left it running), then
  // WebKitWebDriver with whatever it started; the HOME is removed unless `keepHome` (for a
  // start again on the same files).
  async stop({ keepHome = false } = {}) {
    const pid = this.pid;
    try {
      await withDeadline(() => this.driver.quit(), LOOKUP_DEADLINE_MS, 'ending the session');
    } catch {
      // The browser may already be gone, or no longer answer: the processes end below.
    }
    if (pid && !(await waitGone(pid, 3000))) {
      try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
      await waitGone(pid, 5000);
    }
    await endProcessTree(this.driverProcess);
    if (!keepHome) await removeTree(this.home);
  }
}

// Every process below `pid` (the program below WebKitWebDriver, its web processes below it).
export function descendants(pid) {
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { return []; }
  const found = [];
  for (const task of tasks) {
    let children = [];
    try {
      children = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch { /* the thread ended */ }
    for (const child of children) found.push(child, ...descendants(child));
  }
  return found;
}

// The command line of a process, '' when it is gone.
export function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
  } catch {
    return '';
  }
}

// A process that has ended but is not yet reaped (a zombie) counts as gone.
export function alive(pid) {
  try {
    return !/^\d+ \(.*\) Z/s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// Ends WebKitWebDriver and every process it started: SIGTERM first, SIGKILL for whatever is
// left after a few seconds. The tree is read before the first signal, since an orphan no
// longer shows below its old parent.
async function endProcessTree(child) {
  const pids = [child.pid, ...descendants(child.pid)];
  const exited = child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve() : new Promise((r) => child.once('exit', r));
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    for (const pid of pids) {
      try { process.kill(pid, signal); } catch { /* gone */ }
    }
    const end = Date.now() + 5000;
    while (pids.some(alive) && Date.now() < end) await sleep(50);
    if (!pids.some(alive)) break;
  }
  await exited;
}

// Starts quorin (`binary`, by default the built one) with a fresh HOME (or `home`) and an
// environment of `env` on top; `sessionMs` bounds the start of the WebDriver session.
export async function startQuorin(options = {}) {
  try {
    return await startOnce(options);
  } catch (err) {
    // On a loaded machine WebKitWebDriver now and then loses a session it has just made
    // (NoSuchSessionError while the windows are listed, the program still running). That is
    // the harness's, not the program's: start once more, and fail for good the second time.
    if (!/NoSuchSessionError/.test(err.message)) throw err;
    process.stderr.write(`startQuorin: the WebDriver session was lost while starting; starting again\n`);
    return startOnce(options);
  }
}

async function startOnce({ env = {}, home, binary = quorinBinary, sessionMs = CALL_DEADLINE_MS } = {}) {
  if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: start Xvfb first');
  const ownHome = !home;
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
  const dataDir = path.join(home, '.local/share/Quorin');
  const context = () => logTail(dataDir);
  let driver;
  try {
    await waitForPort(port, 10000);
    const caps = new Capabilities();
    caps.set('browserName', 'Quorin');
    caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
    driver = await withDeadline(
      () => new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build(),
      sessionMs, 'starting the session', context);
    const handles = await findPages(driver, context);
    return new Quorin({ home, driverProcess, driver, handles, log });
  } catch (err) {
    // Nothing of a start that failed stays behind to keep the test run alive.
    if (driver) await withDeadline(() => driver.quit(), LOOKUP_DEADLINE_MS, 'ending the session').catch(() => {});
    await endProcessTree(driverProcess);
    if (ownHome) await removeTree(home);
    if (log.trim()) err.message += `\nWebKitWebDriver said:\n${log.trimEnd().split('\n').slice(-10).join('\n')}`;
    throw err;
  }
}

// Each window's page, once its document has loaded and its bridge is in place: label ->
// window handle. A window may appear (the guide at first start) or its page may be replaced
// while the windows are looked at; such a window is looked at again in the next round.
async function findPages(driver, context, ms = 30000) {
  const handles = {};
  const missing = () => LABELS.filter((label) => !handles[label]);
  let lastError;
  const until = Date.now() + ms;
  while (missing().length > 0 && Date.now() < until) {
    const all = await withDeadline(() => driver.getAllWindowHandles(), LOOKUP_DEADLINE_MS, 'listing the windows', context);
    for (const handle of all) {
      if (Object.values(handles).includes(handle)) continue;
      try {
        await withDeadline(() => driver.switchTo().window(handle), LOOKUP_DEADLINE_MS, `switching to window ${handle}`, context);
        const label = await withDeadline(() => driver.executeScript(
          `if (!window.__QUORIN__ || document.readyState !== 'complete') return null; ${RECORDER}`),
        LOOKUP_DEADLINE_MS, `looking at the page of window ${handle}`, context);
        if (label) handles[label] = handle;
      } catch (err) {
        if (err.timedOut) throw err;
        lastError = err;
      }
    }
    if (missing().length > 0) await sleep(100);
  }
  if (missing().length > 0) {
    throw new Error(`the pages of ${missing().join(', ')} did not load within ${ms} ms`
      + (lastError ? ` (last error: ${lastError.message.split('\n')[0]})` : '') + context());
  }
  return handles;
}
