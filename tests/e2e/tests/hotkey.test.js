// The recording hotkey end to end: keys and buttons from xdotool (XTEST) reach the real
// program through its key grabs and its input monitor, it records the test microphone, and
// the text is pasted into the probe window, which reports every key and button it gets.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PasteProbe, holdCombination, speak, speechClip, sql, takeMicTurn } from '../driver/dictation.js';
import { writeModelFolders } from '../driver/models.js';
import { sleep, startQuorin, until, x11 } from '../driver/index.js';

const xdotool = (...args) => x11('xdotool', ...args);
const state = (value) => (events) => events.some(([n, p]) => n === 'transcribe-state' && p.isRecording === value);
const named = (events, name) => events.filter(([n]) => n === name).map(([, p]) => p);

async function startReady(settings) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-'));
  writeModelFolders(home);
  if (settings) {
    const dataDir = path.join(home, '.local/share/Quorin');
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'ui_settings.json'), JSON.stringify(settings));
  }
  const q = await startQuorin({ home, env: { LANG: 'zh_CN.UTF-8' } });
  const ready = await until(async () => (await q.invoke('widget', 'get_asr_engine_status')).value?.status === 'ready',
    60000);
  assert.ok(ready, 'the speech engine became ready');
  return q;
}

function storedSettings(q) {
  return JSON.parse(fs.readFileSync(path.join(q.dataDir, 'ui_settings.json'), 'utf8'));
}

// Presses, speaks, releases; answers the transcribe-result once the probe shows its text.
async function dictate(q, probe, press, release) {
  await q.clearEvents();
  const seen = probe.lines.length;
  press();
  assert.ok(state(true)(await q.waitForEvents('widget', state(true), 10000)), 'recording started');
  speak(speechClip('你好世界'));
  await sleep(300);
  release();
  const events = await q.waitForEvents('widget', (e) => state(false)(e) && named(e, 'transcribe-result').length > 0,
    30000);
  assert.ok(state(false)(events), 'recording stopped');
  const [result] = named(events, 'transcribe-result');
  assert.ok(result && result.text.length > 0, `a text was recognised: ${JSON.stringify(result)}`);
  assert.ok(await until(() => probe.lines.slice(seen).some((l) => l.text.startsWith('text ') && l.text.endsWith(result.text)),
    10000), `the probe shows ${result.text}: ${probe.lines.slice(seen).map((l) => l.text)}`);
  return events;
}

// Starts and stops without speaking: the hotkey still reaches the program.
async function toggles(q, press) {
  await q.clearEvents();
  press();
  assert.ok(state(true)(await q.waitForEvents('widget', state(true), 10000)), 'recording started');
  await sleep(400);
  press();
  assert.ok(state(false)(await q.waitForEvents('widget', state(false), 10000)), 'recording stopped');
}

describe('recording hotkey', () => {
  let q;
  let probe;
  let releaseMicrophone;
  before(async () => {
    releaseMicrophone = (await takeMicTurn()).release;
    q = await startReady();
    probe = await PasteProbe.start();
  });
  after(async () => {
    probe?.stop();
    await q?.stop();
    releaseMicrophone?.();
  });

  test('holding F2 dictates into the focused window, which never sees F2', async () => {
    const events = await dictate(q, probe, () => xdotool('keydown', 'F2'), () => xdotool('keyup', 'F2'));
    assert.deepEqual(named(events, 'global-shortcut-pressed'), ['F2']);
    assert.ok(!probe.saw('key F2'), probe.lines.map((l) => l.text).join('\n'));
  });

  test('a new combination is registered, saved, announced and dictates; F2 is free again', async () => {
    await q.clearEvents();
    const set = await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey: 'Ctrl+Shift+A' } });
    assert.deepEqual(set, { ok: true, value: true });
    const events = await q.waitForEvents('widget', (e) => named(e, 'recording-hotkey-updated').length > 0);
    assert.deepEqual(named(events, 'recording-hotkey-updated'), ['shift+control+KeyA']);
    assert.equal(storedSettings(q).recording_hotkey, 'shift+control+KeyA');
    assert.deepEqual(await q.invoke('widget', 'get_recording_hotkey'), { ok: true, value: { current: 'shift+control+KeyA' } });

    await dictate(q, probe, () => xdotool('keydown', 'ctrl+shift+a'), () => xdotool('keyup', 'ctrl+shift+a'));
    xdotool('key', 'F2');
    assert.ok(await probe.waitFor('key F2'), 'F2 reaches the window');
  });

  test('toggle mode: one press starts, the next stops', async () => {
    assert.equal((await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey: 'F2' } })).ok, true);
    await q.clearEvents();
    assert.deepEqual(await q.invoke('settings', 'set_hold_to_record_setting', { enabled: false }), { ok: true, value: null });
    await sleep(300);
    assert.equal(named(await q.events('settings'), 'settings-state-updated').length, 1);
    await dictate(q, probe, () => xdotool('key', 'F2'), () => xdotool('key', 'F2'));
  });

  test('refused hotkeys change nothing', async () => {
    sql(q.dataDir, 'INSERT INTO prompt_templates (id, name, content, shortcut, created_at, updated_at) '
      + 'VALUES (?, ?, ?, ?, 1, 1)', 'prompt_1', '翻译', '翻译成英文', 'shift+control+KeyA');
    const releaseGrab = await holdCombination('k');
    const before = fs.readFileSync(path.join(q.dataDir, 'ui_settings.json'), 'utf8');
    const refusals = [
      ['  ', '快捷键不能为空'],
      ['shift', '暂不支持将 Shift 作为单修饰键'],
      ['Ctrl', 'Windows 平台单修饰键仅支持 Alt，Ctrl 不受支持'],
      ['A+Ctrl', '无法解析快捷键 A+Ctrl: Invalid hotkey format: "A+Ctrl", an hotkey should have the modifiers first '
        + 'and only one main key, for example: "Shift + Alt + K"'],
      ['Ctrl+', '无法解析快捷键 Ctrl+: Found empty token while parsing hotkey: Ctrl+'],
      ['Win+A', /^无法解析快捷键 Win\+A: Couldn't recognize "Win" as a valid key for hotkey/],
      ['MouseSide3', /^无法解析快捷键 MouseSide3: Couldn't recognize "MouseSide3"/],
      ['ctrl+shift+a', '快捷键 shift+control+KeyA 已被模板「翻译」占用'],
      ['ctrl+alt+k', /^注册快捷键失败: .*control\+alt\+KeyK/],
    ];
    try {
      for (const [hotkey, error] of refusals) {
        const answer = await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey } });
        assert.equal(answer.ok, false, hotkey);
        if (error instanceof RegExp) assert.match(answer.value, error, hotkey);
        else assert.equal(answer.value, error, hotkey);
      }
    } finally {
      releaseGrab();
    }
    assert.equal(fs.readFileSync(path.join(q.dataDir, 'ui_settings.json'), 'utf8'), before);
    assert.deepEqual(await q.invoke('widget', 'get_recording_hotkey'), { ok: true, value: { current: 'F2' } });
    await toggles(q, () => xdotool('key', 'F2'));

    assert.deepEqual(await q.invoke('settings', 'set_recording_hotkey', { payload: ['F3'] }), { ok: true, value: true });
    const empty = await q.invoke('settings', 'set_recording_hotkey', { payload: [] });
    assert.equal(empty.ok, false);
    assert.match(empty.value, /^invalid args `payload` for command `set_recording_hotkey`/);
    assert.equal((await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey: 'F2' } })).ok, true);
    sql(q.dataDir, 'DELETE FROM prompt_templates WHERE id = ?', 'prompt_1');
  });

  test('left Alt alone and a side button, watched by the input monitor', async () => {
    assert.deepEqual(await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey: 'alt' } }),
      { ok: true, value: true });
    assert.equal(storedSettings(q).recording_hotkey, 'Alt');
    xdotool('key', 'F2');
    assert.ok(await probe.waitFor('key F2'), 'no key is grabbed for Alt');

    assert.equal((await q.invoke('settings', 'set_hold_to_record_setting', { enabled: true })).ok, true);
    await sleep(400);
    await dictate(q, probe, () => xdotool('keydown', 'Alt_L'), () => xdotool('keyup', 'Alt_L'));
    assert.equal((await q.invoke('settings', 'set_hold_to_record_setting', { enabled: false })).ok, true);
    await sleep(400);
    await toggles(q, () => xdotool('key', 'alt'));
    assert.ok(!probe.saw('key Alt_L'), 'the window never saw Alt');

    assert.equal((await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey: 'MouseSide1' } })).ok, true);
    const probeWindow = xdotool('search', '--name', '^paste-probe$').trim().split('\n')[0];
    xdotool('mousemove', '--window', probeWindow, '20', '20');
    await sleep(400);
    await toggles(q, () => xdotool('click', '8'));
    assert.ok(!probe.saw('button 8'), 'the window never saw button 8');

    assert.equal((await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey: 'F2' } })).ok, true);
    await sleep(400);
    xdotool('click', '8');
    assert.ok(await probe.waitFor('button 8'), 'with F2 as hotkey, button 8 reaches the window');
  });
});

describe('recording hotkey stored as "Ctrl"', () => {
  let q;
  let probe;
  before(async () => {
    q = await startReady({ recording_hotkey: 'Ctrl', hold_to_record: true });
    probe = await PasteProbe.start();
  });
  after(async () => {
    probe?.stop();
    await q?.stop();
  });

  test('falls back to F2 without saving it', async () => {
    assert.ok(await q.waitForLog('[快捷键初始化] 注册快捷键 Ctrl 失败: Windows 平台单修饰键仅支持 Alt，Ctrl 不受支持, 回退到默认值'));
    assert.match(q.logText(), /\[WARN\]\[quorin_lib::hotkey\] \[快捷键初始化\] 注册快捷键 Ctrl 失败/);
    await q.clearEvents();
    xdotool('keydown', 'F2');
    assert.ok(state(true)(await q.waitForEvents('widget', state(true), 10000)));
    await sleep(300);
    xdotool('keyup', 'F2');
    assert.ok(state(false)(await q.waitForEvents('widget', state(false), 10000)));
    assert.ok(!probe.saw('key F2'));
    assert.equal(storedSettings(q).recording_hotkey, 'Ctrl');
  });

  test('the hold-mode switch with a stored combination held elsewhere answers the refusal', async () => {
    const file = path.join(q.dataDir, 'ui_settings.json');
    fs.writeFileSync(file, JSON.stringify({ ...storedSettings(q), recording_hotkey: 'ctrl+alt+k' }));
    const releaseGrab = await holdCombination('k');
    try {
      await q.clearEvents();
      const answer = await q.invoke('settings', 'set_hold_to_record_setting', { enabled: false });
      assert.equal(answer.ok, false);
      assert.match(answer.value, /^注册快捷键失败: .*control\+alt\+KeyK/);
      assert.equal(storedSettings(q).hold_to_record, false);
      await sleep(300);
      assert.deepEqual(named(await q.events('settings'), 'settings-state-updated'), []);
    } finally {
      releaseGrab();
    }
    xdotool('key', 'F2');
    assert.ok(state(true)(await q.waitForEvents('widget', state(true), 10000)), 'F2 still works');
  });
});
