import { describe, expect, it } from 'vitest'
import { buildReplaceMap, cleanHotwords, hotwordCells, rowsFromConfig } from '@/settings/dictionary'
import { progressPercent } from '@/settings/modelDownload'
import { allOff, readSnapshot } from '@/settings/systemSettings'
import { checkAdvancedRequest, FALLBACK_TARGET, tabTarget } from '@/settings/tabs'

describe('tab names', () => {
  it.each([
    ['dictionary', { tab: 'dictionary', dictionarySecondary: 'replace_dictionary' }],
    ['hotword', { tab: 'dictionary', dictionarySecondary: 'proper_nouns' }],
    ['ai', { tab: 'ai', aiSecondary: 'prompt_management' }],
    ['transcribe', { tab: 'transcribe' }],
    ['system', { tab: 'system' }],
    ['account', { tab: 'account' }],
    ['stats', { tab: 'stats' }],
    ['faq', { tab: 'faq' }],
    ['about', { tab: 'about' }],
  ])('%j selects %j', (name, target) => {
    expect(tabTarget(name)).toEqual(target)
  })

  it.each([['Dictionary'], [''], [5], [null], [undefined], ['constructor'], [['system']], [{ tab: 'system' }]])(
    '%j is unknown and falls back to the replace dictionary',
    (name) => {
      expect(tabTarget(name)).toBeNull()
      expect(FALLBACK_TARGET).toEqual({ tab: 'dictionary', dictionarySecondary: 'replace_dictionary' })
    },
  )
})

describe('open-advanced requests', () => {
  it('accepts the widget manual download with a request id and a numeric time', () => {
    expect(checkAdvancedRequest({ source: 'widget_manual_download', requestId: 'r1', ts: 1 })).toEqual({
      ok: true,
      requestId: 'r1',
    })
  })

  it.each([
    [null, 'not_object'],
    ['r1', 'not_object'],
    [7, 'not_object'],
    [{ source: 'x', requestId: 'r1', ts: 1 }, 'bad_fields'],
    [{ source: 'widget_manual_download', requestId: '', ts: 1 }, 'bad_fields'],
    [{ source: 'widget_manual_download', requestId: 3, ts: 1 }, 'bad_fields'],
    [{ source: 'widget_manual_download', requestId: 'r1', ts: '1' }, 'bad_fields'],
    [{ source: 'widget_manual_download', requestId: 'r1' }, 'bad_fields'],
  ])('refuses %j (%s)', (payload, reason) => {
    expect(checkAdvancedRequest(payload)).toEqual({ ok: false, reason })
  })
})

describe('replace dictionary', () => {
  it('shows the stored rules in order, or one empty row', () => {
    expect(rowsFromConfig({ case_insensitive: true, replace_map: { 因位: '因为', b: null, c: 3 } })).toEqual([
      { wrong: '因位', correct: '因为' },
      { wrong: 'b', correct: '' },
      { wrong: 'c', correct: '3' },
    ])
    for (const config of [{ replace_map: {} }, {}, null, { replace_map: ['a'] }]) {
      expect(rowsFromConfig(config)).toEqual([{ wrong: '', correct: '' }])
    }
  })

  it('trims keys, skips empty ones, keeps values as typed and lets a later duplicate win in place', () => {
    const map = buildReplaceMap([
      { wrong: 'abc', correct: 'x' },
      { wrong: '  ', correct: 'dropped' },
      { wrong: '\u3000q\t', correct: ' line1\nline2 ' },
      { wrong: ' abc ', correct: 'y' },
    ])
    expect(map).toEqual({ abc: 'y', q: ' line1\nline2 ' })
    expect(JSON.stringify(map)).toBe('{"abc":"y","q":" line1\\nline2 "}')
    expect(buildReplaceMap([{ wrong: '', correct: '' }])).toEqual({})
  })
})

describe('hotwords', () => {
  it('trims, drops blanks and removes exact duplicates in order', () => {
    expect(cleanHotwords(['A', 'A', 'a', ' ', ' b ', 'b'])).toEqual({ ok: true, hotwords: ['A', 'a', 'b'] })
  })

  it('refuses the first entry over 20 code units, quoting its first 10', () => {
    const twenty = '一二三四五六七八九十一二三四五六七八九十'
    expect(cleanHotwords([twenty])).toEqual({ ok: true, hotwords: [twenty] })
    expect(cleanHotwords(['ok', twenty + '多', 'x'.repeat(30)])).toEqual({ ok: false, tooLong: '一二三四五六七八九十...' })
    // A character outside the Basic Multilingual Plane counts two.
    expect(cleanHotwords(['😀'.repeat(10)]).ok).toBe(true)
    expect(cleanHotwords(['😀'.repeat(10) + 'a'])).toEqual({ ok: false, tooLong: '😀😀😀😀😀...' })
  })

  it('shows two empty cells for an empty or unreadable list', () => {
    expect(hotwordCells(['a', 'b', 'c'])).toEqual(['a', 'b', 'c'])
    for (const stored of [[], null, 'a', { 0: 'a' }]) expect(hotwordCells(stored)).toEqual(['', ''])
  })
})

describe('settings snapshots', () => {
  const snapshot = (version: unknown, preference: object | undefined = { filter_filler_words: true }) => ({
    snapshot_version: version,
    preference,
  })

  it('applies newer versions and ignores older or equal ones', () => {
    const first = readSnapshot(snapshot(7), 0)
    expect(first).toEqual({ version: 7, flags: { ...allOff(), filter_filler_words: true } })
    expect(readSnapshot(snapshot(5), 7)).toBeNull()
    expect(readSnapshot(snapshot(7), 7)).toBeNull()
    expect(readSnapshot(snapshot('8'), 7)?.version).toBe(8)
  })

  it('always applies a snapshot without a version, keeping the last seen one', () => {
    for (const version of [undefined, 0, 'x']) {
      expect(readSnapshot(snapshot(version, { hold_to_record: 1, save_dataset: false }), 7)).toEqual({
        version: 7,
        flags: { ...allOff(), hold_to_record: true },
      })
    }
  })

  it('ignores what is not an object and keeps the switches without a preference', () => {
    for (const payload of [null, 'x', 3]) expect(readSnapshot(payload, 2)).toBeNull()
    expect(readSnapshot({ snapshot_version: 3 }, 2)).toEqual({ version: 3, flags: null })
  })
})

describe('download percentage', () => {
  it.each([
    [{ downloadedBytes: 50, totalBytes: 100 }, 50],
    [{ downloadedBytes: 995, totalBytes: 1000 }, 99],
    [{ downloadedBytes: 1000, totalBytes: 1000 }, 99],
    [{ downloadedBytes: 2000, totalBytes: 1000 }, 99],
    [{ downloadedBytes: 4, totalBytes: 1000 }, 0],
    [{ downloadedBytes: 5, totalBytes: 1000 }, 1],
    [{ downloadedBytes: 1 }, 99],
    [{ downloadedBytes: 1, totalBytes: 0 }, 99],
    [{ totalBytes: 100 }, 0],
    [{ downloadedBytes: 'a', totalBytes: 100 }, 0],
    [null, 0],
  ])('%j shows %i %', (payload, percent) => {
    expect(progressPercent(payload)).toBe(percent)
  })
})
