// Hotwords bias only the contextual recogniser, and only once the program runs with it: the
// proper-noun page says so, leads to the model choice and offers the restart.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { modelChoice } from '@/settings/asrModel'
import Settings from '@/settings/Settings.vue'
import type { Locale } from '@/shell/locale'
import { clickElement, fakeBridge, messages, removeBridge, waitForElement } from '../helpers'

const MODELS = [
  { modelType: 'ParaformerChinese', displayName: 'paraformer-large-zh-cn(专用中文模型)', isDownloaded: true },
  { modelType: 'ParaformerEnglish', displayName: 'paraformer-large-en(专用英文模型)', isDownloaded: false },
  {
    modelType: 'ParaformerChineseContextual',
    displayName: 'paraformer-large-zh-cn-contextual(中文热词增强模型，支持专有名词，更准更高内存占用)',
    isDownloaded: true,
  },
]

let wrapper: VueWrapper | null = null

async function properNouns(locale: Locale, selected: string) {
  const bridge = fakeBridge('settings', {
    get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
    get_cached_user_command: { ok: { isLoggedIn: true } },
    get_hotwords: { ok: ['北京'] },
    get_available_asr_models: { ok: MODELS },
    get_current_asr_model_type: { ok: selected },
    set_asr_model_type: { ok: null },
    'plugin:process|restart': { ok: null },
  })
  wrapper = mount(Settings, { attachTo: document.body, global: { plugins: [messages(locale)] } })
  await clickElement('.pane-item[data-id=proper_nouns]', '.hotword-settings')
  await flushPromises()
  const note = () => document.querySelector<HTMLElement>('.model-note')
  const calls = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args)
  return { bridge, note, calls }
}

beforeEach(() => {
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  modelChoice.running = null
  modelChoice.chosen = null
  removeBridge()
  document.body.innerHTML = ''
})

describe('the proper-noun page and the model', () => {
  it.each([
    [
      'zh',
      '专有名词只在「paraformer-large-zh-cn-contextual(中文热词增强模型，支持专有名词，更准更高内存占用)」模型下生效，当前选择的是「paraformer-large-zh-cn(专用中文模型)」。请在「通用」→「高级设置」中下载并选择该模型，重启应用后生效。',
      '前往高级设置',
    ],
    [
      'en',
      'Hotwords work only with the "paraformer-large-zh-cn-contextual (Chinese with hotwords: proper nouns, more accurate, more memory)" model, and "paraformer-large-zh-cn (Chinese)" is selected. Download and choose that model under General → Advanced Settings; it is used after a restart.',
      'Open Advanced Settings',
    ],
  ] as const)('in %s, with another model selected, says so and leads to the model choice', async (locale, text, action) => {
    const { note } = await properNouns(locale, 'ParaformerChinese')
    expect(note()?.querySelector('.banner-text')?.textContent?.trim()).toBe(text)
    expect(note()?.querySelector('button')?.textContent?.trim()).toBe(action)
    await clickElement('.model-note .open-advanced', '.advanced-settings .model-row')
    expect(document.querySelector('.nav-item.active')?.getAttribute('data-id')).toBe('system')
  })

  it('after choosing the contextual model, offers the restart in the model view and on the page', async () => {
    const { bridge, note, calls } = await properNouns('en', 'ParaformerChinese')
    await clickElement('.model-note .open-advanced', '.advanced-settings .model-row')
    expect(document.querySelector('.restart-notice')).toBeNull()
    await clickElement('.model-row[data-model=ParaformerChineseContextual] .model-name', '.restart-notice')
    expect(calls('set_asr_model_type')).toEqual([{ modelType: 'ParaformerChineseContextual' }])
    // The program keeps answering the loaded model until the restart.
    expect(bridge.script.get_current_asr_model_type).toEqual({ ok: 'ParaformerChinese' })

    await clickElement('.nav-item[data-id=dictionary]', '.hotword-settings .model-note')
    expect(note()?.dataset.note).toBe('restart')
    expect(note()?.textContent).toContain('hotwords take effect after a restart')
    await clickElement('.nav-item[data-id=system]', '.advanced-entry')
    // Each load of the model view selects the recogniser in use again.
    await clickElement('.advanced-entry', '.advanced-settings .model-row.selected')
    expect(document.querySelector('.model-row.selected')?.getAttribute('data-model')).toBe('ParaformerChinese')
    await clickElement('.nav-item[data-id=dictionary]', '.hotword-settings .model-note')
    await clickElement('.model-note .restart-now')
    await vi.waitFor(() => expect(calls('plugin:process|restart')).toHaveLength(1))
  })

  it('says nothing while the program runs with the contextual model', async () => {
    const { note, calls } = await properNouns('zh', 'ParaformerChineseContextual')
    await vi.waitFor(() => expect(calls('get_current_asr_model_type')).toHaveLength(1))
    await flushPromises()
    expect(note()).toBeNull()
    expect((await waitForElement('.hotword-input')).getAttribute('placeholder')).toBe('专有名词')
  })
})
