// The provider dialog's test link: a provider without a key (a local model server) is tried
// as it is, and a test that cannot run says why in the page's language.
import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ProviderDialog from '@/settings/ai/ProviderDialog.vue'
import type { Provider } from '@/settings/ai/providers'
import type { Locale } from '@/shell/locale'
import { useToast } from '@/shell/toast'
import { fakeBridge, messages, removeBridge } from '../../helpers'

const OLLAMA: Provider = {
  id: 'ollama',
  display_name: 'Ollama',
  base_url: 'http://127.0.0.1:11434/v1',
  api_key: '',
  is_enabled: true,
  models: [
    {
      id: 'm1',
      display_name: 'Qwen 3',
      api_model_name: 'qwen3:8b',
      is_enabled: true,
      max_tokens: null,
      default_temperature: null,
      supports_vision: false,
      sort_order: 0,
    },
  ],
  created_at: 0,
}

afterEach(() => {
  removeBridge()
  document.body.innerHTML = ''
  useToast().toastState.message = ''
})

async function openDialog(locale: Locale, provider: Provider | null) {
  const bridge = fakeBridge('settings', { test_api_key: { ok: null } })
  mount(ProviderDialog, {
    props: { modelValue: true, provider },
    global: { plugins: [messages(locale)] },
    attachTo: document.body,
  })
  await flushPromises()
  const test = async () => {
    document.querySelector<HTMLElement>('.test-link')!.click()
    await flushPromises()
    return useToast().toastState.message
  }
  const tries = () => bridge.calls.filter((call) => call.cmd === 'test_api_key').map((call) => call.args)
  return { test, tries }
}

describe('the provider test link', () => {
  it('tries a provider without a key, as a local server has none', async () => {
    const { test, tries } = await openDialog('en', OLLAMA)
    expect(document.querySelector<HTMLInputElement>('.input-api-key')!.value).toBe('')
    expect(await test()).toBe('Test success')
    expect(tries()).toEqual([{ provider: 'ollama', apiKey: '', model: 'qwen3:8b' }])
    expect(document.querySelector('.test-icon.success')).not.toBeNull()
  })

  it.each<[Locale, string, Provider | null, string]>([
    ['en', 'a provider being added', null, 'Add at least one model before testing'],
    ['zh', 'a provider being added', null, '请先添加至少一个模型以进行测试'],
    ['en', 'a provider without models', { ...OLLAMA, models: [] }, 'Add at least one model before testing'],
    ['en', 'an unsaved provider', { ...OLLAMA, id: '' }, 'Save the provider first, then test it'],
    ['zh', 'an unsaved provider', { ...OLLAMA, id: '' }, '请先保存供应商配置后再测试'],
  ])('in %s, %s without a key cannot be tried and says why', async (locale, _what, provider, why) => {
    const { test, tries } = await openDialog(locale, provider)
    expect(await test()).toBe(why)
    expect(tries()).toEqual([])
  })
})
