import { hasInjectionContext, inject, ref, type App, type InjectionKey, type Ref } from 'vue'
import type { Locale } from './locale'
import type { MessageTree } from './messages/types'

export type MessageParams = Record<string, string | number>

export interface MessageService {
  /** The current language; setting it re-renders every view of the page. */
  readonly locale: Ref<Locale>
  /** The text of a dotted key with `{name}` placeholders filled; the key itself when no catalogue has it. */
  t(key: string, params?: MessageParams): string
  /** Like `t`, but a key that no catalogue has shows `fallback` (in either language). */
  tOr(key: string, fallback: string, params?: MessageParams): string
  /** Whether the catalogue of the given language (default: the current one) has the key. */
  te(key: string, locale?: Locale): boolean
  install(app: App): void
}

const serviceKey: InjectionKey<MessageService> = Symbol('messages')
let pageService: MessageService | null = null

function lookup(tree: MessageTree | undefined, key: string): string | undefined {
  let node: string | MessageTree | undefined = tree
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined
    node = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined
  }
  return typeof node === 'string' ? node : undefined
}

function fill(text: string, params?: MessageParams): string {
  if (!params) return text
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  )
}

export function createMessageService(
  catalogues: Record<Locale, object>,
  locale: Locale,
  fallback: Locale = 'en',
): MessageService {
  const current = ref<Locale>(locale)
  const trees = catalogues as unknown as Record<Locale, MessageTree>
  const find = (key: string) => lookup(trees[current.value], key) ?? lookup(trees[fallback], key)
  const service: MessageService = {
    locale: current,
    t(key, params) {
      return fill(find(key) ?? key, params)
    },
    tOr(key, fallbackText, params) {
      return fill(find(key) ?? fallbackText, params)
    },
    te(key, lang) {
      return lookup(trees[lang ?? current.value], key) !== undefined
    },
    install(app) {
      pageService = service
      app.provide(serviceKey, service)
      app.config.globalProperties.$t = service.t
    },
  }
  return service
}

/** The page's message service, for views and for the shared services. */
export function useI18n(): MessageService {
  const service = (hasInjectionContext() ? inject(serviceKey, null) : null) ?? pageService
  if (!service) throw new Error('message service not installed')
  return service
}

declare module 'vue' {
  interface ComponentCustomProperties {
    $t: MessageService['t']
  }
}
