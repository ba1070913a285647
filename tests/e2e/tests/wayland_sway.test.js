// Dictating in a sway session as a person does: the real program started in the session
// (its windows on sway's XWayland), a native Wayland window holding the focus and the user's
// clipboard, F2 held on a keyboard while speaking; the text arrives in the Wayland window, the
// clipboard comes back, and the program leaves nothing bound in sway when it ends.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { alive, sleep, startQuorin, until, x11 } from '../driver/index.js';
import { dictationHome } from '../driver/models.js';
import { clipSeconds, micFifo, speak, speechClip, takeMicTurn } from '../driver/dictation.js';
import { click, exists, openTab, textOf } from '../driver/pages.js';
import { SwaySession } from '../driver/sway.js';
import { keepPicture, rect, waitForChange } from '../driver/screen.js';

const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
const SESSION_LINE = '[桌面会话] wayland: hotkey=sway, clipboard=data-control, keys=virtual-keyboard';
// How long the keyboard holds F2: the recording starts, the clip is spoken, and some time is left.
const HOLD_MS = 6000;

const named = (events, name) => events.filter(([n]) => n === name).map(([, payload]) => payload);
const recording = (value) => (events) => named(events, 'transcribe-state').some((s) => s.isRecording === value);

async function waitFor(check, what, ms = 10000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

describe('dictation in a sway session', { skip: !micFifo && 'no test sound daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)' }, () => {
  let sway;
  let q;
  let client;
  let turn;
  let pid;
  // Quorin's windows as sway sees them: views of its process, on XWayland.
  const ours = () => sway.views().filter((v) => v.pid === pid);
  const xvfbWindows = () => {
    try {
      return x11('xdotool', 'search', '--all', '--pid', String(pid), '--name', '.*').trim().split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  const clientHasFocus = () => sway.focused()?.pid === client.pid;
  const clientLines = (from) => client.said(from).join('\n');

  before(async () => {
    sway = await SwaySession.start();
    const { home } = dictationHome();
    turn = await takeMicTurn();
    q = await startQuorin({
      home,
      env: { ...CHINESE, ...sway.programEnv() },
    });
    assert.ok(await q.waitForLog('✅ transcribe-ready 事件已发送', 30000), 'the engines are loaded');
    pid = q.pid;
    // The widget is closed (it stays shown where the session has no tray host); the Wayland
    // window comes after.
    await q.invoke('widget', 'hide_window', { label: 'widget' });
    await waitFor(() => !ours().some((v) => v.name === 'Quorin' && v.visible), 'the widget to close');
    client = await sway.pasteClient('--keys');
    await sway.setClipboard('OLD');
  });

  after(async () => {
    await q?.stop();
    await sway?.stop();
    await turn?.release();
  });

  test('the program takes the sway session\'s hotkey, clipboard and keys, its windows on XWayland', async () => {
    assert.ok(q.logText().includes(SESSION_LINE), `the log names the session's facilities: ${
      q.logText().split('\n').filter((l) => l.includes('[桌面会话]')).join('\n')}`);
    assert.equal((await q.invoke('widget', 'get_recording_hotkey')).value?.current, 'F2');
    for (const name of ['^Quorin$', '^Recording$', '^settings$']) {
      assert.ok(sway.xWindows(pid, name).length > 0, `the window ${name} is on sway's XWayland`);
    }
    assert.deepEqual(xvfbWindows(), [], 'nothing of the program on the display of the test');
    assert.ok(clientHasFocus(), `the Wayland window holds the focus: ${JSON.stringify(sway.focused())}`);
    // Before any dictation the user's clipboard holds "OLD", which another Wayland client serves.
    const from = client.lines.length;
    sway.type('-M', 'ctrl', '-k', 'v', '-m', 'ctrl');
    assert.equal(await client.waitForLine((l) => l.startsWith('paste:'), { from }), 'paste:OLD');
  });

  test('holding F2 dictates into the Wayland window, which keeps the focus and its clipboard', async () => {
    const clip = speechClip('你好世界');
    let result;
    let pasted;
    await q.clearEvents();
    const from = client.lines.length;
    let released = false;
    const held = sway.typeInBackground('-P', 'F2', '-s', String(HOLD_MS), '-p', 'F2').then(() => { released = true; });
    // Where the focus is, looked at every 100 ms from the press until the text has arrived.
    const focusSeen = new Set();
    const watch = setInterval(() => {
      const focused = sway.focused();
      focusSeen.add(focused?.pid === client.pid ? 'the Wayland window' : JSON.stringify(focused?.name ?? null));
    }, 100);
    try {
      await q.waitForEvents('widget', recording(true), HOLD_MS);
      await waitFor(() => sway.xWindows(pid, '^Recording$', { visible: true }).length === 1,
        'the recording capsule to show on XWayland', HOLD_MS);
      speak(clip);
      await sleep(clipSeconds(clip) * 1000 * 0.3);
      assert.ok(!released, `F2 was let go before the clip was spoken: the hold of ${HOLD_MS} ms is too short here`);
      await held;
      const events = await q.waitForEvents('widget',
        (e) => recording(false)(e) && named(e, 'transcribe-result').length > 0, 30000);
      assert.deepEqual(named(events, 'transcribe-state'), [{ isRecording: true }, { isRecording: false }],
        'one recording from the press to the release');
      [result] = named(events, 'transcribe-result');
      assert.match(result?.text ?? '', /^[你好世界，。]+$/);
      pasted = await client.waitForLine((l) => l.startsWith('paste:'), { from });
    } finally {
      clearInterval(watch);
    }
    // The capsule came and went on XWayland; the focus never left the Wayland window.
    assert.deepEqual([...focusSeen], ['the Wayland window']);
    assert.equal(pasted, `paste:${result.text}`);
    assert.ok(!client.said(from).includes('key:F2'), `F2 went to sway's binding, not the window:\n${clientLines(from)}`);
    // The user's clipboard comes back: Ctrl+V in the window gives "OLD" again.
    await waitFor(() => sway.clipboardText() === 'OLD', 'the clipboard to hold "OLD" again');
    const mark = client.lines.length;
    sway.type('-M', 'ctrl', '-k', 'v', '-m', 'ctrl');
    assert.equal(await client.waitForLine((l) => l.startsWith('paste:'), { from: mark }), 'paste:OLD');
  });

  // Real terminals from Debian, each with the keys it pastes with. The terminal's program writes
  // every byte that reaches it to a file: the text arrives there once, and F2 (which a terminal
  // turns into an escape sequence) never does.
  const TERMINALS = [
    { name: 'foot (native, Shift+Insert from PRIMARY)', argv: ['foot'], app: 'foot' },
    { name: 'konsole (native, Ctrl+Shift+V)', argv: ['konsole', '--separate', '-e'], app: 'org.kde.konsole' },
    { name: 'xterm (XWayland, Shift+Insert from PRIMARY)', argv: ['xterm', '-u8', '-e'], app: 'XTerm' },
  ];
  for (const { name, argv, app } of TERMINALS) {
    test(`holding F2 dictates into ${name}; clipboard and PRIMARY are given back`, async (t) => {
      await sway.setClipboard('OLD');
      await sway.setPrimary('OLD PRIMARY');
      const terminal = await sway.terminal(name, argv);
      try {
        await waitFor(() => SwaySession.appOf(sway.focused()) === app,
          `${app} to hold the focus (it is on ${JSON.stringify(SwaySession.appOf(sway.focused()))})`);
        await q.clearEvents();
        const held = sway.typeInBackground('-P', 'F2', '-s', String(HOLD_MS), '-p', 'F2');
        await q.waitForEvents('widget', recording(true), HOLD_MS);
        speak(speechClip('你好世界'));
        await held;
        const events = await q.waitForEvents('widget',
          (e) => recording(false)(e) && named(e, 'transcribe-result').length > 0, 30000);
        const [result] = named(events, 'transcribe-result');
        assert.match(result?.text ?? '', /^[你好世界，。]+$/);
        await waitFor(() => terminal.text() !== '', `the text to arrive in ${app}`);
        // The output is over once the clipboard is given back; nothing may come after the text.
        await waitFor(() => sway.clipboardText() === 'OLD', 'the clipboard to hold "OLD" again');
        await waitFor(() => sway.primaryText() === 'OLD PRIMARY', 'PRIMARY to hold "OLD PRIMARY" again');
        assert.equal(terminal.text(), result.text, `${app} got the text once and nothing else${terminal.tail()}`);
        t.diagnostic(`${app} got ${JSON.stringify(terminal.text())}`);
      } finally {
        await terminal.stop();
      }
      await waitFor(clientHasFocus, 'the Wayland window to have the focus again');
    });
  }

  test('the program ends cleanly and gives F2 back', async () => {
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end');
    // No error, and no warning about the hotkey or the session's devices, from start to end.
    const errors = q.logText().split('\n').filter((l) => /\]\[ERROR\]\[/.test(l)
      || (/\]\[WARN\]\[/.test(l) && /quorin_lib::hotkey|\[桌面会话\]|wayland/.test(l)));
    assert.deepEqual(errors, [], 'the log shows no error');
    assert.deepEqual(ours(), []);
    // XWayland drops the windows of a client once it has seen the connection close.
    await waitFor(() => sway.xWindows(pid).length === 0, 'the program\'s windows to go from XWayland');
    assert.ok(clientHasFocus(), 'the Wayland window holds the focus');
    const from = client.lines.length;
    sway.type('-k', 'F2');
    assert.equal(await client.waitForLine((l) => l.startsWith('key:'), { from }), 'key:F2',
      `F2 reaches the window once the program is gone:\n${clientLines(from)}`);
  });
});

// The widget under sway: shown as the tray shows it, it floats over the user's Wayland window
// without taking the keyboard.
describe('the widget in a sway session', { skip: !micFifo && 'no test sound daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)' }, () => {
  let sway;
  let q;
  let client;
  let turn;
  let pid;
  const widget = () => sway.views().find((v) => v.pid === pid && v.name === 'Quorin');
  const clientHasFocus = () => sway.focused()?.pid === client.pid;
  const focusedName = () => JSON.stringify(sway.focused()?.name ?? null);

  before(async () => {
    sway = await SwaySession.start();
    const { home } = dictationHome();
    turn = await takeMicTurn();
    q = await startQuorin({ home, env: { ...CHINESE, ...sway.programEnv() } });
    assert.ok(await q.waitForLog('✅ transcribe-ready 事件已发送', 30000), 'the engines are loaded');
    pid = q.pid;
    // The widget stays shown where the session has no tray host: it is closed.
    await q.invoke('widget', 'hide_window', { label: 'widget' });
    await waitFor(() => !widget()?.visible, 'the widget to close');
    client = await sway.pasteClient('--keys');
  });

  after(async () => {
    await q?.stop();
    await sway?.stop();
    await turn?.release();
  });

  test('the widget shown floats at its own size and the Wayland window keeps the focus', async () => {
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'widget' }), { ok: true, value: null });
    await waitFor(() => widget()?.visible, 'the widget to show');
    // sway's focus follows a new window at once: a moment later it would still be there.
    await sleep(500);
    const shown = widget();
    assert.equal(shown.type, 'floating_con', `the widget floats: ${JSON.stringify({ type: shown.type, rect: shown.rect })}`);
    assert.ok(shown.window_rect.width < 400 && shown.window_rect.height < 500,
      `the widget keeps its size: ${JSON.stringify(shown.window_rect)}`);
    assert.ok(clientHasFocus(), `the Wayland window holds the focus, not ${focusedName()}`);
  });
});

// The user's own sway configuration binds F2: the program leaves that binding alone (refused as
// a key another program holds, said so on the hotkey page), through a reload of sway and after
// the program has quit.
describe('a sway session whose configuration binds F2', { skip: !micFifo && 'no test sound daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)' }, () => {
  let sway;
  let q;
  let turn;
  const ran = () => {
    try {
      return fs.readFileSync(`${sway.dir}/f2-ran`, 'utf8').split('\n').filter(Boolean).length;
    } catch {
      return 0;
    }
  };
  // F2 pressed runs the user's command once more.
  async function pressRunsTheUsersCommand(what) {
    const before = ran();
    sway.type('-k', 'F2');
    await waitFor(() => ran() === before + 1, `the user's F2 command to run ${what}`);
  }

  before(async () => {
    sway = await SwaySession.start({ config: 'set $log $XDG_RUNTIME_DIR/f2-ran\nbindsym F2 exec echo ran >>$log\n' });
    await pressRunsTheUsersCommand('before the program starts');
    const { home } = dictationHome();
    turn = await takeMicTurn();
    q = await startQuorin({ home, env: { ...CHINESE, ...sway.programEnv() } });
    assert.ok(await q.waitForLog('✅ transcribe-ready 事件已发送', 30000), 'the engines are loaded');
  });

  after(async () => {
    await q?.stop();
    await sway?.stop();
    await turn?.release();
  });

  test('F2 stays the user\'s while the program runs, and the hotkey page says it is taken', async () => {
    assert.match(q.logText(), /快捷键 F2 已被其他程序占用/);
    await pressRunsTheUsersCommand('while the program runs');
    sway.msg('reload');
    await pressRunsTheUsersCommand('after sway reloaded its configuration');
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
    await openTab(q, 'system', '[data-row=hotkey]');
    const error = () => textOf(q, '[data-row=hotkey] .hotkey-error');
    await waitFor(async () => (await error()) !== null, 'the hotkey page to say why');
    assert.equal(await error(), '注册快捷键失败: 快捷键 F2 已被其他程序占用');
  });

  test('after the program quits F2 still runs the user\'s command', async () => {
    const { pid } = q;
    process.kill(pid, 'SIGTERM');
    await waitFor(() => !alive(pid), 'the program to end');
    await pressRunsTheUsersCommand('after the program quit');
  });
});

// The settings window on a 1280×720 sway output: sway tiles it to what the output gives (beside
// another window, a tile narrower than the window's minimum), and the window keeps drawing at that
// size; a tab chosen shows on the screen (read from the window's pixels on XWayland, whose root
// window holds no picture).
describe('the settings window on a 1280×720 sway output', () => {
  let sway;
  let q;
  const settings = () => sway.views().find((v) => v.pid === q.pid && v.name === 'settings');

  before(async () => {
    sway = await SwaySession.start();
    sway.msg('output', '*', 'mode', '1280x720');
    q = await startQuorin({ env: { ...CHINESE, ...sway.programEnv() } });
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
    await waitFor(() => settings()?.visible, 'the settings window to show');
  });

  after(async () => {
    await q?.stop();
    await sway?.stop();
  });

  const cases = [
    { name: 'alone on the output', tab: 'system', ready: '.settings-list', tile: (t) => t.width > 1000 },
    // A Wayland window opened next to it takes half of the output.
    { name: 'beside a Wayland window', beside: true, tab: 'about', ready: '.page-scroller[data-page=about]',
      tile: (t) => t.width < 800 },
  ];
  for (const c of cases) {
    test(`${c.name}, the window fits its tile and a tab click changes what the screen shows`, async () => {
      if (c.beside) {
        await sway.pasteClient();
        sway.msg(`[pid=${q.pid} title="^settings$"]`, 'focus');
      }
      const id = String(settings().window);
      // Tiled within the output, and the page no taller or wider than its tile: nothing cut off.
      let sizes;
      await waitFor(async () => {
        sizes = { tile: settings().rect, page: await q.script('settings', 'return [innerWidth, innerHeight];') };
        return c.tile(sizes.tile) && sizes.tile.height <= 720 && sizes.page[0] <= sizes.tile.width
          && sizes.page[1] <= sizes.tile.height;
      }, 'the page to fit the window\'s tile').catch((err) => {
        throw new Error(`${err.message}: ${JSON.stringify(sizes)}`);
      });

      const box = await q.script('settings', `
        const r = document.querySelector('.settings-main').getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };`);
      const where = { display: sway.display, window: id };
      const shown = await waitForChange(box, rect(box, where), 0, { settled: true, ...where });
      assert.ok(shown.ok, 'the page settles on the screen');
      const before = shown.image;
      await click(q, `.nav-item[data-id=${c.tab}]`);
      await waitFor(() => exists(q, c.ready), `the ${c.tab} tab in the page`);
      const { ok, image, share } = await waitForChange(box, before, 0.02, { settled: true, ...where });
      const tag = c.beside ? 'sway-1280x720-beside' : 'sway-1280x720';
      keepPicture(`${tag}-before`, before);
      const file = keepPicture(`${tag}-${c.tab}-tab`, image);
      assert.ok(ok, `the screen shows the ${c.tab} tab: ${(share * 100).toFixed(1)}% of the page changed (${file})`);
    });
  }
});
