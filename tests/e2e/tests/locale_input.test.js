// Typing into the settings window on a Chinese desktop, as a Chinese user does: the program in a
// generated zh_CN.UTF-8 locale, first with no input-method daemon (GTK then takes its XIM module),
// then with fcitx5's pinyin. What was typed and the tab chosen next are looked for on the screen,
// not only in the page: a window that stops drawing still holds the text in its DOM.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startQuorin, x11 } from '../driver/index.js';
import { chineseLocale, startFcitx5 } from '../driver/locale.js';
import { click, exists, showSettings, waitFor } from '../driver/pages.js';
import { clickOnScreen, elementRect, keepPicture, rect, waitForChange } from '../driver/screen.js';

// The share of a field's pixels that typed text changes at the least (the caret alone is far less).
const TYPED = 0.02;
// The share of the page's area that another tab changes at the least (pages are mostly white).
const NEW_TAB = 0.02;

const focused = (q, selector) => q.script('settings', 'return document.activeElement === document.querySelector(arguments[0]);',
  selector);
const valueOf = (q, selector) => q.script('settings', 'return document.querySelector(arguments[0]).value;', selector);

// Clicks into the field as a person does and waits until it has the focus.
async function focusField(q, selector) {
  await clickOnScreen(q, 'settings', selector);
  await waitFor(() => focused(q, selector), `${selector} to have the focus`);
}

// Types `keys` (xdotool's words: text to type, or `--key NAME`) with a person's pace, then waits until
// the page holds `expected` in the field and the screen shows the field changed.
async function typeAndSee(q, name, selector, keys, expected) {
  await focusField(q, selector);
  const area = await elementRect(q, 'settings', selector);
  const before = rect(area);
  for (const k of keys) {
    if (k.startsWith('--key ')) x11('xdotool', 'key', '--delay', '60', k.slice(6));
    else x11('xdotool', 'type', '--delay', '60', k);
  }
  await waitFor(async () => (await valueOf(q, selector)) === expected, `the field to hold "${expected}"`);
  const { ok, image, share } = await waitForChange(area, before, TYPED);
  keepPicture(`${name}-before`, before);
  const file = keepPicture(name, image);
  assert.ok(ok, `the screen shows what was typed into ${selector}: ${(share * 100).toFixed(1)}% `
    + `of the field changed (${file})`);
  return image;
}

// Chooses the tab in the sidebar with the pointer; the page area on the screen shows another page.
async function switchTabAndSee(q, name, id, ready) {
  const area = await elementRect(q, 'settings', '.settings-main');
  const before = rect(area);
  await clickOnScreen(q, 'settings', `.nav-item[data-id=${id}]`);
  await waitFor(() => exists(q, ready), `${ready} on the ${id} tab`);
  const { ok, image, share } = await waitForChange(area, before, NEW_TAB, { settled: true });
  keepPicture(`${name}-before`, before);
  const file = keepPicture(name, image);
  assert.ok(ok, `the screen shows the ${id} tab: ${(share * 100).toFixed(1)}% of the page `
    + `changed (${file})`);
}

// The dictionary is the tab the window opens on.
async function openReplaceDictionary(q, suite) {
  if (!(await exists(q, '.nav-item.active[data-id=dictionary]'))) {
    await switchTabAndSee(q, `${suite}-dictionary-tab`, 'dictionary', '.pane-item[data-id=replace_dictionary]');
  }
  await click(q, '.pane-item[data-id=replace_dictionary]');
  await waitFor(() => exists(q, '.rule-row'), 'the dictionary rows');
  await click(q, '.add-rule');
}

async function openProviderDialog(q, suite) {
  await switchTabAndSee(q, `${suite}-ai-tab`, 'ai', '.pane-item[data-id=model_service]');
  await click(q, '.pane-item[data-id=model_service]');
  await waitFor(() => exists(q, '.add-provider'), 'the model services');
  await click(q, '.add-provider');
  await waitFor(() => exists(q, '.provider-form .input-provider-name'), 'the provider dialog');
}

// A zh desktop where no daemon runs: GTK's own choice for zh is its XIM module (on a machine that
// has fcitx5's GTK module it would choose that, so the choice is made here), with Xlib's local
// input method behind it.
describe('typing in a Chinese locale without an input method', () => {
  let q;
  before(async () => {
    q = await startQuorin({ env: { ...chineseLocale(), GTK_IM_MODULE: 'xim', XMODIFIERS: '' } });
    await showSettings(q);
  });
  after(async () => {
    await q?.stop();
  });

  test('a dictionary rule typed and the next tab chosen are drawn', async () => {
    await openReplaceDictionary(q, 'xim');
    await typeAndSee(q, 'xim-rule', '.rule-row .rule-wrong', ['shouji'], 'shouji');
    await switchTabAndSee(q, 'xim-system-tab', 'system', '.settings-list');
  });

  test('a provider name typed into the dialog and the next tab chosen are drawn', async () => {
    await openProviderDialog(q, 'xim');
    await typeAndSee(q, 'xim-provider', '.input-provider-name', ['Local AI'], 'Local AI');
    await clickOnScreen(q, 'settings', '.provider-cancel');
    await waitFor(async () => !(await exists(q, '.modal-overlay')), 'the dialog closed');
    await switchTabAndSee(q, 'xim-about-tab', 'about', '.page-scroller[data-page=about]');
  });
});

describe('typing pinyin with fcitx5', () => {
  let q;
  let fcitx;
  let home;
  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-'));
    fcitx = await startFcitx5(home);
    q = await startQuorin({ home, env: fcitx.env });
    await showSettings(q);
  });
  after(async () => {
    await q?.stop();
    await fcitx?.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('nihao and Space put 你好 into a dictionary rule, on the screen', async () => {
    await openReplaceDictionary(q, 'fcitx');
    await typeAndSee(q, 'fcitx-rule', '.rule-row .rule-wrong', ['nihao', '--key space'], '你好');
    await switchTabAndSee(q, 'fcitx-system-tab', 'system', '.settings-list');
  });

  test('nihao and Space put 你好 into the provider dialog, on the screen', async () => {
    await openProviderDialog(q, 'fcitx');
    await typeAndSee(q, 'fcitx-provider', '.input-provider-name', ['nihao', '--key space'], '你好');
  });
});
