import { describe, expect, it } from 'vitest'
import { elapsedSeconds, formatElapsed, recordingOf } from '@/views/floatingBall'
import {
  defaultHotkeyLabel,
  downloadTotalBytes,
  megabytes,
  minutesSaved,
  newRequestId,
  progressFraction,
  ringOffset,
  RING_CIRCUMFERENCE,
  statusLine,
  type StatusInput,
} from '@/views/widget'
import { messages } from '../helpers'

const MB = 1024 * 1024

describe('widget figures', () => {
  it.each([
    [29, 0],
    [30, 1],
    [89, 1],
    [90, 2],
    [0, 0],
    ['90', null],
    [null, null],
    [undefined, null],
  ])('today_sec %s gives %s minutes', (sec, minutes) => {
    expect(minutesSaved(sec)).toBe(minutes)
  })

  it.each([
    [502, 502 * MB],
    [0, 535 * MB],
    [undefined, 535 * MB],
    ['502', 535 * MB],
  ])('total_size_mb %s expects %s bytes', (mb, bytes) => {
    expect(downloadTotalBytes(mb)).toBe(bytes)
  })

  it('shows a download as a fraction at most 1 and as whole megabytes', () => {
    expect(progressFraction(263_192_576, 502 * MB)).toBe(0.5)
    expect(megabytes(263_192_576)).toBe(251)
    expect(progressFraction(530 * MB, 502 * MB)).toBe(1)
    expect(megabytes(530 * MB)).toBe(530)
    expect(progressFraction(5, 0)).toBe(0)
    expect(ringOffset(0)).toBeCloseTo(175.93, 2)
    expect(ringOffset(0.5)).toBeCloseTo(RING_CIRCUMFERENCE / 2)
    expect(ringOffset(1)).toBe(0)
  })

  it.each([
    ['Win32', 'F2'],
    ['Linux x86_64', 'F2'],
    ['MacIntel', 'Option+左键'],
  ])('the default hotkey on %s is %s', (platform, label) => {
    expect(defaultHotkeyLabel(platform)).toBe(label)
  })

  it('takes a version-4 UUID where there is one, else the time and hex digits', () => {
    expect(newRequestId(() => 'a-uuid')).toBe('a-uuid')
    expect(newRequestId(null, 1700000000000, 0.5)).toBe('1700000000000-8')
    expect(newRequestId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  })
})

describe('widget status line', () => {
  const idle: StatusInput = {
    errorText: '',
    downloadMode: false,
    loadMode: false,
    percent: 0,
    expiredWatches: 0,
    recording: false,
    hotkey: 'F2',
  }
  const cases: [string, Partial<StatusInput>, string, string][] = [
    ['the error text first', { errorText: '模型下载失败', downloadMode: true, recording: true }, '模型下载失败', '模型下载失败'],
    ['the download with its rounded percent', { downloadMode: true, loadMode: true, percent: 49.6 }, '正在下载模型 50%', 'Downloading Model 50%'],
    ['loading', { loadMode: true }, '正在加载模型...', 'Loading Model...'],
    ['loading after an expired watch', { loadMode: true, expiredWatches: 1 }, '加载时间较长，请耐心等待...', 'Loading may take a while, please wait...'],
    ['listening with the hotkey', { recording: true }, '正在聆听（F2）', 'Listening（F2）'],
    ['the idle prompt', { hotkey: 'Alt' }, '按 Alt 或点击开始', 'Press Alt or Click'],
    ['a refused press before the error', { notice: '请先下载模型', errorText: '模型下载失败' }, '请先下载模型', '请先下载模型'],
  ]
  it.each(cases)('shows %s', (_name, change, zh, en) => {
    expect(statusLine({ ...idle, ...change }, messages('zh').t)).toBe(zh)
    expect(statusLine({ ...idle, ...change }, messages('en').t)).toBe(en)
  })
})

describe('capsule clock', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [60, '01:00'],
    [3599, '59:59'],
    [6000, '100:00'],
  ])('%s s shows %s', (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text)
  })

  it('counts whole seconds of the wall clock', () => {
    expect(elapsedSeconds(10_000, 10_999)).toBe(0)
    expect(elapsedSeconds(10_000, 11_000)).toBe(1)
    expect(elapsedSeconds(10_000, 9_000)).toBe(0)
  })

  it.each([
    [{ isRecording: true }, true],
    [{ isRecording: false }, false],
    [{}, null],
    [null, null],
    ['true', null],
  ])('reads %j as %s', (payload, recording) => {
    expect(recordingOf(payload)).toBe(recording)
  })
})
