import { describe, expect, it } from 'vitest'
import { readableHotkey } from '@/shell/hotkeyLabel'

describe('readableHotkey', () => {
  // The stored spelling and the captured one of the same hotkey read alike.
  it.each([
    ['shift+control+KeyA', 'Ctrl+Shift+A'],
    ['Ctrl+Shift+A', 'Ctrl+Shift+A'],
    ['control+alt+KeyR', 'Ctrl+Alt+R'],
    ['shift+control+alt+super+Digit7', 'Ctrl+Alt+Shift+Super+7'],
    ['alt+ArrowUp', 'Alt+Up'],
    ['control+Minus', 'Ctrl+-'],
    ['control+Numpad1', 'Ctrl+Num1'],
    ['control+Space', 'Ctrl+Space'],
    ['F2', 'F2'],
    ['KeyQ', 'Q'],
    ['Alt', 'Alt'],
    ['MouseSide1', 'MouseSide1'],
  ])('%s reads %s', (stored, shown) => {
    expect(readableHotkey(stored)).toBe(shown)
  })

  it('leaves a text it cannot read as it came', () => {
    expect(readableHotkey('hyper+KeyA')).toBe('hyper+KeyA')
    expect(readableHotkey('control++')).toBe('control++')
  })
})
