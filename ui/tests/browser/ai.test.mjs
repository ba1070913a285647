// The AI tab of the settings window in Chromium with the scripted fake bridge: its sub-page
// pane and the provider page with its two dialogs.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, setScript, showSettingsTab, useBrowser, waitFor } from './support.mjs'

const { withWindow } = useBrowser()

const model = (id, display_name, api_model_name) => ({
  id,
  display_name,
  api_model_name,
  is_enabled: true,
  max_tokens: null,
  default_temperature: 0.7,
  supports_vision: false,
  sort_order: 0,
})

const PROVIDERS = [
  {
    id: 'deepseek',
    display_name: 'DeepSeek',
    base_url: 'https://api.deepseek.com/v1',
    api_key: 'sk-old',
    is_enabled: true,
    models: [model('m1', 'DeepSeek Chat', 'deepseek-chat'), model('m2', 'DeepSeek R1', 'deepseek-reasoner')],
    created_at: 1700000000,
  },
  {
    id: 'local',
    display_name: 'ollama',
    base_url: 'http://127.0.0.1:11434/v1',
    api_key: '',
    is_enabled: false,
    models: [],
    created_at: 0,
  },
]

const BASE_SCRIPT = {
  get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
  list_providers: { ok: PROVIDERS },
  get_mcp_config: { ok: { enabled: false, port: 36058 } },
  get_mcp_status: { ok: { running: false, port: 36058 } },
}

/** The settings window on the provider page (or on the AI tab's default sub-page). */
function withProviders({ script = {}, appLocale = 'zh', subpage = 'model_service' } = {}, body) {
  const options = {
    label: 'settings',
    script: { ...BASE_SCRIPT, ...script },
    appLocale,
    locale: 'zh-CN',
    viewport: { width: 1000, height: 760 },
    // The build that names a web site: the page links to its API-key guide.
    linked: true,
  }
  return withWindow(options, async (win) => {
    const { page } = win
    await showSettingsTab(page, 'ai')
    if (subpage) {
      // What the tab's first sub-page called is not the provider page's.
      await page.evaluate(() => {
        window.__FAKE_BRIDGE__.calls.length = 0
      })
      await page.click(`.pane-item[data-id=${subpage}]`)
      await page.waitForSelector('.ai-custom-provider-manager')
    }
    return body(win)
  })
}


async function expectToast(page, text, type) {
  await page.waitForFunction((t) => document.querySelector('.global-toast')?.textContent.trim() === t, text)
  const kind = (await page.getAttribute('.global-toast', 'class')).replace('global-toast', '').trim()
  assert.equal(kind, type, text)
}

const card = (id) => `.provider-card[data-provider="${id}"]`
const dialogOpen = (page) => page.locator('.modal-dialog').count().then((n) => n === 1)

async function openCard(page, id) {
  await page.click(`${card(id)} .provider-header`)
  await page.waitForSelector(`${card(id)} .provider-models`)
}

async function editProvider(page, id) {
  await page.hover(card(id))
  await page.click(`${card(id)} .edit-provider`)
  await page.waitForSelector('.provider-form')
}

describe('AI page', () => {
  it('lists its three sub-pages, each showing its own page', () =>
    withProviders({ subpage: null }, async ({ page }) => {
      assert.equal((await page.textContent('.pane-title')).trim(), 'AI')
      assert.equal((await page.textContent('.pane-description')).trim(), '提示词管理、MCP 服务与 AI 供应商')
      const items = await page.locator('.pane-item').evaluateAll((els) => els.map((e) => [e.dataset.id, e.textContent.trim()]))
      assert.deepEqual(items, [
        ['prompt_management', '提示词管理'],
        ['mcp', 'MCP 服务'],
        ['model_service', 'AI 供应商'],
      ])
      assert.equal(await page.locator('.pane-item.active').getAttribute('data-id'), 'prompt_management')
      const width = await page.locator('.secondary-pane').evaluate((e) => e.getBoundingClientRect().width)
      assert.equal(width, 220)
      await page.waitForSelector('.ai-subpage[data-subpage=prompt_management] .ai-prompt-template-manager')

      await page.click('.pane-item[data-id=model_service]')
      await page.waitForSelector('.ai-subpage[data-subpage=model_service] .ai-custom-provider-manager')
      await page.click('.pane-item[data-id=mcp]')
      await page.waitForSelector('.ai-subpage[data-subpage=mcp] .ai-mcp-panel')
      assert.equal(await page.locator('.ai-custom-provider-manager').count(), 0)

      // The settings window keeps the choice while the tab is left.
      await page.click('.pane-item[data-id=model_service]')
      await page.click('.nav-item[data-id=system]')
      await page.waitForSelector('.page-scroller[data-page=system] > *')
      await page.click('.nav-item[data-id=ai]')
      await page.waitForSelector('.ai-custom-provider-manager')
      assert.equal(await page.locator('.pane-item.active').getAttribute('data-id'), 'model_service')
    }),
  )

  it('shows the providers in catalogue order with their addresses, and the models of an open card', () =>
    withProviders({}, async ({ page }) => {
      await page.waitForSelector(card('local'))
      const cards = await page.locator('.provider-card').evaluateAll((els) =>
        els.map((e) => [e.querySelector('.provider-name').textContent.trim(), e.querySelector('.provider-url').textContent.trim()]),
      )
      assert.deepEqual(cards, [
        ['DeepSeek', 'https://api.deepseek.com/v1'],
        ['ollama', 'http://127.0.0.1:11434/v1'],
      ])
      assert.equal((await page.textContent('.ai-subpage-title')).trim(), 'AI 供应商')
      assert.equal((await page.textContent('.ai-guide-card .guide-text')).trim(), '还没有 API Key？')
      assert.equal(await page.locator('.provider-models').count(), 0)

      await openCard(page, 'deepseek')
      await openCard(page, 'local')
      const lines = await page
        .locator(`${card('deepseek')} .model-line`)
        .evaluateAll((els) => els.map((e) => [e.querySelector('.model-name').textContent, e.querySelector('.model-api-name').textContent]))
      assert.deepEqual(lines, [
        ['DeepSeek Chat', 'deepseek-chat'],
        ['DeepSeek R1', 'deepseek-reasoner'],
      ])
      assert.equal((await page.textContent(`${card('local')} .no-models`)).trim(), '暂无模型')

      await page.click(`${card('deepseek')} .provider-header`)
      await page.waitForSelector(`${card('deepseek')} .provider-models`, { state: 'detached' })
      assert.equal(await page.locator(`${card('local')} .provider-models`).count(), 1)
    }),
  )

  it('a failed read keeps the list it had and says so', () =>
    withProviders({ script: { delete_provider: { ok: null } } }, async (win) => {
      const { page, consoleLines } = win
      await page.waitForSelector(card('local'))
      await setScript(page, 'list_providers', { err: '读取失败' })
      await page.hover(card('local'))
      await page.click(`${card('local')} .delete-provider`)
      // The deletion's own toast follows the failed reload's at once.
      await expectToast(page, '删除成功', 'success')
      await waitFor(() => consoleLines.some((l) => l.startsWith('Failed to list providers')))
      assert.equal(await page.locator('.provider-card').count(), 2)
      assert.deepEqual(await callsOf(win, 'delete_provider'), [{ providerId: 'local' }])
    }),
  )
})

describe('adding a provider', () => {
  it('a name alone is refused without a call; with a base URL the provider is sent as the program takes it', () =>
    withProviders({ script: { add_provider: { ok: {} } } }, async (win) => {
      const { page } = win
      await page.click('.add-provider')
      await page.waitForSelector('.provider-form')
      assert.equal((await page.textContent('.modal-title')).trim(), '添加')
      await page.fill('.input-provider-name', 'My AI')
      await page.click('.provider-save')
      await expectToast(page, '请填写所有必填项', 'error')
      assert.deepEqual(await callsOf(win, 'add_provider'), [])
      assert.equal(await dialogOpen(page), true)

      await page.fill('.input-base-url', 'http://127.0.0.1:8000/v1')
      await page.fill('.input-api-key', 'sk-1')
      await page.click('.provider-save')
      await expectToast(page, '保存成功', 'success')
      const sent = await callsOf(win, 'add_provider')
      // Keys in the record order of the program.
      assert.equal(
        JSON.stringify(sent),
        JSON.stringify([
          {
            provider: {
              id: '',
              display_name: 'My AI',
              base_url: 'http://127.0.0.1:8000/v1',
              api_key: 'sk-1',
              is_enabled: true,
              models: [],
              created_at: 0,
            },
          },
        ]),
      )
      await page.waitForSelector('.modal-overlay', { state: 'detached' })
      assert.equal((await callsOf(win, 'list_providers')).length, 2)
    }),
  )

  it('a provider without a key is sent with an empty key', () =>
    withProviders({ script: { add_provider: { ok: {} } } }, async (win) => {
      const { page } = win
      await page.click('.add-provider')
      await page.fill('.input-provider-name', 'n')
      await page.fill('.input-base-url', 'u')
      await page.click('.provider-save')
      await expectToast(page, '保存成功', 'success')
      assert.equal((await callsOf(win, 'add_provider'))[0].provider.api_key, '')
    }),
  )

  it('a refused provider shows the program text and keeps the dialog with the form', () =>
    withProviders({ script: { add_provider: { err: '写入配置文件失败: 磁盘已满' } } }, async (win) => {
      const { page } = win
      await page.click('.add-provider')
      await page.fill('.input-provider-name', 'n')
      await page.fill('.input-base-url', 'u')
      await page.click('.provider-save')
      await expectToast(page, '写入配置文件失败: 磁盘已满', 'error')
      assert.equal(await dialogOpen(page), true)
      assert.equal(await page.inputValue('.input-provider-name'), 'n')
      assert.equal((await callsOf(win, 'list_providers')).length, 1)
    }),
  )

  it('the cancel button discards the form; the next opening is blank', () =>
    withProviders({}, async ({ page }) => {
      await page.click('.add-provider')
      await page.fill('.input-provider-name', 'draft')
      await page.click('.provider-cancel')
      await page.waitForSelector('.modal-overlay', { state: 'detached' })
      await page.click('.add-provider')
      assert.equal(await page.inputValue('.input-provider-name'), '')
    }),
  )
})

describe('editing a provider', () => {
  it('sends the listed provider whole with the edited name, address and key, and checks nothing', () =>
    withProviders({ script: { update_provider: { ok: {} } } }, async (win) => {
      const { page } = win
      await editProvider(page, 'deepseek')
      assert.equal((await page.textContent('.modal-title')).trim(), '编辑')
      assert.equal(await page.inputValue('.input-provider-name'), 'DeepSeek')
      assert.equal(await page.getAttribute('.input-api-key', 'type'), 'password')
      await page.click('.key-eye')
      assert.equal(await page.getAttribute('.input-api-key', 'type'), 'text')
      assert.equal(await page.inputValue('.input-api-key'), 'sk-old')

      await page.fill('.input-provider-name', '')
      await page.fill('.input-base-url', 'https://example.test/v1')
      await page.fill('.input-api-key', 'sk-new')
      await page.click('.provider-save')
      await expectToast(page, '保存成功', 'success')
      assert.deepEqual(await callsOf(win, 'update_provider'), [
        { provider: { ...PROVIDERS[0], display_name: '', base_url: 'https://example.test/v1', api_key: 'sk-new' } },
      ])
    }),
  )

  it('the key test: an empty key is tried too; a result per try; typing clears the result', () =>
    withProviders({ script: { test_api_key: { defer: true } } }, async (win) => {
      const { page } = win
      await editProvider(page, 'deepseek')
      // A local model server has no key: the test runs without one.
      await page.fill('.input-api-key', '')
      assert.notEqual(await page.$eval('.test-link', (e) => getComputedStyle(e).cursor), 'not-allowed')
      await page.click('.test-link')
      await page.waitForFunction(() => document.querySelector('.test-link').textContent.trim() === '测试中...')
      assert.deepEqual(await callsOf(win, 'test_api_key'), [{ provider: 'deepseek', apiKey: '', model: 'deepseek-chat' }])
      await page.evaluate(() => window.__FAKE_BRIDGE__.settle('test_api_key', { err: 'API Key无效，请检查配置' }))
      await expectToast(page, '测试失败: API Key无效，请检查配置', 'error')
      await page.waitForSelector('.test-icon.error')

      await page.fill('.input-api-key', 'sk-typed')
      await page.waitForSelector('.test-icon', { state: 'detached' })
      await page.click('.test-link')
      await page.waitForFunction(() => document.querySelector('.test-link').textContent.trim() === '测试中...')
      assert.deepEqual((await callsOf(win, 'test_api_key'))[1], { provider: 'deepseek', apiKey: 'sk-typed', model: 'deepseek-chat' })
      await page.evaluate(() => window.__FAKE_BRIDGE__.settle('test_api_key', { ok: null }))
      await expectToast(page, '测试成功', 'success')
      await page.waitForSelector('.test-icon.success')

      await page.type('.input-api-key', 'x')
      await page.waitForSelector('.test-icon', { state: 'detached' })
    }),
  )

  it('without the key-test command the failure is reported', () =>
    withProviders({}, async ({ page }) => {
      await editProvider(page, 'deepseek')
      await page.click('.test-link')
      await expectToast(page, '测试失败: command not allowed: test_api_key', 'error')
      await page.waitForSelector('.test-icon.error')
    }),
  )

  it('a provider without models, or one being added, is not tried', () =>
    withProviders({}, async (win) => {
      const { page } = win
      await editProvider(page, 'local')
      await page.fill('.input-api-key', 'k')
      await page.click('.test-link')
      await expectToast(page, '请先添加至少一个模型以进行测试', 'error')
      await page.click('.provider-cancel')
      await page.click('.add-provider')
      await page.fill('.input-api-key', 'k')
      await page.click('.test-link')
      await expectToast(page, '请先添加至少一个模型以进行测试', 'error')
      assert.equal(await page.locator('.test-icon').count(), 0)
      assert.deepEqual(await callsOf(win, 'test_api_key'), [])
    }),
  )
})

describe('models', () => {
  for (const [name, typed, expected] of [
    ['the preset', null, 4096],
    ['an emptied field', '', null],
    ['0', '0', null],
    ['a number typed', '8192', 8192],
  ]) {
    it(`max tokens from ${name} are sent as ${expected}`, () =>
      withProviders({ script: { add_model: { ok: {} } } }, async (win) => {
        const { page } = win
        await openCard(page, 'deepseek')
        await page.click(`${card('deepseek')} .add-model`)
        await page.waitForSelector('.model-form')
        assert.equal(await page.inputValue('.input-max-tokens'), '4096')
        await page.fill('.input-model-name', 'GPT')
        await page.fill('.input-model-api-name', 'gpt-4o')
        if (typed !== null) await page.fill('.input-max-tokens', typed)
        await page.click('.model-save')
        await expectToast(page, '保存成功', 'success')
        const sent = await callsOf(win, 'add_model')
        assert.equal(
          JSON.stringify(sent),
          JSON.stringify([
            {
              providerId: 'deepseek',
              model: {
                id: '',
                display_name: 'GPT',
                api_model_name: 'gpt-4o',
                is_enabled: true,
                max_tokens: expected,
                default_temperature: null,
                supports_vision: false,
                sort_order: 0,
              },
            },
          ]),
        )
        await page.waitForSelector('.modal-overlay', { state: 'detached' })
      }),
    )
  }

  it('a model needs both names; a refused one keeps the dialog', () =>
    withProviders({ script: { add_model: { err: 'Model ID x 已存在' } } }, async (win) => {
      const { page } = win
      await openCard(page, 'local')
      await page.click(`${card('local')} .add-model`)
      await page.fill('.input-model-name', 'GPT')
      await page.click('.model-save')
      await expectToast(page, '请填写所有必填项', 'error')
      assert.deepEqual(await callsOf(win, 'add_model'), [])
      await page.fill('.input-model-api-name', 'gpt')
      await page.click('.model-save')
      await expectToast(page, 'Model ID x 已存在', 'error')
      assert.equal(await dialogOpen(page), true)
      assert.equal((await callsOf(win, 'add_model'))[0].providerId, 'local')
    }),
  )

  it('deletes a model without asking and reports a refusal as it comes', () =>
    withProviders({ script: { delete_model: { ok: null } } }, async (win) => {
      const { page } = win
      await openCard(page, 'deepseek')
      await page.click(`${card('deepseek')} .model-line[data-model=m2] .delete-model`)
      await expectToast(page, '删除成功', 'success')
      assert.deepEqual(await callsOf(win, 'delete_model'), [{ providerId: 'deepseek', modelId: 'm2' }])
      assert.equal((await callsOf(win, 'list_providers')).length, 2)

      await setScript(page, 'delete_model', { err: 'Model m1 不存在' })
      await page.click(`${card('deepseek')} .model-line[data-model=m1] .delete-model`)
      await expectToast(page, 'Model m1 不存在', 'error')
      assert.equal((await callsOf(win, 'list_providers')).length, 2)
    }),
  )
})

describe('untrusted texts', () => {
  const MARKUP = '<img src=x onerror=alert(1)>'
  it('a provider and a model named with markup show as text and run nothing', () =>
    withProviders(
      {
        script: {
          list_providers: {
            ok: [{ ...PROVIDERS[0], id: 'evil', display_name: MARKUP, base_url: '<b>u</b>', models: [model('e', MARKUP, MARKUP)] }],
          },
        },
      },
      async (win) => {
        const { page, requests } = win
        const dialogs = []
        page.on('dialog', (d) => {
          dialogs.push(d.message())
          void d.dismiss()
        })
        await openCard(page, 'evil')
        assert.equal(await page.textContent(`${card('evil')} .provider-name`), MARKUP)
        assert.equal(await page.textContent(`${card('evil')} .provider-url`), '<b>u</b>')
        assert.equal(await page.textContent(`${card('evil')} .model-name`), MARKUP)
        assert.equal(await page.textContent(`${card('evil')} .model-api-name`), MARKUP)
        assert.equal(await page.locator(`${card('evil')} img, ${card('evil')} b`).count(), 0)
        await editProvider(page, 'evil')
        assert.equal(await page.inputValue('.input-provider-name'), MARKUP)
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)))
        assert.deepEqual(dialogs, [])
        assert.equal(requests.filter((url) => url.endsWith('/x')).length, 0)
      },
    ),
  )
})

describe('English', () => {
  it('shows the page and its dialog in English', () =>
    withProviders({ appLocale: 'en' }, async ({ page }) => {
      assert.equal((await page.textContent('.pane-item[data-id=model_service]')).trim(), 'AI Providers')
      assert.equal((await page.textContent('.ai-guide-card .guide-link')).trim(), 'API Key Guide')
      await openCard(page, 'local')
      assert.equal((await page.textContent(`${card('local')} .no-models`)).trim(), 'No models available')
      await page.click('.add-provider')
      const labels = await page.locator('.form-label > span:first-child').allTextContents()
      assert.deepEqual(labels, ['Provider Name', 'Base URL', 'API Key'])
      assert.equal(await page.textContent('.form-optional'), '(Optional)')
      assert.equal((await page.textContent('.test-link')).trim(), 'Test Service')
    }),
  )
})
