import { describe, expect, it } from 'vitest'
import { renderMarkdown } from '@/settings/media/markdown'
import {
  checkDrop,
  exportFileName,
  formatsFrom,
  isCancelFailure,
  parseTimeoutSeconds,
  summaryDescription,
  timeoutSecondsFromMs,
} from '@/settings/media/media'
import { exportContents, srtTime, toSrt } from '@/settings/media/srt'
import { messages } from '../helpers'

const FORMATS = ['wav', 'mp3', 'flac', 'aac', 'm4a', 'ogg', 'mp4', 'mkv', 'webm', 'mov']

describe('choosing a dropped file', () => {
  it.each([
    ['/media/clip.MP4', { ok: true, path: '/media/clip.MP4', name: 'clip.MP4' }],
    ['C:\\rec\\会议 记录.wav', { ok: true, path: 'C:\\rec\\会议 记录.wav', name: '会议 记录.wav' }],
    ['/home/u/.mp3', { ok: true, path: '/home/u/.mp3', name: '.mp3' }],
    ['/home/u/notes.txt', { ok: false, ext: 'txt' }],
    ['/home/u/README', { ok: false, ext: 'readme' }],
    ['/home/u/clip.', { ok: false, ext: '' }],
    ['/home/u/a.mp4.part', { ok: false, ext: 'part' }],
  ])('%s', (path, expected) => {
    expect(checkDrop(path, FORMATS)).toEqual(expected)
  })

  it('takes the program list lower-cased, and nothing but a list of texts', () => {
    expect(formatsFrom(['WAV', 'mp3'])).toEqual(['wav', 'mp3'])
    expect(formatsFrom([])).toEqual([])
    for (const bad of [null, 'wav', { 0: 'wav' }, ['wav', 3]]) expect(formatsFrom(bad)).toBeNull()
  })

  it('knows the discard failure from every other one', () => {
    expect(isCancelFailure({ code: 0, errorKey: 'error.unknown', message: '转录已取消' })).toBe(true)
    expect(isCancelFailure({ code: 4004, errorKey: 'error.transcribe.no_speech_detected', message: '转录已取消' })).toBe(false)
    expect(isCancelFailure({ code: 0, errorKey: 'error.unknown', message: '操作失败' })).toBe(false)
    expect(isCancelFailure('转录已取消')).toBe(false)
    expect(isCancelFailure(null)).toBe(false)
  })
})

describe('subtitles', () => {
  it('writes HH:MM:SS,mmm, rounding down and widening past 99 hours', () => {
    expect([0, 999, 1000, 59_999, 3_723_004, 360_000_000 + 61_001].map(srtTime)).toEqual([
      '00:00:00,000',
      '00:00:00,999',
      '00:00:01,000',
      '00:00:59,999',
      '01:02:03,004',
      '100:01:01,001',
    ])
  })

  it('numbers blocks, drops one closing full stop and separates blocks by one empty line', () => {
    expect(toSrt([{ startMs: 3_723_004, endMs: 3_725_000, text: '你好。' }])).toBe('1\n01:02:03,004 --> 01:02:05,000\n你好\n')
    expect(
      toSrt([
        { startMs: 0, endMs: 1500, text: '好。。' },
        { startMs: 3000, endMs: 4000, text: '。中间。不动' },
      ]),
    ).toBe('1\n00:00:00,000 --> 00:00:01,500\n好。\n\n2\n00:00:03,000 --> 00:00:04,000\n。中间。不动\n')
    expect(toSrt([])).toBe('')
  })

  it('an export to a .srt path (any case) writes subtitles, any other path the full text', () => {
    const result = { segments: [{ startMs: 0, endMs: 1000, text: '甲。' }], fullText: '甲。乙。' }
    const srt = '1\n00:00:00,000 --> 00:00:01,000\n甲\n'
    expect(exportContents('/tmp/a.srt', result)).toBe(srt)
    expect(exportContents('/tmp/a.SRT', result)).toBe(srt)
    expect(exportContents('/tmp/a.TXT', result)).toBe('甲。乙。')
    expect(exportContents('/tmp/a.srt.bak', result)).toBe('甲。乙。')
  })

  it.each([
    ['a.b.mp3', 'a.b.srt'],
    ['.mp3', '.mp3.srt'],
    ['talk', 'talk.srt'],
    ['会议.MP4', '会议.srt'],
    [null, 'transcription.srt'],
  ])('offers %s as %s', (name, offered) => {
    expect(exportFileName(name)).toBe(offered)
  })
})

describe('AI time limit', () => {
  it.each([
    ['60', 60],
    [' 600 ', 600],
    ['1', 1],
    ['007', 7],
    ['0', null],
    ['601', null],
    ['1.5', null],
    ['-5', null],
    ['', null],
    ['   ', null],
    ['6e1', null],
    ['６０', null],
  ])('typed %j is %j', (text, seconds) => {
    expect(parseTimeoutSeconds(text)).toBe(seconds)
  })

  it.each([
    [1_234_567, 600],
    [400, 1],
    [60_000, 60],
    [1_499, 1],
    [2_500, 3],
    [0, 60],
    [-1000, 60],
    [Number.NaN, 60],
    [Number.POSITIVE_INFINITY, 60],
    ['30000', 60],
    [undefined, 60],
    [null, 60],
  ])('stored %j shows %j', (ms, seconds) => {
    expect(timeoutSecondsFromMs(ms)).toBe(seconds)
  })
})

describe('summary description', () => {
  const describeIn = (locale: 'zh' | 'en', desc: string) => {
    const { t } = messages(locale)
    return summaryDescription(desc, t('transcribe.video'), (params) => t('transcribe.ai_desc_template', params))
  }

  it('fills the template in the page language, or sends the type word alone', () => {
    expect(describeIn('zh', ' 产品发布会 ')).toBe('这是一个关于产品发布会的视频')
    expect(describeIn('en', '产品发布会')).toBe('This is a Video about 产品发布会')
    expect(describeIn('zh', '  ')).toBe('视频')
    expect(describeIn('en', '')).toBe('Video')
  })
})

describe('AI Markdown', () => {
  const html = (text: string) => {
    const box = document.createElement('div')
    box.append(renderMarkdown(text))
    return box
  }
  const everyAttribute = (box: Element) =>
    Array.from(box.querySelectorAll('*')).flatMap((el) => Array.from(el.attributes).map((a) => [a.name, a.value]))

  it('renders GitHub-flavoured Markdown without breaking single lines', () => {
    const box = html('## 📝 一句话总结\n\n第一行\n第二行\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~删~~ [文档](https://example.com/doc)')
    expect(box.querySelector('h2')?.textContent).toBe('📝 一句话总结')
    expect(box.querySelector('p')?.textContent).toBe('第一行\n第二行')
    expect(box.querySelector('br')).toBeNull()
    expect(box.querySelectorAll('table td')).toHaveLength(2)
    expect(box.querySelector('del')?.textContent).toBe('删')
    const link = box.querySelector('a')!
    expect([link.getAttribute('href'), link.getAttribute('rel'), link.textContent]).toEqual([
      'https://example.com/doc',
      'noopener noreferrer',
      '文档',
    ])
  })

  it('keeps no script, handler, script URL, frame, object, form, image or style of the answer', () => {
    const hostile = [
      '<img src=x onerror="window.__pwned = 1">',
      '[bad](javascript:alert(1))',
      '<a href=" JaVaScRiPt:alert(1)">raw</a>',
      '<a href="data:text/html,<script>alert(1)</script>">data</a>',
      '<a href="/settings">inside</a>',
      '<a href="https://ok.example/" onclick="alert(1)" target="_blank" style="position:fixed">ok</a>',
      '<script>window.__pwned = 1</script>',
      '<iframe src="https://evil.example/"></iframe>',
      '<object data="x.swf"></object><embed src="x.swf">',
      '<svg><script>alert(1)</script><a xlink:href="javascript:alert(1)">s</a></svg>',
      '<form action="https://evil.example/"><input name="q"><button>go</button></form>',
      '<p style="position:fixed;inset:0" class="global-toast" data-x="1" id="app">styled</p>',
      '<details open ontoggle="alert(1)"><summary>s</summary>d</details>',
      '<style>body{display:none}</style>',
    ].join('\n\n')
    const box = html(hostile)
    expect(box.querySelectorAll('script, iframe, frame, object, embed, img, svg, form, input, button, style')).toHaveLength(0)
    for (const [name, value] of everyAttribute(box)) {
      expect(name).not.toMatch(/^on|^style$|^class$|^id$|^data-|^target$/)
      if (name === 'href') expect(value).toMatch(/^(https?:|mailto:)/)
    }
    const links = Array.from(box.querySelectorAll('a')).map((a) => [a.textContent, a.getAttribute('href')])
    expect(links).toEqual([['ok', 'https://ok.example/']])
    // Refused links keep their words as plain text.
    for (const word of ['bad', 'raw', 'data', 'inside', 'styled']) expect(box.textContent).toContain(word)
    expect((window as { __pwned?: number }).__pwned).toBeUndefined()
  })
})
