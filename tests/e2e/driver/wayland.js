// What the Wayland sessions of the end-to-end tests share: a private runtime folder, a private
// D-Bus session bus, the processes a session starts (each with its output kept for the message
// of a failure), and the native Wayland window that reads the clipboard on Ctrl+V.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { alive, eachLine, repoRoot, until } from './index.js';

// tests/platform/wayland/paste_client.c, built with the tests.
export const pasteClientBinary = process.env.QUORIN_WAYLAND_PASTE_CLIENT
  || path.join(repoRoot, 'build', 'tests', 'wayland_paste_client');

// Fails (never skips) when one of `tools` (program names or absolute paths) is missing.
export function requireTools(tools, hint) {
  const missing = tools.filter((tool) => {
    if (path.isAbsolute(tool)) return !fs.existsSync(tool);
    try {
      execFileSync('sh', ['-c', 'command -v "$1"', 'sh', tool], { stdio: 'ignore' });
      return false;
    } catch {
      return true;
    }
  });
  if (missing.length) throw new Error(`missing: ${missing.join(', ')} (${hint})`);
}

// A fresh folder only its owner can enter, as XDG_RUNTIME_DIR must be; `owner` (a user with a
// group of the same name) makes it that user's, for a session that runs as that user.
export function privateRuntimeDir(prefix, owner) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o700);
  if (owner) execFileSync('chown', ['--', `${owner}:${owner}`, dir]);
  return dir;
}

// A process of the session: its output lines (standard output and error) are kept, in order.
// It ends with the test process too, should that end without stopping it (a run cut off):
// `setpriv --pdeathsig` asks the kernel to send it SIGTERM then. `user` runs it as that user
// (and its group of the same name), changed by the same setpriv: the kernel forgets the
// parent-death signal when the user changes after it was set.
export class SessionProcess {
  constructor(name, argv, env, { stdin = 'ignore', user } = {}) {
    this.name = name;
    this.lines = [];
    const as = user ? [`--reuid=${user}`, `--regid=${user}`, '--clear-groups'] : [];
    this.child = spawn('setpriv', ['--pdeathsig', 'SIGTERM', ...as, '--', ...argv],
      { env, stdio: [stdin, 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    for (const stream of [this.child.stdout, this.child.stderr]) eachLine(stream, (line) => this.lines.push(line));
  }

  get pid() {
    return this.child.pid;
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // Waits until a line after the first `from` satisfies `match` (a string for an exact line, a
  // RegExp, or a function of the line); answers that line, or undefined when the process ended
  // first or `ms` passed.
  async waitForLine(match, { from = 0, ms = 10000 } = {}) {
    let test = match;
    if (typeof match === 'string') test = (l) => l === match;
    else if (match instanceof RegExp) test = (l) => match.test(l);
    const found = () => this.lines.slice(from).find(test);
    await until(() => found() !== undefined || !this.running, ms);
    return found();
  }

  // The last lines, for the message of a failure.
  tail(count = 15) {
    return `\n--- last lines of ${this.name} ---\n${this.lines.slice(-count).join('\n')}`;
  }

  // SIGTERM, SIGKILL after `ms` when it is still there.
  async stop(ms = 5000) {
    if (!this.running) return;
    this.child.kill('SIGTERM');
    if (!(await until(() => !alive(this.pid), ms))) this.child.kill('SIGKILL');
    await this.exited;
  }
}

// A D-Bus session bus of its own, listening in `dir`: { address, process }.
export async function startSessionBus(dir) {
  const socket = path.join(dir, 'bus');
  const config = path.join(dir, 'session-bus.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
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
`);
  const process = new SessionProcess('dbus-daemon', ['dbus-daemon', `--config-file=${config}`, '--nofork'], {
    PATH: globalThis.process.env.PATH,
  });
  if (!(await until(() => fs.existsSync(socket) || !process.running, 10000)) || !process.running) {
    await process.stop();
    throw new Error(`the session bus did not start${process.tail()}`);
  }
  return { address: `unix:path=${socket}`, process };
}

// Whether `name` has an owner on the bus at `address`.
export function busNameOwned(address, name) {
  try {
    const reply = execFileSync('dbus-send', [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    return /boolean true/.test(reply);
  } catch {
    return false;
  }
}

// The native Wayland window of tests/platform/wayland/paste_client.c, started with `env` (its
// display) and `args` (`['--set', 'OLD']` puts OLD on the clipboard once it has the focus;
// `['--keys']` prints "key:<keysym>" for each key pressed), once it holds the keyboard focus:
// `pastes()` are the texts it read on each Ctrl+V; `keys()` the keys the compositor sent it, as
// libwayland's protocol trace (WAYLAND_DEBUG) shows them; `said(from)` its own lines.
export class WaylandPasteClient extends SessionProcess {
  static async start(env, args = []) {
    const client = new WaylandPasteClient('the Wayland paste client', [pasteClientBinary, ...args],
      { ...env, WAYLAND_DEBUG: 'client' });
    if ((await client.waitForLine('ready', { ms: 20000 })) === undefined) {
      await client.stop();
      throw new Error(`the Wayland paste client did not get the keyboard focus${client.tail()}`);
    }
    return client;
  }

  pastes() {
    return this.lines.filter((l) => l.startsWith('paste:')).map((l) => l.slice('paste:'.length));
  }

  // Each wl_keyboard.key event: { code (Linux input code), pressed }.
  keys() {
    return this.lines.map((l) => l.match(/ wl_keyboard@\d+\.key\(\d+, \d+, (\d+), (\d+)\)$/))
      .filter(Boolean).map(([, code, state]) => ({ code: Number(code), pressed: state === '1' }));
  }

  // Its lines after the first `from`, without the protocol trace.
  said(from = 0) {
    return this.lines.slice(from).filter((l) => !/^\[\s*\d+\.\d+\]/.test(l));
  }

  // The tail without the protocol trace, for the message of a failure.
  tail(count = 15) {
    return `\n--- last lines of ${this.name} ---\n${this.said().slice(-count).join('\n')}`;
  }
}

// A real terminal program of the session (foot, konsole, xterm...) running a shell that writes
// what reaches it, byte by byte as it is typed or pasted, into a file: what a person would see
// arrive at the program inside the terminal. `argv` starts the terminal with the command after
// it ("foot", "konsole -e", "xterm -e"); `text()` reads back what arrived.
export class TerminalProgram extends SessionProcess {
  static async start(name, argv, env) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-terminal-'));
    const typed = path.join(dir, 'typed');
    const ready = path.join(dir, 'ready');
    const script = `stty -icanon min 1 time 0 && : >"${ready}" && exec cat >"${typed}"`;
    const terminal = new TerminalProgram(name, [...argv, 'sh', '-c', script], env);
    terminal.dir = dir;
    terminal.typed = typed;
    if (!(await until(() => fs.existsSync(ready) || !terminal.running, 30000)) || !terminal.running) {
      await terminal.stop();
      throw new Error(`${name} did not start its shell${terminal.tail()}`);
    }
    return terminal;
  }

  text() {
    try {
      return fs.readFileSync(this.typed, 'utf8');
    } catch {
      return '';
    }
  }

  async stop(ms) {
    await super.stop(ms);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
