// A tray host for the tests (trayer) and the way to the program's icon in it.
import { spawn, execFileSync } from 'node:child_process';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
  await sleep(500);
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

// Opens the icon's menu with a right click and picks an item with the keyboard.
// The keys go only to a menu that is on the screen: typed before it maps, the first of them
// would be lost and the rest would pick another item (Up, Up from the bottom is 退出 then).
export async function pickTrayItem(icon, keys, ms = 10000) {
  const before = new Set(openMenus());
  execFileSync('xdotool', ['mousemove', String(icon.x), String(icon.y), 'click', '3']);
  const until = Date.now() + ms;
  while (!openMenus().some((id) => !before.has(id))) {
    if (Date.now() > until) throw new Error(`the tray menu did not open within ${ms} ms`);
    await sleep(50);
  }
  await sleep(150);
  execFileSync('xdotool', ['key', '--delay', '60', ...keys, 'Return']);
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
