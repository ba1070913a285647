// The desktop frame end to end: windows on the display, the page bridge from every
// window, events, window commands and the embedded page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { dropFiles } from '../driver/drag.js';
import { LABELS, geometry, isMapped as mapped, sleep, startQuorin, until, x11 } from '../driver/index.js';

const TITLES = { widget: 'Quorin', settings: 'settings', floating_ball: 'Recording', onboarding: '欢迎使用 Quorin' };

function windowId(q, label) {
  const found = q.xWindows().filter((w) => w.name === TITLES[label]);
  assert.equal(found.length, 1, `one X window titled ${TITLES[label]}`);
  return found[0].id;
}
const wmState = (id) => x11('xprop', '-id', id, '_NET_WM_STATE');

describe('desktop frame', () => {
  let q;
  const opened = path.join(fs.mkdtempSync('/tmp/quorin-opener-'), 'opened.txt');
  before(async () => {
    // A stand-in system opener records what it was asked to open.
    const bin = path.dirname(opened);
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });
    q = await startQuorin({ env: { PATH: `${bin}:${process.env.PATH}` } });
  });
  after(async () => {
    await q?.stop();
    fs.rmSync(path.dirname(opened), { recursive: true, force: true });
  });

  test('four windows exist, only the widget is shown, with its place and flags', async () => {
    assert.deepEqual(Object.keys(q.handles).sort(), [...LABELS].sort());
    const ids = Object.fromEntries(LABELS.map((l) => [l, windowId(q, l)]));
    assert.ok(await until(() => mapped(ids.widget)));
    for (const label of ['settings', 'floating_ball', 'onboarding']) assert.equal(mapped(ids[label]), false, label);
    assert.deepEqual(geometry(ids.widget), { x: 100, y: 100, w: 175, h: 223 });
    const state = wmState(ids.widget);
    assert.match(state, /_NET_WM_STATE_ABOVE/);
    assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/);
    assert.match(x11('xprop', '-id', ids.widget, 'WM_HINTS'), /accepts input or input focus: False/);
    const size = (id) => {
      const info = x11('xwininfo', '-id', id);
      return `${info.match(/Width: (\d+)/)[1]}x${info.match(/Height: (\d+)/)[1]}`;
    };
    assert.equal(size(ids.floating_ball), '110x36');
    assert.equal(size(ids.onboarding), '680x480');
  });

  test('the four pages share one web process', async () => {
    const children = fs.readdirSync(`/proc/${q.pid}/task`)
      .flatMap((tid) => fs.readFileSync(`/proc/${q.pid}/task/${tid}/children`, 'utf8').trim().split(/\s+/))
      .filter(Boolean);
    const names = children.map((pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim());
    assert.equal(names.filter((n) => n.startsWith('WebKitWebProces')).length, 1, names.join(', '));
  });

  test('settings does not shrink below 800x560', async () => {
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
    const id = windowId(q, 'settings');
    assert.ok(await until(() => mapped(id)));
    x11('xdotool', 'windowsize', id, '500', '400');
    await sleep(300);
    const g = geometry(id);
    assert.ok(g.w >= 800 && g.h >= 560, JSON.stringify(g));
    assert.match(x11('xprop', '-id', id, 'WM_NORMAL_HINTS'), /minimum size: 800 by 560/);
    await q.invoke('settings', 'hide_window', { label: 'settings' });
  });

  test('every window invokes commands and is refused plugin operations by name', async () => {
    for (const label of LABELS) {
      assert.deepEqual(await q.invoke(label, 'get_autostart_enabled'), { ok: true, value: false }, label);
      assert.deepEqual(await q.invoke(label, 'check_microphone_permission'), { ok: true, value: 'Authorized' });
      assert.deepEqual(await q.invoke(label, 'plugin:app|version'), { ok: true, value: '1.4.2' });
    }
    for (const op of ['plugin:window|hide', 'plugin:clipboard-manager|read_text', 'plugin:webview|internal_toggle_devtools']) {
      const answer = await q.invoke('settings', op);
      assert.equal(answer.ok, false, op);
      assert.match(answer.value, new RegExp(op.replace(/[|]/g, '\\|')));
    }
    const unknown = await q.invoke('widget', 'no_such_command');
    assert.deepEqual(unknown, { ok: false, value: 'Command no_such_command not found' });
  });

  test('events reach all pages, or only the one addressed', async () => {
    await q.clearEvents();
    await q.invoke('widget', 'plugin:event|emit', { event: 'e2e-all', payload: { n: 1, text: '你好' } });
    await q.invoke('widget', 'plugin:event|emit_to', { target: 'settings', event: 'e2e-one', payload: 'dictionary' });
    for (const label of LABELS) {
      const events = await q.waitForEvents(label, (e) => e.some(([n]) => n === 'e2e-all'));
      assert.deepEqual(events.find(([n]) => n === 'e2e-all'), ['e2e-all', { n: 1, text: '你好' }], label);
    }
    await q.waitForEvents('settings', (e) => e.some(([n]) => n === 'e2e-one'));
    for (const label of LABELS) {
      const got = (await q.events(label)).filter(([n]) => n === 'e2e-one');
      assert.deepEqual(got, label === 'settings' ? [['e2e-one', 'dictionary']] : [], label);
    }
  });

  test('closing settings hides it; the widget comes back with skip-taskbar', async () => {
    await q.invoke('widget', 'show_window', { label: 'settings' });
    const id = windowId(q, 'settings');
    assert.ok(await until(() => mapped(id)));
    // The window manager closes the active window on Alt+F4: the keys come once it has the focus.
    x11('xdotool', 'windowactivate', '--sync', id);
    assert.ok(await until(() => x11('xdotool', 'getwindowfocus').trim() === id), 'settings has the focus');
    x11('xdotool', 'key', '--clearmodifiers', 'alt+F4');
    assert.ok(await until(() => !mapped(id)), 'settings is hidden');
    assert.equal(windowId(q, 'settings'), id, 'the same window still exists');

    const widget = windowId(q, 'widget');
    await q.invoke('widget', 'hide_window', { label: 'widget' });
    assert.ok(await until(() => !mapped(widget)));
    assert.deepEqual(await q.invoke('settings', 'show_window', { label: 'widget' }), { ok: true, value: null });
    assert.ok(await until(() => mapped(widget)));
    assert.match(wmState(widget), /_NET_WM_STATE_SKIP_TASKBAR/);
  });

  test('launch at login writes and removes the autostart entry', async () => {
    const entry = path.join(q.configDir, 'autostart', 'Quorin.desktop');
    assert.deepEqual(await q.invoke('settings', 'set_autostart_enabled', { enabled: true }), { ok: true, value: true });
    assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=".*\/quorin"$/m);
    assert.deepEqual(await q.invoke('settings', 'get_autostart_enabled'), { ok: true, value: true });
    assert.deepEqual(await q.invoke('settings', 'set_autostart_enabled', { enabled: false }), { ok: true, value: true });
    assert.equal(fs.existsSync(entry), false);
  });

  test('completing the guide writes the default settings once and hides the guide', async () => {
    const file = path.join(q.dataDir, 'ui_settings.json');
    assert.equal(fs.existsSync(file), false);
    await q.invoke('widget', 'show_window', { label: 'onboarding' });
    const guide = windowId(q, 'onboarding');
    assert.ok(await until(() => mapped(guide)));

    assert.deepEqual(await q.invoke('onboarding', 'complete_onboarding'), { ok: true, value: null });
    assert.equal(fs.readFileSync(file, 'utf8'), [
      '{',
      '  "recording_hotkey": "F2",',
      '  "save_dataset": false,',
      '  "dataset_dir": "dataset",',
      '  "remove_trailing_period": false,',
      '  "hold_to_record": true,',
      '  "convert_chinese_number": false,',
      '  "floating_ball_enabled": true,',
      '  "filter_filler_words": false,',
      '  "mute_on_recording": false,',
      '  "asr_model_type": "ParaformerChinese",',
      '  "keep_microphone_alive": false,',
      '  "keep_output_in_clipboard": false',
      '}'].join('\n'));
    assert.ok(await until(() => !mapped(guide)));
    assert.equal(windowId(q, 'onboarding'), guide, 'hidden, not closed');

    const before = fs.readFileSync(file, 'utf8');
    assert.deepEqual(await q.invoke('onboarding', 'complete_onboarding'), { ok: true, value: null });
    assert.ok(await q.waitForLog('[引导] ui_settings.json 已存在，跳过覆盖'));
    assert.equal(fs.readFileSync(file, 'utf8'), before);
  });

  test('a switch saved in one window is announced to every page', async () => {
    await q.clearEvents();
    assert.deepEqual(await q.invoke('settings', 'set_floating_ball_enabled', { enabled: false }), { ok: true, value: null });
    for (const label of LABELS) {
      const events = await q.waitForEvents(label, (e) => e.some(([n]) => n === 'settings-state-updated'));
      const [, snapshot] = events.find(([n]) => n === 'settings-state-updated');
      assert.equal(snapshot.preference.floating_ball_enabled, false, label);
    }
    assert.deepEqual(await q.invoke('widget', 'get_floating_ball_enabled'), { ok: true, value: false });
    await q.invoke('settings', 'set_floating_ball_enabled', { enabled: true });
  });

  test('the scheme answers the entry document for /, /settings and a missing asset', async () => {
    await q.page('widget');
    const answers = await q.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      Promise.all(['/', '/settings', '/assets/missing-1234.js', '/index.html'].map((p) =>
        fetch(p).then(async (r) => ({ type: r.headers.get('content-type'), text: await r.text() }))))
        .then(done, (e) => done(String(e)));`);
    assert.ok(Array.isArray(answers), String(answers));
    for (const a of answers) {
      assert.match(a.type, /^text\/html/);
      assert.equal(a.text, answers[3].text);
      assert.match(a.text, /<div id="app"><\/div>/);
    }
  });

  test('the content security policy runs only our own scripts', async () => {
    const blocked = await q.script('settings', `
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.head.appendChild(s);
      return window.__inline === undefined;`);
    assert.equal(blocked, true);
    // The page's own module did run: it filled the mount element.
    assert.equal(await q.script('settings', 'return document.getElementById("app").childNodes.length > 0;'), true);
  });

  test('files dropped on a window reach its page with their paths', async () => {
    await q.clearEvents();
    const files = [path.join(q.home, '会议 记录.mp3'), path.join(q.home, 'b.wav')];
    for (const f of files) fs.writeFileSync(f, 'x');
    await dropFiles(files, 180, 200);
    const events = await q.waitForEvents('widget', (e) => e.some(([n]) => n === 'quorin://drag-drop'));
    const drops = events.filter(([n]) => n === 'quorin://drag-drop');
    assert.equal(drops.length, 1, JSON.stringify(events));
    assert.equal(drops[0][1].type, 'drop');
    assert.deepEqual(drops[0][1].paths, files);
    for (const label of ['settings', 'floating_ball', 'onboarding'])
      assert.deepEqual((await q.events(label)).filter(([n]) => n === 'quorin://drag-drop'), [], label);
  });

  test('the widget writes text to the clipboard', async () => {
    assert.deepEqual(await q.invoke('widget', 'plugin:clipboard-manager|write_text', { text: '语音输入 ok' }),
      { ok: true, value: null });
    assert.equal(x11('xclip', '-o', '-selection', 'clipboard'), '语音输入 ok');
  });

  test('a path from the save dialog can be written; the dialogs answer the page', async () => {
    // The dialog runs while the page waits; keys go to it once it has the focus.
    const answerOf = async (label, cmd, args, keys) => {
      const before = new Set(q.xWindows().map((w) => w.id));
      const pending = q.invoke(label, cmd, args);
      let dialog;
      assert.ok(await until(() => (dialog = q.xWindows().find((w) => !before.has(w.id) && mapped(w.id))) !== undefined),
        `${cmd} shows a dialog`);
      assert.ok(await until(() => x11('xdotool', 'getwindowfocus').trim() === dialog.id), `${cmd}'s dialog has the focus`);
      x11('xdotool', 'key', '--delay', '60', ...keys);
      return pending;
    };
    const target = path.join(q.home, 'export.srt');
    assert.deepEqual(await answerOf('settings', 'plugin:dialog|save', { options: { defaultPath: target } }, ['Return']),
      { ok: true, value: target });
    assert.deepEqual(await q.invoke('settings', 'plugin:fs|write_text_file', { path: target, contents: '1\n字幕\n' }),
      { ok: true, value: null });
    assert.equal(fs.readFileSync(target, 'utf8'), '1\n字幕\n');

    assert.deepEqual(await answerOf('settings', 'plugin:dialog|open', { options: { multiple: false } }, ['Escape']),
      { ok: true, value: null });
    assert.deepEqual(await answerOf('settings', 'plugin:dialog|message', { message: '导出完成', kind: 'info' }, ['Return']),
      { ok: true, value: null });
  });

  test('the page cannot leave our origin; outside links go to the opener when allowed', async () => {
    await q.script('onboarding', `location.href = 'https://example.com/';`);
    await sleep(300);
    assert.equal(await q.script('onboarding', 'return location.origin + location.pathname;'), 'quorin://localhost/');
    assert.equal(await q.script('onboarding', `return window.open('https://example.com/') === null;`), true);

    assert.deepEqual(await q.invoke('settings', 'plugin:shell|open', { path: 'https://example.com/docs' }),
      { ok: true, value: null });
    assert.ok(await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes('https://example.com/docs')));
    // Clicked links (a real click on the shown widget): a new-window link and a plain outside
    // link go to the opener; a file link goes nowhere.
    for (const [href, blank] of [['https://example.com/blank', true], ['file:///etc/hostname', true],
      ['https://example.com/plain', false]]) {
      await q.script('widget', `
        const a = document.createElement('a');
        a.id = 'e2e-link';
        a.href = arguments[0];
        if (arguments[1]) a.target = '_blank';
        a.textContent = 'link';
        a.style.cssText = 'position:fixed;left:0;top:0;width:100px;height:100px;display:block;z-index:99999;background:#fff';
        document.body.appendChild(a);`, href, blank);
      await q.driver.findElement(By.id('e2e-link')).click();
      await q.script('widget', `document.getElementById('e2e-link').remove();`);
    }
    assert.ok(await until(() => fs.readFileSync(opened, 'utf8').includes('https://example.com/plain')));
    await sleep(300);
    assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n').sort(),
      ['https://example.com/blank', 'https://example.com/docs', 'https://example.com/plain']);
    assert.equal(await q.script('widget', 'return location.href;'), 'quorin://localhost/');
    for (const target of ['file:///etc/passwd', '/usr/bin/xterm']) {
      const refused = await q.invoke('settings', 'plugin:shell|open', { path: target });
      assert.equal(refused.ok, false, target);
    }
    const write = await q.invoke('settings', 'plugin:fs|write_text_file', { path: path.join(q.home, 'x.txt'), contents: 'x' });
    assert.equal(write.ok, false);
    assert.equal(fs.existsSync(path.join(q.home, 'x.txt')), false);
  });
});
