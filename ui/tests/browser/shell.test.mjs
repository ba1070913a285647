import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, waitFor } from './support.mjs'

const windows = useBrowser()
const { open, withWindow } = windows


describe('window frames', () => {
  const cases = [
    { name: 'widget, stored zh over an English browser', label: 'widget', appLocale: 'zh', locale: 'en-US', text: '语音输入' },
    { name: 'widget, stored en over a Chinese browser', label: 'widget', appLocale: 'en', locale: 'zh-CN', text: 'Voice Input' },
    { name: 'widget, nothing stored, Chinese browser', label: 'widget', locale: 'zh-CN', text: '语音输入' },
    { name: 'widget, nothing stored, English browser', label: 'widget', locale: 'en-US', text: 'Voice Input' },
    { name: 'widget, "fr" stored, Taiwanese browser', label: 'widget', appLocale: 'fr', locale: 'zh-TW', text: '语音输入' },
    { name: 'widget, "fr" stored, German browser', label: 'widget', appLocale: 'fr', locale: 'de-DE', text: 'Voice Input' },
  ]
  for (const c of cases) {
    it(c.name, () =>
      withWindow({ ...c, viewport: { width: 175, height: 223 } }, async ({ page }) => {
        await page.waitForSelector('.widget-container .title-text')
        assert.equal((await page.textContent('.widget-container .title-text')).trim(), c.text)
      }),
    )
  }

  const frames = [
    { label: 'settings', selector: '.settings-container .title-text', text: 'quorin' },
    { label: 'onboarding', selector: '.onboarding-container .brand', text: 'Quorin' },
    { label: 'floating_ball', selector: '.floating-ball .capsule .time', text: '00:00' },
  ]
  for (const f of frames) {
    it(`${f.label} shows its frame`, () =>
      withWindow({ label: f.label }, async ({ page }) => {
        await page.waitForSelector(f.selector)
        assert.equal((await page.textContent(f.selector)).trim(), f.text)
        assert.equal(await page.locator('.app-container > *').count(), 1)
      }),
    )
  }

  it('a window of another label shows an empty page', () =>
    withWindow({ label: 'main' }, async ({ page }) => {
      assert.equal(await page.locator('.app-container > *').count(), 0)
    }),
  )

  it('the entry document answered for another path loads the same page', () =>
    withWindow({ label: 'widget', appLocale: 'en', path: '/settings' }, async ({ page }) => {
      await page.waitForSelector('.widget-container .title-text')
      assert.equal((await page.textContent('.widget-container .title-text')).trim(), 'Voice Input')
    }),
  )
})

describe('page behaviour', () => {
  it('cancels every context-menu request', () =>
    withWindow({ label: 'widget' }, async ({ page }) => {
      await page.waitForSelector('.widget-container')
      // A view's own handler that stops the event on its way up must not let a menu through.
      const cases = [
        { selector: '.title-bar', stops: false },
        { selector: 'body', stops: false },
        { selector: '.widget-container', stops: 'stopPropagation' },
        { selector: '.title-bar', stops: 'stopImmediatePropagation' },
      ]
      const cancelled = await page.evaluate((cases) =>
        cases.map(({ selector, stops }) => {
          const target = document.querySelector(selector)
          const stop = (e) => e[stops]()
          if (stops) target.addEventListener('contextmenu', stop)
          const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 })
          target.dispatchEvent(event)
          if (stops) target.removeEventListener('contextmenu', stop)
          return event.defaultPrevented
        }),
      cases)
      assert.deepEqual(cancelled, cases.map(() => true))
    }),
  )

  it('loads only its own files, the solid icon face once an icon is drawn', () =>
    withWindow({ label: 'widget' }, async ({ page, requests }) => {
      await page.waitForSelector('.widget-container')
      const font = await page.evaluate(async () => {
        const icon = document.createElement('i')
        icon.className = 'fas fa-microphone'
        document.querySelector('.widget-container').append(icon)
        await document.fonts.ready
        const style = getComputedStyle(icon, '::before')
        return { family: style.fontFamily, weight: style.fontWeight, glyph: style.content }
      })
      await page.waitForLoadState('networkidle')
      assert.match(font.family, /Font Awesome 7 Free/)
      assert.equal(font.weight, '900')
      assert.notEqual(font.glyph, 'none')
      assert.ok(requests.some((url) => /\/assets\/fa-solid-900-[\w-]+\.woff2$/.test(url)), requests.join('\n'))
      for (const url of requests) assert.ok(url.startsWith(windows.origin + '/'), url)
    }),
  )

  it('declares each icon-font face once, under the current and the older family names', () =>
    withWindow({ label: 'widget' }, async ({ page }) => {
      const faces = await page.evaluate(() =>
        [...document.styleSheets]
          .flatMap((sheet) => [...sheet.cssRules])
          .filter((rule) => rule instanceof CSSFontFaceRule)
          .map((rule) => {
            const s = rule.style
            // The build names files "<name>-<8-character hash>".
            const file = (s.getPropertyValue('src').match(/\/assets\/(fa-[\w-]+)-[\w-]{8}\.woff2/) ?? [])[1]
            return [s.getPropertyValue('font-family').replace(/"/g, ''), s.getPropertyValue('font-weight') || '-', file].join(' ')
          }),
      )
      const unique = [...new Set(faces)]
      assert.deepEqual(faces, unique, 'a face is declared more than once')
      const families = new Set(faces.map((f) => f.split(' ').slice(0, -2).join(' ')))
      assert.deepEqual(
        [...families].sort(),
        ['Font Awesome 5 Brands', 'Font Awesome 5 Free', 'Font Awesome 7 Brands', 'Font Awesome 7 Free', 'FontAwesome'],
      )
      for (const face of ['Font Awesome 7 Free 900 fa-solid-900', 'Font Awesome 5 Free 900 fa-solid-900', 'FontAwesome - fa-solid-900'])
        assert.ok(faces.includes(face), `${face} missing from:\n${faces.join('\n')}`)
    }),
  )
})

describe('silent update check', () => {
  for (const label of ['widget', 'settings']) {
    it(`${label} checks once and shows nothing while no updater exists`, () =>
      withWindow({ label }, async ({ page, consoleLines, calls }) => {
        await page.waitForFunction(() =>
          window.__FAKE_BRIDGE__.calls.some((c) => c.cmd === 'plugin:updater|check'),
        )
        await waitFor(() => consoleLines.some((line) => line.startsWith('[updater] 静默检查失败:')))
        const checks = (await calls()).filter((c) => c.cmd === 'plugin:updater|check')
        assert.deepEqual(checks, [{ cmd: 'plugin:updater|check', args: {} }])
        assert.ok(consoleLines.includes('[updater] 静默检查更新...'), consoleLines.join('\n'))
        assert.equal(await page.locator('.global-toast').count(), 0)
      }),
    )
  }

  it('the capsule and the guide never check', async () => {
    const windows = await Promise.all(
      ['floating_ball', 'onboarding'].map((label) => open({ label, fakeClock: true })),
    )
    try {
      for (const win of windows) {
        // A minute of page time, far past the later of the two delays of the windows that check.
        await win.clock.fastForward(60_000)
        await win.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())))
        assert.deepEqual((await win.calls()).filter((c) => c.cmd.startsWith('plugin:updater|')), [])
      }
    } finally {
      await Promise.all(windows.map((w) => w.close()))
    }
  })
})
