// The settings window in Chromium with the scripted fake bridge: tabs, the dictionary and
// hotword editors, the system page and the speech model view.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, deliver, holdClock, listening, setScript, settle, useBrowser, waitFor, waitForText } from './support.mjs'

const { withWindow } = useBrowser()

const MODELS = [
  { modelType: 'ParaformerChinese', displayName: 'paraformer-large-zh-cn(专用中文模型)', isDownloaded: true },
  { modelType: 'ParaformerEnglish', displayName: 'paraformer-large-en(专用英文模型)', isDownloaded: false },
  { modelType: 'ParaformerChineseContextual', displayName: 'paraformer-large-zh-cn-contextual', isDownloaded: true },
]

const BASE_SCRIPT = {
  get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
  get_hotwords: { ok: [] },
  get_system_settings_snapshot: { ok: { snapshot_version: 1, preference: {} } },
  get_autostart_enabled: { ok: false },
  get_available_asr_models: { ok: MODELS },
  get_current_asr_model_type: { ok: 'ParaformerChinese' },
}

function withSettings({ script = {}, appLocale = 'zh', fakeClock = false } = {}, body) {
  const options = {
    label: 'settings',
    script: { ...BASE_SCRIPT, ...script },
    appLocale,
    locale: 'zh-CN',
    viewport: { width: 1000, height: 760 },
    fakeClock,
  }
  return withWindow(options, async (win) => {
    await win.page.waitForSelector('.settings-container')
    return body(win)
  })
}



async function toast(page) {
  const el = page.locator('.global-toast')
  if ((await el.count()) === 0) return null
  return { text: (await el.textContent()).trim(), type: (await el.getAttribute('class')).replace('global-toast', '').trim() }
}

async function waitForToast(page, text) {
  await page.waitForFunction((t) => document.querySelector('.global-toast')?.textContent.trim() === t, text)
  return toast(page)
}

/** Waits for a toast with this text and checks its kind. */
async function expectToast(page, text, type) {
  assert.deepEqual(await waitForToast(page, text), { text, type })
}


const activeTab = (page) => page.locator('.nav-item.active').getAttribute('data-id')
const activeSubTab = (page) => page.locator('.pane-item.active').getAttribute('data-id')
const sidebarWidth = (page) => page.evaluate(() => document.querySelector('.primary-sidebar').getBoundingClientRect().width)

async function openTab(page, id) {
  await page.click(`.nav-item[data-id=${id}]`)
  if (['dictionary', 'system', 'account', 'stats'].includes(id)) await page.waitForSelector(`.page-scroller[data-page=${id}] > *`)
}

describe('settings shell', () => {
  it('starts on the replace dictionary with the sidebar expanded; collapsing leaves icons with tooltips', () =>
    withSettings({}, async ({ page }) => {
      assert.equal(await activeTab(page), 'dictionary')
      assert.equal(await activeSubTab(page), 'replace_dictionary')
      assert.equal((await page.textContent('.pane-title')).trim(), '替换词典')
      assert.equal(await sidebarWidth(page), 236)
      const labels = await page.locator('.nav-item .nav-label').allTextContents()
      assert.deepEqual(labels, ['词典', '音视频转录', 'AI', '通用', '我的', '统计', '常见问题', '关于'])
      for (const height of await page.locator('.nav-item').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height)))
        assert.ok(height >= 40, String(height))
      assert.equal(await page.locator('.nav-item[title]').count(), 0)
      assert.equal(await page.locator('.titlebar-line').evaluate((e) => e.getBoundingClientRect().left), 1 + 236 + 10 - 1)

      await page.click('.sidebar-toggle')
      await page.waitForFunction(() => document.querySelector('.primary-sidebar').getBoundingClientRect().width === 56)
      assert.equal(await page.locator('.nav-item .nav-label').count(), 0)
      const titles = await page.locator('.nav-item').evaluateAll((els) => els.map((e) => e.title))
      assert.deepEqual(titles, labels)
      assert.equal(await page.getAttribute('.sidebar-toggle', 'title'), '设置')
      await page.waitForFunction(() => document.querySelector('.titlebar-joint').getBoundingClientRect().left === 1 + 56 - 1)
    }),
  )

  it('follows "switch-settings-tab" names and falls back to the replace dictionary for others', () =>
    withSettings({}, async ({ page, consoleLines }) => {
      await listening(page, 'switch-settings-tab')
      await deliver(page, 'switch-settings-tab', 'hotword')
      await page.waitForSelector('.pane-item.active[data-id=proper_nouns]')
      assert.equal(await activeTab(page), 'dictionary')

      await deliver(page, 'switch-settings-tab', 'system')
      await page.waitForSelector('.page-scroller[data-page=system]')
      assert.equal(await activeTab(page), 'system')

      for (const bad of ['Dictionary', '', 5]) {
        await deliver(page, 'switch-settings-tab', 'hotword')
        await page.waitForSelector('.pane-item.active[data-id=proper_nouns]')
        await deliver(page, 'switch-settings-tab', bad)
        await page.waitForSelector('.pane-item.active[data-id=replace_dictionary]')
        assert.equal(await activeTab(page), 'dictionary')
        await waitFor(() => consoleLines.some((l) => l === `[Settings] 未知 switch-settings-tab payload，回退默认页: ${bad}`))
      }
    }),
  )

  it('the widget request opens the model view with its hint once, also when it comes twice', () =>
    withSettings({ fakeClock: true }, async ({ page, clock }) => {
      await listening(page, 'open-system-advanced-settings')
      const request = { source: 'widget_manual_download', requestId: 'r1', ts: 1 }
      // As the widget sends it: twice, 120 ms apart, while another tab is shown.
      await page.evaluate((r) => {
        window.__FAKE_BRIDGE__.deliver('open-system-advanced-settings', r)
        setTimeout(() => window.__FAKE_BRIDGE__.deliver('open-system-advanced-settings', r), 120)
      }, request)
      await page.waitForSelector('.page-scroller[data-page=system] .advanced-settings')
      assert.equal(await activeTab(page), 'system')
      await expectToast(page, '请点击模型右侧“下载”按钮进行手动下载', 'info')
      await clock.fastForward(3500)
      await page.waitForSelector('.global-toast', { state: 'detached' })

      // Already on the system page: the copy after the confirmation changes nothing.
      await page.click('.back-button')
      await deliver(page, 'open-system-advanced-settings', { ...request, requestId: 'r2' })
      await page.waitForSelector('.advanced-settings')
      await waitForToast(page, '请点击模型右侧“下载”按钮进行手动下载')
      await clock.fastForward(3500)
      await page.waitForSelector('.global-toast', { state: 'detached' })
      await deliver(page, 'open-system-advanced-settings', { ...request, requestId: 'r2' })

      await openTab(page, 'stats')
      await openTab(page, 'system')
      await page.waitForSelector('.page-scroller[data-page=system] .settings-list')
      assert.equal(await page.locator('.advanced-settings').count(), 0)
      assert.equal(await toast(page), null)
    }),
  )

  it('ignores malformed open-advanced requests with a warning', () =>
    withSettings({}, async ({ page, consoleLines }) => {
      await listening(page, 'open-system-advanced-settings')
      const bad = [
        { source: 'x', requestId: 'r1', ts: 1 },
        { source: 'widget_manual_download', requestId: 'r1', ts: '1' },
        { source: 'widget_manual_download', requestId: '', ts: 1 },
      ]
      for (const payload of bad) await deliver(page, 'open-system-advanced-settings', payload)
      await deliver(page, 'open-system-advanced-settings', 'r1')
      await waitFor(() => consoleLines.filter((l) => l.startsWith('[Settings] open-system-advanced-settings payload')).length === 4)
      const fieldWarnings = consoleLines.filter((l) => l.startsWith('[Settings] open-system-advanced-settings payload 字段非法:'))
      assert.equal(fieldWarnings.length, 3)
      assert.equal(await activeTab(page), 'dictionary')
      assert.equal(await toast(page), null)
    }),
  )

  it('the title bar minimizes, hides and moves its own window', () =>
    withSettings({ script: { minimize_window: { ok: null }, hide_window: { err: 'no window' } } }, async (win) => {
      const { page, consoleLines } = win
      assert.equal((await page.textContent('.title-text')).trim(), 'quorin')
      const bar = await page.locator('.title-bar').boundingBox()
      assert.equal(bar.height, 34)
      await page.click('.title-button.minimize')
      await page.click('.title-button.close')
      await waitFor(() => consoleLines.some((l) => l === '关闭窗口失败: no window'))
      await page.click('.title-area', { button: 'right' })
      await page.click('.title-area')
      await waitFor(async () => (await callsOf(win, 'plugin:window|start_dragging')).length === 1)
      assert.deepEqual(await callsOf(win, 'minimize_window'), [{ label: 'settings' }])
      assert.deepEqual(await callsOf(win, 'hide_window'), [{ label: 'settings' }])
      assert.deepEqual(await callsOf(win, 'plugin:window|start_dragging'), [{ label: 'settings' }])
      assert.equal(await page.getAttribute('.minimize', 'title'), '最小化')
      assert.equal(await page.getAttribute('.close', 'title'), '关闭')
    }),
  )

  it('marks the about item while an update is available', () =>
    withSettings(
      { script: { 'plugin:updater|check': { ok: { rid: 1, version: '9.9.9', currentVersion: '1.4.2', body: '' } } } },
      async ({ page }) => {
        await page.waitForSelector('.nav-item[data-id=about] .nav-dot')
        assert.equal(await page.locator('.nav-dot').count(), 1)
        await page.click('.sidebar-toggle')
        await page.waitForFunction(() => document.querySelector('.primary-sidebar').getBoundingClientRect().width === 56)
        const item = await page.locator('.nav-item[data-id=about]').boundingBox()
        const dot = await page.locator('.nav-item[data-id=about] .nav-dot').boundingBox()
        assert.deepEqual([item.y + 10, item.x + item.width - 10], [dot.y, dot.x + dot.width])
      },
    ),
  )

  it('shows the tab names in English', () =>
    withSettings({ appLocale: 'en' }, async ({ page }) => {
      assert.equal((await page.textContent('.nav-item[data-id=system] .nav-label')).trim(), 'General')
      assert.equal((await page.textContent('.pane-title')).trim(), 'Dictionary')
    }),
  )
})

describe('replace dictionary', () => {
  async function fillRow(page, index, wrong, correct) {
    await page.locator('.rule-wrong').nth(index).fill(wrong)
    await page.locator('.rule-correct').nth(index).fill(correct)
  }

  it('starts with one empty row and the switch on; saves the rows top to bottom, trimmed and merged', () =>
    withSettings({ script: { save_postprocess_config: { ok: true } } }, async (win) => {
      const { page } = win
      await page.waitForSelector('.rule-row')
      assert.equal(await page.locator('.rule-row').count(), 1)
      assert.deepEqual(await page.locator('.rule-wrong').inputValue(), '')
      assert.equal(await page.isChecked('.case-switch input'), true)

      const columns = await page.$eval('.rule-row', (e) => getComputedStyle(e).gridTemplateColumns.split(' '))
      assert.equal(columns.length, 4)
      assert.equal(columns[0], columns[2])
      assert.deepEqual([columns[1], columns[3]], ['40px', '32px'])
      const box = await page.locator('.case-switch .toggle-switch').boundingBox()
      assert.deepEqual([box.width, box.height], [44, 24])

      await fillRow(page, 0, ' abc ', 'y')
      await page.click('.add-rule')
      await fillRow(page, 0, 'abc', 'x')
      await page.click('.save-rules')
      await expectToast(page, '✓ 保存成功！', 'success')
      assert.deepEqual(await callsOf(win, 'save_postprocess_config'), [
        { payload: { case_insensitive: true, replace_map: { abc: 'y' } } },
      ])
      // Loaded again after the save.
      await waitFor(async () => (await callsOf(win, 'get_postprocess_config')).length === 2)
    }),
  )

  it('Shift+Enter puts a line break into the replacement, Enter alone nothing', () =>
    withSettings({ script: { save_postprocess_config: { ok: true } } }, async (win) => {
      const { page } = win
      await page.locator('.rule-wrong').fill('k')
      const field = page.locator('.rule-correct')
      await field.click()
      await page.keyboard.type('a')
      await page.keyboard.press('Enter')
      await page.keyboard.type('b')
      await page.keyboard.press('Shift+Enter')
      await page.keyboard.type('c')
      await page.locator('.rule-wrong').press('Enter')
      assert.equal(await field.inputValue(), 'ab\nc')
      assert.deepEqual(await callsOf(win, 'save_postprocess_config'), [])
      await page.click('.save-rules')
      await waitForToast(page, '✓ 保存成功！')
      assert.deepEqual((await callsOf(win, 'save_postprocess_config'))[0].payload.replace_map, { k: 'ab\nc' })
    }),
  )

  for (const [name, err, text] of [
    [
      'signed out',
      { code: 1105, errorKey: 'error.auth.unauthorized', message: '未授权的请求，请先登录', details: '请先登录' },
      '未授权的请求，请先登录',
    ],
    [
      'a rule too long',
      { code: 3001, errorKey: 'error.validation.failed', message: `键过长(最大32字符): ${'x'.repeat(33)}` },
      `键过长(最大32字符): ${'x'.repeat(33)}`,
    ],
  ]) {
    it(`a refused save (${name}) shows its text and keeps the rows`, () =>
      withSettings({ script: { save_postprocess_config: { err } } }, async (win) => {
        const { page } = win
        await page.locator('.rule-wrong').fill('因位')
        await page.locator('.rule-correct').fill('因为')
        await page.click('.save-rules')
        await expectToast(page, text, 'error')
        assert.equal(await page.locator('.rule-wrong').inputValue(), '因位')
        assert.equal(await page.locator('.rule-correct').inputValue(), '因为')
        assert.equal((await callsOf(win, 'get_postprocess_config')).length, 1)
        assert.equal(await page.isEnabled('.save-rules'), true)
      }),
    )
  }

  it('shows its texts in English', () =>
    withSettings({ appLocale: 'en' }, async ({ page }) => {
      assert.equal((await page.textContent('.add-rule')).trim(), 'Add Rule')
    }),
  )
})

describe('hotwords', () => {
  const signedIn = { get_cached_user_command: { ok: { email: 'a@b.c', userId: '1', isLoggedIn: true, isOffline: false } } }

  async function openHotwords(page) {
    await page.click('.pane-item[data-id=proper_nouns]')
    await page.waitForSelector('.hotword-grid')
  }

  it('saves trimmed entries without duplicates and loads them again', () =>
    withSettings({ script: { ...signedIn, get_hotwords: { ok: ['A', 'A', 'a', ' '] }, save_hotwords: { ok: null } } }, async (win) => {
      const { page } = win
      await openHotwords(page)
      await page.waitForFunction(() => document.querySelectorAll('.hotword-input').length === 4)
      assert.equal((await page.textContent('.hotword-count')).trim(), '3')
      await page.click('.save-hotwords')
      await expectToast(page, '已保存', 'success')
      assert.deepEqual(await callsOf(win, 'save_hotwords'), [{ hotwords: ['A', 'a'] }])
      await waitFor(async () => (await callsOf(win, 'get_hotwords')).length === 2)
    }),
  )

  it('refuses a word over 20 characters without a call, and saves one of 20', () =>
    withSettings({ script: { ...signedIn, save_hotwords: { ok: null } } }, async (win) => {
      const { page } = win
      await openHotwords(page)
      assert.equal(await page.locator('.hotword-input').count(), 2)
      const twenty = '一二三四五六七八九十一二三四五六七八九十'
      await page.locator('.hotword-input').first().fill(twenty + '多')
      await page.click('.save-hotwords')
      await expectToast(page, '「一二三四五六七八九十...」超过 20 字符限制', 'error')
      assert.deepEqual(await callsOf(win, 'save_hotwords'), [])
      await page.locator('.hotword-input').first().fill(twenty)
      await page.click('.save-hotwords')
      await waitForToast(page, '已保存')
      assert.deepEqual(await callsOf(win, 'save_hotwords'), [{ hotwords: [twenty] }])
    }),
  )

  const FULL = '保存热词文件失败: 磁盘已满'
  it('adds an empty row at the top and shows a failure text word for word', () =>
    withSettings({ script: { ...signedIn, get_hotwords: { ok: ['x', 'y', 'z'] }, save_hotwords: { err: FULL } } }, async (win) => {
      const { page } = win
      await openHotwords(page)
      await page.waitForFunction(() => document.querySelectorAll('.hotword-input').length === 3)
      await page.click('.add-hotword')
      const values = await page.locator('.hotword-input').evaluateAll((els) => els.map((e) => e.value))
      assert.deepEqual(values, ['', '', 'x', 'y', 'z'])
      await page.locator('.hotword-delete').nth(2).click()
      await page.click('.save-hotwords')
      await expectToast(page, FULL, 'error')
      assert.deepEqual(await callsOf(win, 'save_hotwords'), [{ hotwords: ['y', 'z'] }])
    }),
  )

  it('signed out: a banner, a dimmed inert grid, and a login button that leads to the account tab', () =>
    withSettings({ script: { get_hotwords: { ok: ['x'] } } }, async ({ page, consoleLines }) => {
      await openHotwords(page)
      await page.waitForSelector('.login-banner')
      assert.equal((await page.textContent('.login-banner .banner-text')).trim(), '请登录后编辑热词')
      await waitFor(() => consoleLines.some((l) => l.startsWith('[HotwordSettings] 加载状态失败:')))
      for (const selector of ['.hotword-content .editor-toolbar', '.hotword-grid']) {
        const style = await page.$eval(selector, (e) => {
          const computed = getComputedStyle(e)
          return { opacity: computed.opacity, events: computed.pointerEvents }
        })
        assert.deepEqual(style, { opacity: '0.6', events: 'none' }, selector)
      }
      for (const selector of ['.add-hotword', '.save-hotwords', '.hotword-input', '.hotword-delete'])
        assert.equal(await page.isDisabled(selector), true, selector)
      await page.click('.banner-login')
      await page.waitForSelector('.nav-item.active[data-id=account]')
    }),
  )

  it('shows its sub-tab name in English', () =>
    withSettings({ appLocale: 'en' }, async ({ page }) => {
      assert.equal((await page.textContent('.pane-item[data-id=proper_nouns]')).trim(), 'Hotwords')
      await openHotwords(page)
      assert.equal((await page.textContent('.banner-login')).trim(), 'Login')
    }),
  )
})

describe('system settings', () => {
  const switchOf = (page, row) => page.locator(`.setting-card[data-row=${row}] .toggle-switch input`)

  async function openSystem(page) {
    await openTab(page, 'system')
    await page.waitForSelector('.settings-list')
    await listening(page, 'settings-state-updated')
  }

  it('follows newer snapshots only, and applies one without a version', () =>
    withSettings({}, async ({ page }) => {
      await openSystem(page)
      const on = () =>
        page
          .locator('.setting-card .toggle-switch.on')
          .evaluateAll((els) => els.map((e) => e.closest('.setting-card').dataset.row))
      await deliver(page, 'settings-state-updated', { snapshot_version: 7, preference: { filter_filler_words: true } })
      await page.waitForSelector('.setting-card[data-row=filter_filler] .toggle-switch.on')
      await deliver(page, 'settings-state-updated', { snapshot_version: 5, preference: { hold_to_record: true } })
      await deliver(page, 'settings-state-updated', { preference: { mute_on_recording: true } })
      await page.waitForSelector('.setting-card[data-row=mute_on_recording] .toggle-switch.on')
      assert.deepEqual(await on(), ['mute_on_recording'])
      await deliver(page, 'settings-state-updated', { snapshot_version: 8, preference: { save_dataset: true } })
      await page.waitForSelector('.setting-card[data-row=save_dataset] .toggle-switch.on')
      assert.deepEqual(await on(), ['save_dataset'])
    }),
  )

  it('puts a failed switch back: silently for the capsule, with the program text for filler words', () =>
    withSettings(
      {
        script: {
          set_floating_ball_enabled: { err: '写入 ui_settings.json 失败: x' },
          set_filter_filler_words_setting: { err: '写入 ui_settings.json 失败: x' },
        },
      },
      async (win) => {
        const { page, consoleLines } = win
        await openSystem(page)
        await page.click('.setting-card[data-row=floating_ball] .toggle-switch')
        await waitFor(() => consoleLines.some((l) => l.startsWith('设置悬浮球失败，将回滚UI:')))
        assert.equal(await switchOf(page, 'floating_ball').isChecked(), false)
        assert.equal(await toast(page), null)

        await page.click('.setting-card[data-row=filter_filler] .toggle-switch')
        await expectToast(page, '写入 ui_settings.json 失败: x', 'error')
        assert.equal(await switchOf(page, 'filter_filler').isChecked(), false)
        assert.deepEqual(await callsOf(win, 'set_filter_filler_words_setting'), [{ enabled: true }])
      },
    ),
  )

  it('tells the persistent microphone for 3 s and the data set for 4 s', () =>
    withSettings(
      {
        fakeClock: true,
        script: {
          set_keep_microphone_alive_setting: { ok: null },
          set_dataset_settings: { ok: null },
          get_system_settings_snapshot: { ok: { snapshot_version: 1, preference: { save_dataset: true } } },
        },
      },
      async (win) => {
        const { page, clock } = win
        await openSystem(page)
        await holdClock(win)
        await page.click('.setting-card[data-row=keep_mic_alive] .toggle-switch')
        await expectToast(page, '麦克风常驻已开启', 'info')
        await clock.fastForward(2800)
        assert.notEqual(await toast(page), null)
        await clock.fastForward(400)
        await page.waitForSelector('.global-toast', { state: 'detached' })

        await page.waitForSelector('.setting-card[data-row=save_dataset] .toggle-switch.on')
        await page.click('.setting-card[data-row=save_dataset] .toggle-switch')
        await waitForToast(page, '数据集保存已关闭')
        assert.deepEqual(await callsOf(win, 'set_dataset_settings'), [{ payload: { save_dataset: false, dataset_dir: null } }])
        await clock.fastForward(3800)
        assert.notEqual(await toast(page), null)
        await clock.fastForward(400)
        await page.waitForSelector('.global-toast', { state: 'detached' })
      },
    ),
  )

  it('records a new hotkey, refuses a lone Ctrl under the row and keeps capturing', () =>
    withSettings({ script: { set_recording_hotkey: { ok: true } } }, async (win) => {
      const { page, consoleLines } = win
      await openSystem(page)
      // Without the capability command the default label stays.
      await waitFor(() => consoleLines.some((l) => l.startsWith('读取录音快捷键失败，使用默认值:')))
      assert.equal((await page.textContent('.hotkey-button')).trim(), 'F2')
      await page.click('.hotkey-button')
      assert.equal((await page.textContent('.hotkey-button')).trim(), '请按下新的快捷键...')
      await page.keyboard.press('Control')
      await page.waitForSelector('.hotkey-error')
      assert.equal((await page.textContent('.hotkey-error')).trim(), '单修饰键仅支持 Alt，Ctrl 不受支持')
      assert.equal(await page.locator('.hotkey-button.capturing').count(), 1)
      await page.keyboard.press('Control+Alt+KeyA')
      await page.waitForFunction(() => document.querySelector('.hotkey-button').textContent.trim() === 'Ctrl+Alt+A')
      assert.deepEqual(await callsOf(win, 'set_recording_hotkey'), [{ payload: { hotkey: 'Ctrl+Alt+A' } }])
      assert.equal(await page.locator('.hotkey-error').count(), 0)
    }),
  )

  it('shows a refused hotkey under the row and lets the user press another', () =>
    withSettings(
      {
        script: {
          set_recording_hotkey: { err: '快捷键 control+alt+KeyB 已被模板「翻译」占用' },
          get_recording_hotkey: { ok: { current: 'F8' } },
        },
      },
      async ({ page }) => {
        await openSystem(page)
        await page.waitForFunction(() => document.querySelector('.hotkey-button').textContent.trim() === 'F8')
        await page.click('.hotkey-button')
        await page.keyboard.press('Control+Alt+KeyB')
        await page.waitForSelector('.hotkey-error')
        assert.equal((await page.textContent('.hotkey-error')).trim(), '快捷键 control+alt+KeyB 已被模板「翻译」占用')
        assert.equal((await page.textContent('.hotkey-button')).trim(), '请按下新的快捷键...')
        await page.keyboard.press('Escape')
        assert.equal((await page.textContent('.hotkey-button')).trim(), 'F8')
      },
    ),
  )

  it('switches the language at once and stores it', () =>
    withSettings({}, async ({ page }) => {
      await openSystem(page)
      await page.selectOption('.language-select', 'en')
      await waitForText(page, '[data-row=hotkey] .setting-label', 'Recording Shortcuts')
      assert.equal((await page.textContent('.nav-item[data-id=system] .nav-label')).trim(), 'General')
      assert.equal(await page.evaluate(() => localStorage.getItem('app-locale')), 'en')
      // Whole pixels: the page may still be ending its fade, a transform that leaves a hair.
      const box = await page.locator('[data-row=hold_to_talk] .toggle-switch').boundingBox()
      assert.deepEqual([Math.round(box.width), Math.round(box.height)], [44, 24])
    }),
  )

  it('draws the language choice as a field of the page, not as the toolkit button', () =>
    withSettings({}, async ({ page }) => {
      await openSystem(page)
      const style = await page.$eval('.language-select', (el) => {
        const s = getComputedStyle(el)
        return [s.appearance, s.backgroundColor, s.borderTopColor, s.borderTopLeftRadius, s.backgroundImage.startsWith('url(')]
      })
      assert.deepEqual(style, ['none', 'rgb(249, 250, 251)', 'rgb(209, 213, 219)', '6px', true])
    }),
  )
})

describe('scrolling pages', () => {
  // A scrollbar drawn over the content (as the web view draws it) must not cover the cards.
  for (const [tab, scroller, cards] of [
    ['system', '.system-settings', '.setting-card'],
    ['faq', '.faq-page', '.faq-item'],
  ]) {
    it(`leave room for the scrollbar beside the cards of ${tab}`, () =>
      withSettings({}, async ({ page }) => {
        await page.click(`.nav-item[data-id=${tab}]`)
        await page.waitForSelector(`${scroller} ${cards}`)
        const room = await page.$eval(
          scroller,
          (el, selector) => {
            const box = el.getBoundingClientRect()
            const inner = box.left + el.clientLeft + el.clientWidth
            const rights = Array.from(el.querySelectorAll(selector)).map((c) => c.getBoundingClientRect().right)
            return { scrolls: el.scrollHeight > el.clientHeight, least: Math.min(...rights.map((r) => inner - r)) }
          },
          cards,
        )
        assert.equal(room.scrolls, true)
        assert.ok(room.least >= 8, `only ${room.least} px between the cards and the scrollbar's place`)
      }),
    )
  }
})

describe('speech models', () => {
  async function openModels(page) {
    await openTab(page, 'system')
    await page.click('.advanced-entry')
    await page.waitForSelector('.model-row[data-model=ParaformerChinese].selected')
    await listening(page, 'model-download-progress')
  }
  const row = (model) => `.model-row[data-model=${model}]`
  const actionText = async (page, model) => (await page.textContent(`${row(model)} .model-action`)).trim()

  it('asks to download a missing model first; the selected model cannot be deleted', () =>
    withSettings({}, async (win) => {
      const { page } = win
      await openModels(page)
      await page.click(`${row('ParaformerEnglish')} .model-name`)
      await expectToast(page, '请先下载模型', 'info')
      assert.deepEqual(await callsOf(win, 'set_asr_model_type'), [])
      const current = page.locator(`${row('ParaformerChinese')} .model-action`)
      assert.equal(await current.isDisabled(), true)
      assert.equal(await current.getAttribute('title'), '无法删除当前选中的模型')
      assert.equal(await page.getAttribute(`${row('ParaformerChineseContextual')} .model-action`, 'title'), '删除模型')
      assert.equal(await page.$eval(row('ParaformerEnglish'), (e) => getComputedStyle(e).opacity), '0.7')
      assert.equal(await page.$eval(row('ParaformerChinese'), (e) => getComputedStyle(e).opacity), '1')
    }),
  )

  it('downloads with a percentage that stays with the model view and reaches 100 % only at the end', () =>
    withSettings(
      {
        script: {
          download_model_by_type: { defer: true },
          get_available_asr_models: { ok: MODELS.map((m) => ({ ...m, isDownloaded: m.modelType === 'ParaformerChinese' })) },
        },
      },
      async (win) => {
        const { page } = win
        await openModels(page)
        await page.click(`${row('ParaformerEnglish')} .model-action`)
        await waitForToast(page, '开始下载模型...')
        assert.equal(await actionText(page, 'ParaformerEnglish'), '0%')
        await deliver(page, 'model-download-progress', { modelId: 'm/f', downloadedBytes: 50, totalBytes: 100 })
        await waitForText(page, `${row('ParaformerEnglish')} .model-action`, '50%')

        // Nothing else starts meanwhile.
        await page.click(`${row('ParaformerChineseContextual')} .model-action`)
        assert.equal((await callsOf(win, 'download_model_by_type')).length, 1)

        // Leaving the view and the tab keeps the download.
        await page.click('.back-button')
        await openTab(page, 'stats')
        await openModels(page)
        assert.equal(await actionText(page, 'ParaformerEnglish'), '50%')
        assert.equal(await page.isDisabled(`${row('ParaformerEnglish')} .model-action`), true)

        await deliver(page, 'model-download-progress', { modelId: 'm/f', downloadedBytes: 7 })
        await waitForText(page, `${row('ParaformerEnglish')} .model-action`, '99%')
        await deliver(page, 'model-download-progress', { modelId: 'm/f', downloadedBytes: 100, totalBytes: 100 })
        await deliver(page, 'model-download-progress', { modelId: 'm/f', downloadedBytes: 10, totalBytes: 100 })
        await waitForText(page, `${row('ParaformerEnglish')} .model-action`, '10%')
        await deliver(page, 'model-download-progress', { modelId: 'm/f', downloadedBytes: 100, totalBytes: 100 })
        await waitForText(page, `${row('ParaformerEnglish')} .model-action`, '99%')

        await setScript(page, 'get_available_asr_models', { defer: true })
        assert.equal(await settle(page, 'download_model_by_type', { ok: '/models/en' }), true)
        await waitForText(page, `${row('ParaformerEnglish')} .model-action`, '100%')
        await expectToast(page, '模型下载完成', 'success')
        // The view that started the download reloads, then the one on screen.
        await page.waitForFunction(() => window.__FAKE_BRIDGE__.waiting('get_available_asr_models') === 1)
        const downloaded = MODELS.map((m) => ({ ...m, isDownloaded: true }))
        await setScript(page, 'get_available_asr_models', { ok: downloaded })
        await settle(page, 'get_available_asr_models', { ok: downloaded })
        await waitForText(page, `${row('ParaformerEnglish')} .model-action`, '删除')
        assert.deepEqual(await callsOf(win, 'download_model_by_type'), [{ modelType: 'ParaformerEnglish' }])
      },
    ),
  )

  it('shows why a deletion and a choice were refused; a refused choice goes back', () =>
    withSettings(
      {
        script: {
          delete_asr_model: { err: '正在录音中，无法删除模型' },
          set_asr_model_type: { err: '写入 ui_settings.json 失败: x' },
        },
      },
      async (win) => {
        const { page } = win
        await openModels(page)
        await page.click(`${row('ParaformerChineseContextual')} .model-action`)
        await expectToast(page, '正在录音中，无法删除模型', 'error')
        assert.deepEqual(await callsOf(win, 'delete_asr_model'), [{ modelType: 'ParaformerChineseContextual' }])

        await page.click(`${row('ParaformerChineseContextual')} .model-radio`)
        await expectToast(page, '保存失败', 'error')
        assert.deepEqual(await callsOf(win, 'set_asr_model_type'), [{ modelType: 'ParaformerChineseContextual' }])
        await page.waitForSelector(`${row('ParaformerChinese')}.selected`)
        assert.equal(await page.locator('.model-row.selected').count(), 1)
      },
    ),
  )

  it('a successful choice asks for a restart and offers it; the view reads English too', () =>
    withSettings({ appLocale: 'en', script: { set_asr_model_type: { ok: null }, 'plugin:process|restart': { ok: null } } }, async (win) => {
      const { page } = win
      await openModels(page)
      assert.equal((await page.textContent('.model-heading')).trim(), 'ASR Model')
      await page.click(`${row('ParaformerChineseContextual')} .model-name`)
      await expectToast(page, 'Model changed. Restart required.', 'success')
      await page.waitForSelector(`${row('ParaformerChineseContextual')}.selected`)
      assert.equal(await page.getAttribute('.folder-button', 'title'), 'Open Model Folder')
      assert.equal((await page.textContent('.restart-notice span')).trim(), 'Model changed. Restart required.')
      await page.click('.restart-notice .restart-now')
      await waitFor(async () => (await callsOf(win, 'plugin:process|restart')).length === 1)
      // Back on the model the program runs with, nothing waits for a restart.
      await page.click(`${row('ParaformerChinese')} .model-name`)
      await page.waitForSelector('.restart-notice', { state: 'detached' })
    }),
  )
})
