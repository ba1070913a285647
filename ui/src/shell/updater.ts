import { ref, shallowRef } from 'vue'
import { updater, relaunch } from '@/bridge'
import type { Update } from '@/bridge/updater'

export interface UpdateInfo {
  version: string
  body: string
  update: Update
}

const NO_NOTES = '暂无更新说明'
export const NO_UPDATE_AVAILABLE = '没有可用的更新'
/** The check's answer where this build names no update server: a fact, not a fault. */
export const NOT_CONFIGURED = '未配置更新服务器'

// One update state per page, shared by every view of the window. `hasUpdate` marks an
// update this installation can install; `manualVersion` names a newer version that it
// cannot (the newer package is installed by hand), which earns no dot.
const hasUpdate = ref(false)
const updateInfo = shallowRef<UpdateInfo | null>(null)
const manualVersion = ref('')

async function runCheck(): Promise<void> {
  const found = await updater.check()
  if (found && !found.selfUpdate) {
    console.log('[updater] 发现新版本 ' + found.version + '，此安装方式需手动更新')
    hasUpdate.value = false
    updateInfo.value = null
    manualVersion.value = found.version
  } else if (found) {
    console.log('[updater] 发现新版本: ' + found.version)
    hasUpdate.value = true
    updateInfo.value = { version: found.version, body: found.body || NO_NOTES, update: found }
    manualVersion.value = ''
  } else {
    console.log('[updater] 当前已是最新版本')
    hasUpdate.value = false
    updateInfo.value = null
    manualVersion.value = ''
  }
}

/** Asks for a newer version; a failure is logged and passed on, the state stays as it was. */
async function checkForUpdate(): Promise<void> {
  console.log('[updater] 静默检查更新...')
  try {
    await runCheck()
  } catch (err) {
    console.log('[updater] 静默检查失败:', err)
    throw err
  }
}

/** Checks like `checkForUpdate`, but never fails: the failure stays in the console. */
async function checkForUpdateSilent(): Promise<void> {
  await checkForUpdate().catch(() => {})
}

/** Downloads and installs the found update, then restarts the program. */
async function doUpdate(onProgress?: (percent: number) => void): Promise<void> {
  const info = updateInfo.value
  if (!info) throw NO_UPDATE_AVAILABLE
  let received = 0
  let total = 0
  await info.update.downloadAndInstall((event) => {
    switch (event.event) {
      case 'Started':
        total = event.data.contentLength ?? 0
        console.log('[updater] 开始下载，文件大小: ' + total + ' 字节')
        break
      case 'Progress': {
        received += event.data.chunkLength
        // Without an announced size there is no fraction to show.
        const percent = total > 0 ? Math.round((received / total) * 100) : 0
        console.log('[updater] 下载进度: ' + percent + '%')
        onProgress?.(percent)
        break
      }
      case 'Finished':
        console.log('[updater] 下载完成')
        break
    }
  })
  console.log('[updater] 准备重启...')
  await relaunch()
}

/** Stops the download that `doUpdate` runs; the found update stays for another try. */
async function cancelUpdate(): Promise<void> {
  const info = updateInfo.value
  if (!info) return
  console.log('[updater] 取消下载')
  await info.update.cancel()
}

function clearUpdate(): void {
  hasUpdate.value = false
  updateInfo.value = null
}

export function useUpdater() {
  return { hasUpdate, updateInfo, manualVersion, checkForUpdateSilent, checkForUpdate, doUpdate, cancelUpdate, clearUpdate }
}
