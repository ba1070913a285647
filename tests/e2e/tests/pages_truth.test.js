// What the settings pages of the real program say, read off the screen after a person's clicks
// (the pointer moved onto each element where it is drawn), in Chinese and in English: the
// proper-noun page tells when hotwords do nothing, the provider dialog tests a keyless local
// server, the English pages hold no Chinese, the MCP page shows the address an agent needs and
// copies it, and the help page sends nobody to things Linux does not have.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { writeToken } from '../driver/account_api.js';
import { startChatApi, writeProviders } from '../driver/chat_api.js';
import { clipboardText, setClipboard } from '../driver/dictation.js';
import { startQuorin } from '../driver/index.js';
import { dictationHome } from '../driver/models.js';
import {
  CHINESE, ENGLISH, exists, openTab as openTabAt, press, settled, showSettings, textOf, waitFor, waitForToast,
} from '../driver/pages.js';
import { screenshot } from '../driver/screen.js';

const HAN = /\p{Script=Han}/u;
const CONTEXTUAL = 'ParaformerChineseContextual';
// The program loads five models before its session answers: on a loaded machine that takes
// longer than a bare start.
const SESSION_MS = 90000;

// The sidebar's tabs, in order.
const TABS = ['dictionary', 'transcribe', 'ai', 'system', 'account', 'stats', 'faq', 'about'];

// A signed-in user's HOME with every speech model in place; the program started there in `env`.
async function start(env, prepare = () => {}) {
  const { home, dataDir } = dictationHome('quorin-e2e-pages-');
  writeToken(dataDir);
  prepare(dataDir);
  const q = await startQuorin({ home, env, sessionMs: SESSION_MS });
  await showSettings(q);
  return q;
}

// A tab chosen in the sidebar with the pointer; by default its page is ready once the entry is
// marked as the current one and the page has come in.
const openTab = (q, id, ready = `.nav-item.active[data-id=${id}]`) => openTabAt(q, id, ready, { pointer: true });

async function openPane(q, id, ready) {
  await press(q, `.pane-item[data-id=${id}]`);
  await waitFor(() => exists(q, ready), `${ready} on the ${id} page`);
  await settled(q);
}

// Whether the element is drawn inside the settings window, where a person sees it.
const onScreen = (q, selector) => q.script('settings', `
  const b = document.querySelector(arguments[0]).getBoundingClientRect();
  return b.width > 0 && b.height > 0 && b.x >= 0 && b.y >= 0 && b.right <= innerWidth && b.bottom <= innerHeight;`,
selector);

// What a person reads or hears in the settings window: text, tooltips, placeholders, names
// given to screen readers, images' texts; only of what is rendered.
const shownTexts = (q) => q.script('settings', `
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) {
      const parent = node.parentElement;
      if (parent && !['SCRIPT', 'STYLE'].includes(parent.tagName) && parent.getClientRects().length > 0
        && node.textContent.trim()) out.push(node.textContent.trim());
      continue;
    }
    for (const name of ['title', 'placeholder', 'aria-label', 'alt']) {
      const value = node.getAttribute(name);
      if (value && value.trim()) out.push(name + '=' + value.trim());
    }
  }
  return out;`);

const labelsOf = (q, selector) => q.script('settings', `
  return [...document.querySelectorAll(arguments[0])].map((el) => ({ id: el.dataset.id, label: el.getAttribute('aria-label') || el.textContent.trim() }));`,
selector);

describe('proper nouns while another recogniser is selected', () => {
  const LANGUAGES = [
    {
      lang: 'zh', env: CHINESE,
      note: '专有名词只在「paraformer-large-zh-cn-contextual(中文热词增强模型，支持专有名词，更准更高内存占用)」模型下生效，'
        + '当前选择的是「paraformer-large-zh-cn(专用中文模型)」。请在「通用」→「高级设置」中下载并选择该模型，重启应用后生效。',
      action: '前往高级设置', changed: '模型已切换，重启应用后生效', restart: '立即重启',
      restartNote: '已选择「paraformer-large-zh-cn-contextual(中文热词增强模型，支持专有名词，更准更高内存占用)」模型，重启应用后专有名词生效。',
    },
    {
      lang: 'en', env: ENGLISH,
      note: 'Hotwords work only with the "paraformer-large-zh-cn-contextual (Chinese with hotwords: proper nouns, more '
        + 'accurate, more memory)" model, and "paraformer-large-zh-cn (Chinese)" is selected. Download and choose that '
        + 'model under General → Advanced Settings; it is used after a restart.',
      action: 'Open Advanced Settings', changed: 'Model changed. Restart required.', restart: 'Restart Now',
      restartNote: 'The "paraformer-large-zh-cn-contextual (Chinese with hotwords: proper nouns, more accurate, more memory)" '
        + 'model is selected; hotwords take effect after a restart.',
    },
  ];
  for (const { lang, env, note, action, changed, restart, restartNote } of LANGUAGES) {
    test(`${lang}: the page says so, leads to the models, and offers the restart once the model is chosen`, async () => {
      const q = await start(env);
      try {
        await openTab(q, 'dictionary');
        await openPane(q, 'proper_nouns', '.hotword-settings .model-note');
        await waitFor(async () => (await textOf(q, '.model-note .banner-text')) === note,
          `the note "${note}", not "${await textOf(q, '.model-note .banner-text')}"`);
        assert.equal(await textOf(q, '.model-note .open-advanced'), action);
        assert.ok(await onScreen(q, '.model-note'), 'the note is in view');
        screenshot(`hotwords-${lang}-note`);

        await press(q, '.model-note .open-advanced');
        await waitFor(() => exists(q, `.model-row[data-model=${CONTEXTUAL}]`), 'the speech models');
        await press(q, `.model-row[data-model=${CONTEXTUAL}] .model-name`);
        await waitForToast(q, changed);
        await waitFor(() => exists(q, '.restart-notice .restart-now'), 'the restart offered beside the models');
        assert.equal(await textOf(q, '.restart-notice .restart-now'), restart);
        assert.ok(await onScreen(q, '.restart-notice .restart-now'), 'the restart button is in view');
        const stored = JSON.parse(fs.readFileSync(path.join(q.dataDir, 'ui_settings.json'), 'utf8'));
        assert.equal(stored.asr_model_type, CONTEXTUAL, 'the choice is saved for the next start');

        await openTab(q, 'dictionary');
        await openPane(q, 'proper_nouns', '.hotword-settings .model-note[data-note=restart]');
        assert.equal(await textOf(q, '.model-note .banner-text'), restartNote);
        assert.equal(await textOf(q, '.model-note .restart-now'), restart);
        assert.ok(await onScreen(q, '.model-note .restart-now'), 'the restart button is in view');
        screenshot(`hotwords-${lang}-restart`);

        // The model view, opened again, selects the recogniser in use until the restart.
        await openTab(q, 'system', '.advanced-entry, .advanced-settings');
        if (!(await exists(q, '.advanced-settings'))) await press(q, '.advanced-entry');
        await waitFor(() => exists(q, '.model-row.selected'), 'the speech models');
        assert.equal(await q.script('settings', "return document.querySelector('.model-row.selected').dataset.model;"),
          'ParaformerChinese');
      } finally {
        await q.stop();
      }
    });
  }
});

describe('the provider dialog tests a keyless local server', () => {
  const LANGUAGES = [
    { lang: 'zh', env: CHINESE, success: '测试成功', needsModel: '请先添加至少一个模型以进行测试' },
    { lang: 'en', env: ENGLISH, success: 'Test success', needsModel: 'Add at least one model before testing' },
  ];
  for (const { lang, env, success, needsModel } of LANGUAGES) {
    test(`${lang}: an empty key reaches the server; a test that cannot run says why`, async () => {
      const chat = await startChatApi();
      const q = await start(env, (dataDir) => {
        // "gen" with a model and no key, as a local server is set up; "bare" without a model.
        writeProviders(dataDir, chat.baseUrl, '');
        const file = path.join(dataDir, 'ai_providers.json');
        const catalogue = JSON.parse(fs.readFileSync(file, 'utf8'));
        catalogue.providers.push({ ...catalogue.providers[0], id: 'bare', display_name: 'Bare', models: [] });
        fs.writeFileSync(file, JSON.stringify(catalogue, null, 2));
      });
      try {
        await openTab(q, 'ai');
        await openPane(q, 'model_service', '.provider-card[data-provider=gen]');

        await press(q, '.provider-card[data-provider=gen] .edit-provider');
        await waitFor(() => exists(q, '.provider-form .test-link'), 'the provider dialog');
        assert.equal(await q.script('settings', "return document.querySelector('.input-api-key').value;"), '');
        await press(q, '.provider-form .test-link');
        await waitForToast(q, success);
        assert.ok(await exists(q, '.provider-form .test-icon.success'), 'the dialog marks the test passed');
        assert.equal(chat.requests.length, 1);
        assert.equal(chat.requests[0].path, '/v1/chat/completions');
        assert.equal(chat.requests[0].authorization, undefined);
        assert.equal(chat.requests[0].body.model, 'gpt-x');
        await press(q, '.provider-cancel');
        await waitFor(async () => !(await exists(q, '.provider-form')), 'the dialog closed');

        await press(q, '.provider-card[data-provider=bare] .edit-provider');
        await waitFor(() => exists(q, '.provider-form .test-link'), 'the dialog of the provider without a model');
        await press(q, '.provider-form .test-link');
        await waitForToast(q, needsModel);
        await press(q, '.provider-cancel');
        await waitFor(async () => !(await exists(q, '.provider-form')), 'the dialog closed');

        await press(q, '.add-provider');
        await waitFor(() => exists(q, '.provider-form .test-link'), 'the dialog of a new provider');
        await press(q, '.provider-form .test-link');
        await waitForToast(q, needsModel);
        assert.equal(chat.requests.length, 1, 'nothing more was sent');
        screenshot(`provider-${lang}-cannot-test`);
      } finally {
        await q.stop();
        await chat.stop();
      }
    });
  }
});

// Every tab and sub-page a person reaches from the sidebar, each as `look(what)` sees it.
async function walkTabs(q, look) {
  const tabs = (await labelsOf(q, '.nav-item')).map(({ id }) => id);
  assert.deepEqual(tabs, TABS);
  for (const tab of tabs) {
    await openTab(q, tab);
    await look(tab);
    for (const { id } of await labelsOf(q, '.pane-item')) {
      await openPane(q, id, `.pane-item.active[data-id=${id}]`);
      await look(`${tab}/${id}`);
    }
  }
}

describe('the pages speak the page\'s language', () => {
  test('en: no Chinese on any tab, sub-page or dialog a person opens, names of built-in data aside', async () => {
    const q = await start(ENGLISH);
    try {
      // What the program hands over as data keeps its own words, and the language choice
      // names Chinese in Chinese; the number conversion's example turns Chinese numerals.
      const providers = (await q.invoke('settings', 'list_providers')).value;
      const templates = (await q.invoke('settings', 'list_prompt_templates')).value;
      assert.ok(providers.length > 0 && templates.length > 0, 'built-in providers and templates');
      const data = [
        ...providers.flatMap((p) => [p.display_name, ...p.models.map((m) => m.display_name)]),
        ...templates.map((t) => t.name),
        '简体中文', '选择显示语言', '一百二十',
      ].sort((a, b) => b.length - a.length);
      const seen = [];
      const look = async (what) => {
        for (const text of await shownTexts(q)) {
          if (HAN.test(data.reduce((rest, word) => rest.split(word).join(''), text))) seen.push(`${what}: ${text}`);
        }
      };

      await walkTabs(q, look);

      await openTab(q, 'ai');
      await openPane(q, 'prompt_management', '.template-card');
      await press(q, '.add-template');
      await waitFor(() => exists(q, '.template-card.is-new .template-editor'), 'the new template');
      const builtin = await q.script('settings', `
        const badge = document.querySelector('.template-card:not(.is-new) .badge-builtin');
        return badge ? badge.closest('.template-card').dataset.row : null;`);
      assert.ok(builtin, 'a built-in template is listed');
      await press(q, `.template-card[data-row="${builtin}"] .template-header`);
      await waitFor(() => exists(q, `.template-card[data-row="${builtin}"] .template-editor`), 'the built-in template open');
      await look('templates, a new one and a built-in one open');
      await press(q, '.template-card.is-new .template-editor .btn-primary');
      await waitFor(() => exists(q, '.global-toast'), 'the answer to a template without a name');
      await look('a template saved without a name');

      await openPane(q, 'model_service', '.provider-card');
      await press(q, '.add-provider');
      await waitFor(() => exists(q, '.provider-form .test-link'), 'the provider dialog');
      await look('the provider dialog');
      await press(q, '.provider-form .test-link');
      await waitFor(() => exists(q, '.global-toast'), 'the answer to the test');
      await look('a test of a provider being added');
      await press(q, '.provider-cancel');
      await waitFor(async () => !(await exists(q, '.provider-form')), 'the dialog closed');
      await press(q, '.provider-card .provider-header');
      await press(q, '.provider-card .add-model');
      await waitFor(() => exists(q, '.model-form'), 'the model dialog');
      await look('the model dialog');
      await press(q, '.model-cancel');

      await openTab(q, 'system');
      await press(q, '.advanced-entry');
      await waitFor(() => exists(q, '.model-row'), 'the speech models');
      await look('advanced settings');

      assert.deepEqual(seen, []);
    } finally {
      await q.stop();
    }
  });

  test('zh: the provider dialog\'s placeholders are Chinese', async () => {
    const q = await start(CHINESE);
    try {
      await openTab(q, 'ai');
      await openPane(q, 'model_service', '.provider-card');
      await press(q, '.add-provider');
      await waitFor(() => exists(q, '.provider-form .input-api-key'), 'the provider dialog');
      const placeholders = await q.script('settings', `
        return ['.input-provider-name', '.input-api-key'].map((s) => document.querySelector(s).placeholder);`);
      assert.deepEqual(placeholders, ['如：我的 AI 服务', '如：sk-...']);
    } finally {
      await q.stop();
    }
  });
});

describe('the MCP page shows the address an agent needs', () => {
  const LANGUAGES = [
    { lang: 'zh', env: CHINESE, started: 'MCP 服务已启动', copied: '地址已复制', desc: '供 AI Agent 调用转录功能。' },
    { lang: 'en', env: ENGLISH, started: 'MCP service started', copied: 'Address copied', desc: 'Allow AI Agents to call transcription features.' },
  ];
  const ADDRESS = 'http://127.0.0.1:36058/message';
  for (const { lang, env, started, copied, desc } of LANGUAGES) {
    test(`${lang}: the switch shows the address, its copy button puts it on the clipboard, the description ends`, async () => {
      const q = await start(env);
      try {
        await openTab(q, 'ai');
        await openPane(q, 'mcp', '.mcp-switch');
        assert.equal(await textOf(q, '.mcp-setting-row .mcp-setting-desc'), desc);
        assert.equal(await exists(q, '.mcp-address'), false, 'no address while the server is stopped');

        await press(q, '.mcp-switch');
        await waitForToast(q, started);
        await waitFor(async () => (await textOf(q, '.mcp-address')) === ADDRESS, 'the address');
        assert.ok(await onScreen(q, '.mcp-address'), 'the address is in view');
        assert.equal((await fetch('http://127.0.0.1:36058/health')).status, 200);

        setClipboard('before the copy');
        await press(q, '.mcp-copy');
        await waitForToast(q, copied);
        await waitFor(() => clipboardText() === ADDRESS, `the address on the clipboard, not "${clipboardText()}"`);
        screenshot(`mcp-${lang}-address`);
      } finally {
        await q.stop();
      }
    });
  }
});

describe('the help page answers for Linux', () => {
  const LANGUAGES = [
    // Quoted names: 「通用」; a tab named as a page: 「关于」页面.
    { lang: 'zh', env: CHINESE, absent: ['管理员', '360', '「系统」', '系统设置', '系统页'], quoted: /「([^」]+)」/g, tab: /「([^」]+)」页/g },
    { lang: 'en', env: ENGLISH, absent: ['administrator', '360', 'system tab', 'system page', 'system settings'], tab: /\b([A-Z]\w*) tab\b/g },
  ];
  for (const { lang, env, absent, quoted, tab } of LANGUAGES) {
    test(`${lang}: no administrator, no 360, no System page; the tabs and settings it names exist`, async () => {
      const q = await start(env);
      try {
        const shown = [];
        await walkTabs(q, async () => shown.push(...await shownTexts(q)));
        const tabs = (await labelsOf(q, '.nav-item')).map(({ label }) => label);
        await openTab(q, 'faq');
        const faq = await textOf(q, '.faq-page');
        assert.ok(faq.length > 200, 'the help page has answers');
        screenshot(`faq-${lang}`);
        for (const word of absent) assert.ok(!faq.toLowerCase().includes(word), `the help page names "${word}"`);
        const named = [...faq.matchAll(tab)].map((m) => m[1]);
        assert.ok(named.length > 0, 'the help page names tabs');
        for (const name of named) assert.ok(tabs.includes(name), `the help page names a tab "${name}"; the tabs: ${tabs}`);
        if (quoted) {
          const texts = shown.join('\n');
          for (const [, name] of faq.matchAll(quoted)) {
            assert.ok(texts.includes(name), `the help page names "${name}", which no page shows`);
          }
        }
      } finally {
        await q.stop();
      }
    });
  }
});
