import { describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { createMessageService, useI18n } from '@/shell/i18n'
import en from '@/shell/messages/en'
import zh from '@/shell/messages/zh'

/** Every dotted key of a catalogue, with the type of what it names. */
function keysOf(tree: object, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === 'string' ? [`${prefix}${name}`] : keysOf(value as object, `${prefix}${name}.`),
  )
}

const catalogues = {
  zh: { widget: { title: '语音输入', press_to_start: '按 {key} 或点击开始' }, stats: { share_title: '分享统计' } },
  en: { widget: { title: 'Voice Input', press_to_start: 'Press {key} or Click', only_en: 'English only' } },
}

describe('catalogues', () => {
  it('hold the eleven namespaces in order and the same keys in both languages', () => {
    const namespaces = ['settings', 'tabs', 'hotword', 'dictionary', 'stats', 'widget', 'account', 'transcribe', 'ai', 'success', 'errors']
    expect(Object.keys(zh)).toEqual(namespaces)
    expect(Object.keys(en)).toEqual(namespaces)
    // Every text the pages show has both languages.
    expect(keysOf(en).sort()).toEqual(keysOf(zh).sort())
    for (const key of keysOf(zh)) {
      expect(createMessageService({ zh, en }, 'zh').t(key), key).not.toBe('')
      expect(createMessageService({ zh, en }, 'en').t(key), key).not.toBe('')
    }
  })
})

describe('message service', () => {
  it('looks a key up in the current language, then in English, then shows the key', () => {
    const zh = createMessageService(catalogues, 'zh')
    expect(zh.t('widget.title')).toBe('语音输入')
    expect(zh.t('widget.only_en')).toBe('English only')
    expect(zh.t('widget.nowhere')).toBe('widget.nowhere')
    expect(zh.t('widget')).toBe('widget')
    expect(zh.t('widget.title.deeper')).toBe('widget.title.deeper')

    const en = createMessageService(catalogues, 'en')
    expect(en.t('stats.share_title')).toBe('stats.share_title')
    expect(en.te('stats.share_title')).toBe(false)
    expect(en.te('stats.share_title', 'zh')).toBe(true)
  })

  it('fills named placeholders and leaves unknown ones', () => {
    const zh = createMessageService(catalogues, 'zh')
    expect(zh.t('widget.press_to_start', { key: 'F2' })).toBe('按 F2 或点击开始')
    expect(zh.t('widget.press_to_start')).toBe('按 {key} 或点击开始')
    expect(zh.t('widget.press_to_start', { other: 1 })).toBe('按 {key} 或点击开始')
  })

  it('does not treat inherited object properties as keys', () => {
    const zh = createMessageService(catalogues, 'zh')
    expect(zh.t('widget.constructor')).toBe('widget.constructor')
    expect(zh.te('toString')).toBe(false)
  })

  it('re-renders every view when the current language changes', async () => {
    const service = createMessageService(catalogues, 'zh')
    const Probe = defineComponent({
      setup() {
        const { t } = useI18n()
        return () => h('p', [t('widget.title'), '|', h('span', {}, [])])
      },
    })
    const Global = defineComponent({ template: '<b>{{ $t("widget.title") }}</b>' })
    const probe = mount(Probe, { global: { plugins: [service] } })
    const global = mount(Global, { global: { plugins: [service] } })
    expect(probe.text()).toBe('语音输入|')
    expect(global.text()).toBe('语音输入')
    service.locale.value = 'en'
    await nextTick()
    expect(probe.text()).toBe('Voice Input|')
    expect(global.text()).toBe('Voice Input')
  })
})
