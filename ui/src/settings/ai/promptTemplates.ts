// The prompt templates as the template page reads and sends them, and the page's rules for
// its rows: the drafts of open rows, their keys and the requests built from them.
import type { Model, Provider } from './providers'

/** A template as the program lists it; an absent shortcut, provider or model has no key. */
export interface PromptTemplateRecord {
  id: string
  name: string
  content: string
  shortcut?: string
  provider_id?: string
  model_id?: string
  timeout_ms: number
  is_builtin: boolean
  sort_order: number
  created_at: number
  updated_at: number
}

/** The editor of an open row. `timeout_ms` is whatever the number field holds. */
export interface TemplateDraft {
  id?: string
  name: string
  content: string
  shortcut: string | null
  provider_id: string | null
  model_id: string | null
  timeout_ms: number | string | null
  is_builtin: boolean
}

export type TestStatus = 'idle' | 'loading' | 'success' | 'error'

export interface TemplateRowMeta {
  kind: 'new' | 'existing'
  sourceTemplateId: string | null
  saving: boolean
  testStatus: TestStatus
  /** Only the newest test of a row sets its status. */
  lastTestSeq: number
}

export const DEFAULT_TIMEOUT_MS = 5000
export const TIMEOUT_MIN_MS = 1000
export const TIMEOUT_MAX_MS = 60000

export const blankDraft = (): TemplateDraft => ({
  name: '',
  content: '',
  shortcut: null,
  provider_id: null,
  model_id: null,
  timeout_ms: DEFAULT_TIMEOUT_MS,
  is_builtin: false,
})

/** A copy of a stored template to edit. */
export function draftOf(template: PromptTemplateRecord): TemplateDraft {
  return {
    id: template.id,
    name: template.name,
    content: template.content,
    shortcut: template.shortcut ?? null,
    provider_id: template.provider_id ?? null,
    model_id: template.model_id ?? null,
    timeout_ms: template.timeout_ms ?? DEFAULT_TIMEOUT_MS,
    is_builtin: template.is_builtin,
  }
}

export const newRowMeta = (): TemplateRowMeta => ({
  kind: 'new',
  sourceTemplateId: null,
  saving: false,
  testStatus: 'idle',
  lastTestSeq: 0,
})

export const existingRowMeta = (id: string, lastTestSeq = 0): TemplateRowMeta => ({
  kind: 'existing',
  sourceTemplateId: id,
  saving: false,
  testStatus: 'idle',
  lastTestSeq,
})

/** "draft:new:" with the time in milliseconds and up to five random base-36 characters. */
export function newRowKey(now: number = Date.now(), random: number = Math.random()): string {
  return `draft:new:${now}:${random.toString(36).slice(2, 7)}`
}

/** Name and content must hold something; blanks count. */
export const draftComplete = (draft: TemplateDraft): boolean => draft.name !== '' && draft.content !== ''

const orNull = (value: string | null | undefined): string | null => (value ? value : null)

/** The `req` of create_prompt_template: the draft's values as they are, empty ones as null. */
export function createRequest(draft: TemplateDraft) {
  return {
    name: draft.name,
    content: draft.content,
    shortcut: orNull(draft.shortcut),
    provider_id: orNull(draft.provider_id),
    model_id: orNull(draft.model_id),
    timeout_ms: draft.timeout_ms,
  }
}

/** The `req` of update_prompt_template. */
export function updateRequest(id: string, draft: TemplateDraft) {
  return { id, ...createRequest(draft) }
}

export const findProvider = (providers: readonly Provider[], id: string | null | undefined): Provider | undefined =>
  id ? providers.find((p) => p.id === id) : undefined

export const findModel = (provider: Provider | undefined, id: string | null | undefined): Model | undefined =>
  provider && id && Array.isArray(provider.models) ? provider.models.find((m) => m.id === id) : undefined
