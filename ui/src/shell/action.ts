import { ref, type Ref } from 'vue'
import { useToast } from './toast'

/** How a failed run is reported. */
export interface ActionFailure {
  /** Leads the console line written with the error, before the toast; no line without it. */
  log?: string
  /** The error toast's text. */
  toast: (error: unknown) => string
}

export interface Action<A extends unknown[]> {
  /** True while a run is under way (for the page's busy button). */
  busy: Ref<boolean>
  /** Runs the action, unless a run is under way already. */
  run: (...args: A) => Promise<void>
}

/**
 * A page's action behind a busy flag, one run at a time: a start while it runs is ignored, a
 * failure is written to the console and shown as an error toast, and the flag goes down however
 * the run ends. Checks that refuse a start with a message of their own stay with the caller,
 * before `run`.
 */
export function useAction<A extends unknown[]>(action: (...args: A) => Promise<void>, failure: ActionFailure): Action<A> {
  const { showToast } = useToast()
  const busy = ref(false)

  async function run(...args: A): Promise<void> {
    if (busy.value) return
    busy.value = true
    try {
      await action(...args)
    } catch (error) {
      if (failure.log !== undefined) console.error(failure.log, error)
      showToast(failure.toast(error), 'error')
    } finally {
      busy.value = false
    }
  }

  return { busy, run }
}
