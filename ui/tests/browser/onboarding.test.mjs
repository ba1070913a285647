// The first-run guide in Chromium with the scripted fake bridge: the steps, the two demos
// fed by "transcribe-state" and "transcribe-result" or by typing, and finishing.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { deliver, listening, useBrowser, waitFor } from './support.mjs'

const { withWindow } = useBrowser()

function withGuide({ script = {} } = {}, body) {
  const options = { label: 'onboarding', script, locale: 'en-US', viewport: { width: 680, height: 480 } }
  return withWindow(options, async (win) => {
    await win.page.waitForSelector('[data-step=welcome]')
    await listening(win.page, 'transcribe-state', 'transcribe-result')
    return body(win)
  })
}

const status = async (page) => (await page.textContent('.status-line')).replace(/\s+/g, ' ').trim()
const nextEnabled = (page) => page.isEnabled('.step .btn-primary')

async function goTo(page, name, click) {
  await page.click(click)
  await page.waitForSelector(`[data-step=${name}]`)
  await page.waitForFunction((n) => document.querySelectorAll('.step').length === 1 && document.querySelector(`[data-step=${n}]`), name)
}

describe('first-run guide', () => {
  it('shows five steps with a dot each, the active ones up to the current step', () =>
    withGuide({}, async ({ page }) => {
      assert.equal(await page.locator('.step-dot').count(), 5)
      assert.equal(await page.locator('.step-line').count(), 4)
      assert.equal(await page.locator('.step-dot.active').count(), 1)
      assert.equal((await page.textContent('.welcome-title')).trim(), '欢迎使用 Quorin')
      await goTo(page, 'hold', '.welcome-start')
      assert.equal(await page.locator('.step-dot.active').count(), 2)
      assert.equal(await page.locator('.step-line.active').count(), 1)
      assert.match(await page.textContent('.step-instruction'), /按住\s*F2\s*键不松手/)
    }),
  )

  it('the hold demo passes on a non-blank transcript or typed text and fails again when blank', () =>
    withGuide({}, async ({ page }) => {
      await goTo(page, 'hold', '.welcome-start')
      assert.equal(await nextEnabled(page), false)
      assert.equal(await status(page), '请按住 F2 体验语音输入')
      assert.equal(await page.getAttribute('.voice-box', 'placeholder'), '按住 F2，读出左边的文字...')

      await deliver(page, 'transcribe-state', { isRecording: true })
      await waitFor(async () => (await status(page)) === '正在聆听...')
      assert.equal(await page.getAttribute('.voice-box', 'placeholder'), '正在聆听...')
      await deliver(page, 'transcribe-state', { isRecording: false })

      await deliver(page, 'transcribe-result', { text: '今天天气不错' })
      await waitFor(async () => (await status(page)) === '识别成功！')
      assert.equal(await page.inputValue('.voice-box'), '今天天气不错')
      assert.equal(await nextEnabled(page), true)

      await deliver(page, 'transcribe-result', { text: '  ' })
      await waitFor(async () => !(await nextEnabled(page)))
      await page.fill('.voice-box', 'x')
      assert.equal(await nextEnabled(page), true)
      await page.fill('.voice-box', '')
      assert.equal(await nextEnabled(page), false)
      await deliver(page, 'transcribe-result', {})
      await deliver(page, 'transcribe-result', { text: '好' })
      await waitFor(() => nextEnabled(page))
    }),
  )

  it('a transcript on another step changes nothing', () =>
    withGuide({}, async ({ page }) => {
      const before = await page.innerHTML('.onboarding-main')
      await deliver(page, 'transcribe-result', { text: '今天天气不错' })
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())))
      assert.equal(await page.innerHTML('.onboarding-main'), before)
      await goTo(page, 'hold', '.welcome-start')
      assert.equal(await page.inputValue('.voice-box'), '')
      assert.equal(await nextEnabled(page), false)
    }),
  )

  it('the replace demo stays passed when emptied; going back empties the hold demo', () =>
    withGuide({}, async ({ page }) => {
      await goTo(page, 'hold', '.welcome-start')
      await page.fill('.voice-box', 'x')
      await goTo(page, 'replace', '.step .btn-primary')
      assert.equal(await nextEnabled(page), false)
      assert.equal(await status(page), '请尝试说出“我的邮箱”')
      await deliver(page, 'transcribe-result', { text: 'me@example.com' })
      await waitFor(async () => (await status(page)) === '体验完成！')
      assert.equal(await page.locator('.replace-badge').count(), 1)
      await page.fill('.replace-box', '')
      assert.equal(await nextEnabled(page), true)
      assert.equal(await status(page), '体验完成！')
      await deliver(page, 'transcribe-result', { text: '' })
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))
      assert.equal(await nextEnabled(page), true)

      await goTo(page, 'hold', '.step .btn-secondary')
      assert.equal(await page.inputValue('.voice-box'), '')
      assert.equal(await nextEnabled(page), false)
      await goTo(page, 'welcome', '.step .btn-secondary')
    }),
  )

  it('a failing 跳过 leaves the guide on its step; 开始使用 finishes from the closing step', () =>
    withGuide({ script: { complete_onboarding: { err: '写入设置文件失败' } } }, async (win) => {
      const { page, consoleLines } = win
      await goTo(page, 'hold', '.welcome-start')
      await page.click('.skip-btn')
      await waitFor(() => consoleLines.some((l) => l.startsWith('Skip failed:')))
      assert.equal(await page.locator('[data-step=hold]').count(), 1)

      await page.fill('.voice-box', 'x')
      await goTo(page, 'replace', '.step .btn-primary')
      await page.fill('.replace-box', 'x')
      await goTo(page, 'media', '.step .btn-primary')
      await goTo(page, 'closing', '.step .btn-primary')
      assert.equal(await page.locator('.step-dot.active').count(), 5)
      assert.deepEqual(await page.locator('[data-step=closing] button').allTextContents(), ['开始使用'])
      await page.click('.start-btn')
      await waitFor(() => consoleLines.some((l) => l.startsWith('Complete failed:')))
      const finishing = (await win.calls()).filter((c) => c.cmd === 'complete_onboarding')
      assert.deepEqual(finishing, [
        { cmd: 'complete_onboarding', args: {} },
        { cmd: 'complete_onboarding', args: {} },
      ])
      assert.equal(await page.locator('[data-step=closing]').count(), 1)
    }),
  )
})
