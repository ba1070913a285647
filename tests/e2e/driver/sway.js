// A headless sway session of the test's own, with its XWayland, as a user's Wayland desktop:
// native Wayland clients on it, the program's X11 windows on its XWayland, keys typed by a
// virtual keyboard (wtype) as a person types them.
//
// sway refuses to run as root. When the tests run as root (CI does), sway runs as the system
// user "quorin-test" (created with useradd when missing) through setpriv, in a private 0700
// runtime folder owned by that user; root's clients reach its sockets there (WAYLAND_DISPLAY is
// the absolute path of sway's socket, SWAYSOCK the IPC socket named at its start). The backend
// is headless with no input devices and the pixman renderer. XWayland starts with sway
// ("xwayland force", so it stays up between clients); its display, which sway puts in the
// environment of what it starts, is read through `swaymsg exec`, which also lets root's X
// clients in (`xhost +si:localuser:root`, run as sway's user). Without an input device the seat
// has no keyboard and no window gets the keyboard focus, so a resident `wtype -s` that sleeps
// for the whole test holds a virtual keyboard open. The session has a D-Bus session bus of its
// own on which nothing can be started: no desktop portal answers, as in a sway session without
// one, and nothing a program would start on an X11-launched bus outlives the test.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { alive, eachLine, repoRoot, sleep, until } from './index.js';

export const SWAY_TEST_USER = 'quorin-test';
export const waylandPasteClientBinary = process.env.QUORIN_WAYLAND_PASTE_CLIENT
  || path.join(repoRoot, 'build', 'tests', 'wayland_paste_client');

const TOOLS = [
  ['sway', 'sway'], ['swaymsg', 'sway'], ['wtype', 'wtype'], ['setpriv', 'util-linux'], ['Xwayland', 'xwayland'],
  ['xhost', 'x11-xserver-utils'], ['dbus-daemon', 'dbus-daemon'], ['wl-copy', 'wl-clipboard'], ['wl-paste', 'wl-clipboard'],
];

const BUS_CONFIG = (socket) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

function installed(tool) {
  try {
    execFileSync('which', [tool], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Every node of sway's tree, floating ones included.
function nodes(node) {
  return [node, ...[...(node.nodes || []), ...(node.floating_nodes || [])].flatMap(nodes)];
}

// A child process whose standard output is kept as lines.
class Lines {
  constructor(child) {
    this.process = child;
    this.lines = [];
    eachLine(child.stdout, (line) => this.lines.push(line));
  }

  // Waits until a line printed after the first `from` lines satisfies `match` (a string is
  // the exact line); answers that line, or undefined.
  async waitFor(match, { from = 0, ms = 10000 } = {}) {
    const test = typeof match === 'string' ? (l) => l === match : match;
    const found = () => this.lines.slice(from).find(test);
    await until(() => found() !== undefined, ms);
    return found();
  }
}

export class SwaySession {
  // Throws with the package to install when a tool is missing, or when sway, its XWayland or
  // the resident keyboard do not come up.
  static async start() {
    const missing = TOOLS.filter(([tool]) => !installed(tool));
    if (missing.length) {
      throw new Error(`${missing.map(([t]) => t).join(', ')} not installed: run scripts/setup (packages `
        + `${[...new Set(missing.map(([, p]) => p))].join(', ')})`);
    }
    const session = new SwaySession(fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-sway-')));
    try {
      await session.#start();
      return session;
    } catch (err) {
      await session.stop();
      throw err;
    }
  }

  constructor(dir) {
    this.dir = dir;
    this.ipc = path.join(dir, 'ipc.sock');
    this.wayland = '';
    this.display = '';
    this.busAddress = '';
    this.children = [];
  }

  async #start() {
    const config = path.join(this.dir, 'config');
    fs.writeFileSync(config, 'xwayland force\n');
    let argv = ['sway', '-c', config];
    if (process.getuid() === 0) {
      try {
        execFileSync('id', [SWAY_TEST_USER], { stdio: 'ignore' });
      } catch {
        execFileSync('useradd', ['--system', '--no-create-home', '--home-dir', '/nonexistent', '--shell',
          '/usr/sbin/nologin', SWAY_TEST_USER]);
      }
      execFileSync('chown', [`${SWAY_TEST_USER}:${SWAY_TEST_USER}`, this.dir]);
      argv = ['setpriv', `--reuid=${SWAY_TEST_USER}`, `--regid=${SWAY_TEST_USER}`, '--clear-groups', '--', ...argv];
    }
    const log = fs.openSync(path.join(this.dir, 'sway.log'), 'w');
    this.sway = spawn(argv[0], argv.slice(1), {
      env: {
        PATH: process.env.PATH, HOME: this.dir, XDG_RUNTIME_DIR: this.dir, SWAYSOCK: this.ipc,
        WLR_BACKENDS: 'headless', WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman',
      },
      stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    this.children.push(this.sway);
    const socket = () => fs.readdirSync(this.dir).find((n) => /^wayland-\d+$/.test(n)) || '';
    const up = await until(() => {
      if (this.sway.exitCode !== null) return true;
      this.wayland = socket() ? path.join(this.dir, socket()) : '';
      return this.wayland !== '' && fs.existsSync(this.ipc) && this.tryMsg('-t', 'get_version') !== null;
    }, 20000);
    if (!up || this.sway.exitCode !== null) throw new Error(`sway did not come up in ${this.dir}${this.logTail()}`);

    // sway's own environment names its XWayland display; the file appears once root may use it.
    const displayFile = path.join(this.dir, 'display');
    this.msg('exec', `xhost +si:localuser:root >"$XDG_RUNTIME_DIR/xhost.log" 2>&1 && echo "$DISPLAY" >"${displayFile}.new" `
      + `&& mv "${displayFile}.new" "${displayFile}"`);
    if (!(await until(() => fs.existsSync(displayFile), 20000))) {
      throw new Error(`sway's XWayland did not let root in${this.logTail()}`);
    }
    this.display = fs.readFileSync(displayFile, 'utf8').trim();

    const bus = path.join(this.dir, 'bus');
    fs.writeFileSync(path.join(this.dir, 'bus.conf'), BUS_CONFIG(bus));
    this.children.push(spawn('dbus-daemon', ['--config-file', path.join(this.dir, 'bus.conf'), '--nofork'],
      { stdio: 'ignore' }));
    if (!(await until(() => fs.existsSync(bus), 10000))) throw new Error('the session bus did not start');
    this.busAddress = `unix:path=${bus}`;

    this.keyboard = spawn('wtype', ['-s', '3600000'], { env: { ...process.env, ...this.env() }, stdio: 'ignore' });
    this.children.push(this.keyboard);
    if (!(await until(() => this.tryMsg('-t', 'get_inputs')?.includes('"keyboard"'), 20000))) {
      throw new Error('the resident keyboard did not appear');
    }
  }

  logTail() {
    try {
      return `\nsway's log:\n${fs.readFileSync(path.join(this.dir, 'sway.log'), 'utf8').trimEnd().split('\n').slice(-15).join('\n')}`;
    } catch {
      return '';
    }
  }

  // What a client of this session needs in its environment.
  env() {
    return { WAYLAND_DISPLAY: this.wayland, SWAYSOCK: this.ipc, XDG_RUNTIME_DIR: this.dir };
  }

  // What a program started in this session finds in its environment: the Wayland display,
  // sway's IPC, XWayland's display and the session bus (its runtime folder stays its own).
  programEnv() {
    return { WAYLAND_DISPLAY: this.wayland, SWAYSOCK: this.ipc, DISPLAY: this.display,
      DBUS_SESSION_BUS_ADDRESS: this.busAddress };
  }

  // swaymsg's output; throws when it fails.
  msg(...args) {
    return execFileSync('swaymsg', args, { env: { ...process.env, ...this.env() }, encoding: 'utf8' });
  }

  tryMsg(...args) {
    try {
      return this.msg(...args);
    } catch {
      return null;
    }
  }

  // Every window of the session (sway's tree nodes that hold a view): { name, pid, shell,
  // focused, visible, window }.
  views() {
    return nodes(JSON.parse(this.msg('-t', 'get_tree'))).filter((n) => n.pid);
  }

  // The window with the keyboard focus, or undefined.
  focused() {
    return this.views().find((v) => v.focused);
  }

  // Runs an X client on sway's XWayland; its standard output.
  x11(cmd, ...args) {
    return execFileSync(cmd, args, { env: { ...process.env, DISPLAY: this.display }, encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'] });
  }

  // The X windows of process `pid` on sway's XWayland named `name` (a regular expression),
  // only those on the screen when `visible`.
  xWindows(pid, name = '.*', { visible = false } = {}) {
    try {
      return this.x11('xdotool', 'search', '--all', ...(visible ? ['--onlyvisible'] : []), '--pid', String(pid),
        '--name', name).trim().split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  // Types with a virtual keyboard of its own, as wtype's arguments say ("-M ctrl -k v -m ctrl").
  type(...args) {
    execFileSync('wtype', args, { env: { ...process.env, ...this.env() }, stdio: 'ignore' });
  }

  // The same, without waiting: answers a promise of wtype's exit.
  typeInBackground(...args) {
    const child = spawn('wtype', args, { env: { ...process.env, ...this.env() }, stdio: 'ignore' });
    this.children.push(child);
    return new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`wtype ${args.join(' ')} failed: ${code}`))));
    });
  }

  // Puts `text` on the session's clipboard as a Wayland client does (wl-copy, which serves it
  // until another client takes the clipboard).
  async setClipboard(text) {
    const child = spawn('wl-copy', ['--foreground', text], { env: { ...process.env, ...this.env() }, stdio: 'ignore' });
    this.children.push(child);
    if (!(await until(() => this.clipboardText() === text, 10000))) throw new Error(`the clipboard did not take "${text}"`);
  }

  // The clipboard's text as a Wayland client reads it (wl-paste), null when it holds none.
  clipboardText() {
    try {
      return execFileSync('wl-paste', ['--no-newline'], { env: { ...process.env, ...this.env() }, encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'], timeout: 5000 });
    } catch {
      return null;
    }
  }

  // The native Wayland window of tests/platform/wayland/paste_client.c with `args`, once it
  // holds the keyboard focus. Its lines: "ready", "paste:<text>", "key:<keysym>".
  async pasteClient(...args) {
    const client = new Lines(spawn(waylandPasteClientBinary, args,
      { env: { ...process.env, ...this.env() }, stdio: ['ignore', 'pipe', 'inherit'] }));
    this.children.push(client.process);
    if (!(await client.waitFor('ready'))) throw new Error(`the paste client did not get the keyboard focus (${waylandPasteClientBinary})`);
    return client;
  }

  // Ends every process of the session (sway takes its XWayland along) and removes its folder.
  async stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    const pids = this.children.map((c) => c.pid).filter(Boolean);
    if (!(await until(() => !pids.some(alive), 10000))) {
      for (const pid of pids) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
      await sleep(200);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
