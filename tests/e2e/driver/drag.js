// Drags files onto a window with a real XDND drag from a small GTK drag source.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { sleep, until, x11 } from './index.js';

const here = path.dirname(fileURLToPath(import.meta.url));

// Builds the drag source once per run.
function dragSourceBinary() {
  const out = path.join(os.tmpdir(), `quorin-e2e-drag-source-${process.pid}`);
  if (!fs.existsSync(out)) {
    const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
    execFileSync('cc', ['-o', out, path.join(here, '../fixtures/drag_source.c'), ...flags]);
    process.on('exit', () => fs.rmSync(out, { force: true }));
  }
  return out;
}

// Drags `files` from a source at (400, 400) and drops them at (x, y) on the screen.
export async function dropFiles(files, x, y) {
  const source = spawn(dragSourceBinary(), ['400', '400', ...files.map((f) => pathToFileURL(f).href)], { stdio: 'ignore' });
  try {
    await until(() => {
      try {
        return x11('xdotool', 'search', '--onlyvisible', '--name', '^drag-source$').trim() !== '';
      } catch {
        return false;
      }
    }, 5000);
    const steps = [['mousemove', '450', '450'], ['mousedown', '1'], ['mousemove', '460', '460'], ['mousemove', '480', '470'],
      ['mousemove', String(x - 10), String(y - 10)], ['mousemove', String(x), String(y)]];
    for (const step of steps) {
      x11('xdotool', ...step);
      await sleep(150);
    }
    x11('xdotool', 'mouseup', '1');
    await sleep(500);
  } finally {
    source.kill('SIGTERM');
  }
}
