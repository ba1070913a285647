// A headless KDE Plasma session for the end-to-end tests: kwin_wayland on a virtual output with
// its XWayland (where Quorin's windows go), kwin's global shortcuts (kglobalaccel), and
// xdg-desktop-portal with its KDE backend, all on a private session bus in a private runtime
// folder, started by the test and ended with it.
//
// - kwin_wayland carries a file capability (cap_sys_resource) that makes exec fail in a
//   container; a plain copy of the binary, which has none, runs. It runs as whoever runs the
//   tests, root included.
// - No screen locker (--no-lockscreen): it would take the keyboard from every window.
// - The software painter (KWIN_COMPOSE=Q): no GPU and no GL needed.
// - Keys come from kwin's fake input (tests/platform/wayland/kwin_fake_keyboard.c), so they go
//   through kwin's own input handling as a keyboard's would: global shortcuts, focus. kwin
//   offers fake input only to a program whose desktop file lists it (X-KDE-Wayland-Interfaces),
//   as the portal's KDE backend's installed one does: the session's data folder gets one for
//   the test keyboard. KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 would do without, but then kwin
//   hashes the whole executable of every client that connects, Quorin's included, before it
//   answers it: seconds for a build with debug information.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { commandLine, descendants, repoRoot, until } from './index.js';
import {
  busNameOwned, privateRuntimeDir, requireTools, SessionProcess, startSessionBus, TerminalProgram, WaylandPasteClient,
} from './wayland.js';

const KWIN = '/usr/bin/kwin_wayland';
const PORTAL = '/usr/libexec/xdg-desktop-portal';
const PORTAL_KDE = ['/usr/libexec/xdg-desktop-portal-kde', '/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde',
  '/usr/lib/aarch64-linux-gnu/libexec/xdg-desktop-portal-kde'].find((p) => fs.existsSync(p))
  || '/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde';
export const fakeKeyboardBinary = process.env.QUORIN_KWIN_FAKE_KEYBOARD
  || path.join(repoRoot, 'build', 'tests', 'kwin_fake_keyboard');
const SOCKET = 'wayland-quorin';

// Linux input codes of the keys the tests press.
export const KEY = { F2: 60, LEFTCTRL: 29, LEFTSHIFT: 42, A: 30, V: 47 };

// The Xwayland that kwin started below `pid`: its display (":1"), or null.
function xwaylandDisplay(pid) {
  for (const child of descendants(pid)) {
    const match = commandLine(child).match(/^\S*Xwayland (:\d+) /);
    if (match) return match[1];
  }
  return null;
}

export class KwinSession {
  // Fails (never skips) when a package is missing or a part of the session does not come up.
  static async start({ width = 1920, height = 1080 } = {}) {
    requireTools([KWIN, PORTAL, PORTAL_KDE, fakeKeyboardBinary, 'Xwayland', 'dbus-daemon', 'dbus-send', 'xdpyinfo', 'setpriv'],
      'run scripts/setup (kwin-wayland, xdg-desktop-portal-kde, xwayland, qtwayland5) and scripts/build');
    const session = new KwinSession(privateRuntimeDir('quorin-kwin-'));
    try {
      await session.#bringUp(width, height);
    } catch (err) {
      await session.stop();
      throw err;
    }
    return session;
  }

  constructor(dir) {
    this.dir = dir;
    this.processes = [];
  }

  async #bringUp(width, height) {
    for (const sub of ['home', 'config', 'data', 'cache']) fs.mkdirSync(path.join(this.dir, sub));
    const bus = await startSessionBus(this.dir);
    this.processes.push(bus.process);
    this.busAddress = bus.address;
    // Everything of the session keeps its settings (kwinrc, kglobalshortcutsrc) in the folder.
    this.baseEnv = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: path.join(this.dir, 'home'),
      XDG_RUNTIME_DIR: this.dir,
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      XDG_CURRENT_DESKTOP: 'KDE',
    };

    const applications = path.join(this.dir, 'data', 'applications');
    fs.mkdirSync(applications);
    fs.writeFileSync(path.join(applications, 'quorin-test-keyboard.desktop'), `[Desktop Entry]
Type=Application
Name=Quorin test keyboard
NoDisplay=true
Exec=${fs.realpathSync(fakeKeyboardBinary)}
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input
`);
    const kwin = path.join(this.dir, 'kwin_wayland');
    fs.copyFileSync(KWIN, kwin);
    fs.chmodSync(kwin, 0o755);
    this.kwin = this.#start('kwin_wayland', [kwin, '--virtual', '--xwayland', '--no-lockscreen', '--socket', SOCKET,
      '--width', String(width), '--height', String(height)], { KWIN_COMPOSE: 'Q' });
    const socket = path.join(this.dir, SOCKET);
    await this.#waitFor(() => fs.existsSync(socket), this.kwin, 'kwin to open its Wayland socket');
    await this.#waitFor(() => (this.display = xwaylandDisplay(this.kwin.pid)) !== null, this.kwin,
      'kwin to start Xwayland');
    await this.#waitFor(() => this.#xAnswers(), this.kwin, `Xwayland to answer on ${this.display}`);
    await this.#waitFor(() => busNameOwned(this.busAddress, 'org.kde.kglobalaccel'), this.kwin,
      'kwin to offer its global shortcuts (org.kde.kglobalaccel)');

    const wayland = { WAYLAND_DISPLAY: SOCKET, QT_QPA_PLATFORM: 'wayland' };
    this.portalKde = this.#start('xdg-desktop-portal-kde', [PORTAL_KDE], wayland);
    await this.#waitFor(() => busNameOwned(this.busAddress, 'org.freedesktop.impl.portal.desktop.kde'), this.portalKde,
      'the KDE portal backend');
    this.portal = this.#start('xdg-desktop-portal', [PORTAL, '--verbose'], wayland);
    await this.#waitFor(() => busNameOwned(this.busAddress, 'org.freedesktop.portal.Desktop'), this.portal,
      'xdg-desktop-portal');
  }

  #start(name, argv, extra = {}) {
    const proc = new SessionProcess(name, argv, { ...this.baseEnv, ...extra });
    this.processes.push(proc);
    return proc;
  }

  async #waitFor(check, proc, what, ms = 30000) {
    if (!(await until(() => !proc.running || check(), ms)) || !proc.running) {
      throw new Error(`timed out waiting for ${what}${proc.running ? '' : ` (${proc.name} ended)`}${proc.tail()}`);
    }
  }

  #xAnswers() {
    try {
      execFileSync('xdpyinfo', ['-display', this.display], { stdio: 'ignore', timeout: 5000 });
      return true;
    } catch {
      return false;
    }
  }

  // What a client of the session (Quorin, the paste client) finds in its environment on top of
  // the test's own (the sound daemon, HOME): the session's displays and bus.
  get env() {
    return {
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      XDG_RUNTIME_DIR: this.dir,
      WAYLAND_DISPLAY: SOCKET,
      DISPLAY: this.display,
      XDG_CURRENT_DESKTOP: 'KDE',
      XDG_SESSION_TYPE: 'wayland',
    };
  }

  // A real terminal of the session (see TerminalProgram): an X11 one on the session's XWayland,
  // or a native one.
  async terminal(name, argv) {
    const terminal = await TerminalProgram.start(name, argv, { ...process.env, ...this.env, LANG: 'C.UTF-8',
      LC_ALL: 'C.UTF-8', QT_QPA_PLATFORM: 'wayland' });
    this.processes.push(terminal);
    return terminal;
  }

  // The WM_CLASS class of the window kwin names active on its XWayland (_NET_ACTIVE_WINDOW), or
  // null (none while a Wayland window is active).
  activeX11Class() {
    const x = (...args) => execFileSync('xprop', ['-display', this.display, ...args], { encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'], timeout: 5000 });
    try {
      const id = x('-root', '_NET_ACTIVE_WINDOW').match(/window id # (0x[0-9a-f]+)/i)?.[1];
      if (!id || Number(id) === 0) return null;
      return x('-id', id, 'WM_CLASS').match(/= "[^"]*", "([^"]*)"/)?.[1] ?? null;
    } catch {
      return null;
    }
  }

  // A native Wayland window that takes the focus (see WaylandPasteClient).
  async pasteClient(args = []) {
    const client = await WaylandPasteClient.start({ ...process.env, ...this.env }, args);
    this.processes.push(client);
    return client;
  }

  // The test's keyboard: press(code) / release(code) return once kwin has handled the key.
  async keyboard() {
    const keyboard = new FakeKeyboard({ ...process.env, ...this.env });
    this.processes.push(keyboard);
    if ((await keyboard.waitForLine('ready')) === undefined) {
      throw new Error(`kwin did not accept the test keyboard${keyboard.tail()}`);
    }
    return keyboard;
  }

  // What the parts of the session said, for the message of a failure.
  logs(count = 15) {
    return this.processes.map((p) => p.tail(count)).join('');
  }

  // Ends everything the session started, the last started first, and removes its folder.
  async stop() {
    for (const proc of [...this.processes].reverse()) await proc.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

class FakeKeyboard extends SessionProcess {
  constructor(env) {
    super('the test keyboard', [fakeKeyboardBinary], env, { stdin: 'pipe' });
    this.sent = 0;
  }

  async #send(action, code) {
    this.sent += 1;
    const answered = this.sent;
    this.child.stdin.write(`${action} ${code}\n`);
    const count = () => this.lines.filter((l) => l.startsWith('ok ')).length;
    if (!(await until(() => count() >= answered || !this.running, 10000)) || count() < answered) {
      throw new Error(`the test keyboard did not ${action === 'down' ? 'press' : 'release'} key ${code}${this.tail()}`);
    }
  }

  press(code) {
    return this.#send('down', code);
  }

  release(code) {
    return this.#send('up', code);
  }

  // Presses the keys in order and releases them in reverse: a chord such as Ctrl+V.
  async chord(...codes) {
    for (const code of codes) await this.press(code);
    for (const code of [...codes].reverse()) await this.release(code);
  }

  async stop(ms) {
    if (this.running) this.child.stdin.end();
    await super.stop(ms);
  }
}
