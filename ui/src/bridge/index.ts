// The bridge to the program, as the views use it.
//
// What goes over window.__QUORIN__.invoke for the framework's operations (arguments as sent):
//   plugin:event|listen              {event}                 -> a listener id (number)
//   plugin:event|unlisten            {event, eventId}
//   plugin:event|emit                {event, payload}
//   plugin:event|emit_to             {target: label, event, payload}
//   plugin:window|start_dragging     {label}    (also minimize and close, which are refused)
//   plugin:dialog|open               {options: {title?, filters?, defaultPath?, multiple?, directory?}} -> path, paths or null
//   plugin:dialog|save               {options: {title?, filters?, defaultPath?}} -> path or null
//   plugin:dialog|message            {message, title, kind}
//   plugin:fs|write_text_file        {path, contents}
//   plugin:clipboard-manager|write_text {text}
//   plugin:clipboard-manager|write_image {image: standard Base64 of a PNG file}
//   plugin:shell|open                {path, with}
//   plugin:updater|check             {}  -> null or {rid, version, currentVersion, body?, date?}
//   plugin:updater|download_and_install {rid, onEvent: channel event name}
//   plugin:process|restart           {}
//   plugin:app|version               {}  -> "1.4.2"
// Events arrive through window.__QUORIN__.__event(name, payloadJson), which the bridge sets.
// The program sends: file drops as "quorin://drag-drop" {type: enter|over|drop|leave, paths,
// position?} to the window; update progress on the channel named in the request, as
// {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}}, {event: "Finished"}.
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
export { writeText as writeClipboardText, writeImage as writeClipboardImage } from './clipboard'
export * as updater from './updater'
export { relaunch } from './process'
export { getVersion } from './app'

/** Opens a link or path with the system's handler; loads the shell module on first use. */
export async function openWithShell(path: string, openWith?: string): Promise<void> {
  const shell = await import('./shell')
  return shell.open(path, openWith)
}
