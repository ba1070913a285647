// Drags files onto a window with a real XDND drag from a small GTK drag source.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import assert from 'node:assert/strict';
import { eachLine, sleep, until, x11 } from './index.js';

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

// Drags `files` from a source at (400, 400) and drops them at (x, y) on the screen, as a
// hand does: press and pull until the drag has begun, carry it over, let go, and wait until
// the source says the drop is over.
export async function dropFiles(files, x, y) {
  const source = spawn(dragSourceBinary(), ['400', '400', ...files.map((f) => pathToFileURL(f).href)],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const said = [];
  eachLine(source.stdout, (line) => said.push(line));
  try {
    assert.ok(await until(() => {
      try {
        return x11('xdotool', 'search', '--onlyvisible', '--name', '^drag-source$').trim() !== '';
      } catch {
        return false;
      }
    }), 'the drag source is shown');
    x11('xdotool', 'mousemove', '450', '450');
    x11('xdotool', 'mousedown', '1');
    const pull = [['460', '460'], ['480', '470'], ['490', '480']];
    for (const [px, py] of pull) {
      x11('xdotool', 'mousemove', px, py);
      await sleep(50);
    }
    assert.ok(await until(() => said.includes('begin')), 'the drag began');
    for (const [px, py] of [[x - 10, y - 10], [x, y]]) {
      x11('xdotool', 'mousemove', String(px), String(py));
      await sleep(150);
    }
    assert.ok(await until(() => said.includes('accepted')), 'the window under the pointer takes the drop');
    x11('xdotool', 'mouseup', '1');
    assert.ok(await until(() => said.includes('end')), 'the drop is over');
  } finally {
    source.kill('SIGTERM');
  }
}
