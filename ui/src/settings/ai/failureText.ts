import { useCommandError } from '@/shell/commandError'

/** The AI commands fail with plain texts, shown as they come; anything else is turned into one. */
export function useFailureText(): (error: unknown) => string {
  const { handleCommandError } = useCommandError()
  return (error) => (typeof error === 'string' && error !== '' ? error : handleCommandError(error))
}
