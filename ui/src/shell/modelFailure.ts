// Why a model download failed, in words a person can act on, read from the program's error
// text (src/model_cache): the request never reached the hub, the hub answered with an
// error, or the disk is full or cannot be written.

export type ModelFailureReason =
  | { kind: 'network' }
  | { kind: 'server'; status: string }
  | { kind: 'disk_full' }
  | { kind: 'write' }
  | { kind: 'other' }

const NO_SPACE = /\(os error 28\)|No space left on device/

export function modelFailureReason(error: unknown): ModelFailureReason {
  const text = typeof error === 'string' ? error : ''
  if (NO_SPACE.test(text)) return { kind: 'disk_full' }
  if (/^(?:写入文件失败|创建文件失败|刷新文件失败|创建模型目录失败)/.test(text)) return { kind: 'write' }
  const server = /^服务器返回错误 \(.*\): .*?(\d{3})$/.exec(text)
  if (server) return { kind: 'server', status: server[1] }
  if (/文件大小不匹配/.test(text)) return { kind: 'server', status: '' }
  if (/^(?:发起下载请求失败|下载数据失败)/.test(text)) return { kind: 'network' }
  return { kind: 'other' }
}

type Translate = (key: string, params?: Record<string, string | number>) => string

/** The reason in the page's language; empty when the error says nothing a person can use. */
export function modelFailureText(error: unknown, t: Translate): string {
  const reason = modelFailureReason(error)
  switch (reason.kind) {
    case 'network':
      return t('settings.download_reason_network')
    case 'server':
      return reason.status ? t('settings.download_reason_server_status', { status: reason.status }) : t('settings.download_reason_server')
    case 'disk_full':
      return t('settings.download_reason_disk_full')
    case 'write':
      return t('settings.download_reason_write')
    default:
      return ''
  }
}
