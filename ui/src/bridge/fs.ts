import { invoke } from './core'

/** Writes UTF-8 text whole; the program accepts only a path a dialog returned in this run. */
export function writeTextFile(path: string, contents: string): Promise<void> {
  return invoke('plugin:fs|write_text_file', { path, contents })
}
