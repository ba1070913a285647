import { getCurrentScope, onScopeDispose } from 'vue'
import { listen, type EventCallback, type UnlistenFn } from '@/bridge'

function stopQuietly(stop: UnlistenFn, failureMessage: string): void {
  stop().catch((err) => console.warn(failureMessage, err))
}

/**
 * Event listeners that live as long as the calling component (or effect scope): each is
 * removed when the owner goes, and at once when its registration completes after that.
 * Call it during setup; `add` may then run at any later step of the owner's start.
 * A removal that fails is logged with `removalFailure`.
 */
export function useOwnedListeners(tag: string, removalFailure = `${tag} 卸载监听器失败:`) {
  let alive = true
  const stops: UnlistenFn[] = []

  if (getCurrentScope()) {
    onScopeDispose(() => {
      alive = false
      for (const stop of stops.splice(0)) stopQuietly(stop, removalFailure)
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
    else stopQuietly(stop, removalFailure)
  }

  return { add, isAlive: () => alive }
}
