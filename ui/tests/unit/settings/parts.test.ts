import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import BaseModal from '@/settings/parts/BaseModal.vue'
import BusyButton from '@/settings/parts/BusyButton.vue'
import SecondaryPaneLayout from '@/settings/parts/SecondaryPaneLayout.vue'
import SidebarOutlineIcon from '@/settings/parts/SidebarOutlineIcon.vue'
import { messages } from '../helpers'

afterEach(() => {
  document.body.innerHTML = ''
})

describe('BaseModal', () => {
  function open(props: Record<string, unknown> = {}, slots: Record<string, string> = {}) {
    return mount(BaseModal, {
      props: { modelValue: true, title: '标题', ...props },
      slots: { default: '<p class="body-text">内容</p>', ...slots },
      attachTo: document.body,
    })
  }
  const overlay = () => document.querySelector('.modal-overlay') as HTMLElement

  it('closes from the cross and from the overlay, never from inside the dialog or Escape', async () => {
    const modal = open()
    expect(document.querySelector('.modal-title')?.textContent).toBe('标题')
    document.querySelector<HTMLElement>('.body-text')!.click()
    document.querySelector<HTMLElement>('.modal-dialog')!.click()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    overlay().dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(modal.emitted()).not.toHaveProperty('close')

    document.querySelector<HTMLElement>('.modal-close')!.click()
    overlay().click()
    expect(modal.emitted('update:modelValue')).toEqual([[false], [false]])
    expect(modal.emitted('close')).toHaveLength(2)
    modal.unmount()
  })

  it('ignores the overlay when told to, and shows its footer only when given one', async () => {
    const modal = open({ closeOnOverlayClick: false, width: '480px', maxHeight: '80vh' })
    overlay().click()
    expect(modal.emitted()).not.toHaveProperty('close')
    const dialog = document.querySelector<HTMLElement>('.modal-dialog')!
    expect([dialog.style.width, dialog.style.maxHeight]).toEqual(['480px', '80vh'])
    expect(document.querySelector('.modal-footer')).toBeNull()
    modal.unmount()

    const withFooter = open({}, { footer: '<button class="ok">OK</button>', 'header-content': '<b class="own">自定义</b>' })
    expect(document.querySelector('.modal-footer .ok')).not.toBeNull()
    expect(document.querySelector('.modal-header .own')?.textContent).toBe('自定义')
    expect(document.querySelector('.modal-title')).toBeNull()
    withFooter.unmount()
  })

  it('shows nothing while its value is false', () => {
    const modal = mount(BaseModal, { props: { modelValue: false }, attachTo: document.body })
    expect(document.querySelector('.modal-overlay')).toBeNull()
    modal.unmount()
  })
})

describe('BusyButton', () => {
  const spinner = 'fas fa-spinner fa-spin'
  // What the button shows and whether a click reaches its owner, for each state.
  const cases = [
    { name: 'idle', props: { busy: false }, icons: ['fas fa-save'], text: '保存', clickable: true },
    { name: 'busy', props: { busy: true }, icons: [spinner], text: '保存中...', clickable: false },
    { name: 'off for another reason', props: { busy: false, disabled: true }, icons: ['fas fa-save'], text: '保存', clickable: false },
    { name: 'busy and restartable', props: { busy: true, restartable: true }, icons: [spinner], text: '保存中...', clickable: true },
    { name: 'restartable but off', props: { busy: true, restartable: true, disabled: true }, icons: [spinner], text: '保存中...', clickable: false },
  ]

  it.each(cases)('$name', async ({ props, icons, text, clickable }) => {
    let clicks = 0
    const button = mount(BusyButton, {
      props: { icon: 'fa-save', label: '保存', busyLabel: '保存中...', ...props },
      attrs: { class: 'btn save', onClick: () => clicks++ },
      attachTo: document.body,
    })
    expect(button.element.tagName).toBe('BUTTON')
    expect(button.attributes('type')).toBe('button')
    expect(button.classes()).toEqual(['btn', 'save'])
    expect(button.findAll('i').map((i) => i.attributes('class'))).toEqual(icons)
    expect(button.text()).toBe(text)
    expect((button.element as HTMLButtonElement).disabled).toBe(!clickable)
    ;(button.element as HTMLButtonElement).click()
    expect(clicks).toBe(clickable ? 1 : 0)
    button.unmount()
  })

  it('keeps its label while busy when it has no busy label; without a label it shows only the icon and its slot', async () => {
    const button = mount(BusyButton, { props: { busy: false, label: '删除', icon: 'fa-trash' } })
    await button.setProps({ busy: true })
    expect(button.text()).toBe('删除')
    expect(button.find('i').classes()).toContain('fa-spinner')

    const bare = mount(BusyButton, {
      props: { busy: false, icon: 'fa-download' },
      slots: { default: '<span class="own-label">检查更新</span>' },
    })
    expect(bare.findAll('span').map((s) => s.classes())).toEqual([['own-label']])
    expect(bare.text()).toBe('检查更新')
    const noIcon = mount(BusyButton, { props: { busy: false, label: '测试服务' } })
    expect(noIcon.find('i').exists()).toBe(false)
  })
})

describe('SecondaryPaneLayout', () => {
  const items = [
    { id: 'a', label: '甲' },
    { id: 'b', label: '乙', badgeDot: true },
  ]

  it.each([
    ['zh', '二级导航', '详情内容区'],
    ['en', 'Sub-pages', 'Page content'],
  ] as const)('has no header without title and description, and then names its navigation in %s', (locale, nav, detail) => {
    const pane = mount(SecondaryPaneLayout, { props: { items, activeId: 'a' }, global: { plugins: [messages(locale)] } })
    expect(pane.find('.pane-header').exists()).toBe(false)
    expect(pane.find('nav').attributes('aria-label')).toBe(nav)
    expect(pane.find('.pane-detail').attributes('aria-label')).toBe(detail)
    expect(pane.find('.secondary-pane').attributes('style')).toContain('width: 240px')
  })

  it('shows its header, marks the active entry and the dot, and reports every click', async () => {
    const pane = mount(SecondaryPaneLayout, {
      props: { items, activeId: 'a', title: '替换词典', description: '说明', secondaryWidth: 200 },
      slots: { default: '<div class="detail">D</div>', 'secondary-footer': '<div class="foot">F</div>' },
      global: { plugins: [messages('zh')] },
    })
    expect(pane.find('.pane-title').text()).toBe('替换词典')
    expect(pane.find('.pane-description').text()).toBe('说明')
    expect(pane.find('nav').attributes('aria-label')).toBe('替换词典')
    expect(pane.find('.pane-item.active').attributes('data-id')).toBe('a')
    expect(pane.findAll('.pane-item')[1].find('.pane-dot').exists()).toBe(true)
    expect(pane.findAll('.pane-item')[0].find('.pane-dot').exists()).toBe(false)
    expect(pane.find('.secondary-pane .foot').exists()).toBe(true)
    expect(pane.find('.pane-detail .detail').exists()).toBe(true)
    await pane.findAll('.pane-item')[0].trigger('click')
    await pane.findAll('.pane-item')[1].trigger('click')
    expect(pane.emitted('select')).toEqual([['a'], ['b']])
  })
})

describe('SidebarOutlineIcon', () => {
  it('draws a known shape at its size, and a plain circle for an unknown name', () => {
    const bars = mount(SidebarOutlineIcon, { props: { name: 'fa-bars', size: 24, strokeWidth: 1.2 } })
    expect(bars.attributes()).toMatchObject({ width: '24', height: '24', viewBox: '0 0 24 24', 'stroke-width': '1.2', 'aria-hidden': 'true' })
    expect(bars.findAll('path').map((p) => p.attributes('d'))).toEqual(['M5 7h14', 'M5 12h14', 'M5 17h14'])

    const other = mount(SidebarOutlineIcon, { props: { name: 'fa-nothing' } })
    expect(other.attributes()).toMatchObject({ width: '18', 'stroke-width': '1.8' })
    expect(other.findAll('path')).toHaveLength(0)
    expect(other.findAll('circle').map((c) => [c.attributes('cx'), c.attributes('cy'), c.attributes('r')])).toEqual([['12', '12', '8.5']])
  })
})
