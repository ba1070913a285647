import { afterEach, describe, expect, it, vi } from 'vitest'
import { chooseLocale, initialLocale, LOCALE_STORAGE_KEY } from '@/shell/locale'

describe('chooseLocale', () => {
  it.each([
    ['zh', 'en-US', 'zh'],
    ['en', 'zh-CN', 'en'],
    [null, 'zh-CN', 'zh'],
    [null, 'zh-TW', 'zh'],
    [null, 'zh', 'zh'],
    [null, 'en-US', 'en'],
    [null, 'ja-JP', 'en'],
    [null, '', 'en'],
    ['fr', 'zh-HK', 'zh'],
    ['fr', 'de-DE', 'en'],
    ['', 'zh-CN', 'zh'],
    ['ZH', 'en-GB', 'en'],
  ] as const)('stored %j with browser %j gives %s', (stored, browser, expected) => {
    expect(chooseLocale(stored, browser)).toBe(expected)
  })
})

describe('initialLocale', () => {
  afterEach(() => localStorage.clear())

  it('reads the stored choice first, then the browser language', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('zh-CN')
    expect(initialLocale()).toBe('zh')
    localStorage.setItem(LOCALE_STORAGE_KEY, 'en')
    expect(initialLocale()).toBe('en')
  })

  it('falls back to the browser language when storage cannot be read', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('en-US')
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    expect(initialLocale()).toBe('en')
  })
})
