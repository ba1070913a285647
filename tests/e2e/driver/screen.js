// What the screen shows, through the `screen_probe` target (tests/e2e/fixtures/screen_probe.c,
// built into build/tests, or QUORIN_SCREEN_PROBE): pixel colours, a root window of one
// colour behind everything, and a stand-in compositing manager.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot, x11 } from './index.js';

export const screenProbeBinary = process.env.QUORIN_SCREEN_PROBE || path.join(repoRoot, 'build', 'tests', 'screen_probe');

// The colours at the given points of the screen ([[x, y], ...]) as 'rrggbb'.
export function pixels(points) {
  const out = execFileSync(screenProbeBinary, ['pixels', ...points.map(([x, y]) => `${x},${y}`)], { encoding: 'utf8' });
  return out.trim().split('\n');
}

// Runs `screen_probe <args>` until `stop()`, once it has said that the display has it.
async function hold(args) {
  const child = spawn(screenProbeBinary, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready\n')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`screen_probe ${args.join(' ')} ended with ${code}`)));
  });
  return {
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.stdin.end();
    }),
  };
}

// Paints the root window in `rgb` ('rrggbb') until stop(), which puts the server's pattern back.
export const backdrop = (rgb) => hold(['backdrop', rgb]);

// Makes the screen look composited to every client until stop().
export const compositor = () => hold(['compositor']);

// Whether the X window has a bounding shape of its own.
export const isShaped = (id) => /Window shape extents:/.test(x11('xwininfo', '-shape', '-id', id));

// Saves the whole screen as `<name>.png` in the folder QUORIN_E2E_SHOTS names, for a person to
// look at afterwards; does nothing without it.
export function screenshot(name) {
  const folder = process.env.QUORIN_E2E_SHOTS;
  if (!folder) return;
  fs.mkdirSync(folder, { recursive: true });
  const root = x11('xwininfo', '-root');
  const [, w] = root.match(/Width: (\d+)/);
  const [, h] = root.match(/Height: (\d+)/);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${w}x${h}`, '-i',
    process.env.DISPLAY, '-frames:v', '1', path.join(folder, `${name}.png`)]);
}
