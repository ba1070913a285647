// A tray host for the tests (trayer) and the way to the program's icon in it.
import { spawn, execFileSync } from 'node:child_process';
import { geometry, LOOKUP_DEADLINE_MS, sleep, until } from './index.js';
import { pixels } from './screen.js';

export function trayerAvailable() {
  try {
    execFileSync('sh', ['-c', 'command -v trayer'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Starts trayer in the top-left corner of the display.
export async function startTrayHost() {
  const proc = spawn('trayer', ['--edge', 'top', '--align', 'left', '--widthtype', 'pixel', '--width', '120',
    '--height', '28', '--SetDockType', 'true', '--transparent', 'false'], { stdio: 'ignore', env: process.env });
  // Ready once its panel is on the screen (a program started earlier finds the tray later too).
  const ready = await until(() => {
    try {
      return /"panel": \("panel" "trayer"\)/.test(execFileSync('xwininfo', ['-root', '-tree'],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
    } catch {
      return false;
    }
  });
  if (!ready) {
    proc.kill('SIGKILL');
    throw new Error('trayer did not show its panel');
  }
  return {
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    },
  };
}

// The centre of the program's icon inside trayer's panel, once it is embedded.
export async function trayIconCentre(ms = 10000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    // A window that goes away while xwininfo walks the tree fails the whole walk: walk again.
    let tree;
    try {
      tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
        .split('\n');
    } catch {
      await sleep(100);
      continue;
    }
    const panel = tree.findIndex((l) => /"panel": \("panel" "trayer"\)/.test(l));
    if (panel >= 0) {
      for (const line of tree.slice(panel + 1, panel + 8)) {
        const m = line.match(/"quorin": \("quorin" "Quorin"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
        if (m) return { x: +m[3] + Math.floor(+m[1] / 2), y: +m[4] + Math.floor(+m[2] / 2) };
      }
    }
    await sleep(100);
  }
  throw new Error('the tray icon did not appear in trayer');
}

// The entries of the program's tray menu, top to bottom (no separators: one height each).
export const TRAY_MENU = ['主窗口', '词典', '快捷键', '设置', '使用引导', '退出'];

// Opens the icon's menu with a right click and clicks the entry `label`, as a person does:
// the pointer goes onto the entry where the menu window shows it, the click comes once the
// entry is drawn highlighted under the pointer, and the pick counts once the menu is gone.
// That holds whether or not the menu holds the pointer grab yet: the pointer is over the
// menu's own window either way, while keys typed before the keyboard grab would be lost.
export async function pickTrayItem(icon, label, ms = LOOKUP_DEADLINE_MS) {
  const index = TRAY_MENU.indexOf(label);
  if (index < 0) throw new Error(`no tray menu entry ${label}`);
  const before = new Set(openMenus());
  execFileSync('xdotool', ['mousemove', String(icon.x), String(icon.y), 'click', '3']);
  const opened = Date.now();
  let menu;
  const deadline = Date.now() + ms;
  while (!(menu = openMenus().find((id) => !before.has(id)))) {
    if (Date.now() > deadline) throw new Error(`the tray menu did not open within ${ms} ms`);
    await sleep(50);
  }
  const g = geometry(menu);
  const rowHeight = g.h / TRAY_MENU.length;
  // A few pixels in from the left edge: the entry's background, left of its text.
  const x = g.x + 4;
  const row = (i) => g.y + Math.floor((i + 0.5) * rowHeight);
  const other = index === 0 ? 1 : 0;
  execFileSync('xdotool', ['mousemove', String(x), String(row(index))]);
  // Highlighted: the entry under the pointer no longer looks like another entry.
  if (!await until(() => {
    const [target, plain] = pixels([[x, row(index)], [x, row(other)]]);
    return target !== plain;
  }, ms)) throw new Error(`the tray menu entry ${label} was not highlighted within ${ms} ms`);
  // GTK takes a release within half a second of the opening click as the end of that click.
  const settle = 600 - (Date.now() - opened);
  if (settle > 0) await sleep(settle);
  execFileSync('xdotool', ['click', '1']);
  if (!await until(() => !openMenus().includes(menu), ms)) {
    throw new Error(`the tray menu stayed open after a click on ${label}`);
  }
}

// The viewable override-redirect windows under the root of a menu's size (GTK also maps
// 1x1 and 10x10 helper windows). GTK keeps a menu's window between showings.
function openMenus() {
  const text = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const sized = [...text.matchAll(/^\s+(0x[0-9a-f]+) .*?\s(\d+)x(\d+)[+-]/gm)].filter((m) => +m[3] >= 40);
  return sized.map((m) => m[1]).filter((id) => {
    try {
      const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      return /Map State: IsViewable/.test(info) && /Override Redirect State: yes/.test(info);
    } catch {
      return false;
    }
  });
}

export function clickTrayIcon(icon) {
  execFileSync('xdotool', ['mousemove', String(icon.x), String(icon.y), 'click', '1']);
}

// --- StatusNotifier --------------------------------------------------------------------
// A private session bus with a StatusNotifier watcher (status-notifier-watcher, Debian's
// haskell-status-notifier-item-utils), and the way to a registered item's menu (dbusmenu).

const WATCHER = ['--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher'];

export function watcherAvailable() {
  try {
    execFileSync('sh', ['-c', 'command -v status-notifier-watcher && command -v dbus-daemon && command -v gdbus'],
      { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

function stopProcess(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  proc.kill('SIGTERM');
  return new Promise((r) => proc.once('exit', r));
}

// Starts a session bus of the test's own; `env` names it to the programs that should use it.
export async function startSessionBus() {
  const proc = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon printed no address')), 10000);
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.split('\n')[0].trim());
      }
    });
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  const watchers = [];
  return {
    address,
    env,
    // Runs gdbus on this bus; its standard output.
    gdbus(...args) {
      return execFileSync('gdbus', args, { encoding: 'utf8', env, stdio: ['ignore', 'pipe', 'pipe'] });
    },
    // Starts a StatusNotifier watcher on this bus and waits until it owns its name.
    async startWatcher() {
      const watcher = spawn('status-notifier-watcher', [], { stdio: 'ignore', env });
      watchers.push(watcher);
      for (let i = 0; i < 100; i++) {
        const owned = this.gdbus('call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
          '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.kde.StatusNotifierWatcher');
        if (owned.includes('true')) return;
        await sleep(100);
      }
      throw new Error('the StatusNotifier watcher did not take its name');
    },
    // The registered items as { service, path }; none while no watcher runs.
    items() {
      let text;
      try {
        text = this.gdbus('call', '--session', ...WATCHER, '--method', 'org.freedesktop.DBus.Properties.Get',
          'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems');
      } catch (err) {
        if (/ServiceUnknown/.test(err.stderr)) return [];
        throw err;
      }
      return [...text.matchAll(/'([^']+)'/g)].map(([, entry]) => {
        const slash = entry.indexOf('/');
        if (slash > 0) return { service: entry.slice(0, slash), path: entry.slice(slash) };
        // This watcher keeps the bus name only and answers the path on request.
        const reply = this.gdbus('call', '--session', ...WATCHER, '--method',
          'org.kde.StatusNotifierWatcher.GetObjectPathForItemName', entry);
        return { service: entry, path: reply.match(/'([^']+)'/)[1] };
      });
    },
    // The item's properties (text values only) and its menu entries as { id, label }.
    item({ service, path }) {
      const all = this.gdbus('call', '--session', '--dest', service, '--object-path', path, '--method',
        'org.freedesktop.DBus.Properties.GetAll', 'org.kde.StatusNotifierItem');
      const props = Object.fromEntries([...all.matchAll(/'(\w+)': <(?:objectpath )?'([^']*)'>/g)].map(([, k, v]) => [k, v]));
      const layout = this.gdbus('call', '--session', '--dest', service, '--object-path', props.Menu, '--method',
        'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
      const entries = [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)]
        .map(([, id, body]) => ({ id: Number(id), label: body.match(/'label': <'([^']*)'>/)?.[1] }))
        .filter((e) => e.label !== undefined);
      return { props, entries };
    },
    // Sends the click on the menu entry `id`, as a host does when the user picks it.
    clickMenuEntry({ service }, menuPath, id) {
      try {
        this.gdbus('call', '--session', '--dest', service, '--object-path', menuPath, '--method',
          'com.canonical.dbusmenu.Event', '--', String(id), 'clicked', '<int32 0>', '0');
      } catch {
        // A program that quits may leave the call without an answer.
      }
    },
    async stop() {
      await Promise.all(watchers.map(stopProcess));
      await stopProcess(proc);
    },
  };
}
