import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  dialog,
  emit,
  emitTo,
  getCurrentWebview,
  getCurrentWindow,
  getVersion,
  invoke,
  listen,
  openWithShell,
  relaunch,
  updater,
  writeClipboardText,
  writeTextFile,
  type DragDropPayload,
  type Event,
} from '@/bridge'
import { BRIDGE_UNAVAILABLE } from '@/bridge/core'
import { routeAlertsToDialog } from '@/bridge/dialog'
import { fakeBridge, removeBridge, settle } from './helpers'

afterEach(removeBridge)

describe('framework operations go out as plugin calls', () => {
  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ['emit', () => emit('stats-updated', { today_sec: 5 }), 'plugin:event|emit', { event: 'stats-updated', payload: { today_sec: 5 } }],
    [
      'emitTo',
      () => emitTo('settings', 'switch-settings-tab', 'system'),
      'plugin:event|emit_to',
      { target: 'settings', event: 'switch-settings-tab', payload: 'system' },
    ],
    ['startDragging', () => getCurrentWindow().startDragging(), 'plugin:window|start_dragging', { label: 'settings' }],
    ['minimize', () => getCurrentWindow().minimize(), 'plugin:window|minimize', { label: 'settings' }],
    ['close', () => getCurrentWindow().close(), 'plugin:window|close', { label: 'settings' }],
    [
      'open dialog',
      () => dialog.open({ multiple: false, filters: [{ name: '音视频文件', extensions: ['mp3', 'mp4'] }] }),
      'plugin:dialog|open',
      { options: { multiple: false, filters: [{ name: '音视频文件', extensions: ['mp3', 'mp4'] }] } },
    ],
    [
      'save dialog',
      () => dialog.save({ defaultPath: 'talk.srt', filters: [{ name: 'SRT', extensions: ['srt'] }] }),
      'plugin:dialog|save',
      { options: { defaultPath: 'talk.srt', filters: [{ name: 'SRT', extensions: ['srt'] }] } },
    ],
    ['message dialog', () => dialog.message('请选择厂商和模型'), 'plugin:dialog|message', { message: '请选择厂商和模型', title: null, kind: 'info' }],
    ['write text file', () => writeTextFile('/tmp/a.srt', '1\n'), 'plugin:fs|write_text_file', { path: '/tmp/a.srt', contents: '1\n' }],
    ['clipboard', () => writeClipboardText('你好'), 'plugin:clipboard-manager|write_text', { text: '你好' }],
    ['shell open', () => openWithShell('https://example.org/docs/mcp'), 'plugin:shell|open', { path: 'https://example.org/docs/mcp', with: null }],
    ['update check', () => updater.check(), 'plugin:updater|check', {}],
    ['restart', () => relaunch(), 'plugin:process|restart', {}],
    ['version', () => getVersion(), 'plugin:app|version', {}],
  ]

  it.each(cases)('%s', async (_name, call, cmd, args) => {
    const bridge = fakeBridge('settings', { [cmd]: { ok: null } })
    await call()
    expect(bridge.calls).toEqual([{ cmd, args }])
  })
})

describe('invoke', () => {
  it('resolves with the value and passes the arguments as sent', async () => {
    const bridge = fakeBridge('widget', { get_usage_stats: { ok: { today_sec: 90 } } })
    await expect(invoke('get_usage_stats', { a: 1 })).resolves.toEqual({ today_sec: 90 })
    expect(bridge.calls).toEqual([{ cmd: 'get_usage_stats', args: { a: 1 } }])
  })

  it.each([
    ['a CommandError', { code: 2001, errorKey: 'error.auth.unauthorized', message: '未授权', details: 'x' }],
    ['an error text', 'ASR 引擎未初始化'],
  ])('rejects with %s unchanged', async (_name, err) => {
    fakeBridge('widget', { toggle_recording: { err } })
    await expect(invoke('toggle_recording')).rejects.toEqual(err)
  })

  it('rejects with a refusal that names the operation', async () => {
    fakeBridge('widget')
    await expect(invoke('plugin:clipboard-manager|read_text')).rejects.toContain('plugin:clipboard-manager|read_text')
  })

  it('rejects when the page has no bridge', async () => {
    removeBridge()
    await expect(invoke('get_usage_stats')).rejects.toBe(BRIDGE_UNAVAILABLE)
    expect(getCurrentWindow().label).toBe('')
  })
})

describe('events', () => {
  let bridge: ReturnType<typeof fakeBridge>
  beforeEach(() => {
    bridge = fakeBridge('widget')
  })

  it('delivers events of the listened name with the parsed payload until unlistened', async () => {
    const seen: Array<Event<unknown>> = []
    const unlisten = await listen('transcribe-state', (e) => seen.push(e))
    const listenCall = bridge.calls[0]
    expect(listenCall).toEqual({ cmd: 'plugin:event|listen', args: { event: 'transcribe-state' } })

    bridge.deliver('transcribe-state', { isRecording: true })
    bridge.deliver('transcribe-result', { text: 'x' })
    expect(seen).toEqual([{ event: 'transcribe-state', id: 100, payload: { isRecording: true } }])

    await unlisten()
    bridge.deliver('transcribe-state', { isRecording: false })
    expect(seen).toHaveLength(1)
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'transcribe-state', eventId: 100 } })

    await unlisten()
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(1)
  })

  it('reaches every listener of a name, each with its own id', async () => {
    const a: number[] = []
    const b: number[] = []
    await listen<number>('tick', (e) => a.push(e.payload))
    const unlistenB = await listen<number>('tick', (e) => b.push(e.id))
    bridge.deliver('tick', 7)
    await unlistenB()
    bridge.deliver('tick', 8)
    expect(a).toEqual([7, 8])
    expect(b).toEqual([101])
  })

  it('keeps delivering to other listeners when one throws or the payload is not JSON', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const seen: unknown[] = []
    const unlistenThrowing = await listen('x', () => {
      throw new Error('boom')
    })
    const unlistenSeen = await listen('x', (e) => seen.push(e.payload))
    bridge.deliver('x', 'ok')
    window.__QUORIN__!.__event!('x', '{not json')
    await unlistenThrowing()
    await unlistenSeen()
    expect(seen).toEqual(['ok'])
    expect(errors).toHaveBeenCalledTimes(2)
  })

  it('registers nothing when the program refuses the listening', async () => {
    bridge.script['plugin:event|listen'] = { err: 'refused' }
    const handler = vi.fn()
    await expect(listen('x', handler)).rejects.toBe('refused')
    bridge.deliver('x', 1)
    expect(handler).not.toHaveBeenCalled()
  })

  it('stops delivering even when the program fails to unlisten', async () => {
    const handler = vi.fn()
    const unlisten = await listen('x', handler)
    bridge.script['plugin:event|unlisten'] = { err: 'gone' }
    await expect(unlisten()).rejects.toBe('gone')
    bridge.deliver('x', 1)
    expect(handler).not.toHaveBeenCalled()
  })

  it('gives the web view file drops with their paths', async () => {
    const drops: DragDropPayload[] = []
    await getCurrentWebview().onDragDropEvent((e) => drops.push(e.payload))
    bridge.deliver('quorin://drag-drop', { type: 'drop', paths: ['/home/u/clip.MP4'], position: { x: 3, y: 4 } })
    expect(drops).toEqual([{ type: 'drop', paths: ['/home/u/clip.MP4'], position: { x: 3, y: 4 } }])
  })

  it('reports focus changes of the window', async () => {
    const focus: boolean[] = []
    const unlisten = await getCurrentWindow().onFocusChanged((e) => focus.push(e.payload))
    window.dispatchEvent(new FocusEvent('blur'))
    window.dispatchEvent(new FocusEvent('focus'))
    await unlisten()
    window.dispatchEvent(new FocusEvent('blur'))
    expect(focus).toEqual([false, true])
  })
})

describe('updater', () => {
  it('answers null when the program finds no newer version', async () => {
    fakeBridge('settings', { 'plugin:updater|check': { ok: null } })
    await expect(updater.check()).resolves.toBeNull()
  })

  it('downloads with progress on a channel of its own and ends that listening', async () => {
    const bridge = fakeBridge('settings', {
      'plugin:updater|check': { ok: { rid: 9, version: '1.5.0', currentVersion: '1.4.2', body: 'notes' } },
    })
    const update = (await updater.check())!
    expect(update).toMatchObject({ rid: 9, version: '1.5.0', body: 'notes', date: null })

    const events: updater.DownloadEvent[] = []
    let release: () => void = () => {}
    bridge.script['plugin:updater|download_and_install'] = { ok: null }
    const original = window.__QUORIN__!.invoke
    window.__QUORIN__ = {
      ...window.__QUORIN__!,
      invoke(cmd, args) {
        const answer = original(cmd, args)
        if (cmd !== 'plugin:updater|download_and_install') return answer
        return new Promise((resolve) => {
          release = () => resolve(answer)
        })
      },
    }
    const running = update.downloadAndInstall((e) => events.push(e))
    await settle()
    const request = bridge.calls.find((c) => c.cmd === 'plugin:updater|download_and_install')!
    const channel = request.args.onEvent as string
    expect(request.args.rid).toBe(9)
    bridge.deliver(channel, { event: 'Started', data: { contentLength: 10 } })
    bridge.deliver(channel, { event: 'Progress', data: { chunkLength: 4 } })
    bridge.deliver(channel, { event: 'Finished' })
    release()
    await running
    expect(events.map((e) => e.event)).toEqual(['Started', 'Progress', 'Finished'])
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'plugin:event|unlisten', args: { event: channel, eventId: 100 } })
  })
})

describe('alert boxes', () => {
  it('go to the native message box', async () => {
    const bridge = fakeBridge('settings', { 'plugin:dialog|message': { ok: null } })
    routeAlertsToDialog()
    window.alert('请选择厂商和模型')
    await settle()
    expect(bridge.calls).toEqual([
      { cmd: 'plugin:dialog|message', args: { message: '请选择厂商和模型', title: null, kind: 'info' } },
    ])
  })

  it('log a refused message box instead of throwing', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    fakeBridge('settings')
    routeAlertsToDialog()
    expect(() => window.alert('x')).not.toThrow()
    await settle()
    expect(errors).toHaveBeenCalledWith('[bridge] 提示框显示失败:', 'command not allowed: plugin:dialog|message')
  })
})
