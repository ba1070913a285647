// The product web site's guide pages that the AI page links to.
import { openWithShell } from '@/bridge'
import { PRODUCT_SITE } from '@/config/site'

export { PRODUCT_SITE }

export const GUIDE_PATHS = {
  prompts: '/docs/prompt-guide',
  apiKey: '/docs/api_key_apply',
  mcp: '/docs/mcp',
} as const

/** The guides live on the product web site: without one the pages show no guide links. */
export const GUIDES_AVAILABLE = PRODUCT_SITE !== ''

export const guideUrl = (path: string): string => PRODUCT_SITE + path

/** Opens a guide in the system's browser; where the shell refuses, in a new web-view window. */
export async function openGuide(path: string): Promise<void> {
  const url = guideUrl(path)
  try {
    await openWithShell(url)
  } catch (err) {
    console.error('打开外部链接失败:', err)
    window.open(url, '_blank')
  }
}
