import { useI18n } from './i18n'

const UNKNOWN_KEY = 'errors.unknown'

function catalogueKey(errorKey: string): string {
  return errorKey.startsWith('error.') ? `errors.${errorKey.slice('error.'.length)}` : errorKey
}

/** Turns the error value of a failed command into the text to show the user. */
export function useCommandError() {
  const { t, te } = useI18n()

  function handleCommandError(error: unknown): string {
    if (error === null || error === undefined || error === '') return t(UNKNOWN_KEY)

    if (typeof error === 'object') {
      const { errorKey, message, details } = error as { errorKey?: unknown; message?: unknown; details?: unknown }
      if (typeof errorKey !== 'string' || errorKey === '') return t(UNKNOWN_KEY)
      const key = catalogueKey(errorKey)
      if (te(key)) {
        const detailText = typeof details === 'string' ? details.trim() : ''
        if (errorKey === 'error.transcribe.resource_limit' && detailText !== '') {
          console.debug('[useCommandError] transcribe resource limit details:', detailText)
        }
        return t(key)
      }
      return typeof message === 'string' && message !== '' ? message : t(UNKNOWN_KEY)
    }

    if (typeof error === 'string') {
      if (error.startsWith('error.')) {
        const key = catalogueKey(error)
        if (te(key)) return t(key)
      }
      // The program's own error texts are shown as they come.
      return error
    }

    return t(UNKNOWN_KEY)
  }

  return { handleCommandError }
}
