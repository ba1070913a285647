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
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' }).split('\n');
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
export async function pickTrayItem(icon, keys) {
  execFileSync('xdotool', ['mousemove', String(icon.x), String(icon.y), 'click', '3']);
  await sleep(400);
  execFileSync('xdotool', ['key', ...keys, 'Return']);
}

export function clickTrayIcon(icon) {
  execFileSync('xdotool', ['mousemove', String(icon.x), String(icon.y), 'click', '1']);
}
