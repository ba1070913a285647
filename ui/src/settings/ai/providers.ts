// The provider catalogue as the provider page reads and sends it, and the page's rules for
// its two forms. Records travel in the program's record form: keys in this order, the key
// in plain text.

export interface Model {
  id: string
  display_name: string
  api_model_name: string
  is_enabled: boolean
  max_tokens: number | null
  default_temperature: number | null
  supports_vision: boolean
  sort_order: number
}

export interface Provider {
  id: string
  display_name: string
  base_url: string
  api_key: string
  is_enabled: boolean
  models: Model[]
  created_at: number
}

/** The provider dialog's form: the edited fields, plus every other field of a listed provider. */
export type ProviderForm = Pick<Provider, 'id' | 'display_name' | 'base_url' | 'api_key' | 'models'> &
  Partial<Omit<Provider, 'id' | 'display_name' | 'base_url' | 'api_key' | 'models'>>

/** The model dialog's form; `max_tokens` is whatever the number field holds. */
export interface ModelForm {
  display_name: string
  api_model_name: string
  max_tokens: number | string | null
}

export const DEFAULT_MAX_TOKENS = 4096

export const blankProviderForm = (): ProviderForm => ({ id: '', display_name: '', base_url: '', api_key: '', models: [] })

/** A copy of a listed provider to edit; nothing of the listed one changes with it. */
export function editFormOf(provider: Provider): ProviderForm {
  const copy = JSON.parse(JSON.stringify(provider)) as ProviderForm
  if (!Array.isArray(copy.models)) copy.models = []
  return copy
}

export const blankModelForm = (): ModelForm => ({ display_name: '', api_model_name: '', max_tokens: DEFAULT_MAX_TOKENS })

/** Adding needs a name and a base URL; editing checks nothing. */
export const providerFormComplete = (form: ProviderForm): boolean => form.display_name !== '' && form.base_url !== ''

export const modelFormComplete = (form: ModelForm): boolean => form.display_name !== '' && form.api_model_name !== ''

/** The `provider` argument of `add_provider`: the program gives it an id and a creation time. */
export function newProvider(form: ProviderForm): Provider {
  return {
    id: '',
    display_name: form.display_name,
    base_url: form.base_url,
    api_key: form.api_key,
    is_enabled: true,
    models: [],
    created_at: 0,
  }
}

/** The number of the max-tokens field, or null when it is empty, 0 or no number at all. */
export function maxTokensValue(raw: ModelForm['max_tokens']): number | null {
  if (raw === null) return null
  const value = typeof raw === 'number' ? raw : raw.trim() === '' ? NaN : Number(raw)
  return Number.isNaN(value) || value === 0 ? null : value
}

/** The `model` argument of `add_model`: the program gives it an id and its place. */
export function newModel(form: ModelForm): Model {
  return {
    id: '',
    display_name: form.display_name,
    api_model_name: form.api_model_name,
    is_enabled: true,
    max_tokens: maxTokensValue(form.max_tokens),
    default_temperature: null,
    supports_vision: false,
    sort_order: 0,
  }
}

/** What the test link does with the form and the key field's text. */
export type KeyTest =
  | { kind: 'no_model' }
  | { kind: 'unsaved' }
  | { kind: 'send'; args: { provider: string; apiKey: string; model: string } }

/**
 * A provider without models cannot be tried; one being added is not in the catalogue yet,
 * and the program tries only saved providers (with the typed key and the first model). An
 * empty key is tried too: local model servers (ollama, LM Studio) take none.
 */
export function keyTest(form: ProviderForm, apiKey: string): KeyTest {
  if (form.models.length === 0) return { kind: 'no_model' }
  if (form.id === '') return { kind: 'unsaved' }
  return { kind: 'send', args: { provider: form.id, apiKey, model: form.models[0].api_model_name } }
}
