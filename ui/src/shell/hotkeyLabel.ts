// The one readable form of a hotkey, whatever spelling it comes in: the program stores
// "shift+control+KeyA", the capture produces "Ctrl+Shift+A"; both read "Ctrl+Shift+A".
// Modifiers come in the capture's order (Ctrl, Alt, Shift, Super), then the key.

const MODIFIER_WORDS: ReadonlyArray<[string, readonly string[]]> = [
  ['Ctrl', ['ctrl', 'control', 'cmdorctrl', 'cmdorcontrol', 'commandorctrl', 'commandorcontrol']],
  ['Alt', ['alt', 'option']],
  ['Shift', ['shift']],
  ['Super', ['super', 'cmd', 'command', 'meta', 'win']],
]

// Key names of the program's key table that read better as the key's own character.
const KEY_TEXT: Record<string, string> = {
  arrowup: 'Up',
  arrowdown: 'Down',
  arrowleft: 'Left',
  arrowright: 'Right',
  backquote: '`',
  backslash: '\\',
  bracketleft: '[',
  bracketright: ']',
  comma: ',',
  equal: '=',
  minus: '-',
  period: '.',
  quote: "'",
  semicolon: ';',
  slash: '/',
  escape: 'Esc',
}

function modifierOf(token: string): string | null {
  const word = token.toLowerCase()
  for (const [name, words] of MODIFIER_WORDS) if (words.includes(word)) return name
  return null
}

function keyText(token: string): string {
  const lower = token.toLowerCase()
  if (Object.prototype.hasOwnProperty.call(KEY_TEXT, lower)) return KEY_TEXT[lower]
  const letterOrDigit = /^(?:key|digit)([a-z0-9])$/i.exec(token)
  if (letterOrDigit) return letterOrDigit[1].toUpperCase()
  const numpad = /^numpad(\d)$/i.exec(token)
  if (numpad) return `Num${numpad[1]}`
  return [...token].length === 1 ? token.toUpperCase() : token
}

/** "shift+control+KeyA" and "Ctrl+Shift+A" both give "Ctrl+Shift+A"; a lone key or button stays as named. */
export function readableHotkey(text: string): string {
  const tokens = text.split('+').map((token) => token.trim())
  // A "+" key ("Ctrl++") or anything without a key after its modifiers is shown as it came.
  if (tokens.length < 2 || tokens.some((token) => token === '')) return tokens.length < 2 ? keyText(text.trim()) : text
  const key = tokens[tokens.length - 1]
  const held = new Set<string>()
  for (const token of tokens.slice(0, -1)) {
    const name = modifierOf(token)
    if (!name) return text
    held.add(name)
  }
  const modifiers = MODIFIER_WORDS.map(([name]) => name).filter((name) => held.has(name))
  return [...modifiers, keyText(key)].join('+')
}
