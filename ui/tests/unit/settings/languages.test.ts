// The settings window in English shows English only: every tab, sub-page and dialog a person
// opens, its tooltips, placeholders and the names given to screen readers, and its toasts.
// What the program hands over as data keeps its own words: the names of the built-in
// providers and templates, and the language choice, which names Chinese in Chinese.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { watch } from 'vue'
import MediaAiDialog from '@/settings/media/MediaAiDialog.vue'
import Settings from '@/settings/Settings.vue'
import type { Locale } from '@/shell/locale'
import { useToast } from '@/shell/toast'
import { clickElement, fakeBridge, messages, removeBridge } from '../helpers'

const HAN = /\p{Script=Han}/u

/** The root of each tab's page. */
const PAGES: Record<string, string> = {
  dictionary: '.dictionary-page',
  transcribe: '.media-transcribe',
  ai: '.ai-page',
  system: '.system-settings',
  account: '.my-account',
  stats: '.usage-stats',
  faq: '.faq-page',
  about: '.about-settings',
}

const model = (id: string, name: string) => ({
  id,
  display_name: name,
  api_model_name: id,
  is_enabled: true,
  max_tokens: null,
  default_temperature: null,
  supports_vision: false,
  sort_order: 0,
})

const PROVIDERS = [
  { id: 'qwen', display_name: '通义千问', base_url: 'https://qwen.example/v1', api_key: '', is_enabled: true, models: [model('qwen-flash', '千问 Flash')], created_at: 0 },
  { id: 'siliconflow', display_name: '硅基流动', base_url: 'https://sf.example/v1', api_key: '', is_enabled: true, models: [], created_at: 0 },
]

const TEMPLATES = [
  { id: 't1', name: '翻译助手', content: 'Translate.', shortcut: 'Ctrl+Alt+T', provider_id: 'qwen', model_id: 'qwen-flash', timeout_ms: 8000, is_builtin: true, sort_order: 0, created_at: 0, updated_at: 0 },
  { id: 't2', name: '邮件润色', content: 'Polish.', timeout_ms: 8000, is_builtin: true, sort_order: 1, created_at: 0, updated_at: 0 },
]

const MODELS = [
  { modelType: 'ParaformerChinese', displayName: 'paraformer-large-zh-cn(专用中文模型)', isDownloaded: true },
  { modelType: 'ParaformerEnglish', displayName: 'paraformer-large-en(专用英文模型)', isDownloaded: false },
  { modelType: 'ParaformerChineseContextual', displayName: 'paraformer-large-zh-cn-contextual(中文热词增强模型)', isDownloaded: true },
]

const SCRIPT = {
  get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
  get_cached_user_command: { ok: { email: 'a@example.org', userId: 'u1', isLoggedIn: true, isOffline: true } },
  get_current_user_command: { ok: { email: 'a@example.org', userId: 'u1', isLoggedIn: true, isOffline: true } },
  get_hotwords: { ok: [] },
  get_available_asr_models: { ok: MODELS },
  get_current_asr_model_type: { ok: 'ParaformerChinese' },
  list_providers: { ok: PROVIDERS },
  list_prompt_templates: { ok: TEMPLATES },
  get_hotkey_capabilities: { ok: { single_modifiers: ['Alt'], hold: true, mouse_buttons: true, desktop_shortcut: false, session: 'x11' } },
  get_mcp_config: { ok: { enabled: true, port: 36058 } },
  get_mcp_status: { ok: { running: true, port: 36058 } },
  get_usage_stats: { ok: { total_sec: 4000, total_chars: 1200, total_corrections: 3, today_sec: 60 } },
  get_supported_media_formats: { ok: ['wav', 'mp3'] },
}

/** Words that the program's data brings, and the language choice. */
const DATA = [
  ...PROVIDERS.flatMap((p) => [p.display_name, ...p.models.map((m) => m.display_name)]),
  ...TEMPLATES.map((t) => t.name),
  '简体中文',
  '选择显示语言',
  // The example of the number conversion, which turns Chinese numerals.
  '一百二十',
]

/** What a person reads or hears on the page: text, tooltips, placeholders, names, images' texts. */
function shownTexts(root: Element): string[] {
  const out: string[] = []
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT)
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === Node.TEXT_NODE) {
      const parent = node.parentElement?.tagName
      if (parent !== 'SCRIPT' && parent !== 'STYLE' && node.textContent?.trim()) out.push(node.textContent.trim())
      continue
    }
    for (const name of ['title', 'placeholder', 'aria-label', 'alt']) {
      const value = (node as Element).getAttribute(name)
      if (value?.trim()) out.push(`${name}=${value.trim()}`)
    }
  }
  return out
}

const foreign = (texts: string[]): string[] =>
  texts.filter((text) => HAN.test(DATA.reduce((rest, word) => rest.split(word).join(''), text)))

let wrapper: VueWrapper | null = null
const toasts: string[] = []

async function openSettings(locale: Locale) {
  fakeBridge('settings', SCRIPT)
  wrapper = mount(Settings, { attachTo: document.body, global: { plugins: [messages(locale)] } })
  await flushPromises()
  const seen: string[] = []
  const look = async (what: string) => {
    await flushPromises()
    for (const text of foreign(shownTexts(document.body))) seen.push(`${what}: ${text}`)
  }
  return { seen, look, click: clickElement }
}

beforeEach(() => {
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  toasts.length = 0
  const { toastState } = useToast()
  watch(
    () => toastState.message,
    (message) => toasts.push(message),
    { flush: 'sync' },
  )
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  removeBridge()
  document.body.innerHTML = ''
})

describe('the settings window in English', () => {
  it('shows no Chinese on any tab, sub-page or dialog, nor in its toasts', async () => {
    const { seen, look, click } = await openSettings('en')
    const tabs = [...document.querySelectorAll<HTMLElement>('.nav-item')].map((item) => item.dataset.id!)
    expect(tabs).toEqual(['dictionary', 'transcribe', 'ai', 'system', 'account', 'stats', 'faq', 'about'])
    for (const tab of tabs) {
      await click(`.nav-item[data-id=${tab}]`, PAGES[tab])
      await look(tab)
      const subpages = [...document.querySelectorAll<HTMLElement>('.pane-item')].map((item) => item.dataset.id!)
      for (const sub of subpages) {
        await click(`.pane-item[data-id=${sub}]`)
        await look(`${tab}/${sub}`)
      }
    }

    await click('.nav-item[data-id=dictionary]')
    await click('.pane-item[data-id=proper_nouns]', '.hotword-settings .model-note')
    await look('proper nouns')

    await click('.nav-item[data-id=ai]', '.ai-page')
    await click('.pane-item[data-id=prompt_management]', '.template-card')
    await click('.add-template')
    await click('.template-card[data-row=t1] .template-header')
    await look('templates, a new one and a built-in one open')
    await click('.template-card.is-new .btn-primary')
    await look('a template saved without a name')

    await click('.pane-item[data-id=model_service]', '.provider-header')
    await click('.add-provider', '.input-api-key')
    await look('the provider dialog')
    await click('.test-link')
    await look('a test of a provider being added')
    await click('.provider-cancel')
    await click('.provider-header')
    await click('.add-model', '.input-model-name')
    await look('the model dialog')

    await click('.nav-item[data-id=system]', '.system-settings')
    await click('.advanced-entry', '.model-row')
    await look('advanced settings')

    for (const toast of foreign(toasts)) seen.push(`toast: ${toast}`)
    expect(seen).toEqual([])
  })

  it('the AI dialog of the transcription page, its advanced part open, shows no Chinese', async () => {
    wrapper = mount(MediaAiDialog, {
      attachTo: document.body,
      props: {
        modelValue: true,
        form: { mode: 'correction', description: '', mediaType: 'video', providerId: 'qwen', modelId: 'qwen-flash' },
        timeLimitText: '60',
        advancedOpen: true,
        providers: PROVIDERS,
        processing: false,
        timeLimitLoading: false,
      },
      global: { plugins: [messages('en')] },
    })
    await flushPromises()
    expect(document.querySelector('.advanced-toggle')).not.toBeNull()
    expect(foreign(shownTexts(document.body))).toEqual([])
  })

  it('the provider dialog speaks Chinese on the Chinese page', async () => {
    const { click } = await openSettings('zh')
    await click('.nav-item[data-id=ai]', '.ai-page')
    await click('.pane-item[data-id=model_service]', '.provider-header')
    await click('.add-provider', '.input-api-key')
    const placeholder = (selector: string) => document.querySelector(selector)?.getAttribute('placeholder') ?? ''
    expect([placeholder('.input-provider-name'), placeholder('.input-api-key')]).toEqual(['如：我的 AI 服务', '如：sk-...'])
  })
})
