import { reactive } from 'vue'

export type ToastType = 'info' | 'success' | 'error'

export interface ToastState {
  visible: boolean
  message: string
  type: ToastType
}

// One toast per page, and so per window.
const toastState = reactive<ToastState>({ visible: false, message: '', type: 'info' })
let hideTimer: ReturnType<typeof setTimeout> | null = null

/** Replaces any toast on screen at once; it hides `duration` ms after this call. */
function showToast(message: string, type: ToastType = 'info', duration = 3000): void {
  if (hideTimer !== null) clearTimeout(hideTimer)
  toastState.message = message
  toastState.type = type
  toastState.visible = true
  hideTimer = setTimeout(() => {
    toastState.visible = false
    hideTimer = null
  }, duration)
}

export function useToast() {
  return { toastState, showToast }
}
