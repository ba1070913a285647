export type Locale = 'zh' | 'en'

/** The local-storage key under which the system settings page keeps the chosen language. */
export const LOCALE_STORAGE_KEY = 'app-locale'

export function isLocale(value: unknown): value is Locale {
  return value === 'zh' || value === 'en'
}

/** The stored choice when it is a known locale, else Chinese for any Chinese browser language. */
export function chooseLocale(stored: string | null | undefined, browserLanguage: string | null | undefined): Locale {
  if (isLocale(stored)) return stored
  return (browserLanguage ?? '').toLowerCase().startsWith('zh') ? 'zh' : 'en'
}

function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_STORAGE_KEY)
  } catch {
    // Storage can be unavailable (disabled or blocked); the browser language decides then.
    return null
  }
}

/** The language the page starts in; read once, when the page starts. */
export function initialLocale(): Locale {
  return chooseLocale(readStoredLocale(), typeof navigator === 'undefined' ? null : navigator.language)
}
