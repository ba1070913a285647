import { host, invoke } from './core'
import { listen, type EventCallback, type UnlistenFn } from './event'

/** The event the program sends to a window about files dragged over or dropped on it. */
export const DRAG_DROP_EVENT = 'quorin://drag-drop'

export interface DragDropPayload {
  type: 'enter' | 'over' | 'drop' | 'leave'
  /** Absolute paths of the dragged files (empty for "over" and "leave"). */
  paths: string[]
  position?: { x: number; y: number }
}

export interface CurrentWindow {
  readonly label: string
  minimize(): Promise<void>
  close(): Promise<void>
  /** Starts a system move of the window; call it from a primary-button press. */
  startDragging(): Promise<void>
  /** Calls the handler with true when the window gains the focus, false when it loses it. */
  onFocusChanged(handler: EventCallback<boolean>): Promise<UnlistenFn>
}

export interface CurrentWebview {
  readonly label: string
  onDragDropEvent(handler: EventCallback<DragDropPayload>): Promise<UnlistenFn>
}

export function currentLabel(): string {
  const label = host()?.label
  return typeof label === 'string' ? label : ''
}

function windowOperation(label: string, command: string): Promise<void> {
  return invoke(`plugin:window|${command}`, { label })
}

export function getCurrentWindow(): CurrentWindow {
  const label = currentLabel()
  return {
    label,
    minimize: () => windowOperation(label, 'minimize'),
    close: () => windowOperation(label, 'close'),
    startDragging: () => windowOperation(label, 'start_dragging'),
    // The web view follows its window's focus, so the page's own focus events tell it.
    onFocusChanged(handler) {
      const deliver = (focused: boolean) => handler({ event: focused ? 'focus' : 'blur', id: 0, payload: focused })
      const onFocus = () => deliver(true)
      const onBlur = () => deliver(false)
      window.addEventListener('focus', onFocus)
      window.addEventListener('blur', onBlur)
      return Promise.resolve(async () => {
        window.removeEventListener('focus', onFocus)
        window.removeEventListener('blur', onBlur)
      })
    },
  }
}

export function getCurrentWebview(): CurrentWebview {
  return {
    label: currentLabel(),
    onDragDropEvent: (handler) => listen<DragDropPayload>(DRAG_DROP_EVENT, handler),
  }
}
