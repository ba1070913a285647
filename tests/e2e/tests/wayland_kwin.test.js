// Dictation in a KDE Plasma Wayland session: a headless kwin with its XWayland (Quorin's
// windows), the GlobalShortcuts and RemoteDesktop portals of its KDE backend, and a native
// Wayland window holding the focus. The hotkey is held on the test's keyboard, which kwin's
// input handles as a person's; the text arrives in the Wayland window through Quorin's own
// Wayland clipboard and the portal's Ctrl+V, and the window's clipboard is given back.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { alive, isMapped, sleep, startQuorin, until } from '../driver/index.js';
import { dictationHome } from '../driver/models.js';
import { micFifo, setSinkMute, speak, speechClip, takeMicTurn } from '../driver/dictation.js';
import { KEY, KwinSession } from '../driver/kwin.js';
import { openTab, textOf } from '../driver/pages.js';

const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
const CHOICE = '[桌面会话] wayland: hotkey=portal, clipboard=data-control, keys=portal';
const named = (events, name) => events.filter(([n]) => n === name).map(([, p]) => p);
const recordingIs = (value) => (events) => named(events, 'transcribe-state').some((p) => p.isRecording === value);

describe('dictation under KDE Plasma (kwin, Wayland)', { skip: !micFifo && 'no test sound daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)' }, () => {
  let session;
  let turn;
  let q;
  let client;
  let keyboard;
  const testDisplay = process.env.DISPLAY;

  // Names what the session's parts said when a step fails.
  const explain = (what) => {
    const log = q ? `\n--- last lines of Quorin.log ---\n${q.logText().trimEnd().split('\n').slice(-25).join('\n')}` : '';
    return `${what}${log}${session ? session.logs() : ''}`;
  };

  before(async () => {
    turn = await takeMicTurn();
    setSinkMute(false);
    session = await KwinSession.start();
    // The X tools of the driver look at the program's windows: on kwin's XWayland.
    process.env.DISPLAY = session.display;
    const { home } = dictationHome('quorin-e2e-kwin-');
    q = await startQuorin({ home, env: { ...session.env, ...CHINESE } });
    assert.ok(await q.waitForLog('✅ transcribe-ready 事件已发送', 60000), explain('the engines are loaded'));
    // The widget is closed once the engine is ready (it stays shown where the session has no
    // tray host); the Wayland window comes after, so that nothing of ours takes the focus from it.
    const widget = q.xWindows().find((w) => w.name === 'Quorin')?.id;
    assert.ok(widget, 'the widget window is on XWayland');
    // xwininfo now and then fails on XWayland while kwin handles the window: ask again.
    const hidden = (id) => { try { return !isMapped(id); } catch { return false; } };
    await q.invoke('widget', 'hide_window', { label: 'widget' });
    assert.ok(await until(() => hidden(widget), 10000), 'the widget is closed');
    client = await session.pasteClient(['--set', 'OLD']);
    keyboard = await session.keyboard();
  });

  after(async () => {
    await q?.stop();
    process.env.DISPLAY = testDisplay;
    await session?.stop();
    if (turn) {
      setSinkMute(false);
      await turn.release();
    }
  });

  test('the session is probed: portal hotkey and keys, Wayland clipboard', async () => {
    assert.ok(await q.waitForLog(CHOICE, 10000), `the log names the choice: ${q.logText().match(/\[桌面会话\].*/g)}`);
    // The portal gives releases (hold to talk); a lone modifier and mouse buttons it cannot.
    assert.deepEqual(await q.invoke('widget', 'get_hotkey_capabilities'), {
      ok: true,
      value: { single_modifiers: [], hold: true, mouse_buttons: false, desktop_shortcut: false, session: 'wayland',
        paste_target_known: false },
    });
    assert.doesNotMatch(q.logText(), /\[快捷键\].*失败|全局快捷键服务启动失败/);
  });

  // Holds `keys` (pressed in order) while a clip is spoken, then lets go of `letGo` (all of them,
  // last pressed first, by default): that alone must end the recording; the keys still held are
  // let go after. Answers the recognised text.
  async function recordHolding(keys, letGo = [...keys].reverse()) {
    await q.clearEvents();
    const held = [];
    const release = async (key) => {
      if (!held.includes(key)) return;
      held.splice(held.indexOf(key), 1);
      await keyboard.release(key);
    };
    let events;
    try {
      for (const key of keys) {
        await keyboard.press(key);
        held.push(key);
      }
      const started = await q.waitForEvents('widget', recordingIs(true), 20000);
      assert.ok(recordingIs(true)(started), explain('holding the hotkey starts the recording (GlobalShortcuts Activated)'));
      speak(speechClip('你好世界'));
      await sleep(300);
      assert.ok(!recordingIs(false)(await q.events('widget')), 'the recording lasts while the hotkey is held');
      for (const key of letGo) await release(key);
      events = await q.waitForEvents('widget', (e) => recordingIs(false)(e) && named(e, 'transcribe-result').length > 0,
        60000);
    } finally {
      for (const key of [...held].reverse()) await release(key);
    }
    assert.ok(recordingIs(false)(events), explain('letting the hotkey go stops the recording (GlobalShortcuts Deactivated)'));
    const [result] = named(events, 'transcribe-result');
    assert.ok(result, 'a transcribe-result event');
    assert.match(result.text, /^[你好世界，。]+$/);
    return result.text;
  }

  // The same, and the text arrives in the Wayland window.
  async function dictateHolding(keys, letGo) {
    const pastesBefore = client.pastes().length;
    const text = await recordHolding(keys, letGo);
    // The portal's Ctrl+V reaches the focused Wayland window, which reads Quorin's clipboard.
    assert.ok(await until(() => client.pastes().length > pastesBefore, 30000),
      explain(`the text to arrive in the Wayland window (pastes so far: ${JSON.stringify(client.pastes())})`));
    assert.deepEqual(client.pastes().slice(pastesBefore), [text]);
    return text;
  }

  // Ctrl+V in the Wayland window until it reads "OLD": the clipboard given back after a paste.
  async function clipboardGivenBack() {
    let pastes = [];
    const back = await until(async () => {
      await keyboard.chord(KEY.LEFTCTRL, KEY.V);
      await sleep(300);
      pastes = client.pastes();
      return pastes[pastes.length - 1] === 'OLD';
    }, 15000);
    assert.ok(back, explain(`the clipboard to hold "OLD" again (pastes: ${JSON.stringify(pastes)})`));
  }

  test('holding F2 in the Wayland window records, and the text arrives there with the clipboard given back', async () => {
    // The clipboard is the Wayland window's own "OLD" before the dictation.
    await keyboard.chord(KEY.LEFTCTRL, KEY.V);
    assert.ok(await until(() => client.pastes().length === 1, 10000), explain('the client read its clipboard'));
    assert.deepEqual(client.pastes(), ['OLD']);

    await dictateHolding([KEY.F2]);
    await clipboardGivenBack();
    // The shortcut is the desktop's: the window never sees F2 pressed.
    assert.deepEqual(client.keys().filter((k) => k.code === KEY.F2 && k.pressed), []);
    assert.match(q.logText(), /queue=transcribe seq=1 event=finished pending=0/);
  });

  // xterm on kwin's XWayland: the window manager names it active there, so it gets the keys it
  // pastes with (Shift+Insert, the text in PRIMARY) instead of a Ctrl+V that its shell would
  // take as ^V. What reaches the program in xterm is written to a file.
  test('holding F2 in xterm on XWayland dictates into it', async (t) => {
    const xterm = await session.terminal('xterm', ['xterm', '-u8', '-e']);
    try {
      assert.ok(await until(() => session.activeX11Class() === 'XTerm', 20000),
        explain(`xterm to be the active window (${session.activeX11Class()})`));
      const outputs = () => q.logText().split('[文本输出] 文本输出完成').length;
      const before = outputs();
      const text = await recordHolding([KEY.F2]);
      assert.ok(await until(() => xterm.text() !== '', 30000), explain(`the text to arrive in xterm${xterm.tail()}`));
      // The output ends with the clipboard given back, half a second after the keys.
      assert.ok(await until(() => outputs() > before, 10000), explain('the output to end'));
      assert.equal(xterm.text(), text, `xterm's program got the text once and nothing else${xterm.tail()}`);
      t.diagnostic(`XTerm got ${JSON.stringify(xterm.text())}`);
    } finally {
      await xterm.stop();
    }
    // The Wayland window has the focus again, and its clipboard.
    await clipboardGivenBack();
  });

  test('a new combination is bound in the running session and ends when its modifier is let go first; F2 is given back', async () => {
    await q.clearEvents();
    assert.deepEqual(await q.invoke('settings', 'set_recording_hotkey', { payload: { hotkey: 'Ctrl+Shift+A' } }),
      { ok: true, value: true });
    assert.deepEqual(await q.invoke('widget', 'get_recording_hotkey'), { ok: true, value: { current: 'shift+control+KeyA' } });

    // Ctrl let go while Shift+A are still down ends the hold.
    await dictateHolding([KEY.LEFTCTRL, KEY.LEFTSHIFT, KEY.A], [KEY.LEFTCTRL]);
    await clipboardGivenBack();

    await q.clearEvents();
    const seen = client.keys().length;
    await keyboard.chord(KEY.F2);
    const f2Pressed = () => client.keys().slice(seen).some((k) => k.code === KEY.F2 && k.pressed);
    assert.ok(await until(f2Pressed, 10000), explain('F2 reaches the window again'));
    await sleep(500);
    assert.ok(!recordingIs(true)(await q.events('widget')), 'F2 no longer records');
    assert.doesNotMatch(q.logText(), /\[快捷键\].*失败|门户.*失败/);
  });

  test('the settings page says that native terminals need the output kept in the clipboard', async () => {
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
    await openTab(q, 'system', '[data-row=keep_output_in_clipboard]');
    assert.match(await textOf(q, '[data-row=keep_output_in_clipboard] .session-note') ?? '',
      /原生终端（如 Konsole）收到的 Ctrl\+V 不会粘贴/);
  });

  test('the program ends cleanly when the session asks it to', async () => {
    const { pid } = q;
    assert.ok(pid, 'the program is running');
    process.kill(pid, 'SIGTERM');
    assert.ok(await until(() => !alive(pid), 20000), 'the program ends within the deadline');
    assert.doesNotMatch(q.logText(), /\bERROR\b|panic|terminate called/);
    assert.ok(client.running, 'the Wayland window is untouched');
    assert.ok(session.kwin.running, 'kwin keeps running');
  });
});
