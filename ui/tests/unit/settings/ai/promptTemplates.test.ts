import { describe, expect, it } from 'vitest'
import {
  blankDraft,
  createRequest,
  draftComplete,
  draftOf,
  findModel,
  findProvider,
  newRowKey,
  updateRequest,
  type PromptTemplateRecord,
} from '@/settings/ai/promptTemplates'
import type { Provider } from '@/settings/ai/providers'

const STORED: PromptTemplateRecord = {
  id: 'prompt_1',
  name: '翻译',
  content: '译成英文',
  timeout_ms: 8000,
  is_builtin: true,
  sort_order: 2,
  created_at: 1,
  updated_at: 2,
}

describe('template drafts', () => {
  it('copy a stored template with null for what it lacks', () => {
    expect(draftOf(STORED)).toEqual({
      id: 'prompt_1',
      name: '翻译',
      content: '译成英文',
      shortcut: null,
      provider_id: null,
      model_id: null,
      timeout_ms: 8000,
      is_builtin: true,
    })
    expect(draftOf({ ...STORED, shortcut: 'Alt', provider_id: 'p', model_id: 'm' })).toMatchObject({
      shortcut: 'Alt',
      provider_id: 'p',
      model_id: 'm',
    })
  })

  it('send their values as they are, in key order, empty choices as null', () => {
    const request = createRequest(blankDraft())
    expect(JSON.stringify(request)).toBe(
      '{"name":"","content":"","shortcut":null,"provider_id":null,"model_id":null,"timeout_ms":5000}',
    )
    const typed = { ...blankDraft(), name: ' ', content: 'c', shortcut: '', timeout_ms: '' as const }
    expect(createRequest(typed)).toMatchObject({ shortcut: null, timeout_ms: '' })
    expect(Object.keys(updateRequest('prompt_1', draftOf(STORED)))).toEqual([
      'id',
      'name',
      'content',
      'shortcut',
      'provider_id',
      'model_id',
      'timeout_ms',
    ])
  })

  it('need a name and a content, blanks counting as given', () => {
    expect(draftComplete(blankDraft())).toBe(false)
    expect(draftComplete({ ...blankDraft(), name: ' ', content: 'c' })).toBe(true)
    expect(draftComplete({ ...blankDraft(), name: 'n' })).toBe(false)
  })

  it('have new-row keys with the time and up to five random characters', () => {
    expect(newRowKey(1700000000000, 0.123456789)).toMatch(/^draft:new:1700000000000:[0-9a-z]{1,5}$/)
    expect(newRowKey(1, 0.5)).toBe('draft:new:1:i')
  })
})

describe('catalogue lookups', () => {
  const providers = [
    { id: 'p', display_name: 'P', models: [{ id: 'm', display_name: 'M', api_model_name: 'gpt-x' }] },
  ] as unknown as Provider[]

  it('find providers and models by id only', () => {
    expect(findProvider(providers, 'p')?.display_name).toBe('P')
    expect(findProvider(providers, null)).toBeUndefined()
    expect(findModel(findProvider(providers, 'p'), 'm')?.api_model_name).toBe('gpt-x')
    expect(findModel(findProvider(providers, 'p'), 'gpt-x')).toBeUndefined()
    expect(findModel(undefined, 'm')).toBeUndefined()
  })
})
