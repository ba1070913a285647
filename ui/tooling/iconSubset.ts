// Font Awesome's stylesheet defines about 2,600 icon classes; every page that loads it keeps
// each rule in memory. The build keeps the rules of the icons the sources name and every
// other rule (the base classes, sizes, animations, font faces) as it stands.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Plugin } from 'vite'

const ICON_RULE = /^\.fa-([a-z0-9]+(?:-[a-z0-9]+)*) \{\n {2}--fa: [^\n]*;\n\}\n{0,2}/gm
const ICON_NAME = /\bfa-([a-z0-9]+(?:-[a-z0-9]+)*)/g
const SOURCE_FILE = /\.(vue|ts|js|html)$/

/** The icon names (without "fa-") that `text` mentions. */
export function iconNamesIn(text: string): Set<string> {
  return new Set(Array.from(text.matchAll(ICON_NAME), (m) => m[1]))
}

/** Every icon name mentioned in the source files below `dir`. */
export function iconNamesUnder(dir: string): Set<string> {
  const names = new Set<string>()
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile() || !SOURCE_FILE.test(entry.name)) continue
    for (const name of iconNamesIn(readFileSync(join(entry.parentPath, entry.name), 'utf8'))) names.add(name)
  }
  return names
}

/** `css` without the icon rules of icons not in `used`. */
export function keepUsedIcons(css: string, used: ReadonlySet<string>): string {
  return css.replace(ICON_RULE, (rule, name: string) => (used.has(name) ? rule : ''))
}

/** Trims Font Awesome's stylesheet to the icons named in the sources below `sourceDir`. */
export function iconSubset(sourceDir: string): Plugin {
  return {
    name: 'quorin-icon-subset',
    enforce: 'pre',
    transform(code, id) {
      if (!/@fortawesome\/fontawesome-free\/css\/[^/]+\.css$/.test(id.split('?')[0])) return null
      return { code: keepUsedIcons(code, iconNamesUnder(sourceDir)), map: null }
    },
  }
}
