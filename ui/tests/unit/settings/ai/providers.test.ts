import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import {
  blankModelForm,
  blankProviderForm,
  editFormOf,
  keyTest,
  maxTokensValue,
  modelFormComplete,
  newModel,
  newProvider,
  providerFormComplete,
  type Model,
  type Provider,
} from '@/settings/ai/providers'
import { fakeBridge, removeBridge } from '../../helpers'

const MODEL: Model = {
  id: 'm1',
  display_name: 'Chat',
  api_model_name: 'chat-1',
  is_enabled: true,
  max_tokens: 2048,
  default_temperature: 0.7,
  supports_vision: false,
  sort_order: 0,
}

const PROVIDER: Provider = {
  id: 'p1',
  display_name: 'P',
  base_url: 'http://h/v1',
  api_key: 'k',
  is_enabled: false,
  models: [MODEL, { ...MODEL, id: 'm2', api_model_name: 'chat-2' }],
  created_at: 42,
}

describe('max tokens', () => {
  it.each([
    [4096, 4096],
    ['8192', 8192],
    [1.5, 1.5],
    [-1, -1],
    [0, null],
    ['0', null],
    ['', null],
    ['  ', null],
    [null, null],
    ['abc', null],
  ] as const)('%j is sent as %j', (raw, sent) => {
    expect(maxTokensValue(raw)).toBe(sent)
  })
})

describe('the records sent', () => {
  it('a new provider carries the typed fields, no id, no models and no creation time', () => {
    const form = { ...blankProviderForm(), display_name: 'N', base_url: 'U', api_key: '', models: [MODEL] }
    expect(JSON.stringify(newProvider(form))).toBe(
      '{"id":"","display_name":"N","base_url":"U","api_key":"","is_enabled":true,"models":[],"created_at":0}',
    )
  })

  it('a new model carries its two names and max tokens, everything else at its default', () => {
    expect(JSON.stringify(newModel({ display_name: 'D', api_model_name: 'a', max_tokens: '' }))).toBe(
      '{"id":"","display_name":"D","api_model_name":"a","is_enabled":true,"max_tokens":null,' +
        '"default_temperature":null,"supports_vision":false,"sort_order":0}',
    )
    expect(newModel(blankModelForm()).max_tokens).toBe(4096)
  })

  it('an edit form is a deep copy of the listed provider, with an empty model list where it had none', () => {
    const form = editFormOf(PROVIDER)
    expect(form).toEqual(PROVIDER)
    form.models[0].display_name = 'changed'
    form.display_name = 'changed'
    expect(PROVIDER.models[0].display_name).toBe('Chat')
    expect(PROVIDER.display_name).toBe('P')
    expect(editFormOf({ ...PROVIDER, models: undefined as unknown as Model[] }).models).toEqual([])
  })
})

describe('required fields', () => {
  it.each([
    ['N', 'U', true],
    ['N', '', false],
    ['', 'U', false],
    [' ', 'U', true],
  ])('provider name %j, base URL %j: complete %s', (name, url, complete) => {
    expect(providerFormComplete({ ...blankProviderForm(), display_name: name, base_url: url })).toBe(complete)
  })

  it.each([
    ['D', 'a', true],
    ['D', '', false],
    ['', 'a', false],
  ])('model name %j, API name %j: complete %s', (name, api, complete) => {
    expect(modelFormComplete({ display_name: name, api_model_name: api, max_tokens: null })).toBe(complete)
  })
})

describe('the key test', () => {
  it.each([
    // Local model servers take no key: an empty field is tried as it is.
    ['an empty key field', PROVIDER, '', { kind: 'send', args: { provider: 'p1', apiKey: '', model: 'chat-1' } }],
    ['a provider without models', { ...PROVIDER, models: [] }, 'k', { kind: 'no_model' }],
    ['a provider being added', blankProviderForm(), 'k', { kind: 'no_model' }],
    ['an unsaved provider with models', { ...blankProviderForm(), models: [MODEL] }, 'k', { kind: 'unsaved' }],
    ['a listed provider', PROVIDER, 'typed', { kind: 'send', args: { provider: 'p1', apiKey: 'typed', model: 'chat-1' } }],
  ])('%s', (_name, form, key, plan) => {
    expect(keyTest(form, key)).toEqual(plan)
  })
})

describe('guide links', () => {
  // The guides exist only where the build names the product's web site.
  let guideUrl: (path: string) => string
  let openGuide: (path: string) => Promise<void>
  beforeAll(async () => {
    vi.stubEnv('VITE_QUORIN_WEBSITE_URL', 'https://quorin.test')
    vi.resetModules()
    ;({ guideUrl, openGuide } = await import('@/settings/ai/guides'))
  })
  afterAll(() => {
    vi.unstubAllEnvs()
    vi.resetModules()
  })
  afterEach(removeBridge)

  it('open in the system browser through the shell', async () => {
    const bridge = fakeBridge('settings', { 'plugin:shell|open': { ok: null } })
    const opened = vi.spyOn(window, 'open').mockReturnValue(null)
    await openGuide('/docs/api_key_apply')
    expect(bridge.calls).toEqual([{ cmd: 'plugin:shell|open', args: { path: guideUrl('/docs/api_key_apply'), with: null } }])
    expect(opened).not.toHaveBeenCalled()
  })

  it('open in a new window when the shell refuses, after a log line', async () => {
    fakeBridge('settings', { 'plugin:shell|open': { err: 'refused' } })
    const opened = vi.spyOn(window, 'open').mockReturnValue(null)
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    await openGuide('/docs/mcp')
    expect(logged).toHaveBeenCalledWith('打开外部链接失败:', 'refused')
    expect(opened).toHaveBeenCalledWith(guideUrl('/docs/mcp'), '_blank')
    expect(guideUrl('/docs/mcp')).toMatch(/^https:\/\/[^/]+\/docs\/mcp$/)
  })
})
