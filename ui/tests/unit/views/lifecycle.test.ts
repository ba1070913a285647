import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import FloatingBall from '@/views/FloatingBall.vue'
import Widget from '@/views/Widget.vue'
import type { ScriptEntry } from '../../support/fake-bridge.js'
import { fakeBridge, messages, removeBridge } from '../helpers'

const WIDGET_EVENTS = [
  'global-shortcut-pressed',
  'recording-hotkey-updated',
  'transcribe-state',
  'transcribe-result',
  'transcribe-ready',
  'recording-refused',
  'model-download-progress',
  'stats-updated',
]

function mountView(view: typeof Widget, label: string, script: Record<string, ScriptEntry>) {
  const bridge = fakeBridge(label, script)
  const wrapper = mount(view, { global: { plugins: [messages('zh')] } })
  const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
  return { bridge, wrapper, calls }
}

beforeEach(() => {
  vi.useFakeTimers()
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  removeBridge()
})

describe('widget lifecycle', () => {
  it('registers its listeners in order and, unmounted, removes them all and leaves no timer behind', async () => {
    const { wrapper, calls } = mountView(Widget, 'widget', {
      get_asr_engine_status: { ok: { status: 'ready', error: null } },
      get_usage_stats: { ok: { today_sec: 0 } },
      'plugin:event|unlisten': { err: 'gone' },
    })
    await flushPromises()
    expect(calls('plugin:event|listen').map((a) => a.event)).toEqual(WIDGET_EVENTS)

    wrapper.unmount()
    await flushPromises()
    vi.advanceTimersByTime(600_000)
    await flushPromises()
    // The ready engine armed the auto-hide; the unmount cancelled it.
    expect(calls('hide_window')).toEqual([])
    expect(calls('get_asr_engine_status')).toHaveLength(1)
    // Every removal is tried although each one fails.
    expect(calls('plugin:event|unlisten').map((a) => a.event)).toEqual(WIDGET_EVENTS)
    expect(console.warn).toHaveBeenCalledWith('[widget] 卸载监听器失败:', 'gone')
  })

  it('undoes a registration that completes after the unmount and registers no more', async () => {
    const { bridge, wrapper, calls } = mountView(Widget, 'widget', {
      get_asr_engine_status: { ok: { status: 'loading', error: null } },
      check_model_status: { ok: { need_download: false } },
      'plugin:event|listen': { defer: true },
    })
    await flushPromises()
    expect(bridge.waiting('plugin:event|listen')).toBe(1)
    wrapper.unmount()
    bridge.settle('plugin:event|listen', { ok: 7 })
    await flushPromises()
    expect(calls('plugin:event|unlisten')).toEqual([{ event: 'global-shortcut-pressed', eventId: 7 }])
    expect(calls('plugin:event|listen')).toHaveLength(1)
    vi.advanceTimersByTime(600_000)
    await flushPromises()
    expect(calls('get_asr_engine_status')).toHaveLength(1)
  })
})

describe('widget start while the engines finish loading', () => {
  it('sees an engine that became ready before its listeners were registered', async () => {
    const { bridge, calls } = mountView(Widget, 'widget', {
      get_asr_engine_status: { ok: { status: 'loading', error: null } },
      check_model_status: { defer: true },
    })
    await flushPromises()
    // The engine task ends while the view is still starting: its one "transcribe-ready"
    // reaches no listener.
    bridge.script.get_asr_engine_status = { ok: { status: 'ready', error: null } }
    bridge.deliver('transcribe-ready', null)
    bridge.settle('check_model_status', { ok: { need_download: false } })
    await flushPromises()
    expect(calls('plugin:event|listen').map((a) => a.event)).toEqual(WIDGET_EVENTS)
    vi.advanceTimersByTime(1000)
    await flushPromises()
    // Hidden well before the 20 s model watch would have asked again.
    expect(calls('hide_window')).toEqual([{ label: 'widget' }])
  })

  it('stays shown with its own quit where no tray shows the icon', async () => {
    const { wrapper, calls } = mountView(Widget, 'widget', {
      get_tray_status: { ok: { hostFound: false } },
      get_asr_engine_status: { ok: { status: 'ready', error: null } },
      check_model_status: { ok: { need_download: false } },
      quit_app: { ok: null },
    })
    await flushPromises()
    vi.advanceTimersByTime(1000)
    await flushPromises()
    expect(calls('hide_window')).toEqual([])
    await wrapper.find('.quit-button').trigger('click')
    expect(calls('quit_app')).toHaveLength(1)
  })

  it('answers a press refused for want of the models with 请先下载模型, and says why they failed', async () => {
    const { bridge, wrapper } = mountView(Widget, 'widget', {
      get_asr_engine_status: {
        ok: { status: 'error', error: '服务器返回错误 (config.yaml): The requested URL returned error: 503' },
      },
    })
    await flushPromises()
    expect(wrapper.find('.status-line').text()).toBe('模型下载失败')
    expect(wrapper.find('.error-reason').text()).toBe('模型服务器出错（HTTP 503）')
    bridge.deliver('recording-refused', { reason: 'no_model' })
    await flushPromises()
    expect(wrapper.find('.status-line').text()).toBe('请先下载模型')
    vi.advanceTimersByTime(4000)
    await flushPromises()
    expect(wrapper.find('.status-line').text()).toBe('模型下载失败')
  })

  it('asks no more once unmounted during its start', async () => {
    const { bridge, wrapper, calls } = mountView(Widget, 'widget', {
      get_asr_engine_status: { ok: { status: 'loading', error: null } },
      check_model_status: { ok: { need_download: false } },
      'plugin:event|listen': { defer: true },
    })
    await flushPromises()
    wrapper.unmount()
    while (bridge.settle('plugin:event|listen', { ok: 1 })) await flushPromises()
    await flushPromises()
    expect(calls('get_asr_engine_status')).toHaveLength(1)
  })
})

describe('capsule lifecycle', () => {
  it('stops counting and removes its listener when unmounted', async () => {
    const { bridge, wrapper, calls } = mountView(FloatingBall, 'floating_ball', {
      'plugin:event|unlisten': { err: 'gone' },
    })
    await flushPromises()
    bridge.deliver('transcribe-state', { isRecording: true })
    vi.advanceTimersByTime(2000)
    await flushPromises()
    expect(wrapper.find('.time').text()).toBe('00:02')
    const timers = vi.getTimerCount()
    wrapper.unmount()
    await flushPromises()
    expect(vi.getTimerCount()).toBe(timers - 1)
    expect(calls('plugin:event|unlisten')).toEqual([{ event: 'transcribe-state', eventId: 100 }])
    expect(console.warn).toHaveBeenCalledWith('[FloatingBall] 清理监听器失败:', 'gone')
  })
})
