// Loaded on demand, the first time a page opens an outside link or path.
import { invoke } from './core'

/** Opens a link or path with the system's handler, or with the named program. */
export function open(path: string, openWith?: string): Promise<void> {
  return invoke('plugin:shell|open', { path, with: openWith ?? null })
}
