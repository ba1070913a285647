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

  test('the export writes the subtitles through the real save dialog', async () => {
    const direct = await q.invoke('settings', 'transcribe_media_file', { filePath: fixture });
    assert.equal(direct.ok, true, JSON.stringify(direct.value));
    const target = path.join(q.home, 'exported.srt');
    const before = new Set(q.xWindows().map((w) => w.id));
    assert.equal(await click(q, '.export-button'), true);
    let dialog;
    await waitFor(() => {
      try {
        dialog = q.xWindows().find((win) => !before.has(win.id) && isMapped(win.id));
      } catch {
        dialog = undefined;
      }
      return dialog !== undefined;
    }, 'the save dialog');
    // Once the dialog has the focus, its name field has it with the offered name selected; a
    // full path replaces it.
    await waitFor(() => x11('xdotool', 'getwindowfocus').trim() === dialog.id, 'the save dialog has the focus');
    x11('xdotool', 'key', 'ctrl+a');
    x11('xdotool', 'type', '--delay', '30', target);
    await sleep(500);
    x11('xdotool', 'key', 'Return');
    await waitFor(async () => (await textOf(q, '.global-toast')) === '保存成功', 'the saved toast');
    assert.equal(fs.readFileSync(target, 'utf8'), expectedSrt(direct.value.segments));
    assert.equal(expectedSrt(direct.value.segments).split('\n\n').length, direct.value.segments.length);
  });
});
