import { getCurrentWindow } from '@/bridge'

/** Lets the system move the window from a primary-button press; a refusal leaves it in place. */
export function startWindowDrag(event: MouseEvent): void {
  if (event.button !== 0) return
  event.preventDefault()
  getCurrentWindow()
    .startDragging()
    .catch(() => {})
}
