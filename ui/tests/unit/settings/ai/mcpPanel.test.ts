// The MCP panel of a build without guide links: its description is a sentence that ends, and
// while the server runs it shows the address an agent connects to, with a copy button.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import AIMcpPanel from '@/settings/ai/AIMcpPanel.vue'
import type { Locale } from '@/shell/locale'
import { useToast } from '@/shell/toast'
import { fakeBridge, messages, removeBridge } from '../../helpers'

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  removeBridge()
  document.body.innerHTML = ''
  useToast().toastState.message = ''
})

async function panel(locale: Locale, status: object) {
  const bridge = fakeBridge('settings', {
    get_mcp_config: { ok: { enabled: true, port: 36058 } },
    get_mcp_status: { ok: status },
    'plugin:clipboard-manager|write_text': { ok: null },
  })
  const view = mount(AIMcpPanel, { global: { plugins: [messages(locale)] }, attachTo: document.body })
  await flushPromises()
  return { bridge, view }
}

describe('the MCP panel', () => {
  it.each([
    ['zh', '供 AI Agent 调用转录功能。'],
    ['en', 'Allow AI Agents to call transcription features.'],
  ] as const)('in %s, without a guide link, ends its description', async (locale, text) => {
    const { view } = await panel(locale, { running: false, port: 36058 })
    expect(view.find('.mcp-setting-desc').text()).toBe(text)
    expect(view.find('.mcp-guide-link').exists()).toBe(false)
    view.unmount()
  })

  it('shows the address on the reported port while the server runs, copies it, and hides it once stopped', async () => {
    const { bridge, view } = await panel('en', { running: true, port: 40123 })
    expect(view.find('.mcp-address').text()).toBe('http://127.0.0.1:40123/message')
    await view.find('.mcp-copy').trigger('click')
    await flushPromises()
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:clipboard-manager|write_text').map((c) => c.args)).toEqual([
      { text: 'http://127.0.0.1:40123/message' },
    ])
    expect(useToast().toastState.message).toBe('Address copied')

    bridge.script.get_mcp_status = { ok: { running: false, port: 40123 } }
    await vi.advanceTimersByTimeAsync(3000)
    expect(view.find('.mcp-address').exists()).toBe(false)
    view.unmount()
  })

  it('says so when the address cannot be copied', async () => {
    const { bridge, view } = await panel('zh', { running: true, port: 36058 })
    bridge.script['plugin:clipboard-manager|write_text'] = { err: 'no clipboard' }
    await view.find('.mcp-copy').trigger('click')
    await flushPromises()
    expect(useToast().toastState.message).toBe('复制失败')
    view.unmount()
  })
})
