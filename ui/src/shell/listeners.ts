import { getCurrentScope, onScopeDispose } from 'vue'
import { listen, type EventCallback, type UnlistenFn } from '@/bridge'

function stopQuietly(stop: UnlistenFn, tag: string): void {
  stop().catch((err) => console.warn(`${tag} 卸载监听器失败:`, err))
}

/**
 * Event listeners that live as long as the calling component (or effect scope): each is
 * removed when the owner goes, and at once when its registration completes after that.
 * Call it during setup; `add` may then run at any later step of the owner's start.
 */
export function useOwnedListeners(tag: string) {
  let alive = true
  const stops: UnlistenFn[] = []

  if (getCurrentScope()) {
    onScopeDispose(() => {
      alive = false
      for (const stop of stops.splice(0)) stopQuietly(stop, tag)
    })
  }

  /** Registers the listener; a failed registration is logged with `failureMessage` and skipped. */
  async function add<T>(event: string, handler: EventCallback<T>, failureMessage: string): Promise<void> {
    let stop: UnlistenFn
    try {
      stop = await listen<T>(event, handler)
    } catch (err) {
      console.error(failureMessage, err)
      return
    }
    if (alive) stops.push(stop)
    else stopQuietly(stop, tag)
  }

  return { add, isAlive: () => alive }
}
