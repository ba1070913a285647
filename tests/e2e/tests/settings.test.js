// The settings window of the real program: clicks in its page reach the back end and
// change the files they are about.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isMapped as mapped, sleep, startQuorin, until } from '../driver/index.js';
import { modelDir, MODEL_IDS, writeModelFolders } from '../driver/models.js';
import { pickTrayItem, startTrayHost, trayerAvailable, trayIconCentre } from '../driver/tray.js';

// Page helpers: each runs a small script in the settings page.
const click = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  if (!el) return false;
  el.click();
  return true;`, selector);
const textOf = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  return el ? el.textContent.trim() : null;`, selector);
const fill = (q, selector, value) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  el.value = arguments[1];
  el.dispatchEvent(new Event('input', { bubbles: true }));`, selector, value);
const exists = (q, selector) => q.script('settings', 'return document.querySelector(arguments[0]) !== null;', selector);

async function waitFor(check, what, ms = 10000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

const waitForToast = (q, text) => waitFor(async () => (await textOf(q, '.global-toast')) === text, `the toast "${text}"`);
const activeTab = (q) => q.script('settings', 'return document.querySelector(".nav-item.active")?.dataset.id ?? null;');
const activeSubTab = (q) => q.script('settings', 'return document.querySelector(".pane-item.active")?.dataset.id ?? null;');

async function openTab(q, id, ready) {
  assert.equal(await click(q, `.nav-item[data-id=${id}]`), true);
  if (ready) await waitFor(() => exists(q, ready), `${ready} on the ${id} tab`);
}

const settingsWindow = (q) => q.xWindows().find((w) => w.name === 'settings').id;

// The pages in Chinese, as the texts below are.
const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };

// A hidden web view draws no frames, and the page transitions wait for frames: tabs are
// changed while the window is shown.
async function showSettings(q) {
  assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
  assert.ok(await until(() => mapped(settingsWindow(q))), 'settings is shown');
}

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// A login token as the program stores it without protection, valid for an hour.
function writePlainToken(dataDir) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  const token = `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ exp: Math.floor(Date.now() / 1000) + 3600 })}.c2ln`;
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'user_token.json'), JSON.stringify({ token, token_type: 'Bearer' }));
}

describe('settings window', () => {
  let q;
  before(async () => {
    q = await startQuorin({ env: CHINESE });
    await showSettings(q);
  });
  after(async () => {
    await q?.stop();
  });

  test('a tab name from the widget page shows that sub-tab', async () => {
    await openTab(q, 'system', '.settings-list');
    assert.deepEqual(await q.invoke('widget', 'plugin:event|emit_to',
      { target: 'settings', event: 'switch-settings-tab', payload: 'hotword' }), { ok: true, value: null });
    await waitFor(async () => (await activeSubTab(q)) === 'proper_nouns', 'the proper-nouns sub-tab');
    assert.equal(await activeTab(q), 'dictionary');
    await waitFor(() => exists(q, '.hotword-grid'), 'the hotword editor');
  });

  test('the dictionary is saved only with a valid login, from the page to postprocess.json', async () => {
    const file = path.join(q.dataDir, 'postprocess.json');
    const before = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    await openTab(q, 'dictionary');
    assert.equal(await click(q, '.pane-item[data-id=replace_dictionary]'), true);
    await waitFor(() => exists(q, '.rule-row'), 'the dictionary rows');
    assert.equal(await click(q, '.add-rule'), true);
    await fill(q, '.rule-row .rule-wrong', '因位');
    await fill(q, '.rule-row .rule-correct', '因为');

    assert.equal(await click(q, '.save-rules'), true);
    await waitForToast(q, '未授权的请求，请先登录');
    assert.equal(fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null, before);
    // The rows stay as edited.
    assert.equal(await q.script('settings', 'return document.querySelector(".rule-row .rule-wrong").value;'), '因位');

    writePlainToken(q.dataDir);
    assert.equal(await click(q, '.save-rules'), true);
    await waitForToast(q, '✓ 保存成功！');
    assert.equal(readJson(file).replace_map['因位'], '因为');
  });

  test('a switch clicked on the general page is stored and shown again on the next visit', async () => {
    const settings = path.join(q.dataDir, 'ui_settings.json');
    await openTab(q, 'system', '.setting-card[data-row=filter_filler]');
    // Let the page finish its own reads first, so that they do not overtake the click.
    await sleep(500);
    assert.equal(await click(q, '[data-row=filter_filler] input'), true);
    await waitFor(() => fs.existsSync(settings) && readJson(settings).filter_filler_words === true,
      'filter_filler_words in ui_settings.json');

    // The statistics page in between, fully shown, so the general page is made again.
    await openTab(q, 'stats', '.page-scroller[data-page=stats] .summary-card');
    await openTab(q, 'system', '.setting-card[data-row=filter_filler]');
    await waitFor(() => q.script('settings', 'return document.querySelector("[data-row=filter_filler] input").checked;'),
      'the filler-word switch on after coming back');

    const entry = path.join(q.configDir, 'autostart', 'Quorin.desktop');
    assert.equal(await click(q, '[data-row=auto_start] input'), true);
    await waitFor(() => fs.existsSync(entry), 'the autostart entry');
    assert.equal(await click(q, '[data-row=auto_start] input'), true);
    await waitFor(() => !fs.existsSync(entry), 'the autostart entry removed');
    assert.equal(await q.script('settings', 'return document.querySelector("[data-row=auto_start] input").checked;'), false);
  });

  test('the close button of the title bar hides the window and the program goes on', async () => {
    const id = settingsWindow(q);
    assert.equal(mapped(id), true);
    assert.equal(await click(q, '.title-bar .title-button.close'), true);
    assert.ok(await until(() => !mapped(id)), 'settings is hidden');
    assert.equal(settingsWindow(q), id, 'the same window still exists');
    process.kill(q.pid, 0);
    assert.deepEqual(await q.invoke('settings', 'get_autostart_enabled'), { ok: true, value: false });
  });
});

describe('settings window from the tray', { skip: !trayerAvailable() && 'trayer is not installed' }, () => {
  let host;
  before(async () => {
    host = await startTrayHost();
  });
  after(async () => {
    await host?.stop();
  });

  test('词典 shows the dictionary tab on its replace-dictionary sub-tab', async () => {
    const q = await startQuorin({ env: CHINESE });
    try {
      const icon = await trayIconCentre();
      await showSettings(q);
      await openTab(q, 'dictionary', '.pane-item');
      assert.equal(await click(q, '.pane-item[data-id=proper_nouns]'), true);
      await openTab(q, 'system', '.settings-list');
      await q.invoke('settings', 'hide_window', { label: 'settings' });
      assert.ok(await until(() => !mapped(settingsWindow(q))), 'settings is hidden');
      await pickTrayItem(icon, '词典');
      assert.ok(await until(() => mapped(settingsWindow(q))));
      await waitFor(async () => (await activeTab(q)) === 'dictionary', 'the dictionary tab');
      await waitFor(async () => (await activeSubTab(q)) === 'replace_dictionary', 'the replace-dictionary sub-tab');
    } finally {
      await q.stop();
    }
  });
});

describe('speech models', () => {
  let q;
  before(async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-'));
    writeModelFolders(home);
    q = await startQuorin({ home, env: CHINESE });
    await showSettings(q);
  });
  after(async () => {
    await q?.stop();
  });

  const row = (type) => `.model-row[data-model=${type}]`;

  test('choosing a downloaded model stores it for the next start; deleting another removes its folder', async () => {
    await openTab(q, 'system', '.advanced-entry');
    assert.equal(await click(q, '.advanced-entry'), true);
    await waitFor(() => exists(q, `${row('ParaformerChinese')}.selected`), 'the model list');
    for (const type of ['ParaformerChinese', 'ParaformerEnglish', 'ParaformerChineseContextual'])
      assert.equal(await textOf(q, `${row(type)} .model-action`), '删除', type);

    assert.equal(await click(q, `${row('ParaformerEnglish')} .model-name`), true);
    await waitForToast(q, '模型已切换，重启应用后生效');
    assert.equal(readJson(path.join(q.dataDir, 'ui_settings.json')).asr_model_type, 'ParaformerEnglish');

    const folder = modelDir(q.home, MODEL_IDS.ParaformerChineseContextual);
    assert.equal(fs.existsSync(folder), true);
    assert.equal(await click(q, `${row('ParaformerChineseContextual')} .model-action`), true);
    await waitForToast(q, '模型已删除');
    assert.equal(fs.existsSync(folder), false);
    await waitFor(async () => (await textOf(q, `${row('ParaformerChineseContextual')} .model-action`)) === '下载',
      'the download button of the deleted model');
    // The reload selects the recogniser in use again.
    assert.equal(await exists(q, `${row('ParaformerChinese')}.selected`), true);
  });
});
