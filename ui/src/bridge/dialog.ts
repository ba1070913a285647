import { invoke } from './core'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  filters?: DialogFilter[]
  defaultPath?: string
  multiple?: boolean
  directory?: boolean
}

export interface SaveDialogOptions {
  title?: string
  filters?: DialogFilter[]
  defaultPath?: string
}

export interface MessageDialogOptions {
  title?: string
  kind?: 'info' | 'warning' | 'error'
}

/** The chosen path (a list with `multiple`), or null when the user cancels. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options })
}

/** The chosen path, or null when the user cancels. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { options })
}

export function message(text: string, options: MessageDialogOptions = {}): Promise<void> {
  return invoke('plugin:dialog|message', { message: text, title: options.title ?? null, kind: options.kind ?? 'info' })
}

/** Shows the page's alert boxes as native message boxes instead of the web view's own. */
export function routeAlertsToDialog(): void {
  window.alert = (text?: unknown) => {
    message(String(text ?? '')).catch((err) => console.error('[bridge] 提示框显示失败:', err))
  }
}
