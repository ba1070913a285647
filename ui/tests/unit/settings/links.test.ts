// The product's addresses come from the build: a build that names none shows none of them
// (no placeholder, no empty link), one that names them shows each where it belongs.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { fakeBridge, removeBridge, settle } from '../helpers'

const CONFIGURED = {
  VITE_QUORIN_WEBSITE_URL: 'https://quorin.test/',
  VITE_QUORIN_REPOSITORY_URL: 'https://code.quorin.test/quorin',
  VITE_QUORIN_HELP_CENTRE_URL: 'https://help.quorin.test/faq',
  VITE_QUORIN_FEEDBACK_QR_IMAGE_URL: 'https://img.quorin.test/group.png',
  VITE_QUORIN_SUPPORT_EMAIL: 'support@quorin.test',
}

type Env = Partial<Record<keyof typeof CONFIGURED, string>>

// The addresses are read when their module loads: every build gets fresh modules.
async function build(env: Env) {
  vi.resetModules()
  vi.unstubAllEnvs()
  for (const name of Object.keys(CONFIGURED)) vi.stubEnv(name, env[name as keyof Env] ?? '')
  const [i18n, zh, en, FAQ, About, Card, Guide, Mcp] = await Promise.all([
    import('@/shell/i18n'),
    import('@/shell/messages/zh'),
    import('@/shell/messages/en'),
    import('@/settings/pages/FAQ.vue'),
    import('@/settings/pages/AboutSettings.vue'),
    import('@/settings/account/StatsShareCard.vue'),
    import('@/settings/ai/AIGuideCard.vue'),
    import('@/settings/ai/AIMcpPanel.vue'),
  ])
  const catalogues = { zh: zh.default, en: en.default }
  const plugin = i18n.createMessageService(catalogues, 'zh', 'en')
  const show = (component: object, props: Record<string, unknown> = {}): VueWrapper =>
    mount(component, { props, global: { plugins: [plugin] }, attachTo: document.body })
  return {
    shareTexts: [catalogues.zh.widget.share_text, catalogues.en.widget.share_text] as string[],
    faq: () => show(FAQ.default),
    about: () => show(About.default),
    card: (qrImage = '') =>
      show(Card.default, { savedTime: '1时2分', totalChars: 12345, corrections: 3, iconImage: '', qrImage }),
    guide: () => show(Guide.default, { text: '怎么写？', linkText: '看指南', path: '/docs/prompt-guide' }),
    mcp: () => show(Mcp.default),
  }
}

const mounted: VueWrapper[] = []
async function render(env: Env) {
  fakeBridge('settings', {
    'plugin:app|version': { ok: '1.4.2' },
    get_mcp_config: { ok: { enabled: false } },
    get_mcp_status: { ok: { running: false, port: 36058 } },
  })
  const pages = await build(env)
  const views = {
    faq: pages.faq(),
    about: pages.about(),
    card: pages.card('data:image/png;base64,AAAA'),
    guide: pages.guide(),
    mcp: pages.mcp(),
  }
  mounted.push(...Object.values(views))
  await settle()
  return { ...views, shareTexts: pages.shareTexts }
}

afterEach(() => {
  for (const view of mounted.splice(0)) view.unmount()
  vi.unstubAllEnvs()
  removeBridge()
  document.body.innerHTML = ''
})

describe('product addresses of a build that names none', () => {
  it('show no address, link, QR code or contact entry anywhere', async () => {
    const views = await render({})
    for (const view of [views.faq, views.about, views.card, views.guide, views.mcp]) {
      expect(view.html()).not.toMatch(/example\.(org|com)|https?:|@\w/)
      expect(view.findAll('a').map((a) => a.attributes('href'))).toEqual([])
    }
    for (const text of views.shareTexts) expect(text).not.toMatch(/📥|https?:/)
    // Help page: no contact item, no group dialog, no tip pointing at the help centre.
    expect(views.faq.find('.faq-item.contact').exists()).toBe(false)
    expect(views.faq.find('.group-btn').exists()).toBe(false)
    expect(views.faq.find('.faq-tip').exists()).toBe(false)
    expect(views.faq.findAll('.faq-item')).toHaveLength(8)
    // About page: the description alone, no separators.
    expect(views.about.find('.item-desc').text()).toBe('隐私安全的AI语音输入法')
    // Share card: its footer keeps the title and the tags, without the QR tile and the address.
    expect(views.card.find('.share-qr-tile').exists()).toBe(false)
    expect(views.card.find('.share-site').exists()).toBe(false)
    expect(views.card.find('.share-footer-title').text()).toBe('Quorin 离线 AI 语音输入法')
    // AI pages: no guide card, no MCP guide link.
    expect(views.guide.find('.ai-guide-card').exists()).toBe(false)
    expect(views.mcp.find('.mcp-guide-link').exists()).toBe(false)
  })

  it('take no address that is not https, nor a malformed e-mail', async () => {
    const views = await render({
      VITE_QUORIN_WEBSITE_URL: 'http://quorin.test/',
      VITE_QUORIN_REPOSITORY_URL: 'javascript:alert(1)',
      VITE_QUORIN_HELP_CENTRE_URL: 'not an address',
      VITE_QUORIN_FEEDBACK_QR_IMAGE_URL: 'file:///etc/passwd',
      VITE_QUORIN_SUPPORT_EMAIL: 'support at quorin',
    })
    expect(views.faq.find('.faq-item.contact').exists()).toBe(false)
    expect(views.about.findAll('a')).toHaveLength(0)
    expect(views.card.find('.share-site').exists()).toBe(false)
    expect(views.guide.find('.ai-guide-card').exists()).toBe(false)
  })
})

describe('product addresses given to the build', () => {
  it('show on the help page, the about page, the share card, the AI pages and the share text', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: Date.UTC(2026, 2, 5, 12) })
    const views = await render(CONFIGURED)
    vi.useRealTimers()

    const contact = views.faq.find('.faq-item.contact')
    expect(contact.find('.contact-line').text()).toBe('发邮件至 support@quorin.test 或 访问帮助中心')
    expect(contact.find('.help-link').attributes('href')).toBe('https://help.quorin.test/faq')
    expect(views.faq.find('.tip-link').attributes('href')).toBe('https://help.quorin.test/faq')
    expect(views.faq.findAll('.faq-item')).toHaveLength(9)
    await views.faq.find('.group-btn').trigger('click')
    expect(views.faq.find('.group-qr').attributes('src')).toBe('https://img.quorin.test/group.png?d=2026-03-05')

    expect(views.about.find('.item-desc').text().replace(/\s+/g, '')).toBe('隐私安全的AI语音输入法·官网·项目开源')
    expect(views.about.find('.website-link').attributes('href')).toBe('https://quorin.test/')
    expect(views.about.find('.source-link').attributes('href')).toBe('https://code.quorin.test/quorin')

    expect(views.card.find('.share-site').text()).toBe('https://quorin.test')
    expect(views.card.find('.share-qr').attributes('src')).toBe('data:image/png;base64,AAAA')

    expect(views.guide.find('.guide-link').text()).toBe('看指南')
    expect(views.mcp.find('.mcp-guide-link').exists()).toBe(true)
    expect(views.shareTexts[0].endsWith('\n\n📥 下载地址：https://quorin.test')).toBe(true)
    expect(views.shareTexts[1].endsWith('\n\n📥 Download: https://quorin.test')).toBe(true)
  })

  it('show each way of contact on its own: the e-mail line without the help centre and the reverse', async () => {
    const cases: [Env, string | null, boolean][] = [
      [{ VITE_QUORIN_SUPPORT_EMAIL: 'support@quorin.test' }, '发邮件至 support@quorin.test', false],
      [{ VITE_QUORIN_HELP_CENTRE_URL: 'https://help.quorin.test/faq' }, '访问帮助中心', false],
      [{ VITE_QUORIN_FEEDBACK_QR_IMAGE_URL: 'https://img.quorin.test/g.png?v=2' }, null, true],
    ]
    for (const [env, line, group] of cases) {
      const views = await render(env)
      const contact = views.faq.find('.faq-item.contact')
      expect(contact.exists()).toBe(true)
      const shownLine = contact.find('.contact-line')
      expect(shownLine.exists() ? shownLine.text() : null).toBe(line)
      expect(contact.find('.group-btn').exists()).toBe(group)
      if (group) {
        await contact.find('.group-btn').trigger('click')
        expect(views.faq.find('.group-qr').attributes('src')).toMatch(/^https:\/\/img\.quorin\.test\/g\.png\?v=2&d=\d{4}-\d\d-\d\d$/)
      }
      for (const view of mounted.splice(0)) view.unmount()
    }
  })
})
