// The help page answers for this program on Linux, in the page's language: it names only
// tabs and settings that exist, and none of another system's remedies.
import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { segmentsOf } from '@/settings/faq'
import FAQ from '@/settings/pages/FAQ.vue'
import type { Locale } from '@/shell/locale'
import en from '@/shell/messages/en'
import zh from '@/shell/messages/zh'
import { messages } from '../helpers'

afterEach(() => {
  document.body.innerHTML = ''
})

/** Every text of a catalogue tree. */
const textsOf = (tree: object): string[] =>
  Object.values(tree).flatMap((value) => (typeof value === 'string' ? [value] : textsOf(value as object)))

async function faqText(locale: Locale): Promise<string> {
  const page = mount(FAQ, { global: { plugins: [messages(locale)] } })
  await flushPromises()
  const text = page.find('.faq-list').text()
  page.unmount()
  return text
}

describe('the help page', () => {
  it.each(['zh', 'en'] as const)('in %s, names nothing of another system', async (locale) => {
    const text = await faqText(locale)
    for (const wrong of ['管理员', 'Administrator', '360', 'Windows', 'macOS', '"系统"', '辅助功能', 'Accessibility']) {
      expect(text, wrong).not.toContain(wrong)
    }
    for (const right of ['PulseAudio', 'PipeWire', 'pactl info', 'X11', 'Wayland', 'quorin --toggle']) {
      expect(text, right).toContain(right)
    }
  })

  it('in Chinese, every name in 「」 is a tab or a setting of the window', async () => {
    const text = await faqText('zh')
    const names = [...text.matchAll(/「([^」]+)」/g)].map((m) => m[1])
    expect(names).toEqual(expect.arrayContaining(['通用', '关于', '检查更新', '按住说话', '保留识别文本到剪贴板']))
    const labels = textsOf(zh)
    expect(names.filter((name) => !labels.includes(name))).toEqual([])
  })

  it('in English, every tab it names exists', async () => {
    const text = await faqText('en')
    const tabs = [...text.matchAll(/the ([A-Z]\w*) tab/g)].map((m) => m[1])
    expect(tabs).toEqual(expect.arrayContaining(['General', 'About']))
    expect(tabs.filter((tab) => !Object.values(en.tabs).includes(tab))).toEqual([])
    for (const name of ['Hold to Talk', 'Keep Output in Clipboard', 'Check Update']) expect(text).toContain(name)
  })

  it('shows `code` as code and **bold** in bold', () => {
    expect(segmentsOf('run `pactl info` **now**, `x')).toEqual([
      { text: 'run ' },
      { text: 'pactl info', code: true },
      { text: ' ' },
      { text: 'now', bold: true },
      { text: ', `x' },
    ])
  })
})
