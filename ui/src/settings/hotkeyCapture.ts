// Shortcut capture: turns the next key combination, lone modifier or mouse button into the
// text form of a hotkey that the program's hotkey commands take ("Ctrl+Alt+A", "F2",
// "Alt", "MouseSide1"). It never calls the program: the owning page sends what it commits.
//
// Two layers: a pure machine that classifies one event at a time, and a controller that
// listens to the whole window while a capture runs and calls the page back.
import { getCurrentScope, onScopeDispose, ref, type Ref } from 'vue'

export type MouseButtonName = 'middle' | 'side1' | 'side2'
export type Platform = 'windows' | 'macos' | 'linux' | 'unknown'

/**
 * The answer of `get_hotkey_capabilities`: the modifiers that may be a hotkey alone, whether
 * hold-to-talk and mouse buttons work in this session, whether dictating from any window needs
 * the desktop's own shortcut, and the session ("x11" or "wayland"). An absent field means as on
 * X11: everything is offered.
 */
export interface HotkeyCapabilities {
  single_modifiers?: unknown
  hold?: boolean
  mouse_buttons?: boolean
  desktop_shortcut?: boolean
  session?: string
  /** False where a native Wayland window's paste keys cannot be chosen (KDE, GNOME). */
  paste_target_known?: boolean
}

export type CaptureError =
  | { type: 'error'; code: 'unsupported_key_value'; key: string }
  | { type: 'error'; code: 'single_shift_not_supported'; key: 'Shift' }
  | { type: 'error'; code: 'single_modifier_not_supported'; key: string; domKey: string; displayKey: string }

export type CaptureResult =
  | { type: 'noop' }
  | { type: 'cancel'; reason: 'escape' }
  | CaptureError
  | { type: 'commit'; hotkey: string; source: 'keyboard' | 'mouse' }

export interface MachineOptions {
  /** The name of the meta key inside a combination; default "Super". */
  metaComboKey?: string
  /** The mouse buttons that may be captured, while the capabilities allow mouse buttons; default none. */
  mouseButtons?: readonly MouseButtonName[]
  /** Read at every release of a lone modifier; default: no lone modifier is accepted. */
  getCapabilities?: () => HotkeyCapabilities | null | undefined
  /** Found from the navigator when not given. */
  platform?: Platform
}

const MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'Meta'])
const REJECTED_KEYS = new Set(['Dead', 'Unidentified', 'Process'])
const LONE_NAMES: Record<string, string> = { Control: 'Ctrl', Alt: 'Alt', Meta: 'Win', Shift: 'Shift' }
const KEY_NAMES: Record<string, string> = {
  ' ': 'Space',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
}
const MOUSE_BUTTONS: Record<number, [MouseButtonName, string]> = {
  1: ['middle', 'MouseMiddle'],
  3: ['side1', 'MouseSide1'],
  4: ['side2', 'MouseSide2'],
}

const NOOP: CaptureResult = { type: 'noop' }

/** The platform as the navigator names it; only the names in messages depend on it. */
export function detectPlatform(): Platform {
  if (typeof navigator === 'undefined') return 'unknown'
  const data = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData
  const name = (data?.platform || navigator.platform || '').toLowerCase()
  if (name.includes('win')) return 'windows'
  if (name.includes('mac')) return 'macos'
  if (name.includes('linux')) return 'linux'
  return 'unknown'
}

function keyName(key: string): string {
  if (Object.prototype.hasOwnProperty.call(KEY_NAMES, key)) return KEY_NAMES[key]
  return [...key].length === 1 ? key.toUpperCase() : key
}

function displayName(domKey: string, platform: Platform): string {
  if (domKey === 'Meta') return platform === 'macos' ? 'Command' : 'Win'
  if (domKey === 'Alt') return platform === 'macos' ? 'Option' : 'Alt'
  return LONE_NAMES[domKey]
}

function singleModifiers(options: MachineOptions): string[] {
  const list = options.getCapabilities?.()?.single_modifiers
  return Array.isArray(list) ? list.filter((entry): entry is string => typeof entry === 'string') : []
}

export function createHotkeyCaptureMachine(options: MachineOptions = {}) {
  const metaComboKey = options.metaComboKey ?? 'Super'
  const allowedButtons = new Set(options.mouseButtons ?? [])
  const platform = options.platform ?? detectPlatform()

  // Modifiers down now; distinct modifiers in the order first pressed; whether another key committed.
  const pendingModifiers = new Set<string>()
  const modifierOrder: string[] = []
  let sawNonModifier = false

  function reset(): void {
    pendingModifiers.clear()
    modifierOrder.length = 0
    sawNonModifier = false
  }

  function handleKeydown(event: KeyboardEvent): CaptureResult {
    const key = event.key
    if (!key) return NOOP
    if (key === 'Escape') return { type: 'cancel', reason: 'escape' }
    if (event.isComposing || event.keyCode === 229) return NOOP
    if (MODIFIERS.has(key)) {
      if (!event.repeat) {
        pendingModifiers.add(key)
        if (!modifierOrder.includes(key)) modifierOrder.push(key)
      }
      return NOOP
    }
    if (REJECTED_KEYS.has(key)) return { type: 'error', code: 'unsupported_key_value', key }
    // The event's own flags name the modifiers, so one held before the capture began counts.
    const parts: string[] = []
    if (event.ctrlKey) parts.push('Ctrl')
    if (event.altKey) parts.push('Alt')
    if (event.shiftKey) parts.push('Shift')
    if (event.metaKey) parts.push(metaComboKey)
    parts.push(keyName(key))
    sawNonModifier = true
    return { type: 'commit', hotkey: parts.join('+'), source: 'keyboard' }
  }

  function handleKeyup(event: KeyboardEvent): CaptureResult {
    const key = event.key
    if (!MODIFIERS.has(key)) return NOOP
    pendingModifiers.delete(key)
    if (sawNonModifier || pendingModifiers.size > 0 || modifierOrder.length === 0) return NOOP
    if (modifierOrder.length > 1) {
      // Modifiers pressed together without another key mean nothing.
      reset()
      return NOOP
    }
    const domKey = modifierOrder[0]
    const name = LONE_NAMES[domKey]
    reset()
    if (domKey === 'Shift') return { type: 'error', code: 'single_shift_not_supported', key: 'Shift' }
    if (singleModifiers(options).includes(name)) return { type: 'commit', hotkey: name, source: 'keyboard' }
    const displayKey = displayName(domKey, platform)
    return { type: 'error', code: 'single_modifier_not_supported', key: name, domKey, displayKey }
  }

  function handleMousedown(event: MouseEvent): CaptureResult {
    const entry = MOUSE_BUTTONS[event.button]
    if (!entry || !allowedButtons.has(entry[0])) return NOOP
    if (options.getCapabilities?.()?.mouse_buttons === false) return NOOP
    return { type: 'commit', hotkey: entry[1], source: 'mouse' }
  }

  return { reset, handleKeydown, handleKeyup, handleMousedown }
}

export type StopReason = 'escape' | 'window_blur' | 'manual' | 'blur' | 'switch' | 'commit'

/** Stops that the page hears about as cancellations too. */
const CANCEL_REASONS: ReadonlySet<StopReason> = new Set(['escape', 'window_blur', 'manual', 'blur'])

export type CommitEvent = { type: 'commit'; hotkey: string; source: 'keyboard' | 'mouse'; context: unknown }
export type CaptureErrorEvent =
  | (CaptureError & { context: unknown })
  | { type: 'commit_error'; error: unknown; hotkey: string; source: 'keyboard' | 'mouse'; context: unknown }

export interface HotkeyCaptureOptions extends Omit<MachineOptions, 'platform'> {
  onStart?: (event: { context: unknown }) => void
  onStop?: (event: { reason: StopReason; context: unknown }) => void
  onCancel?: (event: { reason: StopReason; context: unknown }) => void
  /** Returning false (or a promise of false) refuses the hotkey and the capture goes on. */
  onCommit?: (event: CommitEvent) => unknown
  onError?: (event: CaptureErrorEvent) => void
}

export interface HotkeyCapture {
  isCapturing: Ref<boolean>
  /** False when a capture already runs for the same context. */
  startCapture(context?: unknown): boolean
  stopCapture(reason?: StopReason): void
}

/**
 * The capture controller of one page. Call it while the page is being set up: the capture
 * is stopped ("manual") when the page goes. Everything runs on the page's script thread.
 */
export function useHotkeyCapture(options: HotkeyCaptureOptions = {}): HotkeyCapture {
  const isCapturing = ref(false)
  const machine = createHotkeyCaptureMachine(options)
  let context: unknown = undefined
  let committing = false
  let installed = false
  // Changes at every start and stop, so a commit that outlives its capture changes nothing.
  let generation = 0

  function onKey(event: KeyboardEvent): void {
    if (!isCapturing.value || committing) return
    event.preventDefault()
    event.stopPropagation()
    handle(event.type === 'keydown' ? machine.handleKeydown(event) : machine.handleKeyup(event))
  }

  function onMousedown(event: MouseEvent): void {
    if (!isCapturing.value || committing) return
    const result = machine.handleMousedown(event)
    if (result.type === 'commit') {
      event.preventDefault()
      event.stopImmediatePropagation()
    }
    handle(result)
  }

  function onBlur(): void {
    if (isCapturing.value) stopCapture('window_blur')
  }

  function install(): void {
    if (installed) return
    window.addEventListener('keydown', onKey, true)
    window.addEventListener('keyup', onKey, true)
    window.addEventListener('mousedown', onMousedown, true)
    window.addEventListener('blur', onBlur, true)
    installed = true
  }

  function uninstall(): void {
    if (!installed) return
    window.removeEventListener('keydown', onKey, true)
    window.removeEventListener('keyup', onKey, true)
    window.removeEventListener('mousedown', onMousedown, true)
    window.removeEventListener('blur', onBlur, true)
    installed = false
  }

  function handle(result: CaptureResult): void {
    if (!isCapturing.value || committing || result.type === 'noop') return
    if (result.type === 'error') {
      options.onError?.({ ...result, context })
    } else if (result.type === 'cancel') {
      stopCapture(result.reason)
    } else {
      void commit(result)
    }
  }

  async function commit(result: Extract<CaptureResult, { type: 'commit' }>): Promise<void> {
    const own = generation
    const ownContext = context
    committing = true
    try {
      const answer = await options.onCommit?.({ ...result, context: ownContext })
      if (own !== generation) return
      if (answer !== false) stopCapture('commit')
      else machine.reset()
    } catch (error) {
      if (own === generation) machine.reset()
      const { hotkey, source } = result
      options.onError?.({ type: 'commit_error', error, hotkey, source, context: ownContext })
    } finally {
      if (own === generation) committing = false
    }
  }

  function startCapture(next?: unknown): boolean {
    if (isCapturing.value) {
      if (next === context) return false
      stopCapture('switch')
    }
    generation++
    context = next
    machine.reset()
    committing = false
    isCapturing.value = true
    install()
    options.onStart?.({ context: next })
    return true
  }

  function stopCapture(reason: StopReason = 'manual'): void {
    const wasCapturing = isCapturing.value
    const former = context
    generation++
    uninstall()
    machine.reset()
    committing = false
    context = undefined
    isCapturing.value = false
    if (!wasCapturing) return
    options.onStop?.({ reason, context: former })
    if (CANCEL_REASONS.has(reason)) options.onCancel?.({ reason, context: former })
  }

  if (getCurrentScope()) onScopeDispose(() => stopCapture('manual'))

  return { isCapturing, startCapture, stopCapture }
}
