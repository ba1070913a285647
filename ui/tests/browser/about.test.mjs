// The help and about pages of the settings window in Chromium with the scripted fake bridge:
// the version, the update check, the update dialog with its progress and failures, the
// changelog and the feedback group's dialog.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { showSettingsTab, useBrowser, waitForText } from './support.mjs'

const { withWindow } = useBrowser()

const BASE_SCRIPT = {
  get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
  get_hotwords: { ok: [] },
}

const FOUND = { rid: 3, version: '1.5.0', currentVersion: '1.4.2', body: '', date: null }

function withPage(tab, { script = {} } = {}, body) {
  const options = {
    label: 'settings',
    script: { ...BASE_SCRIPT, ...script },
    appLocale: 'zh',
    locale: 'zh-CN',
    viewport: { width: 1000, height: 760 },
    // The build that names the product's addresses: the pages show their links.
    linked: true,
  }
  return withWindow(options, async (win) => {
    // Nothing leaves the machine: the outside image host answers nothing.
    await win.page.route('https://example.org/**', (route) => route.abort())
    await showSettingsTab(win.page, tab)
    return body(win)
  })
}

const text = async (page, selector) => (await page.textContent(selector)).trim()
const callsOf = async (win, cmd) => (await win.calls()).filter((c) => c.cmd === cmd)

describe('about page', () => {
  it('shows the program version, or 1.0.0 when it cannot be read', async () => {
    for (const [answer, label] of [
      [{ ok: '1.4.2' }, 'Quorin v1.4.2'],
      [{ err: 'version refused' }, 'Quorin v1.0.0'],
    ]) {
      await withPage('about', { script: { 'plugin:app|version': answer } }, async ({ page }) => {
        await waitForText(page, '.version-label', label)
        assert.equal(await text(page, '.update-btn-label'), '检查更新')
      })
    }
  })

  it('a failed check shows the error under the description, never the up-to-date line', () =>
    withPage('about', { script: { 'plugin:updater|check': { err: 'network' } } }, async (win) => {
      const { page, consoleLines } = win
      await page.click('.update-btn')
      await page.waitForSelector('.about-message.error')
      assert.equal(await text(page, '.about-message'), '检查更新 network')
      assert.equal(await text(page, '.update-btn-label'), '检查更新')
      assert.equal(await page.isEnabled('.update-btn'), true)
      assert.equal(await page.locator('.update-dot').count(), 0)
      assert.ok(consoleLines.includes('[updater] 检查更新失败: network'), consoleLines.join('\n'))
    }),
  )

  it('an installation that cannot update itself names the version and the way, with no dialog and no dot', () =>
    withPage('about', { script: { 'plugin:updater|check': { ok: { ...FOUND, selfUpdate: false } } } }, async ({ page }) => {
      await page.click('.update-btn')
      await page.waitForSelector('.about-message.note')
      assert.equal(
        await text(page, '.about-message'),
        '新版本 1.5.0 已发布。此安装方式不能自动更新，请下载并安装新版本的软件包。',
      )
      assert.equal(await page.locator('.modal-title').count(), 0)
      assert.equal(await page.locator('.update-dot').count(), 0)
      assert.equal(await page.locator('.nav-dot').count(), 0)
    }),
  )

  it('without an update server the check is a plain note, not an error', () =>
    withPage('about', { script: { 'plugin:updater|check': { err: '未配置更新服务器' } } }, async ({ page }) => {
      await page.click('.update-btn')
      await page.waitForSelector('.about-message.note')
      assert.equal(await text(page, '.about-message'), '此版本未配置更新服务器，不检查更新。')
      assert.equal(await page.locator('.about-message.error').count(), 0)
    }),
  )

  it('a check that finds nothing says so in the success style', () =>
    withPage('about', { script: { 'plugin:updater|check': { ok: null } } }, async ({ page }) => {
      await page.click('.update-btn')
      await page.waitForSelector('.about-message.success')
      assert.equal(await text(page, '.about-message'), '当前已是最新版本')
    }),
  )

  it('a found update opens the dialog and follows the install until it fails', () =>
    withPage(
      'about',
      { script: { 'plugin:updater|check': { ok: FOUND }, 'plugin:updater|download_and_install': { defer: true } } },
      async (win) => {
        const { page } = win
        await page.click('.update-btn')
        await page.waitForSelector('.update-dialog')
        assert.equal(await text(page, '.modal-title'), '发现新版本 1.5.0')
        assert.equal(await text(page, '.update-notes'), '暂无更新说明')
        await page.waitForSelector('.update-btn .update-dot')
        await page.waitForSelector('.nav-item[data-id=about] .nav-dot')

        await page.click('.btn-update-now')
        await page.waitForFunction(() => window.__FAKE_BRIDGE__.waiting('plugin:updater|download_and_install') === 1)
        const [install] = await callsOf(win, 'plugin:updater|download_and_install')
        assert.equal(install.args.rid, 3)
        const channel = install.args.onEvent
        await page.evaluate((c) => {
          window.__FAKE_BRIDGE__.deliver(c, { event: 'Started', data: { contentLength: 1000 } })
          window.__FAKE_BRIDGE__.deliver(c, { event: 'Progress', data: { chunkLength: 500 } })
        }, channel)
        await waitForText(page, '.progress-text', '下载中... 50%')
        assert.equal(await page.isDisabled('.btn-later'), true)
        assert.equal(await page.isDisabled('.btn-update-now'), true)
        assert.equal(await text(page, '.btn-update-now'), '更新中...')

        // The dark area does not close it while installing; the cross does.
        await page.mouse.click(10, 740)
        assert.equal(await page.locator('.update-dialog').count(), 1)
        await page.click('.modal-close')
        await page.waitForSelector('.update-dialog', { state: 'detached' })

        // Opened again, it shows the install still running; its failure is reported.
        await page.click('.update-btn')
        await waitForText(page, '.progress-text', '下载中... 50%')
        await page.evaluate(() =>
          window.__FAKE_BRIDGE__.settle('plugin:updater|download_and_install', { err: '更新包签名校验失败' }),
        )
        await waitForText(page, '.global-toast', '更新失败: 更新包签名校验失败')
        assert.match(await page.getAttribute('.global-toast', 'class'), /error/)
        assert.equal(await page.locator('.update-dialog').count(), 1)
        assert.equal(await page.isEnabled('.btn-update-now'), true)
        assert.equal(await page.isEnabled('.btn-later'), true)
        assert.equal(await text(page, '.btn-update-now'), '立即更新')
        assert.equal((await callsOf(win, 'plugin:process|restart')).length, 0)

        // Not installing: the dark area closes it.
        await page.mouse.click(10, 740)
        await page.waitForSelector('.update-dialog', { state: 'detached' })
      },
    ),
  )

  it('a running download can be cancelled and tried again', () =>
    withPage(
      'about',
      {
        script: {
          'plugin:updater|check': { ok: FOUND },
          'plugin:updater|download_and_install': { defer: true },
          'plugin:updater|cancel': { ok: null },
        },
      },
      async (win) => {
        const { page } = win
        await page.click('.update-btn')
        await page.waitForSelector('.update-dialog')
        assert.equal(await page.locator('.btn-cancel-update').count(), 0)
        await page.click('.btn-update-now')
        await page.waitForFunction(() => window.__FAKE_BRIDGE__.waiting('plugin:updater|download_and_install') === 1)
        assert.equal(await text(page, '.btn-cancel-update'), '取消下载')

        await page.click('.btn-cancel-update')
        await page.waitForFunction(() => window.__FAKE_BRIDGE__.calls.some((c) => c.cmd === 'plugin:updater|cancel'))
        const [cancel] = await callsOf(win, 'plugin:updater|cancel')
        assert.equal(cancel.args.rid, 3)
        assert.equal(await page.isDisabled('.btn-cancel-update'), true)
        await page.evaluate(() =>
          window.__FAKE_BRIDGE__.settle('plugin:updater|download_and_install', { err: '更新下载已取消' }),
        )
        await waitForText(page, '.global-toast', '已取消下载更新')
        assert.doesNotMatch(await page.getAttribute('.global-toast', 'class'), /error/)
        assert.equal(await page.locator('.btn-cancel-update').count(), 0)
        assert.equal(await page.isEnabled('.btn-update-now'), true)
        assert.equal((await callsOf(win, 'plugin:process|restart')).length, 0)
      },
    ),
  )

  it('the changelog lists fourteen versions, newest first', () =>
    withPage('about', {}, async ({ page }) => {
      await page.click('.changelog-btn')
      await page.waitForSelector('.changelog-entry')
      assert.equal(await page.locator('.changelog-entry').count(), 14)
      const first = page.locator('.changelog-entry').first()
      assert.equal(await first.locator('.changelog-version').textContent(), 'v1.4.2')
      assert.equal(await first.locator('.changelog-date').textContent(), '2026-02-26')
      assert.equal(await first.locator('li').count(), 8)
      assert.equal(await page.locator('.changelog-entry .changelog-version').last().textContent(), 'v1.0.0')
    }),
  )
})

describe('help page', () => {
  it('lists nine questions, the first one the contact item', () =>
    withPage('faq', {}, async ({ page, consoleLines }) => {
      assert.equal(await page.locator('.faq-item').count(), 9)
      assert.equal(await text(page, '.faq-item.contact .faq-question'), '遇到问题如何获取帮助？')
      assert.equal(await page.locator('.faq-item .fa-question-circle').count(), 8)
      assert.ok(consoleLines.includes('[FAQ] 常见问题页面已挂载'))
      assert.equal(await page.locator('.faq-tip').count(), 1)
    }),
  )

  it('the feedback group dialog asks for the QR image of the day and closes only outside its box', () =>
    withPage('faq', {}, async ({ page }) => {
      const today = new Date().toISOString().slice(0, 10)
      await page.click('.group-btn')
      await page.waitForSelector('.group-dialog')
      const src = await page.getAttribute('.group-qr', 'src')
      assert.ok(src.endsWith(`d=${today}`), src)
      assert.equal(await page.getAttribute('.group-qr', 'alt'), '反馈群二维码')
      await page.click('.group-hint')
      assert.equal(await page.locator('.group-dialog').count(), 1)
      await page.mouse.click(10, 740)
      await page.waitForSelector('.group-dialog', { state: 'detached' })
      await page.click('.group-btn')
      await page.click('.group-close')
      await page.waitForSelector('.group-dialog', { state: 'detached' })
    }),
  )
})
