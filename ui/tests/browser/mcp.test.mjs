// The MCP panel of the AI tab in Chromium with the scripted fake bridge and a fake clock: the
// status reads, the badge, the switch with its failures, the guide link and the narrow layout.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { holdClock, launchBrowser, openWindow, startLinkedServer, waitFor } from './support.mjs'

let server
let browser

before(async () => {
  // The build that names a web site: the page links to its guide.
  server = await startLinkedServer()
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

const STOPPED = { running: false, port: 36058, error: null }
const RUNNING = { running: true, port: 36058, error: null }

const BASE_SCRIPT = {
  get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
  get_mcp_config: { ok: { enabled: false, port: 36058 } },
  get_mcp_status: { ok: STOPPED },
  save_mcp_config: { ok: null },
  start_mcp_server: { ok: null },
  stop_mcp_server: { ok: null },
  'plugin:shell|open': { ok: null },
}

/** The settings window on the AI tab's MCP sub-page, with the page's clock under the test's hand. */
async function withPanel({ script = {}, appLocale = 'zh', viewport } = {}, body) {
  const win = await openWindow(browser, server.origin, {
    label: 'settings',
    script: { ...BASE_SCRIPT, ...script },
    appLocale,
    locale: 'zh-CN',
    viewport: viewport ?? { width: 1000, height: 760 },
    fakeClock: true,
  })
  try {
    const { page } = win
    await page.waitForSelector('.settings-container')
    await page.click('.nav-item[data-id=ai]')
    await page.waitForSelector('.page-scroller[data-page=ai] > *')
    // From here the page's time moves only when the test moves it.
    await holdClock(win)
    await page.click('.pane-item[data-id=mcp]')
    await page.waitForSelector('.ai-mcp-panel')
    return await body(win)
  } finally {
    await win.close()
  }
}

const callsOf = async (win, cmd) => (await win.calls()).filter((c) => c.cmd === cmd).map((c) => c.args)
const commands = async (win) =>
  (await win.calls()).map((c) => c.cmd).filter((cmd) => !cmd.startsWith('plugin:event|') && cmd.includes('mcp'))
const setScript = (page, cmd, entry) =>
  page.evaluate(([c, e]) => {
    window.__FAKE_BRIDGE__.script[c] = e
  }, [cmd, entry])
const settle = (page, cmd, answer) => page.evaluate(([c, a]) => window.__FAKE_BRIDGE__.settle(c, a), [cmd, answer])
const badge = async (page) => (await page.textContent('.mcp-badge')).trim()
const switchOn = (page) => page.isChecked('.mcp-switch input')

async function expectToast(page, text, type) {
  await page.waitForFunction((t) => document.querySelector('.global-toast')?.textContent.trim() === t, text)
  const kind = (await page.getAttribute('.global-toast', 'class')).replace('global-toast', '').trim()
  assert.equal(kind, type, text)
}

describe('MCP panel', () => {
  it('reads the configuration, then the status at once and every 3 s while it is shown', () =>
    withPanel({}, async (win) => {
      const { page, clock } = win
      await waitFor(async () => (await callsOf(win, 'get_mcp_status')).length === 1)
      assert.deepEqual(await commands(win), ['get_mcp_config', 'get_mcp_status'])
      assert.equal(await badge(page), '已停止')
      assert.equal(await switchOn(page), false)

      await clock.fastForward(2900)
      assert.equal((await callsOf(win, 'get_mcp_status')).length, 1)
      await clock.fastForward(100)
      await waitFor(async () => (await callsOf(win, 'get_mcp_status')).length === 2)
      // A server started elsewhere shows at the next read.
      await setScript(page, 'get_mcp_status', { ok: RUNNING })
      await clock.fastForward(3000)
      await waitFor(async () => (await callsOf(win, 'get_mcp_status')).length === 3)
      await page.waitForFunction(() => document.querySelector('.mcp-badge.running'))
      assert.equal(await badge(page), '运行中 (端口: 36058)')

      // Leaving the sub-page stops the reads.
      await page.click('.pane-item[data-id=model_service]')
      await page.waitForSelector('.ai-mcp-panel', { state: 'detached' })
      await clock.fastForward(9000)
      assert.equal((await callsOf(win, 'get_mcp_status')).length, 3)
    }),
  )

  it('shows the saved switch and the running server with its port', () =>
    withPanel(
      { script: { get_mcp_config: { ok: { enabled: true, port: 40000 } }, get_mcp_status: { ok: { running: true } } } },
      async ({ page }) => {
        await page.waitForFunction(() => document.querySelector('.mcp-badge.running'))
        assert.equal(await badge(page), '运行中 (端口: 36058)')
        assert.equal(await switchOn(page), true)
        assert.equal((await page.textContent('.ai-subpage-title')).trim(), 'MCP 服务')
        assert.equal((await page.textContent('.mcp-setting-label')).trim(), '启用 MCP 服务')
        assert.equal((await page.textContent('.mcp-setting-desc')).trim(), '供 AI Agent 调用转录功能，查看使用教程')
        assert.equal(await page.locator('.mcp-badge .fa-check-circle').count(), 1)
      },
    ),
  )

  it('a failed configuration read leaves the switch off; the first status comes from the timer', () =>
    withPanel({ script: { get_mcp_config: { err: '解析配置文件失败: missing field `port`' } } }, async (win) => {
      const { page, clock } = win
      await waitFor(() => win.consoleLines.some((l) => l.startsWith('加载 MCP 配置失败:')))
      assert.equal(await switchOn(page), false)
      assert.equal((await callsOf(win, 'get_mcp_status')).length, 0)
      await clock.fastForward(3000)
      await waitFor(async () => (await callsOf(win, 'get_mcp_status')).length === 1)
    }),
  )

  it('switching on saves, starts, reads the status and says so; the switch waits meanwhile', () =>
    withPanel({ script: { start_mcp_server: { defer: true } } }, async (win) => {
      const { page } = win
      await waitFor(async () => (await callsOf(win, 'get_mcp_status')).length === 1)
      await page.click('.mcp-switch .toggle-switch')
      await waitFor(async () => (await callsOf(win, 'start_mcp_server')).length === 1)
      assert.deepEqual(await callsOf(win, 'save_mcp_config'), [{ enabled: true }])
      assert.equal(await page.isDisabled('.mcp-switch input'), true)
      assert.equal(await page.locator('.mcp-switch').evaluate((e) => getComputedStyle(e).opacity), '0.5')
      assert.equal(await switchOn(page), true)

      await setScript(page, 'get_mcp_status', { ok: RUNNING })
      assert.equal(await settle(page, 'start_mcp_server', { ok: null }), true)
      await expectToast(page, 'MCP 服务已启动', 'success')
      await page.waitForFunction(() => document.querySelector('.mcp-badge.running'))
      assert.equal(await page.isDisabled('.mcp-switch input'), false)
      assert.deepEqual((await commands(win)).slice(2), ['save_mcp_config', 'start_mcp_server', 'get_mcp_status'])
    }),
  )

  it('switching on while the server already runs shows the refusal and puts the switch back', () =>
    withPanel({ script: { start_mcp_server: { err: 'MCP 服务已在运行' } } }, async (win) => {
      const { page } = win
      await waitFor(async () => (await callsOf(win, 'get_mcp_status')).length === 1)
      await page.click('.mcp-switch .toggle-switch')
      await expectToast(page, 'MCP 服务已在运行', 'error')
      await waitFor(async () => (await switchOn(page)) === false)
      assert.deepEqual(await callsOf(win, 'save_mcp_config'), [{ enabled: true }])
      assert.ok(win.consoleLines.some((l) => l.startsWith('MCP 服务操作失败:')))
      assert.equal(await page.isDisabled('.mcp-switch input'), false)
    }),
  )

  it('switching off stops the server, and a refusal puts the switch back on', () =>
    withPanel(
      { script: { get_mcp_config: { ok: { enabled: true, port: 36058 } }, get_mcp_status: { ok: RUNNING } } },
      async (win) => {
        const { page } = win
        await page.waitForFunction(() => document.querySelector('.mcp-badge.running'))
        await setScript(page, 'get_mcp_status', { ok: STOPPED })
        await page.click('.mcp-switch .toggle-switch')
        await expectToast(page, 'MCP 服务已停止', 'success')
        await page.waitForFunction(() => document.querySelector('.mcp-badge.stopped'))
        assert.deepEqual(await callsOf(win, 'save_mcp_config'), [{ enabled: false }])
        assert.equal(await switchOn(page), false)

        await setScript(page, 'stop_mcp_server', { err: 'MCP 服务未在运行' })
        await page.click('.mcp-switch .toggle-switch')
        await expectToast(page, 'MCP 服务已启动', 'success')
        await page.click('.mcp-switch .toggle-switch')
        await expectToast(page, 'MCP 服务未在运行', 'error')
        await waitFor(async () => (await switchOn(page)) === true)
      },
    ),
  )

  it('a failure without a text shows the generic message', () =>
    withPanel({ script: { save_mcp_config: { err: null } } }, async (win) => {
      const { page } = win
      await waitFor(async () => (await callsOf(win, 'get_mcp_status')).length === 1)
      await page.click('.mcp-switch .toggle-switch')
      await expectToast(page, '操作失败，请重试', 'error')
      assert.equal(await switchOn(page), false)
      assert.deepEqual(await callsOf(win, 'start_mcp_server'), [])
    }),
  )

  it('the guide link opens the MCP guide with the system browser', () =>
    withPanel({}, async (win) => {
      await win.page.click('.mcp-guide-link')
      await waitFor(async () => (await callsOf(win, 'plugin:shell|open')).length === 1)
      assert.deepEqual(await callsOf(win, 'plugin:shell|open'), [{ path: 'https://example.org/docs/mcp', with: null }])
    }),
  )

  it('stacks the row on a narrow window, with the switch on the right', () =>
    withPanel({ viewport: { width: 600, height: 700 } }, async ({ page }) => {
      const row = await page.locator('.mcp-setting-row').boundingBox()
      const text = await page.locator('.mcp-setting-text').boundingBox()
      const toggle = await page.locator('.mcp-switch').boundingBox()
      assert.ok(toggle.y >= text.y + text.height, JSON.stringify({ text, toggle }))
      assert.ok(Math.abs(toggle.x + toggle.width - (row.x + row.width - 16)) <= 1, JSON.stringify({ row, toggle }))
    }),
  )

  it('speaks English', () =>
    withPanel({ appLocale: 'en', script: { get_mcp_status: { ok: RUNNING } } }, async ({ page }) => {
      await page.waitForFunction(() => document.querySelector('.mcp-badge.running'))
      assert.equal(await badge(page), 'Running (Port: 36058)')
      assert.equal((await page.textContent('.mcp-setting-label')).trim(), 'Enable MCP Service')
      assert.equal(
        (await page.textContent('.mcp-setting-desc')).trim(),
        'Allow AI Agents to call transcription features, View Usage Guide',
      )
    }),
  )
})
