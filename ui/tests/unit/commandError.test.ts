import { describe, expect, it, vi } from 'vitest'
import { createApp } from 'vue'
import { useCommandError } from '@/shell/commandError'
import type { Locale } from '@/shell/locale'
import { messages } from './helpers'

function handlerFor(locale: Locale) {
  createApp({}).use(messages(locale))
  return useCommandError().handleCommandError
}

describe('handleCommandError', () => {
  const cases: Array<[string, unknown, string, string]> = [
    ['nothing', undefined, '操作失败，请重试', 'Operation failed, please retry'],
    ['null', null, '操作失败，请重试', 'Operation failed, please retry'],
    ['an empty text', '', '操作失败，请重试', 'Operation failed, please retry'],
    [
      'a known error key',
      { code: 1401, errorKey: 'error.auth.unauthorized', message: 'unauthorized' },
      '未授权的请求，请先登录',
      'Unauthorized request, please login first',
    ],
    [
      'a key without the prefix',
      { code: 1, errorKey: 'errors.file.not_found', message: 'x' },
      '文件不存在',
      'File not found',
    ],
    [
      'an unknown key with a message',
      { code: 1, errorKey: 'error.validation.failed', message: '参数校验失败' },
      '参数校验失败',
      '参数校验失败',
    ],
    [
      'an unknown key with an empty message',
      { code: 1, errorKey: 'error.validation.failed', message: '' },
      '操作失败，请重试',
      'Operation failed, please retry',
    ],
    ['an object without errorKey', { message: 'x' }, '操作失败，请重试', 'Operation failed, please retry'],
    ['an empty errorKey', { errorKey: '', message: 'x' }, '操作失败，请重试', 'Operation failed, please retry'],
    ['a key text', 'error.auth.unauthorized', '未授权的请求，请先登录', 'Unauthorized request, please login first'],
    ['an unknown key text', 'error.nothing.here', 'error.nothing.here', 'error.nothing.here'],
    ['a plain text', 'ASR 引擎未初始化', 'ASR 引擎未初始化', 'ASR 引擎未初始化'],
    ['a number', 42, '操作失败，请重试', 'Operation failed, please retry'],
  ]

  it.each(cases)('%s', (_name, error, zh, en) => {
    expect(handlerFor('zh')(error)).toBe(zh)
    expect(handlerFor('en')(error)).toBe(en)
  })

  it('logs the details of a resource-limit error at debug level only', () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    const handle = handlerFor('en')
    const text = handle({ code: 3005, errorKey: 'error.transcribe.resource_limit', message: 'm', details: '  oom  ' })
    expect(text).toBe('Insufficient available memory on this device to decode the media. Close other apps and try again.')
    expect(debug).toHaveBeenCalledWith('[useCommandError] transcribe resource limit details:', 'oom')
    debug.mockClear()
    handle({ code: 3005, errorKey: 'error.transcribe.resource_limit', message: 'm', details: '   ' })
    handle({ code: 3004, errorKey: 'error.transcribe.process_failed', message: 'm', details: 'd' })
    expect(debug).not.toHaveBeenCalled()
  })
})
