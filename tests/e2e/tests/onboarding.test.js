// The first-run guide of the real program, opened from the tray (trayer as the tray host):
// stepping through it to 开始使用 writes the default settings file and hides the window,
// and the tray opens it again on the step where it was left.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { isMapped, startQuorin, until } from '../driver/index.js';
import { pickTrayItem, startTrayHost, trayerAvailable, trayIconCentre } from '../driver/tray.js';

// The settings file as the program writes it with every setting at its default.
const DEFAULT_SETTINGS = JSON.stringify({
  recording_hotkey: 'F2',
  save_dataset: false,
  dataset_dir: 'dataset',
  remove_trailing_period: false,
  hold_to_record: true,
  convert_chinese_number: false,
  floating_ball_enabled: true,
  filter_filler_words: false,
  mute_on_recording: false,
  asr_model_type: 'ParaformerChinese',
  keep_microphone_alive: false,
  keep_output_in_clipboard: false,
}, null, 2);

// The tray menu from the bottom: 退出, then 使用引导.
const GUIDE_ITEM = '使用引导';

async function waitFor(check, what, ms = 10000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

const step = (q) => q.script('onboarding', 'return document.querySelector(".step")?.dataset.step ?? null;');
const click = (q, selector) => q.script('onboarding', `
  const el = document.querySelector(arguments[0]);
  if (!el || el.disabled) return false;
  el.click();
  return true;`, selector);
const type = (q, selector, value) => q.script('onboarding', `
  const el = document.querySelector(arguments[0]);
  el.value = arguments[1];
  el.dispatchEvent(new Event('input', { bubbles: true }));`, selector, value);

// Clicks and waits until the step `name` alone is shown (the change of step is animated).
async function go(q, selector, name) {
  assert.equal(await click(q, selector), true, `${selector} is there and enabled`);
  await waitFor(async () => (await step(q)) === name &&
    (await q.script('onboarding', 'return document.querySelectorAll(".step").length;')) === 1, `the ${name} step`);
}

describe('first-run guide', { skip: !trayerAvailable() && 'trayer is not installed' }, () => {
  let host;
  let q;
  before(async () => {
    host = await startTrayHost();
    q = await startQuorin();
  });
  after(async () => {
    await q?.stop();
    await host?.stop();
  });

  test('使用引导 opens the guide; 开始使用 writes the default settings and hides it; it reopens where it was left', async () => {
    const settingsFile = path.join(q.dataDir, 'ui_settings.json');
    assert.equal(fs.existsSync(settingsFile), false, 'a first run has no settings file');
    const guide = q.xWindows().find((w) => w.name === '欢迎使用 Quorin').id;
    assert.equal(isMapped(guide), false);

    const icon = await trayIconCentre();
    await pickTrayItem(icon, GUIDE_ITEM);
    await waitFor(() => isMapped(guide), 'the guide window');
    assert.equal(await step(q), 'welcome');
    assert.equal(await q.script('onboarding', 'return document.querySelectorAll(".step-dot").length;'), 5);

    await go(q, '.welcome-start', 'hold');
    assert.equal(await click(q, '.step .btn-primary'), false, '下一步 waits for the demo');
    await type(q, '.voice-box', '今天天气不错');
    await go(q, '.step .btn-primary', 'replace');
    await type(q, '.replace-box', 'me@example.com');
    await go(q, '.step .btn-primary', 'media');
    await go(q, '.step .btn-primary', 'closing');
    assert.equal(fs.existsSync(settingsFile), false);

    assert.equal(await click(q, '.start-btn'), true);
    await waitFor(() => !isMapped(guide), 'the guide to be hidden');
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), DEFAULT_SETTINGS);

    await pickTrayItem(icon, GUIDE_ITEM);
    await waitFor(() => isMapped(guide), 'the guide window again');
    assert.equal(await step(q), 'closing');
    assert.deepEqual(await q.script('onboarding',
      'return [...document.querySelectorAll(".step button")].map((b) => b.textContent.trim());'), ['开始使用']);
  });
});
