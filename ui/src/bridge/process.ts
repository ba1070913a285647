import { invoke } from './core'

/** Starts the program again; the promise settles only if the restart fails. */
export function relaunch(): Promise<void> {
  return invoke('plugin:process|restart')
}
