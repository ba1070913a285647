// The transcription tab of the settings window in Chromium with the scripted fake bridge:
// drops, a run with its progress and discard, the result kept across tabs, copy, export,
// and the AI dialog with its time limit and the sanitised answer.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, deliver, listening, setScript, settle, showSettingsTab, textOf, useBrowser, waitFor, waitForText } from './support.mjs'

const { withWindow } = useBrowser()

const FORMATS = ['wav', 'mp3', 'flac', 'aac', 'm4a', 'ogg', 'mp4', 'mkv', 'webm', 'mov']
const RESULT = {
  segments: [
    { startMs: 0, endMs: 1200, text: '你好。' },
    { startMs: 3000, endMs: 4100, text: '再见。' },
  ],
  fullText: '你好。再见。',
}
const SRT = '1\n00:00:00,000 --> 00:00:01,200\n你好\n\n2\n00:00:03,000 --> 00:00:04,100\n再见\n'
const AI_SETTINGS = {
  global: { enabled: false, current_provider: 'p1', current_model: 'm1', current_prompt_id: 'x', timeout_ms: 60000 },
  prompts: [{ id: 'x', name: 'n', content: 'c' }],
}
const PROVIDERS = [
  { id: 'p1', display_name: 'DeepSeek', models: [{ id: 'm1', display_name: 'Chat' }, { id: 'm2', display_name: 'R1' }] },
  { id: 'p2', display_name: 'Local', models: [{ id: 'm3', display_name: 'Qwen' }] },
  { id: 'p3', display_name: 'Empty', models: [] },
]

const BASE_SCRIPT = {
  get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
  get_system_settings_snapshot: { ok: { snapshot_version: 1, preference: {} } },
  get_autostart_enabled: { ok: false },
  get_available_asr_models: { ok: [] },
  get_current_asr_model_type: { ok: 'ParaformerChinese' },
  list_providers: { ok: PROVIDERS },
  get_supported_media_formats: { ok: FORMATS },
  transcribe_media_file: { ok: RESULT },
  get_ai_settings: { ok: AI_SETTINGS },
  save_ai_settings_command: { ok: null },
  'plugin:dialog|message': { ok: null },
  'plugin:clipboard-manager|write_text': { ok: null },
  'plugin:fs|write_text_file': { ok: null },
  'plugin:shell|open': { ok: null },
}

/** The settings window on the transcription tab, its drop listener in place. */
function withPage({ script = {}, appLocale = 'zh', fakeClock = false } = {}, body) {
  const options = {
    label: 'settings',
    script: { ...BASE_SCRIPT, ...script },
    appLocale,
    locale: 'zh-CN',
    viewport: { width: 1000, height: 760 },
    fakeClock,
  }
  return withWindow(options, async (win) => {
    await showSettingsTab(win.page, 'transcribe', '.drop-zone')
    await listening(win.page, 'quorin://drag-drop')
    return body(win)
  })
}


const drop = (page, paths) => deliver(page, 'quorin://drag-drop', { type: 'drop', paths, position: { x: 10, y: 10 } })

async function expectToast(page, text, type) {
  await page.waitForFunction((t) => document.querySelector('.global-toast')?.textContent.trim() === t, text)
  const kind = (await page.getAttribute('.global-toast', 'class')).replace('global-toast', '').trim()
  assert.equal(kind, type, text)
}

/** Drops a file and transcribes it with the scripted answer. */
async function transcribed(page, path = '/media/a.b.mp3') {
  await drop(page, [path])
  await page.click('.start-button')
  await page.waitForSelector('.result-box .result-text')
}

async function openAiDialog(page) {
  await page.click('.ai-button')
  await page.waitForSelector('.modal-dialog .ai-form')
}

async function setTimeLimit(page, text) {
  if ((await page.locator('#ai-timeout-seconds').count()) === 0) await page.click('.advanced-toggle')
  await page.fill('#ai-timeout-seconds', text)
}

describe('choosing a file', () => {
  it('shows the formats of the program; takes a drop in any case, refuses others by extension', () =>
    withPage({}, async (win) => {
      const { page } = win
      assert.equal(await textOf(page, '.drop-hint'), '拖拽或点击选择文件')
      assert.equal(await textOf(page, '.format-hint'), `支持格式: ${FORMATS.join(', ')}`)

      await drop(page, ['/media/clip.MP4', '/media/second.wav'])
      await waitForText(page, '.file-name', 'clip.MP4')
      assert.equal(await page.locator('.error-line').count(), 0)

      await drop(page, ['/home/u/notes.txt'])
      await waitForText(page, '.error-line .error-text', '不支持的格式: .txt')
      assert.equal(await textOf(page, '.file-name'), 'clip.MP4')
      await drop(page, ['/home/u/README'])
      await waitForText(page, '.error-line .error-text', '不支持的格式: .readme')

      // A good drop clears the refusal; the run gets the first dropped path.
      await drop(page, ['/media/会议 记录.wav', '/media/other.mp3'])
      await waitForText(page, '.file-name', '会议 记录.wav')
      assert.equal(await page.locator('.error-line').count(), 0)
      await page.click('.start-button')
      await page.waitForSelector('.result-text')
      assert.deepEqual(await callsOf(win, 'transcribe_media_file'), [{ filePath: '/media/会议 记录.wav' }])
    }))

  it('picks through the file dialog with the program formats; the clear button opens nothing', () =>
    withPage({ script: { 'plugin:dialog|open': { ok: '/home/u/录音.m4a' } } }, async (win) => {
      const { page } = win
      await page.click('.drop-zone')
      await waitForText(page, '.file-name', '录音.m4a')
      assert.deepEqual(await callsOf(win, 'plugin:dialog|open'), [
        { options: { title: '选择音视频文件', multiple: false, filters: [{ name: '音视频文件', extensions: FORMATS }] } },
      ])
      await page.click('.clear-file')
      await waitForText(page, '.drop-hint', '拖拽或点击选择文件')
      assert.equal((await callsOf(win, 'plugin:dialog|open')).length, 1)
      assert.equal(await page.isDisabled('.start-button'), true)

      // Cancelling the dialog changes nothing.
      await setScript(page, 'plugin:dialog|open', { ok: null })
      await page.click('.drop-zone')
      await waitFor(async () => (await callsOf(win, 'plugin:dialog|open')).length === 2)
      assert.equal(await page.locator('.file-name').count(), 0)
    }))

  it('falls back to its own format list when the program list cannot be read', () =>
    withPage({ script: { get_supported_media_formats: { err: 'boom' } } }, async ({ page }) => {
      await waitForText(page, '.format-hint', '支持格式: mp3, wav, flac, m4a, mp4, mkv')
      await drop(page, ['/m/x.webm'])
      await waitForText(page, '.error-line .error-text', '不支持的格式: .webm')
    }))
})

describe('transcribing', () => {
  it('shows its own first stage, then the program progress; a discard leaves no error and no result', () =>
    withPage({ script: { transcribe_media_file: { defer: true }, cancel_media_transcribe: { ok: null } } }, async (win) => {
      const { page } = win
      await drop(page, ['/media/long.flac'])
      await page.click('.start-button')
      await waitForText(page, '.progress-stage', '准备中...')
      assert.equal(await textOf(page, '.start-button'), '转录中...')
      assert.equal(await page.isDisabled('.start-button'), true)

      await deliver(page, 'transcribe_progress', {
        currentSegment: 0,
        totalSegments: 4,
        percent: 37.5,
        currentText: '第一段',
        stage: '正在转录 2/4 段...',
      })
      await waitForText(page, '.progress-stage', '正在转录 2/4 段...')
      assert.equal(await textOf(page, '.progress-text'), '第一段')
      const fill = await page.evaluate(() => {
        const el = document.querySelector('.progress-fill')
        return el.style.width
      })
      assert.equal(fill, '37.5%')

      // A drop while running is ignored.
      await drop(page, ['/media/other.mp3'])
      await page.click('.discard-button')
      await waitForText(page, '.discard-button', '正在丢弃...')
      assert.equal(await page.isDisabled('.discard-button'), true)
      assert.equal(await textOf(page, '.progress-stage'), '正在丢弃，请稍候...')
      assert.equal(await page.locator('.progress-text').count(), 0)
      assert.equal(await page.locator('.progress-box.cancelling').count(), 1)
      assert.equal(await textOf(page, '.file-name'), 'long.flac')

      await settle(page, 'transcribe_media_file', { err: { code: 0, errorKey: 'error.unknown', message: '转录已取消' } })
      await page.waitForSelector('.progress-box', { state: 'detached' })
      assert.equal(await page.locator('.discard-button').count(), 0)
      assert.equal(await page.locator('.error-line').count(), 0)
      assert.equal(await page.locator('.result-box').count(), 0)
      assert.deepEqual(await callsOf(win, 'cancel_media_transcribe'), [{}])

      // A real failure shows the localised text; the next run starts from the first stage again.
      await page.click('.start-button')
      await waitForText(page, '.progress-stage', '准备中...')
      await settle(page, 'transcribe_media_file', {
        err: { code: 4004, errorKey: 'error.transcribe.no_speech_detected', message: '未检测到语音内容' },
      })
      await waitForText(page, '.error-line .error-text', '未检测到语音内容')
      await page.click('.start-button')
      await page.waitForSelector('.error-line', { state: 'detached' })
      await settle(page, 'transcribe_media_file', { ok: RESULT })
      await page.waitForSelector('.result-text')
      assert.equal(await page.inputValue('.result-text'), RESULT.fullText)
    }))

  it('keeps running and shows its result after the user visits other tabs', () =>
    withPage({ script: { transcribe_media_file: { defer: true } } }, async (win) => {
      const { page } = win
      await drop(page, ['/media/talk.mp3'])
      await page.click('.start-button')
      await deliver(page, 'transcribe_progress', { currentSegment: 1, totalSegments: 2, percent: 55, currentText: '', stage: '正在转录 2/2 段...' })
      await page.click('.nav-item[data-id=system]')
      await page.waitForSelector('.page-scroller[data-page=system] > *')
      assert.equal(await page.isVisible('.page-scroller[data-page=transcribe]'), false)
      await settle(page, 'transcribe_media_file', { ok: RESULT })
      await page.click('.nav-item[data-id=transcribe]')
      await page.waitForSelector('.page-scroller[data-page=transcribe] .result-text', { state: 'visible' })
      assert.equal(await page.inputValue('.result-text'), RESULT.fullText)
      assert.equal(await textOf(page, '.file-name'), 'talk.mp3')
      // The same page all along: it loaded its formats once.
      assert.equal((await callsOf(win, 'get_supported_media_formats')).length, 1)
    }))

  it('is made only when its tab is first shown', () =>
    withWindow({ label: 'settings', script: BASE_SCRIPT, appLocale: 'zh', viewport: { width: 1000, height: 760 } }, async (win) => {
      const { page } = win
      await page.waitForSelector('.page-scroller[data-page=dictionary] > *')
      assert.equal(await page.locator('.drop-zone').count(), 0)
      assert.deepEqual(await callsOf(win, 'get_supported_media_formats'), [])
      await page.click('.nav-item[data-id=transcribe]')
      await page.waitForSelector('.drop-zone')
      await waitFor(async () => (await callsOf(win, 'get_supported_media_formats')).length === 1)
    }))

  it('a file dropped while another tab is shown is taken', () =>
    withPage({}, async ({ page }) => {
      await page.click('.nav-item[data-id=system]')
      await page.waitForSelector('.page-scroller[data-page=system] > *')
      await drop(page, ['/media/from-elsewhere.ogg'])
      await page.click('.nav-item[data-id=transcribe]')
      await waitForText(page, '.file-name', 'from-elsewhere.ogg')
    }))
})

describe('the result', () => {
  it('copies the text of the tab shown; the AI tabs stay disabled until they have a text', () =>
    withPage({ script: { ai_summary: { ok: '## 总结\n\n要点' } } }, async (win) => {
      const { page } = win
      await transcribed(page)
      assert.equal(await page.isDisabled('.result-tab[data-tab=correction]'), true)
      assert.equal(await page.getAttribute('.result-tab[data-tab=correction]', 'title'), '请先进行 AI 纠错')
      assert.equal(await page.getAttribute('.result-tab[data-tab=summary]', 'title'), '请先进行 AI 整理')
      await page.click('.copy-button')
      await expectToast(page, '已复制到剪贴板', 'success')

      await openAiDialog(page)
      await page.click('.mode-card[data-mode=summary]')
      await page.click('.ai-start')
      await page.waitForSelector('.summary-text h2')
      assert.equal(await page.isDisabled('.result-tab[data-tab=summary]'), false)
      await page.click('.copy-button')
      await page.click('.result-tab[data-tab=original]')
      await page.click('.copy-button')
      await waitFor(async () => (await callsOf(win, 'plugin:clipboard-manager|write_text')).length === 3)
      assert.deepEqual(
        (await callsOf(win, 'plugin:clipboard-manager|write_text')).map((a) => a.text),
        [RESULT.fullText, '## 总结\n\n要点', RESULT.fullText],
      )
    }))

  for (const [chosen, offered, saved, written] of [
    ['/media/a.b.mp3', 'a.b.srt', '/out/a.b.srt', SRT],
    ['/media/.mp3', '.mp3.srt', '/out/sub.SRT', SRT],
    ['/media/talk.wav', 'talk.srt', '/out/talk.TXT', RESULT.fullText],
  ]) {
    it(`exports ${chosen} offering ${offered}; ${saved} gets the ${written === SRT ? 'subtitles' : 'full text'}`, () =>
      withPage({ script: { 'plugin:dialog|save': { ok: saved } } }, async (win) => {
        const { page } = win
        await transcribed(page, chosen)
        await page.click('.export-button')
        await expectToast(page, `已导出到 ${saved.slice(saved.lastIndexOf('/') + 1)}`, 'success')
        assert.deepEqual(await callsOf(win, 'plugin:dialog|save'), [
          {
            options: {
              title: '导出字幕',
              defaultPath: offered,
              filters: [
                { name: 'SRT', extensions: ['srt'] },
                { name: 'TXT', extensions: ['txt'] },
              ],
            },
          },
        ])
        assert.deepEqual(await callsOf(win, 'plugin:fs|write_text_file'), [{ path: saved, contents: written }])
      }))
  }

  it('a result that arrives after the file was cleared exports as transcription.srt; a cancelled save writes nothing', () =>
    withPage({ script: { transcribe_media_file: { defer: true }, 'plugin:dialog|save': { ok: null } } }, async (win) => {
      const { page } = win
      await drop(page, ['/media/a.mp3'])
      await page.click('.start-button')
      await page.click('.clear-file')
      await settle(page, 'transcribe_media_file', { ok: RESULT })
      await page.waitForSelector('.result-text')
      assert.equal(await page.locator('.file-name').count(), 0)
      await page.click('.export-button')
      await waitFor(async () => (await callsOf(win, 'plugin:dialog|save')).length === 1)
      assert.equal((await callsOf(win, 'plugin:dialog|save'))[0].options.defaultPath, 'transcription.srt')
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)))
      assert.deepEqual(await callsOf(win, 'plugin:fs|write_text_file'), [])
    }))
})

describe('AI processing', () => {
  it('refuses bad time limits with a toast and no request; shows stored limits within 1 to 600', () =>
    withPage({ script: { ai_correction: { ok: '改好' } }, fakeClock: true }, async (win) => {
      const { page, clock } = win
      await transcribed(page)
      for (const [stored, shown] of [[1234567, '600'], [400, '1'], [0, '60']]) {
        await setScript(page, 'get_ai_settings', { ok: { ...AI_SETTINGS, global: { ...AI_SETTINGS.global, timeout_ms: stored } } })
        await openAiDialog(page)
        await page.click('.advanced-toggle')
        assert.equal(await page.inputValue('#ai-timeout-seconds'), shown, String(stored))
        await page.click('.ai-cancel')
        await page.waitForSelector('.modal-overlay', { state: 'detached' })
      }

      await openAiDialog(page)
      for (const bad of ['0', '601', '1.5', '-5', '']) {
        await setTimeLimit(page, bad)
        await page.click('.ai-start')
        await expectToast(page, '超时时间需为 1-600 秒的整数', 'error')
        await clock.fastForward(3100)
        await page.waitForSelector('.global-toast', { state: 'detached' })
      }
      const requests = (await win.calls()).filter((c) => ['ai_correction', 'ai_summary', 'save_ai_settings_command'].includes(c.cmd))
      assert.deepEqual(requests, [])
      assert.equal(await page.locator('.modal-dialog').count(), 1)
    }))

  it('an unchanged limit is not written; a new one is written back with only timeout_ms changed', () =>
    withPage({ script: { ai_correction: { ok: '**改好**的文本' } } }, async (win) => {
      const { page } = win
      await transcribed(page)
      await openAiDialog(page)
      assert.equal(await page.inputValue('.provider-select'), 'p1')
      assert.equal(await page.inputValue('.model-select'), 'm1')
      await page.click('.ai-start')
      await page.waitForSelector('.modal-overlay', { state: 'detached' })
      await page.waitForSelector('.correction-text strong')
      assert.equal(await page.getAttribute('.result-tab.active', 'data-tab'), 'correction')
      assert.deepEqual(await callsOf(win, 'save_ai_settings_command'), [])
      assert.deepEqual(await callsOf(win, 'ai_correction'), [{ text: RESULT.fullText, providerId: 'p1', modelId: 'm1' }])

      await openAiDialog(page)
      await page.selectOption('.provider-select', 'p2')
      assert.equal(await page.inputValue('.model-select'), 'm3')
      await setTimeLimit(page, '120')
      await page.click('.ai-start')
      await page.waitForSelector('.modal-overlay', { state: 'detached' })
      const saved = await callsOf(win, 'save_ai_settings_command')
      // The record goes back whole, in the order it was read.
      assert.equal(
        JSON.stringify(saved),
        JSON.stringify([{ settings: { ...AI_SETTINGS, global: { ...AI_SETTINGS.global, timeout_ms: 120000 } } }]),
      )
      assert.deepEqual((await callsOf(win, 'ai_correction'))[1], { text: RESULT.fullText, providerId: 'p2', modelId: 'm3' })
    }))

  it('without a provider and model the alert shows and nothing is sent', () =>
    withPage({ script: { list_providers: { ok: [PROVIDERS[2]] } } }, async (win) => {
      const { page } = win
      await transcribed(page)
      await openAiDialog(page)
      await page.click('.ai-start')
      await waitFor(async () => (await callsOf(win, 'plugin:dialog|message')).length === 1)
      assert.equal((await callsOf(win, 'plugin:dialog|message'))[0].message, '请选择厂商和模型')
      assert.deepEqual(await callsOf(win, 'ai_correction'), [])
      assert.deepEqual(await callsOf(win, 'get_ai_settings').then((c) => c.length), 1)
    }))

  for (const [appLocale, description, typeWord, sent] of [
    ['zh', '产品发布会', 'video', '这是一个关于产品发布会的视频'],
    ['en', '产品发布会', 'video', 'This is a Video about 产品发布会'],
    ['zh', '', 'recording', '录音'],
    ['en', '  ', 'video', 'Video'],
  ]) {
    it(`a summary in ${appLocale} with ${JSON.stringify(description)} sends ${JSON.stringify(sent)}`, () =>
      withPage({ appLocale, script: { ai_summary: { ok: '## 📝 一句话总结\n\n好' } } }, async (win) => {
        const { page } = win
        await transcribed(page)
        await openAiDialog(page)
        await page.click('.mode-card[data-mode=summary]')
        await page.waitForSelector('.description-input')
        await page.fill('.description-input', description)
        await page.selectOption('.media-type-select', typeWord)
        await page.click('.ai-start')
        await page.waitForSelector('.summary-text h2')
        assert.deepEqual(await callsOf(win, 'ai_summary'), [
          { text: RESULT.fullText, description: sent, providerId: 'p1', modelId: 'm1' },
        ])
      }))
  }

  it('a failed request shows its text and keeps the dialog; an answer after closing still lands', () =>
    withPage({ script: { ai_correction: { err: 'Provider p1 不存在' } } }, async (win) => {
      const { page, consoleLines } = win
      await transcribed(page)
      await openAiDialog(page)
      await page.click('.ai-start')
      await expectToast(page, 'Provider p1 不存在', 'error')
      assert.equal(await page.locator('.modal-dialog').count(), 1)
      assert.ok(consoleLines.some((l) => l.startsWith('AI 处理失败:')))
      assert.equal(await page.isDisabled('.ai-start'), false)

      await setScript(page, 'ai_correction', { defer: true })
      await page.click('.ai-start')
      await waitForText(page, '.ai-start', '处理中...')
      assert.equal(await page.isDisabled('.ai-start'), true)
      await page.click('.ai-cancel')
      await page.waitForSelector('.modal-overlay', { state: 'detached' })
      await settle(page, 'ai_correction', { ok: '迟到的答案' })
      await waitForText(page, '.correction-text', '迟到的答案')
      assert.equal(await page.getAttribute('.result-tab.active', 'data-tab'), 'correction')
    }))

  it('a failed settings read ends the processing before any AI request', () =>
    withPage({ script: { ai_correction: { ok: 'x' } } }, async (win) => {
      const { page } = win
      await transcribed(page)
      await openAiDialog(page)
      await setScript(page, 'get_ai_settings', { err: '读取失败' })
      await page.click('.ai-start')
      await expectToast(page, '读取失败', 'error')
      assert.deepEqual(await callsOf(win, 'ai_correction'), [])
    }))

  it('an answer with an image handler and a script link renders neither; a web link goes to the system browser', () =>
    withPage(
      {
        script: {
          ai_summary: {
            ok: '## 结论\n\n<img src="x" onerror="window.__pwned = 1">\n\n[点我](javascript:window.__pwned=2) 与 [文档](https://example.com/doc)\n\n<iframe src="https://example.com/"></iframe>',
          },
        },
      },
      async (win) => {
        const { page } = win
        await transcribed(page)
        await openAiDialog(page)
        await page.click('.mode-card[data-mode=summary]')
        await page.click('.ai-start')
        await page.waitForSelector('.summary-text h2')
        const rendered = await page.evaluate(() => {
          const box = document.querySelector('.summary-text')
          return {
            hostile: box.querySelectorAll('img, iframe, script, [onerror]').length,
            links: Array.from(box.querySelectorAll('a')).map((a) => a.getAttribute('href')),
            text: box.textContent,
          }
        })
        assert.deepEqual(rendered.links, ['https://example.com/doc'])
        assert.equal(rendered.hostile, 0)
        assert.match(rendered.text, /点我 与 文档/)
        assert.equal(await page.evaluate(() => window.__pwned), undefined)

        const before = page.url()
        await page.click('.summary-text a')
        await waitFor(async () => (await callsOf(win, 'plugin:shell|open')).length === 1)
        assert.deepEqual(await callsOf(win, 'plugin:shell|open'), [{ path: 'https://example.com/doc', with: null }])
        assert.equal(page.url(), before)
        assert.equal(await page.evaluate(() => window.__pwned), undefined)
      },
    ))
})
