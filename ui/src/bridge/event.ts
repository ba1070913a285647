import { host, invoke } from './core'

export interface Event<T> {
  /** The event's name. */
  event: string
  /** The id the program gave this listener. */
  id: number
  payload: T
}

export type EventCallback<T> = (event: Event<T>) => void
export type UnlistenFn = () => Promise<void>

interface Registration {
  event: string
  id: number
  handler: EventCallback<unknown>
}

const registrations = new Map<number, Registration>()
let nextKey = 1
let nextLocalId = 1

function dispatch(name: string, payloadJson: string): void {
  let payload: unknown
  try {
    payload = payloadJson === undefined || payloadJson === '' ? null : JSON.parse(payloadJson)
  } catch (err) {
    console.error(`[bridge] 事件 ${name} 的内容不是 JSON:`, err)
    return
  }
  // A handler may end its own or another listener while we iterate: work on a copy.
  for (const reg of [...registrations.values()]) {
    if (reg.event !== name) continue
    try {
      reg.handler({ event: name, id: reg.id, payload })
    } catch (err) {
      console.error(`[bridge] 事件 ${name} 的处理出错:`, err)
    }
  }
}

/** Puts the dispatcher where the program delivers events; idempotent. */
export function installEventSink(): void {
  const h = host()
  if (!h || h.__event === dispatch) return
  try {
    h.__event = dispatch
  } catch (err) {
    console.error('[bridge] 无法接收事件:', err)
  }
}

installEventSink()

/**
 * Listens to an event sent to every window or to this one. The registration completes
 * when the program has accepted it; the returned function ends the listening.
 */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  installEventSink()
  const answer = await invoke<unknown>('plugin:event|listen', { event })
  const id = typeof answer === 'number' ? answer : nextLocalId++
  const key = nextKey++
  registrations.set(key, { event, id, handler: handler as EventCallback<unknown> })
  return async () => {
    // Stop delivering at once, even when the program's side of the removal fails.
    if (!registrations.delete(key)) return
    await invoke('plugin:event|unlisten', { event, eventId: id })
  }
}

/** Sends an event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit', { event, payload: payload ?? null })
}

/** Sends an event to the window with the given label only. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit_to', { target, event, payload: payload ?? null })
}
