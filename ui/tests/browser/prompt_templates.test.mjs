// The prompt templates page of the settings window in Chromium with the scripted fake bridge:
// the rows and their badges, saving, the shortcut capture, deleting and the service test.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, openWindow, startLinkedServer, waitFor } from './support.mjs'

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

const PROVIDERS = [
  {
    id: 'deepseek',
    display_name: 'DeepSeek',
    base_url: 'https://api.deepseek.com/v1',
    api_key: 'sk-1',
    is_enabled: false,
    models: [
      { id: 'm1', display_name: 'DeepSeek Chat', api_model_name: 'deepseek-chat', is_enabled: true, max_tokens: null, default_temperature: null, supports_vision: false, sort_order: 0 },
    ],
    created_at: 0,
  },
]

const template = (id, name, extra = {}) => ({
  id,
  name,
  content: `${name}的提示词`,
  ...extra,
  timeout_ms: 5000,
  is_builtin: false,
  sort_order: 0,
  created_at: 1,
  updated_at: 1,
})

const TEMPLATES = [
  { ...template('default', '纠错模式'), is_builtin: true },
  template('prompt_2', '翻译', { shortcut: 'shift+control+KeyT', provider_id: 'deepseek', model_id: 'm1' }),
  template('prompt_3', '旧供应商', { provider_id: 'gone', model_id: 'old' }),
]

const BASE_SCRIPT = {
  get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
  list_providers: { ok: PROVIDERS },
  list_prompt_templates: { ok: TEMPLATES },
  get_hotkey_capabilities: { ok: { single_modifiers: ['Alt'] } },
}

/** The settings window on the prompt templates page, with the toasts shown written down. */
async function withTemplates({ script = {} } = {}, body) {
  const win = await openWindow(browser, server.origin, {
    label: 'settings',
    script: { ...BASE_SCRIPT, ...script },
    appLocale: 'zh',
    locale: 'zh-CN',
    viewport: { width: 1000, height: 760 },
  })
  try {
    const { page } = win
    await page.waitForSelector('.settings-container')
    await page.click('.nav-item[data-id=ai]')
    await page.waitForSelector('.ai-prompt-template-manager')
    await page.evaluate(() => {
      window.__TOASTS__ = []
      new MutationObserver(() => {
        const toast = document.querySelector('.global-toast')
        const text = toast?.textContent.trim()
        if (text && window.__TOASTS__[window.__TOASTS__.length - 1] !== text) window.__TOASTS__.push(text)
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    return await body(win)
  } finally {
    await win.close()
  }
}

const callsOf = async (win, cmd) => (await win.calls()).filter((c) => c.cmd === cmd).map((c) => c.args)
const setScript = (page, cmd, entry) =>
  page.evaluate(([c, e]) => {
    window.__FAKE_BRIDGE__.script[c] = e
  }, [cmd, entry])
const toasts = (page) => page.evaluate(() => window.__TOASTS__)

async function expectToast(page, text, type) {
  await page.waitForFunction((t) => document.querySelector('.global-toast')?.textContent.trim() === t, text)
  const kind = (await page.getAttribute('.global-toast', 'class')).replace('global-toast', '').trim()
  assert.equal(kind, type, text)
}

const row = (id) => `.template-card[data-row="${id}"]`

async function openRow(page, id) {
  await page.click(`${row(id)} .template-header`)
  await page.waitForSelector(`${row(id)} .template-editor`)
}

const badges = (page, id) =>
  page.locator(`${row(id)} .template-badges .badge`).evaluateAll((els) => els.map((e) => [e.className.replace('badge ', ''), e.textContent.trim()]))

describe('prompt templates page', () => {
  it('is the AI tab first sub-page and lists the templates with their badges', () =>
    withTemplates({}, async (win) => {
      const { page } = win
      await page.waitForSelector(row('prompt_3'))
      assert.equal(await page.locator('.pane-item.active').getAttribute('data-id'), 'prompt_management')
      assert.equal((await page.textContent('.ai-subpage-title')).trim(), '提示词管理')
      assert.equal((await page.textContent('.ai-guide-card .guide-text')).trim(), '如何写好提示词？')
      const names = await page.locator('.template-name').allTextContents()
      assert.deepEqual(names, ['纠错模式', '翻译', '旧供应商'])
      assert.equal((await page.textContent(`${row('default')} .badge-builtin`)).trim(), '内置')
      assert.deepEqual(await badges(page, 'default'), [['badge-pure', '纯转录']])
      assert.deepEqual(await badges(page, 'prompt_2'), [
        ['badge-shortcut', 'Ctrl+Shift+T'],
        ['badge-provider', 'DeepSeek'],
        ['badge-model', 'DeepSeek Chat'],
      ])
      assert.deepEqual(await badges(page, 'prompt_3'), [
        ['badge-provider', 'gone'],
        ['badge-model', 'old'],
      ])

      await page.click('.ai-guide-card .guide-link')
      await waitFor(async () => (await callsOf(win, 'plugin:shell|open')).length === 1)
      const [opened] = await callsOf(win, 'plugin:shell|open')
      assert.match(opened.path, /\/docs\/prompt-guide$/)
    }),
  )

  it('shows the empty state until a row is added; a new row starts blank and focused', () =>
    withTemplates({ script: { list_prompt_templates: { ok: [] } } }, async ({ page }) => {
      await page.waitForSelector('.empty-state')
      assert.equal((await page.textContent('.empty-state')).trim(), '暂无模板，点击右上角添加')
      await page.click('.add-template')
      await page.waitForSelector('.template-card.is-new .template-editor')
      assert.equal(await page.locator('.empty-state').count(), 0)
      assert.equal((await page.textContent('.template-card.is-new .template-name')).trim(), '模板名称')
      assert.equal((await page.textContent('.template-card.is-new .badge-new')).trim(), '新建')
      assert.ok(await page.$eval('.template-card.is-new .input-name', (e) => e === document.activeElement))
      assert.equal(await page.inputValue('.template-card.is-new .input-timeout'), '5000')
      assert.ok(await page.$eval('.template-card.is-new .select-model', (e) => e.disabled))
      await page.fill('.template-card.is-new .input-name', '会议纪要')
      assert.equal((await page.textContent('.template-card.is-new .template-name')).trim(), '会议纪要')
      await page.click('.template-card.is-new .cancel-template')
      await page.waitForSelector('.empty-state')
    }),
  )

  it('saving a new row sends its fields as they are and turns it into the stored row', () =>
    withTemplates({ script: { list_prompt_templates: { ok: [] } } }, async (win) => {
      const { page } = win
      const stored = template('prompt_9', '会议纪要')
      await setScript(page, 'create_prompt_template', { ok: stored })
      await page.click('.add-template')
      await page.fill('.template-card.is-new .input-name', '会议纪要')
      await page.click('.template-card.is-new .save-template')
      await expectToast(page, '请填写名称和提示词内容', 'error')
      assert.deepEqual(await callsOf(win, 'create_prompt_template'), [])

      await page.fill('.template-card.is-new .input-content', '整理成纪要')
      await setScript(page, 'list_prompt_templates', { ok: [{ ...stored, content: '整理成纪要' }] })
      await page.click('.template-card.is-new .save-template')
      await expectToast(page, '保存成功', 'success')
      const sent = await callsOf(win, 'create_prompt_template')
      assert.equal(
        JSON.stringify(sent),
        JSON.stringify([
          { req: { name: '会议纪要', content: '整理成纪要', shortcut: null, provider_id: null, model_id: null, timeout_ms: 5000 } },
        ]),
      )
      assert.deepEqual(await callsOf(win, 'validate_prompt_shortcut'), [])
      await page.waitForSelector(`${row('prompt_9')} .template-editor`)
      assert.equal(await page.locator('.template-card.is-new').count(), 0)
      assert.equal(await page.inputValue(`${row('prompt_9')} .input-content`), '整理成纪要')
      assert.ok(await page.$eval(`${row('prompt_9')} .save-template`, (e) => !e.disabled))
    }),
  )

  it('a captured shortcut that the validator refuses is not saved', () =>
    withTemplates({ script: { validate_prompt_shortcut: { ok: false } } }, async (win) => {
      const { page } = win
      await openRow(page, 'default')
      await page.click(`${row('default')} .input-shortcut`)
      await page.keyboard.press('Control+Shift+KeyK')
      await page.waitForFunction(
        (sel) => document.querySelector(sel).value === 'Ctrl+Shift+K',
        `${row('default')} .input-shortcut`,
      )
      assert.ok(await page.$eval(`${row('default')} .input-shortcut`, (e) => e !== document.activeElement))
      await page.click(`${row('default')} .save-template`)
      await expectToast(page, '该快捷键已被占用，请更换', 'error')
      assert.deepEqual(await callsOf(win, 'validate_prompt_shortcut'), [{ shortcut: 'Ctrl+Shift+K', excludeId: 'default' }])
      assert.deepEqual(await callsOf(win, 'update_prompt_template'), [])
      assert.ok(await page.$eval(`${row('default')} .save-template`, (e) => !e.disabled))

      // Saved with the shortcut cleared, the stored template is sent whole.
      await page.click(`${row('default')} .clear-shortcut`)
      await setScript(page, 'update_prompt_template', { ok: TEMPLATES[0] })
      await page.click(`${row('default')} .save-template`)
      await expectToast(page, '保存成功', 'success')
      assert.equal(
        JSON.stringify(await callsOf(win, 'update_prompt_template')),
        JSON.stringify([
          { req: { id: 'default', name: '纠错模式', content: '纠错模式的提示词', shortcut: null, provider_id: null, model_id: null, timeout_ms: 5000 } },
        ]),
      )
    }),
  )

  it('capture errors keep the capture going; Alt alone and a side button are taken', () =>
    withTemplates({}, async ({ page }) => {
      const field = `${row('default')} .input-shortcut`
      await openRow(page, 'default')
      await page.click(field)
      await page.keyboard.press('Shift')
      await expectToast(page, '暂不支持将 Shift 作为单独快捷键', 'error')
      await page.keyboard.press('Control')
      await expectToast(page, '单修饰键仅支持 Alt，Ctrl 不受支持', 'error')
      await page.keyboard.press('Alt')
      await page.waitForFunction((sel) => document.querySelector(sel).value === 'Alt', field)

      await page.click(field)
      await page.keyboard.press('Escape')
      assert.ok(await page.$eval(field, (e) => e !== document.activeElement))
      assert.equal(await page.inputValue(field), 'Alt')

      await page.click(field)
      await page.dispatchEvent(field, 'mousedown', { button: 1 })
      assert.equal(await page.inputValue(field), 'Alt', 'the middle button is not a template shortcut')
      await page.dispatchEvent(field, 'mousedown', { button: 3 })
      await page.waitForFunction((sel) => document.querySelector(sel).value === 'MouseSide1', field)
    }),
  )

  it('a slow success followed by a fast failure leaves the error icon; both toasts show', () =>
    withTemplates({ script: { test_api_key: { defer: true } } }, async (win) => {
      const { page } = win
      await openRow(page, 'prompt_2')
      await page.click(`${row('prompt_2')} .test-link`)
      await page.waitForFunction((sel) => document.querySelector(sel).textContent.trim() === '测试中...', `${row('prompt_2')} .test-link`)
      await setScript(page, 'test_api_key', { err: 'API Key无效，请检查配置' })
      await page.click(`${row('prompt_2')} .test-link`)
      await expectToast(page, '测试失败: API Key无效，请检查配置', 'error')
      await page.waitForSelector(`${row('prompt_2')} .test-error`)
      assert.ok(await page.evaluate(() => window.__FAKE_BRIDGE__.settle('test_api_key', { ok: null })))
      await expectToast(page, '测试成功', 'success')
      assert.equal(await page.locator(`${row('prompt_2')} .test-error`).count(), 1)
      assert.equal(await page.locator(`${row('prompt_2')} .test-ok`).count(), 0)
      assert.deepEqual(await toasts(page), ['测试失败: API Key无效，请检查配置', '测试成功'])
      assert.deepEqual(await callsOf(win, 'test_api_key'), [
        { provider: 'deepseek', apiKey: 'sk-1', model: 'deepseek-chat' },
        { provider: 'deepseek', apiKey: 'sk-1', model: 'deepseek-chat' },
      ])

      // Another provider clears the model and hides the test link.
      await page.selectOption(`${row('prompt_2')} .select-provider`, { label: '无（纯转录）' })
      await page.waitForSelector(`${row('prompt_2')} .test-link`, { state: 'detached' })
      assert.equal(await page.locator(`${row('prompt_2')} .test-error`).count(), 0)
      assert.ok(await page.$eval(`${row('prompt_2')} .select-model`, (e) => e.disabled))
    }),
  )

  it('a test with a provider missing from the catalogue says so without a call', () =>
    withTemplates({}, async (win) => {
      const { page } = win
      await openRow(page, 'prompt_3')
      await page.click(`${row('prompt_3')} .test-link`)
      await expectToast(page, '测试失败: 供应商不存在', 'error')
      assert.deepEqual(await callsOf(win, 'test_api_key'), [])
    }),
  )

  it('names, contents and error texts with markup are shown as text and run nothing', () => {
    const markup = '<img src=x onerror=alert(1)>'
    return withTemplates(
      {
        script: {
          list_prompt_templates: { ok: [template('prompt_x', markup, { shortcut: markup })] },
          update_prompt_template: { err: `更新模板失败: ${markup}` },
          validate_prompt_shortcut: { ok: true },
        },
      },
      async (win) => {
        const { page, requests } = win
        let dialogs = 0
        page.on('dialog', (d) => {
          dialogs++
          void d.dismiss()
        })
        await page.waitForSelector(row('prompt_x'))
        assert.equal((await page.textContent(`${row('prompt_x')} .template-name`)).trim(), markup)
        assert.equal((await page.textContent(`${row('prompt_x')} .badge-shortcut`)).trim(), markup)
        await openRow(page, 'prompt_x')
        await page.click(`${row('prompt_x')} .save-template`)
        await expectToast(page, `更新模板失败: ${markup}`, 'error')
        assert.equal(await page.locator('.ai-prompt-template-manager img, .global-toast img').count(), 0)
        assert.equal(dialogs, 0)
        assert.ok(!requests.some((url) => url.endsWith('/x')), requests.join('\n'))
      },
    )
  })

  it('deleting asks nothing, reloads and says so; a refusal leaves the row', () =>
    withTemplates({ script: { delete_prompt_template: { err: '操作失败，请先登录: [1105] error.auth.unauthorized: 未授权的请求，请先登录' } } }, async (win) => {
      const { page } = win
      await page.hover(row('prompt_3'))
      await page.click(`${row('prompt_3')} .delete-template`)
      await expectToast(page, '操作失败，请先登录: [1105] error.auth.unauthorized: 未授权的请求，请先登录', 'error')
      assert.equal(await page.locator(row('prompt_3')).count(), 1)

      await setScript(page, 'delete_prompt_template', { ok: null })
      await setScript(page, 'list_prompt_templates', { ok: TEMPLATES.slice(0, 2) })
      await page.click(`${row('prompt_3')} .delete-template`)
      await expectToast(page, '删除成功', 'success')
      await page.waitForSelector(row('prompt_3'), { state: 'detached' })
      assert.deepEqual(await callsOf(win, 'delete_prompt_template'), [{ id: 'prompt_3' }, { id: 'prompt_3' }])
      assert.equal(await page.locator('.template-card .delete-template').count(), 2)
    }),
  )
})
