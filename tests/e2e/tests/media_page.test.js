// The transcription tab of the real program: a file dragged onto the settings window is
// transcribed and its full text shown; the export goes through the real save dialog and
// writes the subtitles.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { dropFiles } from '../driver/drag.js';
import { isMapped, repoRoot, sleep, startQuorin, until, x11 } from '../driver/index.js';
import { screenshot } from '../driver/screen.js';

const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
const python = process.env.QUORIN_PYTHON
  || (fs.existsSync(path.join(repoRoot, '.venv/bin/python')) ? path.join(repoRoot, '.venv/bin/python') : 'python3');
const mediaDir = path.join(repoRoot, 'build', 'fixtures', 'media');

// A HOME with the five synthetic models at their published sizes and a token valid until 2100.
function preparedHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-media-page-'));
  execFileSync(python, [path.join(repoRoot, 'tests/fixtures/make_models.py'), '--home', home, '--exact-sizes'],
    { stdio: 'inherit' });
  const dir = path.join(home, '.local/share/Quorin');
  fs.mkdirSync(dir, { recursive: true });
  const payload = Buffer.from(JSON.stringify({ exp: 4102444800 })).toString('base64url');
  fs.writeFileSync(path.join(dir, 'user_token.json'),
    JSON.stringify({ token: `eyJhbGciOiJIUzI1NiJ9.${payload}.c2ln`, token_type: 'Bearer' }));
  return home;
}

// The subtitles of a transcription, written out independently of the page's own code.
function expectedSrt(segments) {
  const time = (ms) => {
    const two = (n) => String(n).padStart(2, '0');
    return `${two(Math.floor(ms / 3600000))}:${two(Math.floor(ms / 60000) % 60)}:${two(Math.floor(ms / 1000) % 60)},`
      + String(ms % 1000).padStart(3, '0');
  };
  return segments.map((s, i) => `${i + 1}\n${time(s.startMs)} --> ${time(s.endMs)}\n${s.text.replace(/。$/, '')}\n`)
    .join('\n');
}

const click = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  if (!el) return false;
  el.click();
  return true;`, selector);
const exists = (q, selector) => q.script('settings', 'return document.querySelector(arguments[0]) !== null;', selector);
const textOf = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  return el ? el.textContent.trim() : null;`, selector);
const valueOf = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  return el ? el.value : null;`, selector);

async function waitFor(check, what, ms = 10000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

// The window manager's stacking order of its clients, bottom to top, as decimal ids.
const stacking = () => (x11('xprop', '-root', '_NET_CLIENT_LIST_STACKING').match(/0x[0-9a-f]+/g) ?? [])
  .map((id) => String(parseInt(id, 16)));
const transientFor = (id) => {
  const found = x11('xprop', '-id', id, 'WM_TRANSIENT_FOR').match(/window id # (0x[0-9a-f]+)/);
  return found ? String(parseInt(found[1], 16)) : null;
};

// Types a full path into the save dialog's name field, which has the focus and the offered
// name selected, and saves.
async function saveAs(dialog, target) {
  await waitFor(() => x11('xdotool', 'getactivewindow').trim() === dialog.id, 'the dialog to hold the focus');
  x11('xdotool', 'key', 'ctrl+a');
  x11('xdotool', 'type', '--delay', '30', target);
  await sleep(500);
  x11('xdotool', 'key', 'Return');
}

// Clicks `selector` and answers the window that then appears: the file dialog. It is
// titled for what it chooses, belongs to the settings window and lies above the always-on-top
// widget, which stays shown beside it.
async function openDialog(q, selector, title) {
  const before = new Set(q.xWindows().map((w) => w.id));
  assert.equal(await click(q, selector), true);
  let dialog;
  await waitFor(() => {
    try {
      dialog = q.xWindows().find((win) => !before.has(win.id) && isMapped(win.id));
    } catch {
      dialog = undefined;
    }
    return dialog !== undefined;
  }, 'the file dialog');
  const windows = q.xWindows();
  const settings = windows.find((w) => w.name === 'settings').id;
  const widget = windows.find((w) => w.name === 'Quorin').id;
  assert.equal(dialog.name, title);
  assert.equal(transientFor(dialog.id), settings, 'the dialog belongs to the settings window');
  assert.ok(isMapped(widget), 'the widget is shown');
  await waitFor(() => {
    const order = stacking();
    return order.includes(dialog.id) && order.indexOf(dialog.id) > order.indexOf(widget);
  }, `the dialog above the widget: ${stacking()} dialog ${dialog.id} widget ${widget}`);
  return dialog;
}

function windowGeometry(id) {
  const text = x11('xdotool', 'getwindowgeometry', id);
  const [, x, y] = text.match(/Position: (-?\d+),(-?\d+)/);
  const [, w, h] = text.match(/Geometry: (\d+)x(\d+)/);
  return { x: +x, y: +y, w: +w, h: +h };
}

describe('transcription page', () => {
  let q;
  let settingsId;
  let fixture;
  before(async () => {
    execFileSync(python, [path.join(repoRoot, 'tests/fixtures/make_media.py'), mediaDir, 'bursts.mp3'], { stdio: 'inherit' });
    q = await startQuorin({ home: preparedHome(), env: CHINESE });
    // A name with a space and Chinese, as users' files have.
    fixture = path.join(q.home, '会议 录音.mp3');
    fs.copyFileSync(path.join(mediaDir, 'bursts.mp3'), fixture);
    await waitFor(async () => (await q.invoke('settings', 'get_asr_engine_status')).value?.status === 'ready',
      'the models', 60000);
    // A hidden web view draws no frames, and the page transitions wait for one.
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
    // The window list is read once per try: a window may come and go between two reads.
    await waitFor(() => {
      const found = q.xWindows().find((w) => w.name === 'settings');
      try {
        settingsId = found && isMapped(found.id) ? found.id : undefined;
      } catch {
        settingsId = undefined;
      }
      return settingsId !== undefined;
    }, 'the settings window');
    assert.equal(await click(q, '.nav-item[data-id=transcribe]'), true);
    await waitFor(() => exists(q, '.page-scroller[data-page=transcribe] .drop-zone'), 'the transcription page');
    await waitFor(async () => (await textOf(q, '.format-hint'))?.endsWith('mov'), 'the format list');
  });
  after(async () => {
    await q?.stop();
  });

  test('a file dropped on the window is transcribed and its full text shown', async () => {
    const { x, y, w, h } = windowGeometry(settingsId);
    // Right of the drag source's own window, inside the settings window.
    await dropFiles([fixture], x + w - 150, y + Math.round(h / 2));
    await waitFor(async () => (await textOf(q, '.file-name')) === '会议 录音.mp3', 'the dropped file on the card');
    assert.equal(await exists(q, '.error-line'), false);

    assert.equal(await click(q, '.start-button'), true);
    await waitFor(() => exists(q, '.result-text'), 'the result', 60000);
    const direct = await q.invoke('settings', 'transcribe_media_file', { filePath: fixture });
    assert.equal(direct.ok, true, JSON.stringify(direct.value));
    assert.ok(direct.value.fullText.length > 0);
    assert.equal(await valueOf(q, '.result-text'), direct.value.fullText);
  });

  test('the file dialog is titled 选择音视频文件 and lies above the widget', async () => {
    await openDialog(q, '.drop-zone', '选择音视频文件');
    screenshot('media-zh-open-dialog');
    x11('xdotool', 'key', 'Escape');
    await waitFor(() => !q.xWindows().some((w) => w.name === '选择音视频文件'), 'the dialog to close');
  });

  test('the export writes the subtitles through the real save dialog', async () => {
    const direct = await q.invoke('settings', 'transcribe_media_file', { filePath: fixture });
    assert.equal(direct.ok, true, JSON.stringify(direct.value));
    const target = path.join(q.home, 'exported.srt');
    const save = await openDialog(q, '.export-button', '导出字幕');
    screenshot('media-zh-export-dialog');
    await saveAs(save, target);
    await waitFor(async () => (await textOf(q, '.global-toast')) === '已导出到 exported.srt', 'the export toast');
    screenshot('media-zh-exported');
    assert.equal(fs.readFileSync(target, 'utf8'), expectedSrt(direct.value.segments));
    assert.equal(expectedSrt(direct.value.segments).split('\n\n').length, direct.value.segments.length);
  });
});

describe('transcription page in English', () => {
  let q;
  before(async () => {
    execFileSync(python, [path.join(repoRoot, 'tests/fixtures/make_media.py'), mediaDir, 'bursts.mp3'], { stdio: 'inherit' });
    q = await startQuorin({ home: preparedHome(), env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    await waitFor(async () => (await q.invoke('settings', 'get_asr_engine_status')).value?.status === 'ready',
      'the models', 60000);
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
    await waitFor(() => q.xWindows().some((w) => w.name === 'settings' && isMapped(w.id)), 'the settings window');
    assert.equal(await click(q, '.nav-item[data-id=transcribe]'), true);
    await waitFor(() => exists(q, '.page-scroller[data-page=transcribe] .drop-zone'), 'the transcription page');
  });
  after(async () => {
    await q?.stop();
  });

  test('a file chosen in "Choose an Audio or Video File" is exported through "Export Subtitles"', async () => {
    const fixture = path.join(q.home, 'meeting.mp3');
    fs.copyFileSync(path.join(mediaDir, 'bursts.mp3'), fixture);
    const open = await openDialog(q, '.drop-zone', 'Choose an Audio or Video File');
    screenshot('media-en-open-dialog');
    await waitFor(() => x11('xdotool', 'getactivewindow').trim() === open.id, 'the dialog to hold the focus');
    x11('xdotool', 'type', '--delay', '30', fixture);
    await sleep(500);
    x11('xdotool', 'key', 'Return');
    await waitFor(async () => (await textOf(q, '.file-name')) === 'meeting.mp3', 'the chosen file on the card');
    assert.equal(await click(q, '.start-button'), true);
    await waitFor(() => exists(q, '.export-button'), 'the result', 60000);

    const target = path.join(q.home, 'meeting.srt');
    const save = await openDialog(q, '.export-button', 'Export Subtitles');
    screenshot('media-en-export-dialog');
    await saveAs(save, target);
    await waitFor(async () => (await textOf(q, '.global-toast')) === 'Exported to meeting.srt', 'the export toast');
    screenshot('media-en-exported');
    assert.ok(fs.readFileSync(target, 'utf8').startsWith('1\n'));
  });
});
