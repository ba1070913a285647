// The hotkey as a person reads it: chosen on the general page with real keys, it reads the same
// on the capture button, in the widget's line (whole, not cut off) and after the page is
// loaded again, and a template's shortcut reads the same way on its chip, in both languages.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeToken } from '../driver/account_api.js';
import { dictationHome } from '../driver/models.js';
import { isMapped, startQuorin, x11 } from '../driver/index.js';
import { CHINESE, ENGLISH, click, exists, openTab, showSettings, textOf, waitFor } from '../driver/pages.js';
import { screenshot } from '../driver/screen.js';

// The widget's status line: its text, and whether all of it is drawn (no ellipsis, no clipped line).
const widgetLine = (q) => q.script('widget', `
  const el = document.querySelector('.status-line');
  return { text: el.textContent.trim(), whole: el.scrollHeight <= el.clientHeight + 1 && el.scrollWidth <= el.clientWidth + 1 };`);

const LANGUAGES = [
  { lang: 'zh', env: CHINESE, idle: '按 Ctrl+Shift+A 或点击开始', pressing: '请按下新的快捷键...' },
  { lang: 'en', env: ENGLISH, idle: 'Press Ctrl+Shift+A or Click', pressing: 'Press a new shortcut...' },
];

describe('hotkey label', () => {
  for (const { lang, env, idle, pressing } of LANGUAGES) {
    test(`${lang}: Ctrl+Shift+A reads alike on the button, in the widget, after a reload and on a template chip`,
      async () => {
        const { home, dataDir } = dictationHome();
        // Templates are the signed-in user's.
        writeToken(dataDir);
        const q = await startQuorin({ home, env });
        try {
          await waitFor(async () => (await q.invoke('widget', 'get_asr_engine_status')).value?.status === 'ready',
            'the speech engine', 60000);
          await showSettings(q);
          await openTab(q, 'system', '.hotkey-button');
          await waitFor(async () => (await textOf(q, '.hotkey-button')) === 'F2', 'the hotkey button');

          await click(q, '.hotkey-button');
          await waitFor(async () => (await textOf(q, '.hotkey-button')) === pressing, 'the capture');
          const settings = q.xWindows().find((w) => w.name === 'settings').id;
          x11('xdotool', 'windowactivate', '--sync', settings);
          x11('xdotool', 'key', '--delay', '60', 'ctrl+shift+a');
          await waitFor(async () => (await textOf(q, '.hotkey-button')) === 'Ctrl+Shift+A', 'the new hotkey on the button');
          assert.equal((await q.invoke('settings', 'get_recording_hotkey')).value.current, 'shift+control+KeyA');

          const widget = q.xWindows().find((w) => w.name === 'Quorin').id;
          await q.invoke('widget', 'show_window', { label: 'widget' });
          await waitFor(() => isMapped(widget), 'the widget');
          await waitFor(async () => (await widgetLine(q)).text === idle, `the widget line "${idle}"`);
          assert.equal((await widgetLine(q)).whole, true, 'the widget shows the whole line');
          screenshot(`hotkey-${lang}-widget`);

          await q.script('settings', 'location.reload();');
          await waitFor(() => exists(q, '.nav-item[data-id=system]').catch(() => false), 'the page loaded again');
          await openTab(q, 'system', '.hotkey-button');
          await waitFor(async () => (await textOf(q, '.hotkey-button')) === 'Ctrl+Shift+A', 'the hotkey after the reload');
          screenshot(`hotkey-${lang}-general`);

          const created = await q.invoke('settings', 'create_prompt_template', {
            req: { name: 'R', content: 'SYS', shortcut: 'Ctrl+Alt+R' },
          });
          assert.equal(created.ok, true, JSON.stringify(created.value));
          assert.equal(created.value.shortcut, 'control+alt+KeyR');
          await openTab(q, 'ai', '.template-name');
          await waitFor(async () => (await q.script('settings', `
            return [...document.querySelectorAll('.badge-shortcut')].map((b) => b.textContent.trim());`))
            .includes('Ctrl+Alt+R'), 'the template chip Ctrl+Alt+R');
          screenshot(`hotkey-${lang}-template`);
        } finally {
          await q.stop();
        }
      });
  }
});
