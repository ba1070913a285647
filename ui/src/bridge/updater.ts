import { invoke } from './core'
import { listen } from './event'

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

interface UpdateMetadata {
  rid: number
  version: string
  currentVersion: string
  body?: string | null
  date?: string | null
  selfUpdate?: boolean
}

let nextChannel = 1

/** A newer version found by `check`; the program holds the download behind `rid`. */
export class Update {
  readonly rid: number
  readonly version: string
  readonly currentVersion: string
  readonly body: string | null
  readonly date: string | null
  /** False where this installation cannot replace itself (the build tree, the Debian package). */
  readonly selfUpdate: boolean

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid
    this.version = meta.version
    this.currentVersion = meta.currentVersion
    this.body = meta.body ?? null
    this.date = meta.date ?? null
    this.selfUpdate = meta.selfUpdate !== false
  }

  /**
   * Downloads, verifies and installs the update. Progress reports arrive as events on a
   * channel of this call's own, named in the request.
   */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = `quorin://updater-progress/${nextChannel++}`
    const unlisten = await listen<DownloadEvent>(channel, (e) => onEvent?.(e.payload))
    try {
      await invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: channel })
    } finally {
      await unlisten().catch((err) => console.warn('[updater] 取消进度监听失败:', err))
    }
  }

  /** Stops a running download of this update; `downloadAndInstall` then fails. */
  async cancel(): Promise<void> {
    await invoke('plugin:updater|cancel', { rid: this.rid })
  }
}

/** Asks the update server; null when the running version is the newest. */
export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>('plugin:updater|check')
  return meta ? new Update(meta) : null
}
