// The page as `npm run build` makes it, naming no product address: the share card, the help
// page and the about page show no address, no placeholder and no empty link, ask no outside
// host for anything, and the share image is still made.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { showSettingsTab, useBrowser } from './support.mjs'

const { withWindow } = useBrowser()

const SCRIPT = {
  get_postprocess_config: { ok: { case_insensitive: true, replace_map: {} } },
  get_hotwords: { ok: [] },
  get_usage_stats: { ok: { total_sec: 3725, total_chars: 12345, total_corrections: 7 } },
  'plugin:app|version': { ok: '1.4.2' },
}

const PLACEHOLDER = /example\.(org|com|net)|support@|https?:\/\//

async function addressesIn(page) {
  return page.evaluate(() => ({
    html: document.querySelector('.page-scroller').outerHTML,
    links: Array.from(document.querySelectorAll('.page-scroller a')).map((a) => a.getAttribute('href')),
  }))
}

describe('a build that names no product address', () => {
  for (const tab of ['faq', 'about', 'stats']) {
    it(`shows none on the ${tab} page`, () =>
      withWindow(
        { label: 'settings', script: SCRIPT, appLocale: 'zh', locale: 'zh-CN', viewport: { width: 1000, height: 760 } },
        async ({ page, requests }) => {
          await showSettingsTab(page, tab)
          if (tab === 'stats') {
            await page.click('.share-button')
            await page.waitForSelector('.modal-dialog .share-preview-image')
            assert.equal(await page.locator('.share-card .share-qr-tile').count(), 0)
            assert.equal(await page.locator('.share-card .share-site').count(), 0)
            assert.equal((await page.textContent('.share-footer-title')).trim(), 'Quorin 离线 AI 语音输入法')
          }
          if (tab === 'faq') {
            assert.equal(await page.locator('.faq-item').count(), 8)
            assert.equal(await page.locator('.group-btn, .contact-line, .faq-tip').count(), 0)
          }
          if (tab === 'about') {
            await page.waitForFunction(() => document.querySelector('.version-label').textContent.includes('1.4.2'))
            assert.equal((await page.textContent('.item-desc')).trim(), '隐私安全的AI语音输入法')
          }
          const { html, links } = await addressesIn(page)
          assert.doesNotMatch(html, PLACEHOLDER)
          assert.deepEqual(links, [])
          const origin = new URL(page.url()).origin
          assert.deepEqual(
            requests.filter((url) => !url.startsWith(origin) && !url.startsWith('data:') && !url.startsWith('blob:')),
            [],
          )
        },
      ))
  }
})
