import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { iconNamesIn, iconNamesUnder, keepUsedIcons } from '../../../tooling/iconSubset'

const SHEET = `.fa-solid,
.fa {
  display: var(--fa-display, inline-block);
}

.fa-spin {
  animation-name: fa-spin;
}

.fa-0 {
  --fa: "\\30 ";
}

.fa-microphone {
  --fa: "\\f130";
}

.fa-pen-to-square {
  --fa: "\\f044";
}

.fa-edit {
  --fa: "\\f044";
}

.fa-fw {
  --fa-width: 1.25em;
}

@font-face {
  font-family: "Font Awesome 7 Free";
  src: url("../webfonts/fa-solid-900.woff2") format("woff2");
}

.fa-umbraco {
  --fa: "\f8e8";
}:root, :host {
  --fa-family-classic: "Font Awesome 7 Free";
}
`

describe('icon subset', () => {
  it.each([
    ['an icon the sources name stays', ['microphone'], '.fa-microphone {', true],
    ['an icon no source names goes', ['microphone'], '.fa-0 {', false],
    ['an alias stays without its twin', ['edit'], '.fa-edit {', true],
    ['the twin of a used alias goes', ['edit'], '.fa-pen-to-square {', false],
    ['the base classes stay', [], '.fa-solid,\n.fa {\n  display', true],
    ['an animation stays though unnamed', [], '.fa-spin {\n  animation-name', true],
    ['a rule of other properties stays', [], '.fa-fw {\n  --fa-width', true],
    ['the font faces stay', [], '@font-face', true],
    ['an unused icon glued to the next rule goes', [], '.fa-umbraco', false],
    ['the rule glued to it stays', [], '\n:root, :host {\n  --fa-family-classic', true],
  ])('%s', (_, used, fragment, kept) => {
    expect(keepUsedIcons(SHEET, new Set(used)).includes(fragment)).toBe(kept)
  })

  it('finds the names in templates, scripts and strings', () => {
    const text = `<i class="fas fa-circle-info"></i> icon: 'fa-wand-magic-sparkles', "fa-2" fa-`
    expect([...iconNamesIn(text)].sort()).toEqual(['2', 'circle-info', 'wand-magic-sparkles'])
  })

  it('keeps every icon the front end names in the real stylesheet', () => {
    const ui = resolve(__dirname, '../../..')
    const sheet = readFileSync(resolve(ui, 'node_modules/@fortawesome/fontawesome-free/css/all.css'), 'utf8')
    const used = iconNamesUnder(resolve(ui, 'src'))
    const trimmed = keepUsedIcons(sheet, used)
    const defined = (css: string) => new Set(Array.from(css.matchAll(/^\.fa-([a-z0-9-]+) \{\n {2}--fa: /gm), (m) => m[1]))
    const before = defined(sheet)
    const after = defined(trimmed)
    expect(after.has('microphone')).toBe(true)
    for (const name of used) expect(after.has(name)).toBe(before.has(name))
    for (const name of after) expect(used.has(name)).toBe(true)
  })
})
