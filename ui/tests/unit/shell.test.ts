import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, type Component } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import type { Locale } from '@/shell/locale'
import { fakeBridge, removeBridge } from './helpers'

// Toast and update state live in their modules, one per page: load them afresh per test,
// as a new page would.
async function loadShell() {
  vi.resetModules()
  const [{ default: App }, views, toast, commandError, updater, i18n, zh, en, bridge] = await Promise.all([
    import('@/App.vue'),
    import('@/shell/views'),
    import('@/shell/toast'),
    import('@/shell/commandError'),
    import('@/shell/updater'),
    import('@/shell/i18n'),
    import('@/shell/messages/zh'),
    import('@/shell/messages/en'),
    import('@/bridge'),
  ])
  return {
    App: App as Component,
    loadView: views.loadView,
    ...toast.useToast(),
    ...updater.useUpdater(),
    useToast: toast.useToast,
    useCommandError: commandError.useCommandError,
    invoke: bridge.invoke,
    messages: (locale: Locale) => i18n.createMessageService({ zh: zh.default, en: en.default }, locale, 'en'),
  }
}

type Shell = Awaited<ReturnType<typeof loadShell>>

const mounted: { unmount(): void }[] = []

function mountNow(shell: Shell, locale: Locale) {
  const app = mount(shell.App, { global: { plugins: [shell.messages(locale)] }, attachTo: document.body })
  mounted.push(app)
  return app
}

// As the entry does: the window's view is loaded first, so the page's first render shows it.
async function mountApp(shell: Shell, locale: Locale) {
  await shell.loadView(window.__QUORIN__!.label)
  return mountNow(shell, locale)
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'log').mockImplementation(() => {})
})

afterEach(() => {
  for (const app of mounted.splice(0)) app.unmount()
  vi.useRealTimers()
  removeBridge()
  document.body.innerHTML = ''
})

describe('root view', () => {
  it.each([
    ['widget', 'zh', '.widget-container', '.title-text', '语音输入'],
    ['widget', 'en', '.widget-container', '.title-text', 'Voice Input'],
    ['settings', 'en', '.settings-container', '.title-text', 'quorin'],
    ['floating_ball', 'zh', '.floating-ball', '.time', '00:00'],
    ['onboarding', 'en', '.onboarding-container', '.brand', 'Quorin'],
  ] as const)('the %s window in %s shows its frame', async (label, locale, selector, titleSelector, text) => {
    fakeBridge(label)
    const app = await mountApp(await loadShell(), locale)
    const views = app.findAll('.app-container > *')
    expect(views).toHaveLength(1)
    expect(views[0].classes()).toContain(selector.slice(1))
    expect((titleSelector ? views[0].find(titleSelector) : views[0]).text()).toBe(text)
  })

  it('shows the view once it has loaded when the page mounted before it', async () => {
    fakeBridge('floating_ball')
    const app = mountNow(await loadShell(), 'zh')
    await vi.waitFor(() => expect(app.findAll('.app-container > .floating-ball')).toHaveLength(1))
    expect(app.findAll('.app-container > *')).toHaveLength(1)
  })

  it('reports a view that does not load, and still hosts the toast', async () => {
    fakeBridge('floating_ball')
    vi.doMock('@/views/FloatingBall.vue', () => {
      throw new Error('chunk missing')
    })
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    try {
      const shell = await loadShell()
      const app = await mountApp(shell, 'zh').catch(() => mountNow(shell, 'zh'))
      await vi.waitFor(() => expect(errors).toHaveBeenCalled())
      expect(String(errors.mock.calls[0][0])).toContain('floating_ball')
      expect(app.findAll('.app-container > *')).toHaveLength(0)
      shell.showToast('still here')
      await nextTick()
      expect(app.find('.global-toast').text()).toBe('still here')
    } finally {
      vi.doUnmock('@/views/FloatingBall.vue')
    }
  })

  it('shows no view for an unknown label, but still hosts the toast', async () => {
    fakeBridge('main')
    const shell = await loadShell()
    const { showToast } = shell
    const app = await mountApp(shell, 'zh')
    expect(app.find('.app-container').element.children).toHaveLength(0)
    showToast('hello')
    await nextTick()
    expect(app.find('.global-toast').text()).toBe('hello')
  })
})

describe('toasts', () => {
  it('a second toast replaces the first at once and keeps its own full duration', async () => {
    fakeBridge('main')
    const shell = await loadShell()
    const { showToast, toastState } = shell
    const app = await mountApp(shell, 'zh')
    showToast('first')
    await nextTick()
    expect(app.find('.global-toast').classes()).toContain('info')

    vi.advanceTimersByTime(1000)
    showToast('second', 'success')
    await nextTick()
    expect(app.findAll('.global-toast')).toHaveLength(1)
    expect(app.find('.global-toast').text()).toBe('second')
    expect(app.find('.global-toast').classes()).toContain('success')

    vi.advanceTimersByTime(2999)
    expect(toastState.visible).toBe(true)
    vi.advanceTimersByTime(1)
    await nextTick()
    expect(toastState.visible).toBe(false)
    expect(app.find('.global-toast').exists()).toBe(false)
  })

  it('honours a longer duration', async () => {
    const { showToast, toastState } = await loadShell()
    showToast('slow', 'info', 5000)
    vi.advanceTimersByTime(4999)
    expect(toastState.visible).toBe(true)
    vi.advanceTimersByTime(1)
    expect(toastState.visible).toBe(false)
  })

  it.each([
    ['zh', '未授权的请求，请先登录'],
    ['en', 'Unauthorized request, please login first'],
  ] as const)('a failed command with a CommandError shows its %s text in a 3000 ms error toast', async (locale, text) => {
    fakeBridge('main', {
      get_user_info: { err: { code: 1401, errorKey: 'error.auth.unauthorized', message: 'token missing' } },
    })
    const { App, useCommandError, useToast, invoke, messages } = await loadShell()
    const Caller = defineComponent({
      setup() {
        const { handleCommandError } = useCommandError()
        const { showToast } = useToast()
        invoke('get_user_info').catch((err) => showToast(handleCommandError(err), 'error'))
        return () => h('div')
      },
    })
    const app = mount(
      defineComponent(() => () => h('div', [h(App), h(Caller)])),
      { global: { plugins: [messages(locale)] } },
    )
    await flushPromises()
    const toast = app.find('.global-toast')
    expect(toast.text()).toBe(text)
    expect(toast.classes()).toContain('error')
    vi.advanceTimersByTime(2999)
    await nextTick()
    expect(app.find('.global-toast').exists()).toBe(true)
    vi.advanceTimersByTime(1)
    await nextTick()
    expect(app.find('.global-toast').exists()).toBe(false)
  })
})

describe('update check', () => {
  it.each([
    ['widget', 2000],
    ['settings', 500],
  ])('the %s window checks silently %i ms after mounting', async (label, delay) => {
    const bridge = fakeBridge(label, { 'plugin:updater|check': { err: 'command not allowed: plugin:updater|check' } })
    const shell = await loadShell()
    const { hasUpdate } = shell
    const app = await mountApp(shell, 'zh')
    const checks = () => bridge.calls.filter((c) => c.cmd === 'plugin:updater|check').length
    vi.advanceTimersByTime(delay - 1)
    expect(checks()).toBe(0)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(checks()).toBe(1)
    // No updater yet: the failure stays in the console.
    expect(console.log).toHaveBeenCalledWith('[updater] 静默检查失败:', 'command not allowed: plugin:updater|check')
    expect(hasUpdate.value).toBe(false)
    expect(app.find('.global-toast').exists()).toBe(false)
  })

  it.each(['floating_ball', 'onboarding', 'main'])('the %s window never checks', async (label) => {
    const bridge = fakeBridge(label)
    await mountApp(await loadShell(), 'zh')
    vi.advanceTimersByTime(60_000)
    await flushPromises()
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:updater|check')).toEqual([])
  })
})

describe('useUpdater', () => {
  const found = { rid: 3, version: '1.5.0', currentVersion: '1.4.2', body: '' }

  it('records a found update, clears it on "none" and keeps it when a check fails', async () => {
    const bridge = fakeBridge('settings', { 'plugin:updater|check': { ok: found } })
    const { hasUpdate, updateInfo, checkForUpdateSilent, checkForUpdate, clearUpdate } = await loadShell()

    await checkForUpdateSilent()
    expect(hasUpdate.value).toBe(true)
    expect(updateInfo.value).toMatchObject({ version: '1.5.0', body: '暂无更新说明' })
    expect(console.log).toHaveBeenCalledWith('[updater] 发现新版本: 1.5.0')

    bridge.script['plugin:updater|check'] = { err: 'network down' }
    await expect(checkForUpdateSilent()).resolves.toBeUndefined()
    await expect(checkForUpdate()).rejects.toBe('network down')
    expect(hasUpdate.value).toBe(true)
    expect(updateInfo.value?.version).toBe('1.5.0')

    bridge.script['plugin:updater|check'] = { ok: null }
    await checkForUpdate()
    expect(hasUpdate.value).toBe(false)
    expect(updateInfo.value).toBeNull()
    expect(console.log).toHaveBeenCalledWith('[updater] 当前已是最新版本')

    bridge.script['plugin:updater|check'] = { ok: { ...found, body: 'Fixes' } }
    await checkForUpdate()
    expect(updateInfo.value?.body).toBe('Fixes')
    clearUpdate()
    expect(hasUpdate.value).toBe(false)
    expect(updateInfo.value).toBeNull()
  })

  it('refuses to update when no update was found, and starts nothing', async () => {
    const bridge = fakeBridge('settings')
    const { doUpdate } = await loadShell()
    await expect(doUpdate()).rejects.toBe('没有可用的更新')
    expect(bridge.calls).toEqual([])
  })

  it('reports whole percentages while downloading and restarts after installing', async () => {
    const bridge = fakeBridge('settings', {
      'plugin:updater|check': { ok: found },
      'plugin:process|restart': { ok: null },
    })
    const { checkForUpdate, doUpdate } = await loadShell()
    await checkForUpdate()

    // The program reports progress on the channel named in the request before it answers.
    const host = window.__QUORIN__!
    const invoke = host.invoke.bind(host)
    host.invoke = async (cmd, args) => {
      if (cmd === 'plugin:updater|download_and_install') {
        const channel = args.onEvent as string
        bridge.deliver(channel, { event: 'Started', data: { contentLength: 3 } })
        bridge.deliver(channel, { event: 'Progress', data: { chunkLength: 1 } })
        bridge.deliver(channel, { event: 'Progress', data: { chunkLength: 2 } })
        bridge.deliver(channel, { event: 'Finished' })
        return null
      }
      return invoke(cmd, args)
    }
    const percents: number[] = []
    await doUpdate((p) => percents.push(p))
    expect(percents).toEqual([33, 100])
    expect(console.log).toHaveBeenCalledWith('[updater] 开始下载，文件大小: 3 字节')
    expect(bridge.calls.at(-1)?.cmd).toBe('plugin:process|restart')
  })

  it('fails with the install error and does not restart', async () => {
    const bridge = fakeBridge('settings', {
      'plugin:updater|check': { ok: found },
      'plugin:updater|download_and_install': { err: 'signature mismatch' },
    })
    const { checkForUpdate, doUpdate } = await loadShell()
    await checkForUpdate()
    await expect(doUpdate()).rejects.toBe('signature mismatch')
    expect(bridge.calls.some((c) => c.cmd === 'plugin:process|restart')).toBe(false)
  })
})
