// What the settings pages draw from their data: the replacement field's height and the note
// after the smart-number description.
import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import DictionarySettings from '@/settings/pages/DictionarySettings.vue'
import SystemSettings from '@/settings/pages/SystemSettings.vue'
import type { Locale } from '@/shell/locale'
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
