// The account and statistics pages of the settings window in Chromium with the scripted
// fake bridge: the sign-in inputs and countdown, the user card, the figures and the share
// image.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, holdClock, setScript, settle, showSettingsTab, useBrowser, waitFor, waitForText } from './support.mjs'

const { withWindow } = useBrowser()

const USER = { email: 'a@b.co', userId: 'u1', isLoggedIn: true, isOffline: false }
const NO_CACHE = { code: 1105, errorKey: 'error.auth.unauthorized', message: '未授权的请求，请先登录', details: '无本地缓存' }
const SIGNED_OUT = { code: 1105, errorKey: 'error.auth.unauthorized', message: '未授权的请求，请先登录', details: '请先登录' }
const TOKEN_INVALID = { code: 120003, errorKey: 'error.api.business_error', message: '登录已失效' }
const SERVER_DOWN = {
  code: 5001,
  errorKey: 'error.server.unavailable',
  message: '服务器暂时不可用，请稍后重试',
  details: '无法连接到服务器，请检查网络连接或稍后重试',
}
const RATE_LIMIT = { code: 1002, errorKey: 'error.email.rate_limit', message: '发送过于频繁，请稍后再试' }

const SIGNED_OUT_SCRIPT = {
  get_cached_user_command: { err: NO_CACHE },
  get_current_user_command: { err: SIGNED_OUT },
}

/** Opens the settings window on the given tab ("account" or "stats"). */
function withPage(tab, { script = {}, appLocale = 'zh', fakeClock = false, linked = false } = {}, body) {
  const options = {
    label: 'settings',
    script: { get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } }, ...script },
    appLocale,
    locale: 'zh-CN',
    viewport: { width: 1000, height: 760 },
    fakeClock,
    linked,
  }
  return withWindow(options, async (win) => {
    await showSettingsTab(win.page, tab)
    return body(win)
  })
}

const text = async (page, selector) => (await page.textContent(selector)).trim()

async function expectToast(page, message, type) {
  await page.waitForFunction((t) => document.querySelector('.global-toast')?.textContent.trim() === t, message)
  const kind = (await page.getAttribute('.global-toast', 'class')).replace('global-toast', '').trim()
  assert.equal(kind, type)
}

describe('account page: signing in', () => {
  it('allows a code request only for a whole valid address, and a login only for six characters', () =>
    withPage('account', { script: { ...SIGNED_OUT_SCRIPT, email_login_command: { defer: true } } }, async (win) => {
      const { page } = win
      await page.waitForSelector('.login-card')
      for (const [email, enabled] of [
        [' a@b.c', false],
        ['a@b.c ', false],
        ['a@@b.c', false],
        ['a@bc', false],
        ['a@b.', false],
        ['a@b.c', true],
      ]) {
        await page.fill('.email-input', email)
        assert.equal(await page.isEnabled('.send-button'), enabled, JSON.stringify(email))
      }

      for (const [code, enabled] of [
        ['12345', false],
        [' 12345', false],
        ['12345 ', false],
        ['12 345', true],
        ['abcdef', true],
      ]) {
        await page.fill('.code-input', code)
        assert.equal(await page.isEnabled('.login-button'), enabled, JSON.stringify(code))
      }

      await page.fill('.code-input', '')
      await page.click('.code-input')
      await page.keyboard.type('1234567')
      assert.equal(await page.inputValue('.code-input'), '123456')

      await page.fill('.code-input', '12 345')
      await page.press('.code-input', 'Enter')
      await waitFor(async () => (await callsOf(win, 'email_login_command')).length === 1)
      assert.deepEqual(await callsOf(win, 'email_login_command'), [{ email: 'a@b.c', code: '12 345' }])
      // Under way: spinner, inputs locked, a second Enter sends nothing.
      await waitForText(page, '.login-button', '登录中...')
      assert.equal(await page.locator('.login-button .fa-spinner').count(), 1)
      assert.equal(await page.isDisabled('.email-input'), true)
      assert.equal(await page.isDisabled('.code-input'), true)
      await page.press('.code-input', 'Enter')

      await settle(page, 'email_login_command', { err: { code: 1102, errorKey: 'error.auth.code_wrong', message: '验证码错误' } })
      await expectToast(page, '验证码错误', 'error')
      assert.equal(await page.inputValue('.email-input'), 'a@b.c')
      assert.equal(await page.inputValue('.code-input'), '12 345')
      assert.equal((await callsOf(win, 'email_login_command')).length, 1)

      await page.click('.login-button')
      await settle(page, 'email_login_command', { ok: USER })
      await page.waitForSelector('.user-card')
      await expectToast(page, '登录成功！', 'success')
      assert.equal(await text(page, '.user-email'), 'a@b.co')
      assert.equal(await page.locator('.offline-mark').count(), 0)

      // Signing out empties the fields that the login card shows again.
      await setScript(page, 'logout_command', { ok: null })
      await page.click('.logout-button')
      await page.waitForSelector('.login-card')
      await expectToast(page, '已退出登录', 'success')
      assert.equal(await page.inputValue('.email-input'), '')
      assert.equal(await page.inputValue('.code-input'), '')
    }),
  )

  it('counts down from 60 after a sent code; a refused request starts no countdown', () =>
    withPage(
      'account',
      { script: { ...SIGNED_OUT_SCRIPT, send_email_code_command: { ok: true } }, fakeClock: true },
      async (win) => {
        const { page, clock } = win
        await page.fill('.email-input', 'a@b.c')
        await holdClock(win)
        await page.click('.send-button')
        await waitForText(page, '.send-button', '60秒后重试')
        await expectToast(page, '验证码已发送，请查收邮箱', 'success')
        assert.equal(await page.isDisabled('.send-button'), true)
        await clock.runFor(1000)
        await waitForText(page, '.send-button', '59秒后重试')
        // Every tick of the interval, not one jump.
        await clock.runFor(59_000)
        await waitForText(page, '.send-button', '发送验证码')
        assert.equal(await page.isEnabled('.send-button'), true)

        await setScript(page, 'send_email_code_command', { err: RATE_LIMIT })
        await page.click('.send-button')
        await expectToast(page, '发送过于频繁，请稍后再试', 'error')
        await clock.runFor(1000)
        assert.equal(await text(page, '.send-button'), '发送验证码')
        assert.equal(await page.isEnabled('.send-button'), true)
        assert.equal((await callsOf(win, 'send_email_code_command')).length, 2)
        assert.deepEqual((await callsOf(win, 'send_email_code_command'))[0], { email: 'a@b.c' })
      },
    ),
  )

  it('leaving the page ends the countdown', () =>
    withPage('account', { script: { ...SIGNED_OUT_SCRIPT, send_email_code_command: { ok: true } } }, async ({ page }) => {
      await page.fill('.email-input', 'a@b.c')
      await page.click('.send-button')
      await waitForText(page, '.send-button', '60秒后重试')
      await page.click('.nav-item[data-id=stats]')
      await page.waitForSelector('.page-scroller[data-page=stats] > *')
      await page.click('.nav-item[data-id=account]')
      await page.waitForSelector('.page-scroller[data-page=account] .login-card')
      assert.equal(await page.inputValue('.email-input'), '')
      await page.fill('.email-input', 'a@b.c')
      assert.equal(await text(page, '.send-button'), '发送验证码')
      assert.equal(await page.isEnabled('.send-button'), true)
    }),
  )

  it('shows its texts in English', () =>
    withPage('account', { script: SIGNED_OUT_SCRIPT, appLocale: 'en' }, async ({ page }) => {
      await page.waitForSelector('.login-card')
      assert.equal(await text(page, '.login-title'), 'Login / Register')
      assert.equal(await text(page, '.send-button'), 'Send Code')
      assert.equal(await text(page, '.login-button'), 'Login')
      assert.equal(await page.getAttribute('.code-input', 'placeholder'), 'Enter 6-digit code')
    }),
  )
})

describe('account page: the user shown', () => {
  for (const [name, failure, card] of [
    ['a refused sign-in (1105)', SIGNED_OUT, '.login-card'],
    ['an invalid token (120003)', TOKEN_INVALID, '.login-card'],
    ['an unreachable server (5001)', SERVER_DOWN, '.user-card'],
  ]) {
    it(`a cached user, then ${name}, shows ${card}`, () =>
      withPage(
        'account',
        { script: { get_cached_user_command: { ok: USER }, get_current_user_command: { defer: true } } },
        async ({ page, consoleLines }) => {
          await page.waitForSelector('.user-card')
          assert.equal(await text(page, '.user-email'), 'a@b.co')
          await waitFor(() => page.evaluate(() => window.__FAKE_BRIDGE__.waiting('get_current_user_command') === 1))
          await settle(page, 'get_current_user_command', { err: failure })
          await waitFor(() => consoleLines.some((l) => l.startsWith('[User] 刷新用户信息失败:')))
          await page.waitForSelector(card)
          assert.equal(await page.locator('.global-toast').count(), 0)
        },
      ),
    )
  }

  it('shows Offline after the address when the program answers from its cache', () =>
    withPage(
      'account',
      {
        script: {
          get_cached_user_command: { ok: USER },
          get_current_user_command: { ok: { ...USER, isOffline: true } },
        },
        appLocale: 'en',
      },
      async ({ page }) => {
        await page.waitForSelector('.offline-mark')
        assert.equal(await text(page, '.offline-text'), 'Offline')
        assert.equal(await text(page, '.logout-button'), 'Logout')
      },
    ),
  )

  it('a failed logout keeps the user card', () =>
    withPage(
      'account',
      {
        script: {
          get_cached_user_command: { ok: USER },
          get_current_user_command: { ok: USER },
          logout_command: { err: { code: 5001, errorKey: 'error.server.unavailable', message: 'x', details: '删除Token文件失败' } },
        },
      },
      async ({ page }) => {
        await page.click('.logout-button')
        await expectToast(page, '服务器暂时不可用，请稍后重试', 'error')
        assert.equal(await page.locator('.user-card').count(), 1)
        assert.equal(await page.isEnabled('.logout-button'), true)
      },
    ),
  )
})

/** The width and height in the IHDR chunk of PNG bytes given as Base64. */
function pngSize(base64) {
  const bytes = Buffer.from(base64, 'base64')
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG')
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)]
}

describe('statistics page', () => {
  const summary = (fields) => ({
    today_sec: 0,
    total_sec: 0,
    today_chars: 0,
    total_chars: 0,
    today_corrections: 0,
    total_corrections: 0,
    ...fields,
  })

  for (const [fields, zh, en] of [
    [{ total_sec: 3725 }, '1时2分', '1h2m'],
    [{ total_sec: 89999 }, '25时0分', '25h0m'],
    [{ total_sec: 29 }, '0时0分', '0h0m'],
    [{ total_sec: 30 }, '0时1分', '0h1m'],
  ]) {
    it(`total_sec ${fields.total_sec} reads ${zh} / ${en}`, async () => {
      for (const [appLocale, expected] of [
        ['zh', zh],
        ['en', en],
      ]) {
        await withPage('stats', { script: { get_usage_stats: { ok: summary(fields) } }, appLocale }, async ({ page }) => {
          await waitForText(page, '.saved-time', expected)
        })
      }
    })
  }

  it('shows the totals without grouping', () =>
    withPage(
      'stats',
      { script: { get_usage_stats: { ok: summary({ total_chars: 12345, total_corrections: 1234567 }) } } },
      async ({ page }) => {
        await waitForText(page, '.total-chars', '12345')
        assert.equal(await text(page, '.corrections'), '1234567')
        assert.equal(await text(page, '.summary-title'), '您已通过Quorin节省约')
      },
    ),
  )

  it('a failed read shows no time saved, in each language', async () => {
    for (const [appLocale, nothing] of [['zh', '0时0分'], ['en', '0h0m']]) {
      await withPage('stats', { script: { get_usage_stats: { err: '获取应用数据目录失败: x' } }, appLocale }, async (win) => {
        await waitFor(() => win.consoleLines.some((l) => l.startsWith('[UsageStats] 加载统计失败:')))
        assert.equal(await text(win.page, '.saved-time'), nothing)
        assert.equal(await text(win.page, '.total-chars'), '0')
        assert.equal(await text(win.page, '.corrections'), '0')
      })
    }
  })

  it('shares a 1125×2040 image titled in English, and copies it as PNG', () =>
    withPage(
      'stats',
      {
        script: { get_usage_stats: { ok: summary({ total_sec: 3725, total_chars: 12345, total_corrections: 7 }) } },
        appLocale: 'en',
        // The build that names a web site: the card carries its QR code.
        linked: true,
      },
      async (win) => {
        const { page } = win
        await waitForText(page, '.saved-time', '1h2m')
        assert.equal(await page.getAttribute('.share-button', 'title'), 'Share Stats')
        await page.click('.share-button')
        await page.waitForSelector('.modal-dialog .share-preview-image')
        assert.equal(await text(page, '.modal-title'), 'Share Stats')
        const size = await page.$eval('.share-preview-image', async (img) => {
          await img.decode()
          return [img.naturalWidth, img.naturalHeight]
        })
        assert.deepEqual(size, [1125, 2040])
        // Once the opening transition has scaled the dialog to its full size.
        await page.waitForFunction(() => document.querySelector('.modal-dialog').getBoundingClientRect().width === 420)
        // The card shows the grouped figure and the QR code it was drawn with.
        assert.equal(await text(page, '.share-hero-number'), '12,345')
        assert.match(await page.getAttribute('.share-qr', 'src'), /^data:image\/png;base64,/)
        assert.equal(await page.isEnabled('.share-button'), true)

        await setScript(page, 'plugin:clipboard-manager|write_image', { ok: null })
        await page.click('.copy-image-button')
        await expectToast(page, 'Copied to clipboard', 'success')
        const [copy] = await callsOf(win, 'plugin:clipboard-manager|write_image')
        assert.deepEqual(pngSize(copy.image), [1125, 2040])

        await setScript(page, 'plugin:clipboard-manager|write_image', { err: 'no clipboard owner' })
        await page.click('.copy-image-button')
        await expectToast(page, 'Copy failed, please take a screenshot instead', 'error')
        assert.equal(await page.locator('.modal-dialog').count(), 1)

        // Closing releases the preview; the next share makes the image again.
        const preview = await page.getAttribute('.share-preview-image', 'src')
        await page.click('.modal-close')
        await page.waitForSelector('.modal-dialog', { state: 'detached' })
        const released = await page.evaluate(
          (url) => fetch(url).then(() => false, () => true),
          preview,
        )
        assert.equal(released, true)
        await page.click('.share-button')
        await page.waitForSelector('.modal-dialog .share-preview-image')
        assert.notEqual(await page.getAttribute('.share-preview-image', 'src'), preview)
      },
    ),
  )

  for (const [name, breakCanvas, toast] of [
    [
      'drawing fails',
      () => {
        HTMLCanvasElement.prototype.getContext = () => null
      },
      { text: '生成图片失败', type: 'error' },
    ],
    [
      'the PNG encoding yields nothing',
      () => {
        HTMLCanvasElement.prototype.toBlob = function (callback) {
          callback(null)
        }
      },
      null,
    ],
  ]) {
    it(`no dialog when ${name}; the share button is usable again`, () =>
      withPage('stats', { script: { get_usage_stats: { ok: summary({}) } } }, async ({ page, consoleLines }) => {
        await page.evaluate(breakCanvas)
        await page.click('.share-button')
        await page.waitForFunction(() => !document.querySelector('.share-button').disabled)
        if (toast) {
          await expectToast(page, toast.text, toast.type)
          assert.ok(consoleLines.some((l) => l.startsWith('生成分享图片失败:')))
        } else {
          await page.waitForTimeout(300)
          assert.equal(await page.locator('.global-toast').count(), 0)
        }
        assert.equal(await page.locator('.modal-dialog').count(), 0)
        assert.equal(await page.locator('.share-button .fa-share-alt').count(), 1)
      }),
    )
  }

  it('a second click while the image is being made does nothing', () =>
    withPage('stats', { script: { get_usage_stats: { ok: summary({}) } } }, async ({ page }) => {
      await page.evaluate(() => {
        window.__objectUrls = 0
        const create = URL.createObjectURL.bind(URL)
        URL.createObjectURL = (blob) => {
          window.__objectUrls += 1
          return create(blob)
        }
      })
      await page.$eval('.share-button', (button) => {
        button.click()
        button.click()
      })
      await page.waitForSelector('.modal-dialog .share-preview-image')
      await page.waitForTimeout(500)
      assert.equal(await page.evaluate(() => window.__objectUrls), 1)
    }),
  )
})
