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
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { until } from './index.js';
import {
  pasteClientBinary, privateRuntimeDir, requireTools, SessionProcess, startSessionBus, TerminalProgram,
  WaylandPasteClient,
} from './wayland.js';

export const SWAY_TEST_USER = 'quorin-test';

const TOOLS = ['sway', 'swaymsg', 'wtype', 'setpriv', 'Xwayland', 'xhost', 'dbus-daemon', 'wl-copy', 'wl-paste',
  pasteClientBinary];

// Every node of sway's tree, floating ones included.
function nodes(node) {
  return [node, ...[...(node.nodes || []), ...(node.floating_nodes || [])].flatMap(nodes)];
}

// The user sway runs as when the tests run as root (sway refuses root), created when missing.
function swayUser() {
  if (process.getuid() !== 0) return undefined;
  try {
    execFileSync('id', [SWAY_TEST_USER], { stdio: 'ignore' });
  } catch {
    execFileSync('useradd', ['--system', '--no-create-home', '--home-dir', '/nonexistent', '--shell',
      '/usr/sbin/nologin', SWAY_TEST_USER]);
  }
  return SWAY_TEST_USER;
}

export class SwaySession {
  // Fails (never skips) when a package is missing, or when sway, its XWayland or the resident
  // keyboard do not come up.
  // `config`: lines of the user's own configuration, after those of the session.
  static async start({ config = '' } = {}) {
    requireTools(TOOLS, 'run scripts/setup (sway, wtype, util-linux, xwayland, x11-xserver-utils, dbus-daemon, '
      + 'wl-clipboard) and scripts/build');
    const user = swayUser();
    const session = new SwaySession(privateRuntimeDir('quorin-sway-', user));
    try {
      await session.#start(user, config);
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
    this.processes = [];
  }

  async #start(user, userConfig) {
    const config = path.join(this.dir, 'config');
    fs.writeFileSync(config, `xwayland force\n${userConfig}`);
    this.sway = this.#run('sway', ['sway', '-c', config], {
      PATH: process.env.PATH, HOME: this.dir, XDG_RUNTIME_DIR: this.dir, SWAYSOCK: this.ipc,
      WLR_BACKENDS: 'headless', WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman',
    }, { user });
    const socket = () => fs.readdirSync(this.dir).find((n) => /^wayland-\d+$/.test(n)) || '';
    const up = await until(() => {
      if (!this.sway.running) return true;
      this.wayland = socket() ? path.join(this.dir, socket()) : '';
      return this.wayland !== '' && fs.existsSync(this.ipc) && this.tryMsg('-t', 'get_version') !== null;
    }, 20000);
    if (!up || !this.sway.running) throw new Error(`sway did not come up in ${this.dir}${this.sway.tail()}`);

    // sway's own environment names its XWayland display; the file appears once root may use it.
    const displayFile = path.join(this.dir, 'display');
    this.msg('exec', `xhost +si:localuser:root >"$XDG_RUNTIME_DIR/xhost.log" 2>&1 && echo "$DISPLAY" >"${displayFile}.new" `
      + `&& mv "${displayFile}.new" "${displayFile}"`);
    if (!(await until(() => fs.existsSync(displayFile), 20000))) {
      throw new Error(`sway's XWayland did not let root in${this.sway.tail()}`);
    }
    this.display = fs.readFileSync(displayFile, 'utf8').trim();

    const bus = await startSessionBus(this.dir);
    this.processes.push(bus.process);
    this.busAddress = bus.address;

    const keyboard = this.#run('the resident keyboard', ['wtype', '-s', '3600000']);
    if (!(await until(() => this.tryMsg('-t', 'get_inputs')?.includes('"keyboard"') || !keyboard.running, 20000))
      || !keyboard.running) {
      throw new Error(`the resident keyboard did not appear${keyboard.tail()}`);
    }
  }

  // A process of the session, with `env` (by default a client's: the test's environment and
  // the session's) and `options` of SessionProcess.
  #run(name, argv, env = { ...process.env, ...this.env() }, options = {}) {
    const proc = new SessionProcess(name, argv, env, options);
    this.processes.push(proc);
    return proc;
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
  async typeInBackground(...args) {
    const wtype = this.#run(`wtype ${args.join(' ')}`, ['wtype', ...args]);
    const { code, signal } = await wtype.exited;
    if (code !== 0) throw new Error(`${wtype.name} failed: ${code ?? signal}${wtype.tail()}`);
  }

  // Puts `text` on the session's clipboard as a Wayland client does (wl-copy, which serves it
  // until another client takes the clipboard).
  async setClipboard(text) {
    const wlCopy = this.#run('wl-copy', ['wl-copy', '--foreground', text]);
    if (!(await until(() => this.clipboardText() === text, 10000))) {
      throw new Error(`the clipboard did not take "${text}"${wlCopy.tail()}`);
    }
  }

  // The same for the primary selection.
  async setPrimary(text) {
    const wlCopy = this.#run('wl-copy --primary', ['wl-copy', '--primary', '--foreground', text]);
    if (!(await until(() => this.primaryText() === text, 10000))) {
      throw new Error(`the primary selection did not take "${text}"${wlCopy.tail()}`);
    }
  }

  // The clipboard's text as a Wayland client reads it (wl-paste), null when it holds none.
  clipboardText() {
    return this.#selectionText([]);
  }

  primaryText() {
    return this.#selectionText(['--primary']);
  }

  #selectionText(args) {
    try {
      return execFileSync('wl-paste', ['--no-newline', ...args], { env: { ...process.env, ...this.env() }, encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'], timeout: 5000 });
    } catch {
      return null;
    }
  }

  // A real terminal of the session (see TerminalProgram): a native Wayland one, or an X11 one
  // on the session's XWayland.
  async terminal(name, argv) {
    const env = { ...process.env, ...this.programEnv(), XDG_RUNTIME_DIR: this.dir, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8',
      QT_QPA_PLATFORM: 'wayland' };
    const terminal = await TerminalProgram.start(name, argv, env);
    this.processes.push(terminal);
    return terminal;
  }

  // The app_id of a native window, the X11 class of an XWayland one.
  static appOf(view) {
    return view?.app_id ?? view?.window_properties?.class ?? null;
  }

  // A native Wayland window that takes the focus (see WaylandPasteClient).
  async pasteClient(...args) {
    const client = await WaylandPasteClient.start({ ...process.env, ...this.env() }, args);
    this.processes.push(client);
    return client;
  }

  // Ends every process of the session, the last started first (sway takes its XWayland along),
  // and removes its folder.
  async stop() {
    for (const proc of [...this.processes].reverse()) await proc.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
