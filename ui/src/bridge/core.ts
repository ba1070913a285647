// The page's only way to the program: the object that the program injects into every
// web view before the page's scripts run. Requests and answers travel as JSON text.

/** The structured error of the commands whose failures the page localises by key. */
export interface CommandError {
  code: number
  errorKey: string
  message: string
  details?: string
}

export interface QuorinHost {
  /** The label of the window this page runs in. */
  readonly label: string
  /** Resolves with the command's value, rejects with its error (a text or a CommandError). */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>
  /** Called by the program to deliver an event; the bridge puts its dispatcher here. */
  __event?: (name: string, payloadJson: string) => void
}

declare global {
  interface Window {
    __QUORIN__?: QuorinHost
  }
}

export const BRIDGE_UNAVAILABLE = 'IPC 桥不可用'

export function host(): QuorinHost | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUORIN__
}

/**
 * Calls a program command, or a framework operation named "plugin:<name>|<command>".
 * The promise rejects with the command's own error value, unchanged.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = host()
  if (!h) return Promise.reject(BRIDGE_UNAVAILABLE)
  try {
    return h.invoke(cmd, args) as Promise<T>
  } catch (err) {
    return Promise.reject(err)
  }
}

export function isCommandError(value: unknown): value is CommandError {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as { errorKey?: unknown }).errorKey === 'string'
  )
}
