// The bridge to the program, as the views use it.
export { invoke, isCommandError, type CommandError } from './core'
export { listen, emit, emitTo, type Event, type EventCallback, type UnlistenFn } from './event'
export {
  getCurrentWindow,
  getCurrentWebview,
  DRAG_DROP_EVENT,
  type CurrentWindow,
  type CurrentWebview,
  type DragDropPayload,
} from './window'
export * as dialog from './dialog'
export { writeTextFile } from './fs'
export { writeText as writeClipboardText } from './clipboard'
export * as updater from './updater'
export { relaunch } from './process'
export { getVersion } from './app'

/** Opens a link or path with the system's handler; loads the shell module on first use. */
export async function openWithShell(path: string, openWith?: string): Promise<void> {
  const shell = await import('./shell')
  return shell.open(path, openWith)
}
