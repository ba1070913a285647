// The settings window's pages as a user drives them: the window shown, a tab chosen, real
// pointer and keyboard input through WebDriver, and what the page shows read back.
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { isMapped, until } from './index.js';
import { clickOnScreen } from './screen.js';

// The program in Chinese, whatever the test machine's locale.
export const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
export const ENGLISH = { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };

export const textOf = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  return el ? el.textContent.trim() : null;`, selector);
export const exists = (q, selector) => q.script('settings', 'return document.querySelector(arguments[0]) !== null;', selector);

export async function waitFor(check, what, ms = 10000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

export const waitForToast = (q, text) => waitFor(async () => (await textOf(q, '.global-toast')) === text,
  `the toast "${text}"`);

async function element(q, selector) {
  await q.page('settings');
  return q.driver.findElement(By.css(selector));
}
export const click = async (q, selector) => (await element(q, selector)).click();
export const type = async (q, selector, text) => (await element(q, selector)).sendKeys(text);

// Scrolls the element into the window's view, as a person does before reaching for it, and
// clicks it where it is drawn with the real pointer.
export async function press(q, selector) {
  await waitFor(() => exists(q, selector), selector);
  await q.script('settings', "document.querySelector(arguments[0]).scrollIntoView({ block: 'nearest' });", selector);
  await clickOnScreen(q, 'settings', selector);
}

// The page that was left has gone and the new one has come in: no transition is under way.
export const settled = (q) => waitFor(async () => !(await exists(q, '[class*="-leave-active"], [class*="-enter-active"]')),
  'the page transition to end');

// A page is made afresh each time its tab is chosen. With `pointer`, the sidebar entry is
// pressed on the screen, again while a click lands before the page is ready to take it, and
// the page is awaited until its transition has ended.
export async function openTab(q, id, ready, { pointer = false } = {}) {
  if (!pointer) {
    await click(q, `.nav-item[data-id=${id}]`);
    await waitFor(() => exists(q, ready), `${ready} on the ${id} tab`);
    return;
  }
  await waitFor(async () => {
    if (await exists(q, ready)) return true;
    await press(q, `.nav-item[data-id=${id}]`);
    return exists(q, ready);
  }, `${ready} on the ${id} tab`, 20000);
  await settled(q);
}

// The web views draw no frames while hidden, and the page transitions wait for one.
export async function showSettings(q) {
  assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
  // The window list is read once per try: a window may come and go between two reads.
  const shown = () => {
    const settings = q.xWindows().find((w) => w.name === 'settings');
    try {
      return settings !== undefined && isMapped(settings.id);
    } catch {
      return false;
    }
  };
  assert.ok(await until(shown), 'settings is shown');
}

// Adds the rule `wrong` -> `correct` on the dictionary tab's replace dictionary and saves it.
export async function saveReplaceRule(q, wrong, correct) {
  await openTab(q, 'dictionary', '.pane-item[data-id=replace_dictionary]');
  await click(q, '.pane-item[data-id=replace_dictionary]');
  await waitFor(() => exists(q, '.rule-row'), 'the dictionary rows');
  await click(q, '.add-rule');
  await type(q, '.rule-row .rule-wrong', wrong);
  await type(q, '.rule-row .rule-correct', correct);
  await click(q, '.save-rules');
  await waitForToast(q, '✓ 保存成功！');
}
