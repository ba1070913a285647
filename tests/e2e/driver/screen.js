// What the screen shows, through the `screen_probe` target (tests/e2e/fixtures/screen_probe.c,
// built into build/tests, or QUORIN_SCREEN_PROBE): pixel colours, a root window of one
// colour behind everything, and a stand-in compositing manager.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { geometry, repoRoot, until, x11 } from './index.js';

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

// The pixels of a rectangle of the screen: { width, height, rgb } with three bytes a pixel, row
// by row. What a person sees there, whatever the page's DOM holds. `display`: another X display
// than the test's (sway's XWayland, whose root window holds no picture: read there the window
// `window`, the rectangle then in its coordinates).
export function rect({ x, y, width, height }, { display, window } = {}) {
  const [x0, y0, w, h] = [x, y, width, height].map(Math.round);
  const env = display ? { ...process.env, DISPLAY: display } : process.env;
  const ppm = execFileSync(screenProbeBinary, ['rect', `${x0},${y0},${w},${h}`, ...(window ? [window] : [])],
    { maxBuffer: 64 << 20, env });
  // "P6\n<w> <h>\n255\n" and the samples.
  let offset = 0;
  for (let lines = 0; lines < 3; offset++) if (ppm[offset] === 0x0a) lines++;
  return { width: w, height: h, rgb: ppm.subarray(offset) };
}

// The share of pixels (0..1) that differ between two images of the same rectangle by more than
// `tolerance` in some channel.
export function changedShare(a, b, tolerance = 24) {
  if (a.width !== b.width || a.height !== b.height) return 1;
  let changed = 0;
  for (let i = 0; i < a.rgb.length; i += 3) {
    if (Math.abs(a.rgb[i] - b.rgb[i]) > tolerance || Math.abs(a.rgb[i + 1] - b.rgb[i + 1]) > tolerance
      || Math.abs(a.rgb[i + 2] - b.rgb[i + 2]) > tolerance) changed++;
  }
  return changed / (a.width * a.height);
}

// The share of pixels (0..1) darker than `level` in every channel: the ink of text on a light field.
export function darkShare(image, level = 128) {
  let dark = 0;
  for (let i = 0; i < image.rgb.length; i += 3) {
    if (image.rgb[i] < level && image.rgb[i + 1] < level && image.rgb[i + 2] < level) dark++;
  }
  return dark / (image.width * image.height);
}

// Writes an image of rect() as a PNG, for a person to look at what a test saw.
export function savePng(image, file) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(image.width, 0);
  header.writeUInt32BE(image.height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB
  const stride = image.width * 3;
  const raw = Buffer.alloc((stride + 1) * image.height);
  for (let row = 0; row < image.height; row++) image.rgb.copy(raw, row * (stride + 1) + 1, row * stride, (row + 1) * stride);
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.concat([signature, chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0))]));
}

// Where the element `selector` of the page in window `label` is on the screen: { x, y, width,
// height } in screen pixels (the page's CSS pixels, at scale 1, from the window's corner).
export async function elementRect(q, label, selector) {
  const box = await q.script(label, `
    const el = document.querySelector(arguments[0]);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };`, selector);
  if (!box) throw new Error(`no ${selector} in the ${label} page`);
  const window = q.xWindows().find((w) => w.name === label);
  if (!window) throw new Error(`no X window ${label}`);
  const corner = geometry(window.id);
  return { x: corner.x + box.x, y: corner.y + box.y, width: box.width, height: box.height };
}

// Clicks the middle of the element as a person does: the pointer moved there, pressed and let go.
export async function clickOnScreen(q, label, selector) {
  const r = await elementRect(q, label, selector);
  x11('xdotool', 'mousemove', '--sync', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)));
  x11('xdotool', 'click', '1');
}

// Waits until what the screen shows in `area` differs from `before` in at least `share` of its
// pixels, and with `settled` until it also looks the same twice in a row (a page at the end of
// its transition); answers { ok, image, share } with the last look. `options` as rect()'s.
export async function waitForChange(area, before, share, { settled = false, ms = 10000, ...options } = {}) {
  let image = before;
  let last;
  const ok = await until(() => {
    last = image;
    image = rect(area, options);
    return changedShare(before, image) >= share && (!settled || changedShare(last, image) === 0);
  }, ms);
  return { ok, image, share: changedShare(before, image) };
}

// Keeps a picture a test saw as <name>.png in QUORIN_E2E_SCREENS (else a folder of the system's
// temporary one), for a person to look at; answers its path.
export function keepPicture(name, image) {
  const file = path.join(process.env.QUORIN_E2E_SCREENS || path.join(os.tmpdir(), 'quorin-e2e-screens'), `${name}.png`);
  savePng(image, file);
  return file;
}

// Keeps the whole screen as <name>.png in QUORIN_E2E_SCREENS, for a person to look at what a
// test saw; does nothing without it.
export function screenshot(name) {
  if (!process.env.QUORIN_E2E_SCREENS) return;
  const root = x11('xwininfo', '-root');
  const [, width] = root.match(/Width: (\d+)/);
  const [, height] = root.match(/Height: (\d+)/);
  keepPicture(name, rect({ x: 0, y: 0, width: +width, height: +height }));
}
