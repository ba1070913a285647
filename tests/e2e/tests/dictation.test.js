// One dictation through the real program: the recording commands, the widget and the
// capsule, the muted speakers, the spoken clip through the test sound daemon, the text in
// the focused window, the user's clipboard given back and the usage statistics.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isMapped as mapped, sleep, startQuorin, until, x11 } from '../driver/index.js';
import { writeModelFolders } from '../driver/models.js';
import {
  clipboardText, clipSeconds, micFifo, PasteProbe, setClipboard, setSinkMute, sinkMute, speak, speechClip, takeMicTurn,
} from '../driver/dictation.js';

const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };

async function waitFor(check, what, ms = 10000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

function geometry(id) {
  const [, x, y] = x11('xdotool', 'getwindowgeometry', id).match(/Position: (-?\d+),(-?\d+)/);
  return { x: +x, y: +y };
}

const textIn = (q, label, selector) => q.script(label, `
  const el = document.querySelector(arguments[0]);
  return el ? el.textContent.trim() : null;`, selector);
const named = (events, name) => events.filter(([n]) => n === name).map(([, payload]) => payload);

describe('dictation', { skip: !micFifo && 'no test sound daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)' }, () => {
  let q;
  let probe;
  let turn;
  let capsule;

  before(async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-'));
    writeModelFolders(home);
    // An existing settings file: no first-run guide over the probe, muting asked for, and
    // no full stop that the punctuation step puts at the end.
    const dataDir = path.join(home, '.local/share/Quorin');
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'ui_settings.json'),
      JSON.stringify({ mute_on_recording: true, remove_trailing_period: true }, null, 2));
    // The sink and the microphone pipe are shared with the other sound tests: our turn
    // lasts from before the first recording until the speakers are given back.
    turn = await takeMicTurn();
    // A run stopped while recording leaves the speakers muted.
    setSinkMute(false);
    q = await startQuorin({ env: CHINESE, home });
    assert.ok(await q.waitForLog('✅ transcribe-ready 事件已发送', 30000), 'the engines are loaded');
    const windows = q.xWindows();
    capsule = windows.find((w) => w.name === 'Recording').id;
    // Without a tray host the widget stays shown: it is closed as a person would, before the
    // probe comes, so that nothing of ours moves the focus away from it.
    const widget = windows.find((w) => w.name === 'Quorin').id;
    await q.invoke('widget', 'hide_window', { label: 'widget' });
    await waitFor(() => !mapped(widget), 'the widget to close');
    probe = await PasteProbe.start();
  });

  after(async () => {
    probe?.stop();
    await q?.stop();
    if (turn) {
      setSinkMute(false);
      await turn.release();
    }
  });

  test('a recording is transcribed into the focused window and the clipboard comes back', async () => {
    const clip = speechClip('你好世界');
    await waitFor(() => probe.hasFocus(), 'the probe to hold the focus');
    setClipboard('OLD');
    await waitFor(() => clipboardText() === 'OLD', 'the clipboard to hold "OLD"');
    assert.equal(sinkMute(), 'no');
    await q.clearEvents();

    assert.deepEqual(await q.invoke('widget', 'start_recording'), { ok: true, value: null });
    const started = await q.waitForEvents('widget', (ev) => named(ev, 'transcribe-state').length > 0);
    assert.deepEqual(named(started, 'transcribe-state'), [{ isRecording: true }]);
    await waitFor(async () => (await textIn(q, 'widget', '.status-line')) === '正在聆听（F2）', 'the listening line');
    assert.equal(await q.script('widget', 'return document.querySelector(".record-button").classList.contains("recording");'),
      true);
    await waitFor(() => mapped(capsule), 'the capsule to be shown');
    await waitFor(() => geometry(capsule).x === 905 && geometry(capsule).y === 1004, 'the capsule at (905, 1004)');
    assert.match(await textIn(q, 'floating_ball', '.time'), /^00:0\d$/);
    assert.equal(sinkMute(), 'yes');

    speak(clip);
    // The pipe still holds up to its buffer when the write returns: give the daemon the
    // clip's length to pass the rest on.
    await sleep(clipSeconds(clip) * 1000);
    assert.ok(probe.hasFocus(), 'the probe keeps the focus while recording');
    assert.match(await textIn(q, 'floating_ball', '.time'), /^00:0[1-9]$/);

    assert.deepEqual(await q.invoke('widget', 'stop_recording'), { ok: true, value: 'ok' });
    const events = await q.waitForEvents('widget', (ev) => named(ev, 'stats-updated').length > 0, 30000);
    assert.deepEqual(named(events, 'transcribe-state'), [{ isRecording: true }, { isRecording: false }]);
    const [result] = named(events, 'transcribe-result');
    assert.ok(result, 'a transcribe-result event');
    assert.match(result.text, /^[你好世界，]+$/);

    await waitFor(() => probe.text === result.text, `the probe to show "${result.text}"`);
    await waitFor(() => clipboardText() === 'OLD', 'the clipboard to hold "OLD" again');
    assert.equal(sinkMute(), 'no');
    assert.equal(mapped(capsule), false);
    assert.equal(await textIn(q, 'floating_ball', '.time'), '00:00');
    assert.equal(await textIn(q, 'widget', '.status-line'), '按 F2 或点击开始');
    assert.equal(probe.text, result.text);

    const chars = [...result.text].length;
    const stats = JSON.parse(fs.readFileSync(path.join(q.dataDir, 'usage_stats.json'), 'utf8'));
    assert.equal(stats.totals.total_chars, chars);
    assert.equal(stats.today.total_chars, chars);
    const [summary] = named(events, 'stats-updated');
    assert.equal(summary.today_chars, chars);
    await waitFor(() => q.logText().includes('queue=transcribe seq=1 event=finished pending=0'), 'the finished queue line');
  });

  test('a stop with nothing recorded queues nothing', async () => {
    assert.deepEqual(await q.invoke('widget', 'start_recording'), { ok: true, value: null });
    assert.deepEqual(await q.invoke('widget', 'stop_recording'), { ok: false, value: '录音数据为空' });
    assert.equal(sinkMute(), 'no');
    assert.match(q.logText(), /停止录音后提取音频失败: 录音数据为空/);
    await sleep(500);
    assert.doesNotMatch(q.logText(), /queue=transcribe seq=2/);
  });

  test('quitting during a recording gives the speakers back', async () => {
    assert.deepEqual(await q.invoke('widget', 'start_recording'), { ok: true, value: null });
    assert.equal(sinkMute(), 'yes');
    // The way a desktop session ends a program; the WebDriver's own end of the session kills it.
    process.kill(q.pid, 'SIGTERM');
    await waitFor(() => !fs.existsSync(`/proc/${q.pid}`), 'the program to end');
    assert.equal(sinkMute(), 'no');
  });
});
