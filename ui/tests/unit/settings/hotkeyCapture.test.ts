import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { createHotkeyCaptureMachine, useHotkeyCapture, type HotkeyCaptureOptions, type Platform } from '@/settings/hotkeyCapture'

type Step = ['down' | 'up', string, KeyboardEventInit?] | ['mouse', number]

function machine(options: { platform?: Platform; singles?: string[]; mouse?: Array<'middle' | 'side1' | 'side2'> } = {}) {
  return createHotkeyCaptureMachine({
    platform: options.platform ?? 'windows',
    mouseButtons: options.mouse ?? ['middle', 'side1', 'side2'],
    getCapabilities: () => ({ single_modifiers: options.singles ?? [] }),
  })
}

const MODIFIER_FLAGS: Record<string, keyof KeyboardEventInit> = {
  Control: 'ctrlKey',
  Alt: 'altKey',
  Shift: 'shiftKey',
  Meta: 'metaKey',
}

/** Plays the steps with the modifier flags a browser would set; answers the results that are not "noop". */
function play(m: ReturnType<typeof machine>, steps: Step[]) {
  const held = new Set<string>()
  const results = []
  for (const step of steps) {
    let result
    if (step[0] === 'mouse') {
      result = m.handleMousedown(new MouseEvent('mousedown', { button: step[1] }))
    } else {
      const [kind, key, extra] = step
      if (kind === 'down' && key in MODIFIER_FLAGS) held.add(key)
      if (kind === 'up') held.delete(key)
      const flags = Object.fromEntries([...held].map((k) => [MODIFIER_FLAGS[k], true]))
      const event = new KeyboardEvent(kind === 'down' ? 'keydown' : 'keyup', { key, ...flags, ...extra })
      result = kind === 'down' ? m.handleKeydown(event) : m.handleKeyup(event)
    }
    if (result.type !== 'noop') results.push(result)
  }
  return results
}

const press = (...keys: string[]): Step[] => [
  ...keys.map((k): Step => ['down', k]),
  ...[...keys].reverse().map((k): Step => ['up', k]),
]
const commit = (hotkey: string, source = 'keyboard') => ({ type: 'commit', hotkey, source })

describe('capture machine', () => {
  it.each([
    [['Shift', 'Control', 'a'], 'Ctrl+Shift+A'],
    [['Control', 'Shift', 'a'], 'Ctrl+Shift+A'],
    [['Alt', ' '], 'Alt+Space'],
    [['Control', 'ArrowUp'], 'Ctrl+Up'],
    [['Meta', 'k'], 'Super+K'],
    [['Control', 'Alt', 'F5'], 'Ctrl+Alt+F5'],
    [['a'], 'A'],
    [['F2'], 'F2'],
    [['Enter'], 'Enter'],
  ])('%j commits %s', (keys, hotkey) => {
    expect(play(machine(), press(...keys))).toEqual([commit(hotkey)])
  })

  it('names the meta key in combinations as configured', () => {
    const m = createHotkeyCaptureMachine({ metaComboKey: 'Cmd', platform: 'macos' })
    expect(play(m, press('Meta', 'ArrowLeft'))).toEqual([commit('Cmd+Left')])
  })

  it('takes modifiers from the event, also one held before the capture', () => {
    const m = machine()
    expect(m.handleKeydown(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true }))).toEqual(commit('Ctrl+B'))
  })

  it('cancels on Escape whatever is held', () => {
    expect(play(machine(), [['down', 'Control'], ['down', 'Escape']])).toEqual([{ type: 'cancel', reason: 'escape' }])
  })

  it.each([
    ['Alt', ['Alt'], 'windows', [commit('Alt')]],
    ['Alt', [], 'windows', [{ type: 'error', code: 'single_modifier_not_supported', key: 'Alt', domKey: 'Alt', displayKey: 'Alt' }]],
    ['Alt', [], 'macos', [{ type: 'error', code: 'single_modifier_not_supported', key: 'Alt', domKey: 'Alt', displayKey: 'Option' }]],
    ['Control', ['Alt'], 'linux', [{ type: 'error', code: 'single_modifier_not_supported', key: 'Ctrl', domKey: 'Control', displayKey: 'Ctrl' }]],
    ['Meta', [], 'windows', [{ type: 'error', code: 'single_modifier_not_supported', key: 'Win', domKey: 'Meta', displayKey: 'Win' }]],
    ['Meta', [], 'macos', [{ type: 'error', code: 'single_modifier_not_supported', key: 'Win', domKey: 'Meta', displayKey: 'Command' }]],
    ['Meta', [], 'linux', [{ type: 'error', code: 'single_modifier_not_supported', key: 'Win', domKey: 'Meta', displayKey: 'Win' }]],
    ['Meta', ['Win'], 'linux', [commit('Win')]],
    ['Shift', ['Shift'], 'windows', [{ type: 'error', code: 'single_shift_not_supported', key: 'Shift' }]],
  ] as const)('%s alone with capabilities %j on %s', (key, singles, platform, results) => {
    expect(play(machine({ singles: [...singles], platform }), press(key))).toEqual(results)
  })

  it('reads the capabilities at the release, so a late answer counts', () => {
    let singles: string[] = []
    const m = createHotkeyCaptureMachine({ getCapabilities: () => ({ single_modifiers: singles }) })
    m.handleKeydown(new KeyboardEvent('keydown', { key: 'Alt' }))
    singles = ['Alt']
    expect(m.handleKeyup(new KeyboardEvent('keyup', { key: 'Alt' }))).toEqual(commit('Alt'))
  })

  it('gives nothing for modifiers pressed together without another key', () => {
    const m = machine({ singles: ['Alt'] })
    expect(play(m, press('Control', 'Alt'))).toEqual([])
    // Alt held while Ctrl goes down and up, then Alt released.
    expect(play(m, [['down', 'Alt'], ['down', 'Control'], ['up', 'Control'], ['up', 'Alt']])).toEqual([])
    // The state starts clear again afterwards.
    expect(play(m, press('Alt'))).toEqual([commit('Alt')])
  })

  it('reports a rejected key, and then the lone modifier held with it', () => {
    const results = play(machine(), [['down', 'Control'], ['down', 'Dead'], ['up', 'Dead'], ['up', 'Control']])
    expect(results).toEqual([
      { type: 'error', code: 'unsupported_key_value', key: 'Dead' },
      { type: 'error', code: 'single_modifier_not_supported', key: 'Ctrl', domKey: 'Control', displayKey: 'Ctrl' },
    ])
    expect(play(machine(), press('Unidentified'))[0]).toMatchObject({ code: 'unsupported_key_value' })
    expect(play(machine(), press('Process'))[0]).toMatchObject({ code: 'unsupported_key_value' })
  })

  it('ignores composition, auto-repeated modifiers and events without a key', () => {
    expect(play(machine(), [['down', 'a', { isComposing: true }]])).toEqual([])
    expect(play(machine(), [['down', '']])).toEqual([])
    // A repeated Alt is not a second press: releasing it alone still commits.
    expect(
      play(machine({ singles: ['Alt'] }), [['down', 'Alt'], ['down', 'Alt', { repeat: true }], ['up', 'Alt']]),
    ).toEqual([commit('Alt')])
  })

  it('commits again on auto-repeats of a key', () => {
    expect(play(machine(), [['down', 'F5'], ['down', 'F5', { repeat: true }]])).toEqual([commit('F5'), commit('F5')])
  })

  it('captures only the allowed mouse buttons, never left or right', () => {
    expect(play(machine(), [['mouse', 1], ['mouse', 3], ['mouse', 4], ['mouse', 0], ['mouse', 2]])).toEqual([
      commit('MouseMiddle', 'mouse'),
      commit('MouseSide1', 'mouse'),
      commit('MouseSide2', 'mouse'),
    ])
    expect(play(machine({ mouse: ['side1', 'side2'] }), [['mouse', 1], ['mouse', 3]])).toEqual([commit('MouseSide1', 'mouse')])
    expect(play(createHotkeyCaptureMachine(), [['mouse', 3]])).toEqual([])
  })

  it.each([
    [{ single_modifiers: [] }, true],
    [{ single_modifiers: [], mouse_buttons: true }, true],
    [{ single_modifiers: [], mouse_buttons: false }, false],
  ])('captures mouse buttons only where the session gives them: %j', (capabilities, captured) => {
    const m = createHotkeyCaptureMachine({ mouseButtons: ['side1'], getCapabilities: () => capabilities })
    expect(play(m as ReturnType<typeof machine>, [['mouse', 3], ['down', 'F4']])).toEqual([
      ...(captured ? [commit('MouseSide1', 'mouse')] : []),
      commit('F4'),
    ])
  })
})

describe('capture controller', () => {
  let scope = effectScope()
  afterEach(() => scope.stop())

  function controller(options: HotkeyCaptureOptions = {}) {
    scope = effectScope()
    const calls: Array<[string, unknown]> = []
    const record = (name: string) => (event: unknown) => {
      calls.push([name, event])
    }
    const capture = scope.run(() =>
      useHotkeyCapture({
        onStart: record('start'),
        onStop: record('stop'),
        onCancel: record('cancel'),
        onError: record('error'),
        ...options,
      }),
    )!
    return { capture, calls }
  }

  const key = (type: 'keydown' | 'keyup', init: KeyboardEventInit) => {
    const event = new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init })
    document.body.dispatchEvent(event)
    return event
  }

  it('swallows the keys it reads, commits and ends', async () => {
    const onCommit = vi.fn()
    const { capture, calls } = controller({ onCommit })
    const pageHandler = vi.fn()
    window.addEventListener('keydown', pageHandler)
    expect(capture.startCapture()).toBe(true)
    expect(capture.isCapturing.value).toBe(true)
    const event = key('keydown', { key: 'a', ctrlKey: true })
    expect(event.defaultPrevented).toBe(true)
    expect(pageHandler).not.toHaveBeenCalled()
    await nextTick()
    expect(onCommit).toHaveBeenCalledWith({ type: 'commit', hotkey: 'Ctrl+A', source: 'keyboard', context: undefined })
    expect(capture.isCapturing.value).toBe(false)
    expect(calls).toEqual([
      ['start', { context: undefined }],
      ['stop', { reason: 'commit', context: undefined }],
    ])
    // Listeners are gone: keys reach the page again.
    expect(key('keydown', { key: 'b' }).defaultPrevented).toBe(false)
    window.removeEventListener('keydown', pageHandler)
  })

  it('goes on after a refused commit, from a clear state, and lets keys through while a commit waits', async () => {
    let answer: (value: boolean) => void = () => {}
    const onCommit = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)))
    const { capture } = controller({ onCommit, getCapabilities: () => ({ single_modifiers: ['Alt'] }) })
    capture.startCapture()
    key('keydown', { key: 'F9' })
    expect(onCommit).toHaveBeenCalledTimes(1)
    expect(key('keydown', { key: 'F10' }).defaultPrevented).toBe(false)
    answer(false)
    await Promise.resolve()
    await Promise.resolve()
    expect(capture.isCapturing.value).toBe(true)
    key('keydown', { key: 'Alt', altKey: true })
    key('keyup', { key: 'Alt' })
    expect(onCommit).toHaveBeenLastCalledWith(expect.objectContaining({ hotkey: 'Alt' }))
    answer(true)
    await Promise.resolve()
    await Promise.resolve()
    expect(capture.isCapturing.value).toBe(false)
  })

  it('reports a throwing commit and keeps capturing', async () => {
    const failure = new Error('boom')
    const { capture, calls } = controller({
      onCommit: () => {
        throw failure
      },
    })
    capture.startCapture('ctx')
    key('keydown', { key: 'F4' })
    await Promise.resolve()
    expect(capture.isCapturing.value).toBe(true)
    expect(calls.at(-1)).toEqual([
      'error',
      { type: 'commit_error', error: failure, hotkey: 'F4', source: 'keyboard', context: 'ctx' },
    ])
  })

  it('passes errors on with the context and keeps capturing', () => {
    const { capture, calls } = controller()
    const ctx = { id: 't1' }
    capture.startCapture(ctx)
    key('keydown', { key: 'Shift', shiftKey: true })
    key('keyup', { key: 'Shift' })
    expect(calls.at(-1)).toEqual(['error', { type: 'error', code: 'single_shift_not_supported', key: 'Shift', context: ctx }])
    expect(capture.isCapturing.value).toBe(true)
  })

  it.each([
    ['Escape', 'escape'],
    ['blur', 'window_blur'],
    ['manual stop', 'manual'],
    ['owner gone', 'manual'],
  ])('%s stops with %s, reported as a cancel', (how, reason) => {
    const { capture, calls } = controller()
    capture.startCapture()
    if (how === 'Escape') key('keydown', { key: 'Escape', ctrlKey: true })
    else if (how === 'blur') document.body.dispatchEvent(new FocusEvent('blur'))
    else if (how === 'manual stop') capture.stopCapture()
    else scope.stop()
    expect(capture.isCapturing.value).toBe(false)
    expect(calls.slice(1)).toEqual([
      ['stop', { reason, context: undefined }],
      ['cancel', { reason, context: undefined }],
    ])
  })

  it('starts once per context and switches between contexts', () => {
    const { capture, calls } = controller()
    const a = {}
    const b = {}
    expect(capture.startCapture(a)).toBe(true)
    expect(capture.startCapture(a)).toBe(false)
    expect(capture.startCapture(b)).toBe(true)
    expect(calls).toEqual([
      ['start', { context: a }],
      ['stop', { reason: 'switch', context: a }],
      ['start', { context: b }],
    ])
    capture.stopCapture()
    calls.length = 0
    capture.stopCapture()
    expect(calls).toEqual([])
  })

  it('takes allowed mouse buttons, stopping them from reaching the page; other clicks act normally', async () => {
    const onCommit = vi.fn(() => false)
    const { capture } = controller({ onCommit, mouseButtons: ['side1'] })
    const pageHandler = vi.fn()
    document.body.addEventListener('mousedown', pageHandler)
    capture.startCapture()
    const left = new MouseEvent('mousedown', { button: 0, bubbles: true, cancelable: true })
    document.body.dispatchEvent(left)
    expect(left.defaultPrevented).toBe(false)
    const side = new MouseEvent('mousedown', { button: 3, bubbles: true, cancelable: true })
    document.body.dispatchEvent(side)
    expect(side.defaultPrevented).toBe(true)
    expect(pageHandler).toHaveBeenCalledTimes(1)
    expect(onCommit).toHaveBeenCalledWith(expect.objectContaining({ hotkey: 'MouseSide1', source: 'mouse' }))
    document.body.removeEventListener('mousedown', pageHandler)
    capture.stopCapture()
  })
})
