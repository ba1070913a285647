import { installFakeBridge, type FakeBridge, type ScriptEntry } from '../support/fake-bridge.js'
import { createMessageService, type MessageService } from '@/shell/i18n'
import type { Locale } from '@/shell/locale'
import en from '@/shell/messages/en'
import zh from '@/shell/messages/zh'

export function fakeBridge(label = 'widget', script: Record<string, ScriptEntry> = {}): FakeBridge {
  installFakeBridge({ label, script })
  return window.__FAKE_BRIDGE__!
}

export function removeBridge(): void {
  delete window.__QUORIN__
  delete window.__FAKE_BRIDGE__
}

export function messages(locale: Locale): MessageService {
  return createMessageService({ zh, en }, locale, 'en')
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}
