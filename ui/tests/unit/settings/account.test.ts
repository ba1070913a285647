import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { bytesToBase64 } from '@/bridge/clipboard'
import MyAccount from '@/settings/account/MyAccount.vue'
import { canLogin, emptyUser, isSignedOutFailure, isValidEmail, readUserStatus } from '@/settings/account/account'
import { formatSavedTime, readFigures, savedMinutes } from '@/settings/account/usageStats'
import type { ScriptEntry } from '../../support/fake-bridge.js'
import { fakeBridge, messages, removeBridge } from '../helpers'

// The user the program answers when it has no account service to sign in to.
const LOCAL_USER = { email: '', userId: '', isLoggedIn: true, isOffline: false, isLocal: true }

describe('account inputs', () => {
  it.each([
    ['a@b.c', true],
    ['first.last@mail.example.com', true],
    ['名字@例子.中国', true],
    [' a@b.c', false],
    ['a@b.c ', false],
    ['a @b.c', false],
    ['a@@b.c', false],
    ['a@b@c.d', false],
    ['a@bc', false],
    ['@b.c', false],
    ['a@.c', false],
    ['a@b.', false],
    ['', false],
  ])('e-mail %j is valid: %s', (email, valid) => {
    expect(isValidEmail(email)).toBe(valid)
  })

  it.each([
    ['123456', true],
    ['12 345', true],
    ['abcdef', true],
    [' 123456 ', true],
    ['12345', false],
    [' 12345', false],
    ['12345 ', false],
    ['1234567', false],
    ['', false],
  ])('code %j allows a login: %s', (code, possible) => {
    expect(canLogin('a@b.c', code)).toBe(possible)
    expect(canLogin('a@bc', code)).toBe(false)
  })
})

describe('user records', () => {
  it('reads its fields and nothing else; wrong types and a missing isLocal read as the empty view', () => {
    expect(readUserStatus({ email: 'a@b.co', userId: 'u1', isLoggedIn: true, isOffline: true, extra: 1 })).toEqual({
      email: 'a@b.co',
      userId: 'u1',
      isLoggedIn: true,
      isOffline: true,
      isLocal: false,
    })
    expect(readUserStatus({ ...LOCAL_USER, isLocal: 'yes' }).isLocal).toBe(false)
    expect(readUserStatus(LOCAL_USER)).toEqual(LOCAL_USER)
    expect(readUserStatus({ email: 5, isLoggedIn: 'yes' })).toEqual(emptyUser())
    expect(readUserStatus(null)).toEqual(emptyUser())
  })

  it.each([
    [{ code: 1105, errorKey: 'error.auth.unauthorized' }, true],
    [{ code: 120003, errorKey: 'error.api.business_error' }, true],
    [{ code: 5001, errorKey: 'error.server.unavailable' }, false],
    [{ code: '1105' }, false],
    ['未登录', false],
    [null, false],
  ])('%j means signed out: %s', (error, signedOut) => {
    expect(isSignedOutFailure(error)).toBe(signedOut)
  })
})

describe('account page', () => {
  afterEach(removeBridge)

  async function accountPage(script: Record<string, ScriptEntry>) {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    fakeBridge('settings', script)
    const page = mount(MyAccount, { global: { plugins: [messages('zh')] } })
    await flushPromises()
    return page
  }

  it('says in one line that a local installation has no account service, with no card to sign in', async () => {
    const page = await accountPage({
      get_cached_user_command: { ok: LOCAL_USER },
      get_current_user_command: { ok: LOCAL_USER },
    })
    expect(page.find('.local-installation').text()).toBe('此安装未配置账户服务：无需登录，所有功能均可直接使用')
    expect(page.find('.login-card').exists()).toBe(false)
    expect(page.find('.user-card').exists()).toBe(false)
    page.unmount()
  })

  it('with an account service and nobody signed in, shows the login card and no such line', async () => {
    const unauthorized = { code: 1105, errorKey: 'error.auth.unauthorized', message: '未授权的请求，请先登录' }
    const page = await accountPage({
      get_cached_user_command: { err: { ...unauthorized, details: '无本地缓存' } },
      get_current_user_command: { err: { ...unauthorized, details: '请先登录' } },
    })
    expect(page.find('.login-card').exists()).toBe(true)
    expect(page.find('.local-installation').exists()).toBe(false)
    page.unmount()
  })
})

describe('time saved', () => {
  it.each([
    [0, 0, '0时0分'],
    [29, 0, '0时0分'],
    [30, 1, '0时1分'],
    [90, 2, '0时2分'],
    [3600, 60, '1时0分'],
    [3725, 62, '1时2分'],
    [89999, 1500, '25时0分'],
    [-600, 0, '0时0分'],
    [Number.NaN, 0, '0时0分'],
    [Number.POSITIVE_INFINITY, 0, '0时0分'],
    ['3600', 0, '0时0分'],
    [undefined, 0, '0时0分'],
  ])('%s s are %i minutes, %s', (seconds, minutes, text) => {
    expect(savedMinutes(seconds)).toBe(minutes)
    expect(formatSavedTime(seconds, '时', '分')).toBe(text)
  })

  it('uses the units it is given', () => {
    expect(formatSavedTime(3725, 'h', 'm')).toBe('1h2m')
  })
})

describe('figures', () => {
  it('takes the all-time figures; a missing or non-numeric one is 0', () => {
    expect(readFigures({ today_sec: 5, total_sec: 22.5, total_chars: 35, total_corrections: 2 })).toEqual({
      totalSec: 22.5,
      totalChars: 35,
      corrections: 2,
    })
    expect(readFigures({ total_chars: '35' })).toEqual({ totalSec: 0, totalChars: 0, corrections: 0 })
    expect(readFigures(null)).toEqual({ totalSec: 0, totalChars: 0, corrections: 0 })
  })
})

describe('clipboard image encoding', () => {
  it('writes standard Base64 with padding, also past one slice', () => {
    const bytes = Uint8Array.from({ length: 0x8000 * 2 + 5 }, (_, i) => (i * 31) % 256)
    for (const sample of [new Uint8Array(), Uint8Array.of(0xfb, 0xff), bytes]) {
      expect(bytesToBase64(sample)).toBe(Buffer.from(sample).toString('base64'))
    }
  })
})
