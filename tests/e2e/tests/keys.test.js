// Every dictation lands in the focused window however a person presses the keys: hotkeys
// held for a human moment (tens to hundreds of milliseconds), modifiers let go in either
// order, a template shortcut in toggle mode, the next dictation started while the last one
// is being pasted, the hotkey asked for while it is held, and terminals as the target.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { clipboardText, setClipboard, speak, speechClip, startDictation } from '../driver/dictation.js';
import { removeTree, sleep, until, x11 } from '../driver/index.js';

const xdotool = (...args) => x11('xdotool', ...args);
const named = (events, name) => events.filter(([n]) => n === name).map(([, p]) => p);
const recording = (value) => (events) => named(events, 'transcribe-state').some((p) => p.isRecording === value);

// Down, a human moment, up.
async function tap(keys, ms = 100) {
  xdotool('keydown', keys);
  await sleep(ms);
  xdotool('keyup', keys);
}

// A terminal running a program that keeps every byte it reads, in raw mode, in `file`.
// It says "ready" in the file beside it once it reads.
const RECORDER = `
import os, sys, tty
tty.setraw(0)
open(sys.argv[1] + ".ready", "w").close()
with open(sys.argv[1], "ab", 0) as out:
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        out.write(data)
`;

class Terminal {
  static async start(command, title) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-term-'));
    const file = path.join(dir, 'input');
    const recorder = path.join(dir, 'recorder.py');
    fs.writeFileSync(file, '');
    fs.writeFileSync(recorder, RECORDER);
    const args = command === 'xterm'
      ? ['-title', title, '-e', 'python3', recorder, file]
      : ['--no-remote', `--title=${title}`, '-e', `python3 ${recorder} ${file}`];
    const child = spawn(command, args, { stdio: 'ignore', env: process.env });
    const terminal = new Terminal(child, file);
    const find = () => {
      try {
        return xdotool('search', '--onlyvisible', '--name', `^${title}$`).trim().split('\n')[0];
      } catch {
        return '';
      }
    };
    const ready = await until(() => (terminal.id = find()) !== '' && fs.existsSync(`${file}.ready`), 15000);
    if (!ready) {
      terminal.stop();
      throw new Error(`${command} did not open its window and start the recorder`);
    }
    xdotool('windowactivate', '--sync', terminal.id);
    if (!(await until(() => xdotool('getwindowfocus').trim() === terminal.id))) {
      terminal.stop();
      throw new Error(`${command} did not get the focus`);
    }
    return terminal;
  }

  constructor(child, file) {
    this.process = child;
    this.file = file;
  }

  get input() {
    return fs.readFileSync(this.file, 'utf8');
  }

  stop() {
    this.process.kill('SIGTERM');
    removeTree(path.dirname(this.file));
  }
}

describe('keys pressed as a person presses them', () => {
  let dictation;
  let q;
  let probe;
  let chat;

  before(async () => {
    dictation = await startDictation();
    ({ q, probe, chat } = dictation);
  });

  after(() => dictation?.stop());

  async function holdMode(hold) {
    assert.equal((await q.invoke('settings', 'set_hold_to_record_setting', { enabled: hold })).ok, true);
    await sleep(300);
  }

  async function hotkey(text) {
    assert.equal((await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey: text } })).ok, true);
  }

  // Starts with `start`, speaks, stops with `stop`; answers the recognised text once the
  // recording has ended.
  async function dictate(start, stop) {
    await q.clearEvents();
    await start();
    assert.ok(recording(true)(await q.waitForEvents('widget', recording(true), 10000)), 'recording started');
    speak(speechClip('你好世界'));
    await sleep(300);
    await stop();
    const events = await q.waitForEvents('widget', (e) => recording(false)(e) && named(e, 'transcribe-result').length > 0,
      30000);
    const [result] = named(events, 'transcribe-result');
    assert.ok(result && result.text.length > 0, `a text was recognised: ${JSON.stringify(result)}`);
    return result.text;
  }

  // The probe shows `text` at the end of its entry, and the clipboard holds "OLD" again.
  async function landsInTheProbe(text, seen) {
    const pasted = () => probe.lines.slice(seen).filter((l) => l.text.startsWith('text ')).map((l) => l.text);
    assert.ok(await until(() => pasted().some((t) => t.endsWith(text)), 10000),
      `the probe shows ${text}: ${probe.lines.slice(seen).map((l) => l.text).join(' | ')}`);
    assert.ok(await until(() => clipboardText() === 'OLD'), 'the clipboard holds what it held before');
  }

  async function focusProbe() {
    xdotool('windowactivate', '--sync', probe.id);
    assert.ok(await until(() => probe.hasFocus()), 'the probe has the focus');
    setClipboard('OLD');
    assert.ok(await until(() => clipboardText() === 'OLD'));
  }

  test('toggle mode: F2 tapped for 60, 100, 150 and 400 ms', async () => {
    await holdMode(false);
    for (const ms of [60, 100, 150, 400]) {
      await focusProbe();
      const seen = probe.lines.length;
      const text = await dictate(() => tap('F2', ms), () => tap('F2', ms));
      await landsInTheProbe(text, seen);
    }
    assert.ok(!probe.saw('key F2'), 'the window never saw F2');
  });

  test('hold mode: Ctrl+Shift+A let go with A first, then with the modifiers first', async () => {
    await holdMode(true);
    await hotkey('ctrl+shift+a');
    const orders = {
      'A first': async () => { xdotool('keyup', 'a'); await sleep(300); xdotool('keyup', 'ctrl+shift'); },
      'modifiers first': async () => { xdotool('keyup', 'ctrl+shift'); await sleep(80); xdotool('keyup', 'a'); },
    };
    for (const [order, release] of Object.entries(orders)) {
      await focusProbe();
      const seen = probe.lines.length;
      const text = await dictate(() => xdotool('keydown', 'ctrl+shift+a'), release);
      await landsInTheProbe(text, seen);
      assert.ok(!probe.lines.slice(seen).some((l) => l.text === 'key V'), `${order}: no Ctrl+Shift+V reached the window`);
    }
    await hotkey('F2');
  });

  test('hold mode: the next dictation starts while the last one is being pasted', async () => {
    await holdMode(true);
    await focusProbe();
    const seen = probe.lines.length;
    const first = await dictate(() => xdotool('keydown', 'F2'), () => xdotool('keyup', 'F2'));
    // Pressed again at once: the first text is still on its way to the window.
    const second = await dictate(() => xdotool('keydown', 'F2'), () => xdotool('keyup', 'F2'));
    await landsInTheProbe(first + second, seen);
  });

  test('asking for the hotkey while it is held does not lose its release', async () => {
    await holdMode(true);
    await q.clearEvents();
    xdotool('keydown', 'F2');
    assert.ok(recording(true)(await q.waitForEvents('widget', recording(true), 10000)));
    assert.deepEqual(await q.invoke('widget', 'get_recording_hotkey'), { ok: true, value: { current: 'F2' } });
    await sleep(80);
    xdotool('keyup', 'F2');
    assert.ok(recording(false)(await q.waitForEvents('widget', recording(false), 10000)), 'the release stopped it');
    assert.ok(await until(async () => (await q.invoke('widget', 'get_recording_state')).value === false, 10000));
  });

  test('a template shortcut in toggle mode pastes the rewrite', async () => {
    await holdMode(false);
    const created = await q.invoke('settings', 'create_prompt_template', {
      req: { name: '改写', content: 'SYS', shortcut: 'Ctrl+Alt+T', provider_id: 'gen', model_id: 'm1', timeout_ms: 5000 },
    });
    assert.equal(created.ok, true, JSON.stringify(created.value));
    assert.ok(await q.waitForLog('[快捷键] 已注册模板快捷键: control+alt+KeyT -> 改写'));
    chat.setAnswer({ content: '服务的改写' });
    await focusProbe();
    const seen = probe.lines.length;
    await dictate(() => tap('ctrl+alt+t', 120), () => tap('ctrl+alt+t', 120));
    await landsInTheProbe('服务的改写', seen);
    assert.equal(chat.requests.length, 1);
  });

  test('terminals get the text, and the probe still gets Ctrl+V', async () => {
    await holdMode(true);
    for (const command of ['xterm', 'lxterminal']) {
      const terminal = await Terminal.start(command, `quorin-${command}`);
      try {
        setClipboard('OLD');
        const text = await dictate(() => xdotool('keydown', 'F2'), () => xdotool('keyup', 'F2'));
        assert.ok(await until(() => terminal.input.includes(text), 10000),
          `${command} received ${JSON.stringify(terminal.input)}, not ${text}`);
        assert.ok(!terminal.input.includes('\x16'), `${command} got no ^V`);
        assert.ok(await until(() => clipboardText() === 'OLD'), 'the clipboard holds what it held before');
      } finally {
        terminal.stop();
      }
    }
    await focusProbe();
    const seen = probe.lines.length;
    const text = await dictate(() => xdotool('keydown', 'F2'), () => xdotool('keyup', 'F2'));
    await landsInTheProbe(text, seen);
  });
});
