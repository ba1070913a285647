// The settings window's tabs and the rules by which outside requests choose one.

/** An entry of the sidebar or of a secondary pane. */
export interface NavItem {
  id: string
  /** Already localised. */
  label: string
  /** Sidebar items only: a SidebarOutlineIcon name. */
  icon?: string
  /** Shows a small red dot on the item. */
  badgeDot?: boolean
}

export interface TabDefinition {
  id: string
  labelKey: string
  icon: string
}

/** The tabs in sidebar order. */
export const TABS: readonly TabDefinition[] = [
  { id: 'dictionary', labelKey: 'tabs.dictionary_root', icon: 'fa-book' },
  { id: 'transcribe', labelKey: 'tabs.transcribe', icon: 'fa-file-audio' },
  { id: 'ai', labelKey: 'tabs.ai', icon: 'fa-robot' },
  { id: 'system', labelKey: 'tabs.system', icon: 'fa-sliders' },
  { id: 'account', labelKey: 'tabs.account', icon: 'fa-user' },
  { id: 'stats', labelKey: 'tabs.stats', icon: 'fa-chart-column' },
  { id: 'faq', labelKey: 'tabs.faq', icon: 'fa-circle-question' },
  { id: 'about', labelKey: 'tabs.about', icon: 'fa-circle-info' },
]

export const DEFAULT_TAB = 'dictionary'
export const DICTIONARY_SUBTABS = { replace: 'replace_dictionary', properNouns: 'proper_nouns' } as const
export const AI_SUBTABS = { prompts: 'prompt_management', mcp: 'mcp', modelService: 'model_service' } as const

/** A tab with the sub-tabs that a name sets; sub-tabs it does not name keep their values. */
export interface TabTarget {
  tab: string
  dictionarySecondary?: string
  aiSecondary?: string
  /** The system tab with its speech model view open. */
  advanced?: true
}

const TARGETS: Record<string, TabTarget> = {
  dictionary: { tab: 'dictionary', dictionarySecondary: DICTIONARY_SUBTABS.replace },
  hotword: { tab: 'dictionary', dictionarySecondary: DICTIONARY_SUBTABS.properNouns },
  ai: { tab: 'ai', aiSecondary: AI_SUBTABS.prompts },
  transcribe: { tab: 'transcribe' },
  system: { tab: 'system' },
  advanced: { tab: 'system', advanced: true },
  account: { tab: 'account' },
  stats: { tab: 'stats' },
  faq: { tab: 'faq' },
  about: { tab: 'about' },
}

/** The target of a tab name (compared exactly), or null for anything else. */
export function tabTarget(name: unknown): TabTarget | null {
  if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(TARGETS, name)) return null
  return TARGETS[name]
}

/** Where an unknown name leads. */
export const FALLBACK_TARGET: TabTarget = TARGETS.dictionary

export const MANUAL_DOWNLOAD_SOURCE = 'widget_manual_download'

export type AdvancedRequestCheck =
  | { ok: true; requestId: string }
  | { ok: false; reason: 'not_object' | 'bad_fields' }

/** Checks an "open-system-advanced-settings" payload: {source, requestId, ts}. */
export function checkAdvancedRequest(payload: unknown): AdvancedRequestCheck {
  if (typeof payload !== 'object' || payload === null) return { ok: false, reason: 'not_object' }
  const { source, requestId, ts } = payload as { source?: unknown; requestId?: unknown; ts?: unknown }
  const valid = source === MANUAL_DOWNLOAD_SOURCE && typeof requestId === 'string' && requestId !== ''
  if (!valid || typeof ts !== 'number') return { ok: false, reason: 'bad_fields' }
  return { ok: true, requestId }
}
