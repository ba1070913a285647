import { flushPromises } from '@vue/test-utils'
import { vi } from 'vitest'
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

/** The element once it is there (pages and their parts load on demand), as a person waits for it. */
export function waitForElement(selector: string, timeout = 10000): Promise<HTMLElement> {
  return vi.waitFor(
    () => {
      const found = document.querySelector<HTMLElement>(selector)
      if (!found) throw new Error(`nothing matches ${selector}`)
      return found
    },
    { timeout, interval: 20 },
  )
}

/** Clicks the element once it is there, then waits for `then` when given. */
export async function clickElement(selector: string, then?: string): Promise<void> {
  ;(await waitForElement(selector)).click()
  await flushPromises()
  if (then) await waitForElement(then)
}
