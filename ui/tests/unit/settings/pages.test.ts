// What the settings pages draw from their data: the replacement field's height, the note
// after the smart-number description and the hotkey rows of a session without hold to talk.
import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import DictionarySettings from '@/settings/pages/DictionarySettings.vue'
import SystemSettings from '@/settings/pages/SystemSettings.vue'
import type { Locale } from '@/shell/locale'
import { useToast } from '@/shell/toast'
import type { ScriptEntry } from '../../support/fake-bridge.js'
import { fakeBridge, messages, removeBridge, settle } from '../helpers'

afterEach(() => {
  removeBridge()
  document.body.innerHTML = ''
})

describe('replace dictionary rows', () => {
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `第${i + 1}行`).join('\n')

  it('show every line of a replacement, up to eight, and grow as lines are typed', async () => {
    fakeBridge('settings', {
      get_postprocess_config: {
        ok: { case_insensitive: true, replace_map: { one: '因为', three: lines(3), many: lines(12), blank: '' } },
      },
    })
    const editor = mount(DictionarySettings, { global: { plugins: [messages('zh')] } })
    await settle()
    const fields = () => editor.findAll<HTMLTextAreaElement>('textarea.rule-correct')
    expect(fields().map((f) => f.element.rows)).toEqual([1, 3, 8, 1])
    expect(fields()[1].element.value).toBe(lines(3))

    await fields()[0].setValue('因为\n所以')
    expect(fields()[0].element.rows).toBe(2)
    await fields()[0].setValue('')
    expect(fields()[0].element.rows).toBe(1)
    editor.unmount()
  })
})

describe('smart number note', () => {
  it.each<[Locale, string]>([
    ['en', 'Convert Chinese numbers to Arabic numerals (e.g. "一百二十" -> "120"). Note: Complex sequences might be inaccurate.'],
    ['zh', '中文数字自动转为阿拉伯数字（如"一百二十"→"120"）。注：复杂连续数字可能出错'],
  ])('follows the description as running text in %s', async (locale, text) => {
    fakeBridge('settings')
    const page = mount(SystemSettings, { global: { plugins: [messages(locale)] } })
    await settle()
    expect(page.find('[data-row=smart_number] .setting-desc').text()).toBe(text)
    page.unmount()
  })
})

describe('the keep-output row and the hotkey row in a Wayland session', () => {
  const KDE = { single_modifiers: [], hold: true, mouse_buttons: false, desktop_shortcut: false, session: 'wayland',
    paste_target_known: false }
  const SWAY = { ...KDE, paste_target_known: true }

  async function page(locale: Locale, capabilities: object, hotkey: ScriptEntry = { ok: { current: 'F2' } }) {
    fakeBridge('settings', { get_hotkey_capabilities: { ok: capabilities }, get_recording_hotkey: hotkey })
    const mounted = mount(SystemSettings, { global: { plugins: [messages(locale)] } })
    await settle()
    return mounted
  }

  it.each<[string, object, Locale, string | null]>([
    ['KDE or GNOME', KDE, 'zh', '原生终端（如 Konsole）收到的 Ctrl+V 不会粘贴'],
    ['KDE or GNOME', KDE, 'en', 'a native terminal (Konsole, for example) gets Ctrl+V'],
    ['sway', SWAY, 'en', null],
    ['an older program without the field', { single_modifiers: [] }, 'en', null],
  ])('%s: the note on native terminals (%s)', async (_what, capabilities, locale, words) => {
    const settings = await page(locale, capabilities)
    const note = settings.find('[data-row=keep_output_in_clipboard] .session-note')
    expect(note.exists()).toBe(words !== null)
    if (words !== null) expect(note.text()).toContain(words)
    settings.unmount()
  })

  it('says when no hotkey could be registered at all', async () => {
    const settings = await page('zh', SWAY, { err: '注册快捷键失败: 快捷键 F2 已被其他程序占用' })
    expect(settings.find('[data-row=hotkey] .hotkey-error').text()).toBe('注册快捷键失败: 快捷键 F2 已被其他程序占用')
    expect(settings.find('[data-row=hotkey] .hotkey-button').text()).toBe('F2')
    settings.unmount()
  })
})

describe('hotkey rows in a session without hold to talk', () => {
  const WAYLAND = { single_modifiers: [], hold: false, mouse_buttons: false, desktop_shortcut: true, session: 'wayland' }
  const X11 = { single_modifiers: ['Alt'], hold: true, mouse_buttons: true, desktop_shortcut: false, session: 'x11' }

  async function page(locale: Locale, capabilities: object, create: ScriptEntry = { ok: null }) {
    fakeBridge('settings', {
      get_hotkey_capabilities: { ok: capabilities },
      get_recording_hotkey: { ok: { current: 'Ctrl+Shift+A' } },
      create_toggle_shortcut: create,
    })
    const mounted = mount(SystemSettings, { global: { plugins: [messages(locale)] }, attachTo: document.body })
    await settle()
    return mounted
  }
  const created = () => window.__FAKE_BRIDGE__!.calls.filter((c) => c.cmd === 'create_toggle_shortcut').length
  const button = (text: string) =>
    [...document.body.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement

  it.each<[string, object, boolean]>([
    ['x11', X11, false],
    ['older program without the fields', { single_modifiers: ['Alt'] }, false],
    ['wayland without a hotkey facility', WAYLAND, true],
  ])('%s: the note and the shortcut button only where hold to talk is missing', async (_what, capabilities, shown) => {
    const settings = await page('en', capabilities)
    const row = settings.find('[data-row=hold_to_talk]')
    expect(row.find('.session-note').exists()).toBe(shown)
    expect(row.find('button.desktop-shortcut').exists()).toBe(shown)
    settings.unmount()
  })

  it.each<[Locale, string]>([
    ['zh', '当前为 Wayland 会话：只有 X11 窗口处于焦点时才能按住说话'],
    ['en', 'hold to talk works only while an X11 window has the focus'],
  ])('says in %s what hold to talk needs', async (locale, words) => {
    const settings = await page(locale, WAYLAND)
    expect(settings.find('[data-row=hold_to_talk] .session-note').text()).toContain(words)
    settings.unmount()
  })

  it('creates the shortcut only after the user agrees, and tells how it went', async () => {
    const { toastState } = useToast()
    const settings = await page('en', WAYLAND)
    await settings.find('button.desktop-shortcut').trigger('click')
    await settle()
    expect(document.body.textContent).toContain('pressing Ctrl+Shift+A runs "quorin --toggle"')
    button('Cancel').click()
    await settle()
    expect(created()).toBe(0)

    await settings.find('button.desktop-shortcut').trigger('click')
    await settle()
    button('Create').click()
    await settle()
    expect(created()).toBe(1)
    expect(toastState).toMatchObject({ visible: true, type: 'success', message: 'Desktop shortcut created' })
    settings.unmount()
  })

  it('shows the reason when the shortcut cannot be made', async () => {
    const { toastState } = useToast()
    const settings = await page('en', WAYLAND, { err: '找不到 gsettings（No such file or directory），无法创建桌面快捷键' })
    await settings.find('button.desktop-shortcut').trigger('click')
    await settle()
    button('Create').click()
    await settle()
    expect(toastState).toMatchObject({ type: 'error', message: '找不到 gsettings（No such file or directory），无法创建桌面快捷键' })
    settings.unmount()
  })
})
