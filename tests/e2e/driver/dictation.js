// What a dictation needs around the program: the test sound daemon's microphone pipe (with
// its turn-taking lock), a spoken clip, the output's mute state, a window that receives
// the paste and the X clipboard.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { writeToken } from './account_api.js';
import { startChatApi, writeProviders } from './chat_api.js';
import { eachLine, repoRoot, sleep, startQuorin, until, x11 } from './index.js';
import { dictationHome } from './models.js';

// scripts/test starts the daemon and names its pipe source and format.
export const micFifo = process.env.QUORIN_TEST_MIC_FIFO;
const micRate = Number(process.env.QUORIN_TEST_MIC_RATE || 0);
const micChannels = Number(process.env.QUORIN_TEST_MIC_CHANNELS || 0);

// Every test that writes into the pipe or touches the default sink takes turns on
// "<fifo>.lock" (flock, as the C++ sound tests do). `flock` holds it for us until released.
export async function takeMicTurn() {
  const holder = spawn('flock', ['--exclusive', `${micFifo}.lock`, 'sh', '-c', 'echo locked; read _'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  holder.stdout.on('data', (d) => { out += d; });
  if (!(await until(() => out.includes('locked'), 120000))) throw new Error('the microphone lock was not granted');
  drainMic();
  return {
    release: () => new Promise((resolve) => {
      if (holder.exitCode !== null) return resolve();
      holder.once('exit', resolve);
      holder.stdin.end('\n');
    }),
  };
}

// Bytes that an interrupted run left in the pipe would reach the next recording.
export function drainMic() {
  const fd = fs.openSync(micFifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const scratch = Buffer.alloc(65536);
  try {
    for (;;) {
      try {
        if (fs.readSync(fd, scratch) <= 0) break;
      } catch (err) {
        if (err.code === 'EAGAIN') break;
        throw err;
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

// Raw pipe bytes of `text` spoken by espeak-ng in Mandarin: 1.7 s at the pipe's format,
// only the first channel speaking.
export function speechClip(text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-clip-'));
  try {
    const wav = path.join(dir, 'speech.wav');
    const raw = path.join(dir, 'speech.raw');
    execFileSync('espeak-ng', ['-v', 'cmn', '-s', '230', '-w', wav, text]);
    const silent = Array.from({ length: micChannels - 1 }, () => '0');
    execFileSync('sox', ['-V1', wav, '-t', 'raw', '-e', 'signed-integer', '-b', '16', '-L', '-r', String(micRate), raw,
      'remix', '1', ...silent, 'pad', '0', '2', 'trim', '0', '1.7']);
    return fs.readFileSync(raw);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

export const clipSeconds = (clip) => clip.length / (micRate * micChannels * 2);

// Writes the clip into the pipe; returns once the daemon has taken all but the pipe's buffer.
export function speak(clip) {
  fs.writeFileSync(micFifo, clip);
}

// "yes" or "no": the mute state of the default sink.
export function sinkMute() {
  return execFileSync('pactl', ['get-sink-mute', '@DEFAULT_SINK@'], { encoding: 'utf8' }).trim().replace(/^Mute: /, '');
}

export function setSinkMute(muted) {
  execFileSync('pactl', ['set-sink-mute', '@DEFAULT_SINK@', muted ? '1' : '0']);
}

export function setClipboard(text) {
  execFileSync('xclip', ['-selection', 'clipboard', '-i'], { input: text, stdio: ['pipe', 'ignore', 'ignore'] });
}

export function clipboardText() {
  try {
    return x11('xclip', '-selection', 'clipboard', '-o');
  } catch {
    return null;
  }
}

export const pasteProbeBinary = process.env.QUORIN_PASTE_PROBE || path.join(repoRoot, 'build', 'tests', 'paste_probe');

// The GTK window of tests/e2e/fixtures/paste_probe.c: `lines` holds what it printed, each
// with the time it arrived (performance.now()).
export class PasteProbe {
  static async start() {
    const probe = new PasteProbe(spawn(pasteProbeBinary, [], { stdio: ['ignore', 'pipe', 'inherit'] }));
    if (!(await until(() => probe.lines.some((l) => l.text === 'focus'), 10000))) {
      probe.stop();
      throw new Error('the paste probe did not get the focus');
    }
    const find = () => {
      try {
        return x11('xdotool', 'search', '--all', '--onlyvisible', '--pid', String(probe.process.pid), '--name', '^paste-probe$').trim();
      } catch {
        return '';
      }
    };
    await until(() => (probe.id = find()) !== '');
    if (!probe.id) {
      probe.stop();
      throw new Error('the paste probe window is not on the screen');
    }
    return probe;
  }

  constructor(child) {
    this.process = child;
    this.lines = [];
    eachLine(child.stdout, (text) => this.lines.push({ text, at: performance.now() }));
  }

  // The entry's text after its last change ('' before any).
  get text() {
    const changes = this.lines.filter((l) => l.text.startsWith('text '));
    return changes.length ? changes[changes.length - 1].text.slice(5) : '';
  }

  // Waits until the probe printed exactly `line`.
  async waitFor(line, ms = 10000) {
    return until(() => this.lines.some((l) => l.text === line), ms);
  }

  // Whether the probe printed a line starting with `prefix`.
  saw(prefix) {
    return this.lines.some((l) => l.text.startsWith(prefix));
  }

  // Whether the probe's window holds the keyboard focus.
  hasFocus() {
    return x11('xdotool', 'getwindowfocus').trim() === this.id;
  }

  stop() {
    this.process.kill('SIGTERM');
  }
}

// A signed-in user's program ready to dictate into the probe window, for a `before` hook: the
// microphone's turn, a chat-completions stand-in behind the provider "gen" with the key "k", a
// HOME in hold mode, the program in Chinese with its speech engine ready, and the paste probe.
// Answers { q, probe, chat, dataDir, stop }; `stop()` (for the `after` hook) gives all of it
// back. A set-up that fails half-way gives back what it had taken before it throws.
export async function startDictation() {
  const session = {
    async stop() {
      session.probe?.stop();
      await session.q?.stop();
      await session.chat?.stop();
      await session.releaseMicrophone?.();
    },
  };
  try {
    session.releaseMicrophone = (await takeMicTurn()).release;
    session.chat = await startChatApi();
    const { home, dataDir } = dictationHome();
    session.dataDir = dataDir;
    writeToken(dataDir);
    writeProviders(dataDir, session.chat.baseUrl, 'k');
    const q = await startQuorin({ home, env: { LANG: 'zh_CN.UTF-8' } });
    session.q = q;
    const ready = await until(async () => (await q.invoke('widget', 'get_asr_engine_status')).value?.status === 'ready',
      60000);
    assert.ok(ready, 'the speech engine became ready');
    session.probe = await PasteProbe.start();
    return session;
  } catch (err) {
    await session.stop();
    throw err;
  }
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

const recordingIs = (value) => (events) => events.some(([n, p]) => n === 'transcribe-state' && p.isRecording === value);
const named = (events, name) => events.filter(([n]) => n === name).map(([, p]) => p);

// Holds the key combination `keys` (xdotool's spelling) while `text` is spoken into the
// microphone, as a user holds a shortcut; answers the recognised transcript and `pasted()`,
// the texts the probe's entry took since the press.
export async function dictateHolding(q, probe, keys, text = '你好世界') {
  await q.clearEvents();
  const seen = probe.lines.length;
  x11('xdotool', 'keydown', keys);
  try {
    assert.ok(recordingIs(true)(await q.waitForEvents('widget', recordingIs(true), 10000)), 'recording started');
    speak(speechClip(text));
    await sleep(300);
  } finally {
    x11('xdotool', 'keyup', keys);
  }
  const events = await q.waitForEvents('widget', (e) => recordingIs(false)(e) && named(e, 'transcribe-result').length > 0,
    30000);
  const [result] = named(events, 'transcribe-result');
  assert.ok(result && result.text.length > 0, `a text was recognised: ${JSON.stringify(result)}`);
  const pasted = () => probe.lines.slice(seen).filter((l) => l.text.startsWith('text ')).map((l) => l.text);
  return { transcript: result.text, pasted };
}

// Runs SQL on the program's database.
export function sql(dataDir, statement, ...params) {
  execFileSync('python3', ['-c', `
import sqlite3, sys, json
c = sqlite3.connect(sys.argv[1], timeout=5)
c.execute(sys.argv[2], json.loads(sys.argv[3]))
c.commit()`, path.join(dataDir, 'quorin.db'), statement, JSON.stringify(params)]);
}
