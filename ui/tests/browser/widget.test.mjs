// The widget and the floating capsule in Chromium with the scripted fake bridge and a
// paused page clock that the tests run on.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, deliver, setScript, textOf, useBrowser, waitFor, waitForText } from './support.mjs'

const windows = useBrowser()

const MB = 1024 * 1024
const LOADING = { ok: { status: 'loading', error: null } }
const READY = { ok: { status: 'ready', error: null } }
const NO_DOWNLOAD = { ok: { need_download: false, total_size_mb: 0 } }

// get_recording_hotkey is left unscripted: the fake bridge refuses it, as the program does
// while it has no hotkey commands, and the label stays "F2".
const BASE_SCRIPT = {
  get_usage_stats: { ok: { today_sec: 0, total_sec: 0, today_chars: 0, total_chars: 0, today_corrections: 0, total_corrections: 0 } },
  get_asr_engine_status: LOADING,
  check_model_status: NO_DOWNLOAD,
  toggle_recording: { ok: null },
  hide_window: { ok: null },
  show_window: { ok: null },
}

function withWindow(label, script, body, appLocale = 'zh', linked = false) {
  const options = {
    label,
    script: { ...BASE_SCRIPT, ...script },
    appLocale,
    locale: 'zh-CN',
    viewport: label === 'widget' ? { width: 175, height: 223 } : { width: 110, height: 36 },
    fakeClock: 'paused',
    linked,
  }
  return windows.withWindow(options, body)
}

const withWidget = (script, body, appLocale, linked) => withWindow('widget', script, body, appLocale, linked)

const hasClass = (page, selector, name) =>
  page.evaluate(([s, n]) => document.querySelector(s)?.classList.contains(n) ?? false, [selector, name])

/** Waits until the page listens to `event` (a delivery before that would be lost). */
async function listening(page, event) {
  await page.waitForFunction(
    (e) => window.__FAKE_BRIDGE__.calls.some((c) => c.cmd === 'plugin:event|listen' && c.args.event === e),
    event,
  )
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)))
}

/** Runs the page clock on and lets the page render what the timers changed. */
async function run(win, ms) {
  await win.clock.runFor(ms)
  await win.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)))
}

/** The widget has registered its last listener: its start is over. */
const started = (page) => listening(page, 'stats-updated')

describe('widget start', () => {
  it('loads, warns after 20 s, fails after 60 s and then ignores the record button', () =>
    withWidget({}, async (win) => {
      const { page, consoleLines } = win
      await started(page)
      assert.equal(await textOf(page, '.status-line'), '正在加载模型...')
      assert.equal(await textOf(page, '.overlay-text'), '加载模型中')
      assert.equal(await page.locator('.ring-spinner').count(), 1)

      await run(win, 19_999)
      assert.equal(await textOf(page, '.status-line'), '正在加载模型...')
      await run(win, 1)
      await waitForText(page, '.status-line', '加载时间较长，请耐心等待...')
      assert.equal(await page.locator('.model-overlay').count(), 1)

      await run(win, 40_000)
      await waitForText(page, '.status-line', '模型下载失败')
      await run(win, 500)
      assert.equal(await page.locator('.model-overlay').count(), 0)
      assert.equal(await hasClass(page, '.record-button', 'error'), true)
      assert.equal(await textOf(page, '.manual-download'), '手动下载')
      assert.equal(await page.getAttribute('.folder-button', 'title'), '打开模型目录')
      assert.ok(consoleLines.includes('[widget] 二次超时，加载异常'), consoleLines.join('\n'))
      // At mount, again once it listens, and at each of the two watches.
      assert.deepEqual(await callsOf(win, 'get_asr_engine_status'), [{}, {}, {}, {}])

      await page.click('.record-button')
      assert.deepEqual(await callsOf(win, 'toggle_recording'), [])
      assert.ok(consoleLines.includes('[widget] 模型加载异常，点击麦克风无效'), consoleLines.join('\n'))
    }))

  it('an engine ready at mount hides the window 300 ms later', () =>
    withWidget({ get_asr_engine_status: READY }, async (win) => {
      const { page } = win
      await started(page)
      await run(win, 299)
      assert.deepEqual(await callsOf(win, 'hide_window'), [])
      await run(win, 1)
      assert.deepEqual(await callsOf(win, 'hide_window'), [{ label: 'widget' }])
      // Ready at once: the model check is skipped.
      assert.deepEqual(await callsOf(win, 'check_model_status'), [])
      await run(win, 500)
      assert.equal(await page.locator('.model-overlay').count(), 0)
      assert.equal(await textOf(page, '.status-line'), '按 F2 或点击开始')
    }))

  it('"transcribe-ready" with a ready engine hides the window 300 ms later; from the error state it stays', () =>
    withWidget({}, async (win) => {
      const { page } = win
      await started(page)
      await setScript(page, 'get_asr_engine_status', READY)
      await deliver(page, 'transcribe-ready', null)
      await waitForText(page, '.status-line', '按 F2 或点击开始')
      await run(win, 299)
      assert.deepEqual(await callsOf(win, 'hide_window'), [])
      await run(win, 1)
      assert.deepEqual(await callsOf(win, 'hide_window'), [{ label: 'widget' }])
      // The watch was cancelled: a minute later nothing has changed.
      await run(win, 60_000)
      assert.equal(await textOf(page, '.status-line'), '按 F2 或点击开始')
    }))

  it('"transcribe-ready" in the error state brings the view back without hiding it', () =>
    withWidget({ get_asr_engine_status: { ok: { status: 'error', error: '加载失败' } } }, async (win) => {
      const { page } = win
      await started(page)
      assert.equal(await textOf(page, '.status-line'), '模型下载失败')
      await setScript(page, 'get_asr_engine_status', READY)
      await deliver(page, 'transcribe-ready', null)
      await waitForText(page, '.status-line', '按 F2 或点击开始')
      await run(win, 1000)
      assert.deepEqual(await callsOf(win, 'hide_window'), [])
    }))

  it('shows the download with its percent and sizes, and fails 340 s after it began', () =>
    withWidget({ check_model_status: { ok: { need_download: true, total_size_mb: 502 } } }, async (win) => {
      const { page } = win
      await started(page)
      assert.equal(await textOf(page, '.overlay-text'), '下载模型中')
      assert.equal(await textOf(page, '.overlay-size'), '0/502 MB')
      await deliver(page, 'model-download-progress', { modelId: 'x/model.onnx', downloadedBytes: 263_192_576, totalBytes: 1 })
      await waitForText(page, '.ring-percent', '50%')
      assert.equal(await textOf(page, '.overlay-size'), '251/502 MB')
      assert.equal(await textOf(page, '.status-line'), '正在下载模型 50%')
      const offset = Number(await page.getAttribute('.ring-progress', 'stroke-dashoffset'))
      assert.ok(Math.abs(offset - 87.96) < 0.01, String(offset))

      await deliver(page, 'model-download-progress', { downloadedBytes: 530 * MB })
      await waitForText(page, '.overlay-size', '530/502 MB')
      assert.equal(await textOf(page, '.ring-percent'), '100%')

      await run(win, 299_999)
      assert.equal(await page.locator('.model-overlay').count(), 1)
      await run(win, 1)
      await run(win, 39_999)
      assert.notEqual(await textOf(page, '.status-line'), '模型下载失败')
      await run(win, 1)
      await waitForText(page, '.status-line', '模型下载失败')
    }))

  it('a download without a size expects 535 MB', () =>
    withWidget({ check_model_status: { ok: { need_download: true } } }, async (win) => {
      await started(win.page)
      assert.equal(await textOf(win.page, '.overlay-size'), '0/535 MB')
    }))
})

describe('widget in use', () => {
  it('shows today\'s saved minutes, rounded half up, from the start and from "stats-updated"', () =>
    withWidget({ get_usage_stats: { ok: { today_sec: 29 } } }, async (win) => {
      const { page } = win
      await started(page)
      assert.equal(await textOf(page, '.saved-text'), '今日已节省: 0 分')
      for (const [sec, minutes] of [[30, 1], [89, 1], [90, 2]]) {
        await deliver(page, 'stats-updated', { today_sec: sec })
        await waitForText(page, '.saved-text', `今日已节省: ${minutes} 分`)
      }
      await deliver(page, 'stats-updated', { today_sec: 'x' })
      await deliver(page, 'stats-updated', null)
      await run(win, 10)
      assert.equal(await textOf(page, '.saved-text'), '今日已节省: 2 分')
    }))

  it('shows English texts', () =>
    withWidget({ get_asr_engine_status: READY, get_usage_stats: { ok: { today_sec: 600 } } }, async (win) => {
      const { page } = win
      await started(page)
      assert.equal(await textOf(page, '.title-text'), 'Voice Input')
      assert.equal(await textOf(page, '.saved-text'), 'Saved Today: 10 m')
      assert.equal(await textOf(page, '.status-line'), 'Press F2 or Click')
    }, 'en'))

  it('follows the recording state and the hotkey events; the button only asks to toggle', () =>
    withWidget({ get_asr_engine_status: READY }, async (win) => {
      const { page, consoleLines } = win
      await started(page)
      await page.click('.record-button')
      assert.deepEqual(await callsOf(win, 'toggle_recording'), [{}])
      assert.equal(await hasClass(page, '.record-button', 'recording'), false)

      await deliver(page, 'transcribe-state', { isRecording: true })
      await waitForText(page, '.status-line', '正在聆听（F2）')
      assert.equal(await hasClass(page, '.record-button', 'recording'), true)
      await deliver(page, 'transcribe-result', { text: '你好', rawText: '你好', duration: 0 })
      await waitForText(page, '.status-line', '按 F2 或点击开始')
      assert.equal(await hasClass(page, '.record-button', 'recording'), false)

      await deliver(page, 'recording-hotkey-updated', 'Alt')
      await waitForText(page, '.status-line', '按 Alt 或点击开始')
      await deliver(page, 'recording-hotkey-updated', '')
      await deliver(page, 'transcribe-state', { isRecording: true })
      await waitForText(page, '.status-line', '正在聆听（Alt）')
      assert.ok(consoleLines.includes('[widget] 快捷键为空，未更新'), consoleLines.join('\n'))
      await deliver(page, 'global-shortcut-pressed', 'MouseSide1')
      await waitForText(page, '.status-line', '正在聆听（MouseSide1）')
      await deliver(page, 'transcribe-state', null)
      await waitForText(page, '.status-line', '按 MouseSide1 或点击开始')
    }))

  it('takes the hotkey the program names at start', () =>
    withWidget({ get_asr_engine_status: READY, get_recording_hotkey: { ok: { current: 'Ctrl+Shift+Space' } } }, async (win) => {
      await started(win.page)
      assert.equal(await textOf(win.page, '.status-line'), '按 Ctrl+Shift+Space 或点击开始')
    }))

  it('copies the share text and shows the check for 2 s', () =>
    withWidget(
      { get_asr_engine_status: READY, 'plugin:clipboard-manager|write_text': { ok: null } },
      async (win) => {
        const { page } = win
        await started(page)
        assert.equal(await page.getAttribute('.share-button', 'title'), '分享应用')
        await page.click('.share-button')
        const [copy] = await callsOf(win, 'plugin:clipboard-manager|write_text')
        const lines = copy.text.split('\n')
        assert.equal(lines.length, 9)
        assert.equal(lines[0], '🎤 推荐一个超好用的语音输入工具 - Quorin！')
        assert.match(lines[8], /^📥 下载地址：https:\/\//)
        await page.waitForSelector('.share-button .fa-check')
        assert.equal(await page.getAttribute('.share-button', 'title'), '已复制！')
        await run(win, 1999)
        assert.equal(await page.locator('.share-button .fa-check').count(), 1)
        await run(win, 1)
        await page.waitForSelector('.share-button .fa-share-nodes')
      },
      'zh',
      true,
    ))

  it('shares no download line when the build names no web site', () =>
    withWidget({ get_asr_engine_status: READY, 'plugin:clipboard-manager|write_text': { ok: null } }, async (win) => {
      await started(win.page)
      await win.page.click('.share-button')
      await win.page.waitForSelector('.share-button .fa-check')
      const [copy] = await callsOf(win, 'plugin:clipboard-manager|write_text')
      assert.deepEqual(copy.text.split('\n').slice(-2), ['• 智能文本后处理', '• 完全本地运行，保护隐私'])
      assert.doesNotMatch(copy.text, /📥|https?:/)
    }))

  it('the settings button opens the settings window; the compact title bar acts on the widget', () =>
    withWidget({ get_asr_engine_status: READY, minimize_window: { ok: null } }, async (win) => {
      const { page } = win
      await started(page)
      await page.click('.settings-button')
      assert.deepEqual(await callsOf(win, 'show_window'), [{ label: 'settings' }])
      assert.equal(await page.locator('.title-bar').evaluate((e) => e.getBoundingClientRect().height), 28)
      assert.equal(await page.locator('.title-bar .title-icon').count(), 0)
      await page.click('.title-button.minimize')
      await page.click('.title-button.close')
      assert.deepEqual(await callsOf(win, 'minimize_window'), [{ label: 'widget' }])
      assert.deepEqual(await callsOf(win, 'hide_window'), [{ label: 'widget' }])
    }))
})

describe('manual download', () => {
  const FAILED = { get_asr_engine_status: { ok: { status: 'error', error: '下载失败' } }, open_model_cache_dir: { ok: null } }

  it('opens settings, asks for the system tab and the model view, and repeats the request at 120 ms', () =>
    withWidget(FAILED, async (win) => {
      const { page } = win
      await started(page)
      await page.click('.manual-download')
      await waitFor(async () => (await callsOf(win, 'plugin:event|emit_to')).length === 2)
      assert.deepEqual(await callsOf(win, 'show_window'), [{ label: 'settings' }])
      const [tab, request] = await callsOf(win, 'plugin:event|emit_to')
      assert.deepEqual(tab, { target: 'settings', event: 'switch-settings-tab', payload: 'system' })
      assert.equal(request.target, 'settings')
      assert.equal(request.event, 'open-system-advanced-settings')
      assert.equal(request.payload.source, 'widget_manual_download')
      assert.match(request.payload.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
      assert.equal(request.payload.ts, await page.evaluate(() => Date.now()))

      await run(win, 119)
      assert.equal((await callsOf(win, 'plugin:event|emit_to')).length, 2)
      await run(win, 1)
      const emits = await callsOf(win, 'plugin:event|emit_to')
      assert.equal(emits.length, 3)
      assert.deepEqual(emits[2], request)

      await page.click('.folder-button')
      assert.deepEqual(await callsOf(win, 'open_model_cache_dir'), [{}])
    }))

  it('sends nothing when the settings window cannot be shown', () =>
    withWidget({ ...FAILED, show_window: { err: '窗口不存在' } }, async (win) => {
      const { page, consoleLines } = win
      await started(page)
      await page.click('.manual-download')
      await waitFor(() => consoleLines.some((line) => line.startsWith('[Widget] 打开设置失败:')))
      await run(win, 500)
      assert.deepEqual(await callsOf(win, 'plugin:event|emit_to'), [])
    }))
})

describe('floating capsule', () => {
  const withCapsule = (body) => withWindow('floating_ball', {}, body)

  it('counts whole seconds of the wall clock from each start and shows 00:00 when stopped', () =>
    withCapsule(async (win) => {
      const { page } = win
      await listening(page, 'transcribe-state')
      assert.equal(await textOf(page, '.time'), '00:00')
      assert.equal(await page.locator('.bar').count(), 4)

      await deliver(page, 'transcribe-state', { isRecording: true })
      await run(win, 999)
      assert.equal(await textOf(page, '.time'), '00:00')
      await run(win, 1)
      await waitForText(page, '.time', '00:01')
      await run(win, 58_000)
      await waitForText(page, '.time', '00:59')
      await run(win, 1000)
      await waitForText(page, '.time', '01:00')
      // A jump of the clock fires the tick once: the time still comes from the clock.
      await win.clock.fastForward(3599_000 - 60_000)
      await waitForText(page, '.time', '59:59')
      await win.clock.fastForward(6000_000 - 3599_000)
      await waitForText(page, '.time', '100:00')

      await deliver(page, 'transcribe-state', { isRecording: true })
      await waitForText(page, '.time', '00:00')
      await run(win, 2000)
      await waitForText(page, '.time', '00:02')

      await deliver(page, 'transcribe-state', { isRecording: false })
      await waitForText(page, '.time', '00:00')
      await run(win, 5000)
      assert.equal(await textOf(page, '.time'), '00:00')

      // An event without its record changes nothing.
      await deliver(page, 'transcribe-state', { isRecording: true })
      await run(win, 3000)
      await deliver(page, 'transcribe-state', null)
      await run(win, 1000)
      await waitForText(page, '.time', '00:04')
    }))
})
