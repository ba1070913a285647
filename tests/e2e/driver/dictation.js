// What a dictation test needs around the program: the probe window that receives the paste
// (and reports the keys and buttons it gets), speech written into the test microphone, another
// X client that holds a key combination, and rows written into the program's database.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, until } from './index.js';

const here = path.dirname(fileURLToPath(import.meta.url));

function compiled(source, name) {
  const out = path.join(os.tmpdir(), `quorin-e2e-${name}-${process.pid}`);
  if (!fs.existsSync(out)) {
    const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
    execFileSync('cc', ['-o', out, path.join(here, '../fixtures', source), ...flags]);
    process.on('exit', () => fs.rmSync(out, { force: true }));
  }
  return out;
}

// The GTK window of fixtures/paste_probe.c; `lines` holds what it printed.
export class Probe {
  static async start() {
    const probe = new Probe(spawn(compiled('paste_probe.c', 'paste-probe'), [], { stdio: ['ignore', 'pipe', 'ignore'] }));
    if (!(await probe.waitFor('focus', 10000))) throw new Error('the probe window never got the focus');
    return probe;
  }

  constructor(child) {
    this.child = child;
    this.lines = [];
    let rest = '';
    child.stdout.on('data', (d) => {
      rest += d;
      const parts = rest.split('\n');
      rest = parts.pop();
      this.lines.push(...parts);
    });
  }

  async waitFor(line, ms = 10000) {
    return until(() => this.lines.includes(line), ms);
  }

  saw(prefix) {
    return this.lines.some((l) => l.startsWith(prefix));
  }

  stop() {
    this.child.kill('SIGTERM');
  }
}

// Two seconds of spoken Chinese as the test microphone's raw format, made once.
let clip;
export function speechClip() {
  if (clip) return clip;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-speech-'));
  const wav = path.join(dir, 'speech.wav');
  const raw = path.join(dir, 'speech.raw');
  execFileSync('espeak-ng', ['-v', 'cmn', '-s', '200', '-w', wav, '你好世界']);
  const rate = process.env.QUORIN_TEST_MIC_RATE || '44100';
  const channels = Number(process.env.QUORIN_TEST_MIC_CHANNELS || '2');
  const remix = ['remix', '1', ...Array(channels - 1).fill('0')];
  execFileSync('sox', ['-V1', wav, '-t', 'raw', '-e', 'signed-integer', '-b', '16', '-L', '-r', rate, raw, ...remix,
    'pad', '0.3', '0.3']);
  clip = fs.readFileSync(raw);
  fs.rmSync(dir, { recursive: true, force: true });
  return clip;
}

// Takes the test microphone for this process (the pipe is shared with other test runs).
export async function holdMicrophone() {
  const fifo = process.env.QUORIN_TEST_MIC_FIFO;
  if (!fifo) throw new Error('QUORIN_TEST_MIC_FIFO is unset: run under scripts/test, which starts the sound daemon');
  const holder = spawn('flock', ['-x', `${fifo}.lock`, '-c', 'echo locked; exec cat'], { stdio: ['pipe', 'pipe', 'ignore'] });
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  return () => holder.kill('SIGTERM');
}

// Plays the clip into the microphone; answers once the sound daemon has read it.
export async function speak() {
  await fs.promises.writeFile(process.env.QUORIN_TEST_MIC_FIFO, speechClip());
  await sleep(300);
}

const GRABBER = `
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
code = x.XKeysymToKeycode(d, x.XStringToKeysym(sys.argv[1].encode()))
x.XGrabKey(d, code, int(sys.argv[2]), x.XDefaultRootWindow(d), 0, 1, 1)
x.XSync(d, 0)
print("grabbed", flush=True)
sys.stdin.read()
`;

// Another X client holding Ctrl+Alt+<keysym> on the root window until the returned function is called.
export async function holdCombination(keysym) {
  const ctrlAlt = String(4 | 8);
  const holder = spawn('python3', ['-c', GRABBER, keysym, ctrlAlt], { stdio: ['pipe', 'pipe', 'ignore'] });
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  return () => holder.kill('SIGTERM');
}

// Runs SQL on the program's database.
export function sql(dataDir, statement, ...params) {
  execFileSync('python3', ['-c', `
import sqlite3, sys, json
c = sqlite3.connect(sys.argv[1], timeout=5)
c.execute(sys.argv[2], json.loads(sys.argv[3]))
c.commit()`, path.join(dataDir, 'quorin.db'), statement, JSON.stringify(params)]);
}
