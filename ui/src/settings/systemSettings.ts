// The switches of the system page and how the program's settings snapshot sets them.

/** The nine switches of the settings snapshot, by their names in `preference`. */
export const SNAPSHOT_KEYS = [
  'filter_filler_words',
  'save_dataset',
  'remove_trailing_period',
  'convert_chinese_number',
  'hold_to_record',
  'floating_ball_enabled',
  'mute_on_recording',
  'keep_microphone_alive',
  'keep_output_in_clipboard',
] as const

export type SnapshotKey = (typeof SNAPSHOT_KEYS)[number]
export type SnapshotFlags = Record<SnapshotKey, boolean>

export function allOff(): SnapshotFlags {
  return Object.fromEntries(SNAPSHOT_KEYS.map((key) => [key, false])) as SnapshotFlags
}

export interface SnapshotResult {
  /** The last seen version after this snapshot. */
  version: number
  /** The switches to show, or null when the snapshot carries none. */
  flags: SnapshotFlags | null
}

/**
 * Reads a snapshot against the last seen version: null when it is to be ignored (not an
 * object, or a version above 0 that is not newer). A snapshot without a version (or 0) is
 * always applied and leaves the last seen version alone.
 */
export function readSnapshot(payload: unknown, lastVersion: number): SnapshotResult | null {
  if (typeof payload !== 'object' || payload === null) return null
  const { snapshot_version: rawVersion, preference } = payload as { snapshot_version?: unknown; preference?: unknown }
  const parsed = Number(rawVersion ?? 0)
  const version = Number.isFinite(parsed) ? parsed : 0
  if (version > 0 && version <= lastVersion) return null
  const nextVersion = version > 0 ? version : lastVersion
  if (typeof preference !== 'object' || preference === null) return { version: nextVersion, flags: null }
  const values = preference as Record<string, unknown>
  const flags = Object.fromEntries(SNAPSHOT_KEYS.map((key) => [key, Boolean(values[key])])) as SnapshotFlags
  return { version: nextVersion, flags }
}

/** One switch row of the page, in page order. */
export interface SwitchRow {
  id: string
  labelKey: string
  descKey: string
  /** Its place in the snapshot; none for the autostart switch, which has its own state. */
  snapshotKey: SnapshotKey | null
  command: string
  args: (enabled: boolean) => Record<string, unknown>
  /** Console text when the command fails. */
  failureLog: string
  /** Whether a failure is also shown as an error toast. */
  toastOnFailure: boolean
  /** An information toast after success: the message keys for on and off, and its duration. */
  successToast?: { on: string; off: string; duration: number }
}

const enabledArg = (enabled: boolean) => ({ enabled })

export const DATASET_ROW_ID = 'save_dataset'
export const SMART_NUMBER_ROW_ID = 'smart_number'
export const HOLD_TO_TALK_ROW_ID = 'hold_to_talk'
export const KEEP_OUTPUT_ROW_ID = 'keep_output_in_clipboard'

/**
 * What stands between a description and the note after it: a blank, except after a
 * full-width mark (Chinese text), which brings its own space.
 */
export function noteSeparator(description: string): string {
  return /[\u3000-\u303f\uff00-\uffef]$/.test(description) ? '' : ' '
}

export const SWITCH_ROWS: readonly SwitchRow[] = [
  {
    id: HOLD_TO_TALK_ROW_ID,
    labelKey: 'settings.hold_to_talk',
    descKey: 'settings.hold_to_talk_desc',
    snapshotKey: 'hold_to_record',
    command: 'set_hold_to_record_setting',
    args: enabledArg,
    failureLog: '设置按住说话模式失败，将回滚UI:',
    toastOnFailure: false,
  },
  {
    id: 'auto_start',
    labelKey: 'settings.auto_start',
    descKey: 'settings.auto_start_desc',
    snapshotKey: null,
    command: 'set_autostart_enabled',
    args: enabledArg,
    failureLog: '设置自启动失败，将回滚UI:',
    toastOnFailure: false,
  },
  {
    id: 'remove_trailing_period',
    labelKey: 'settings.remove_trailing_period',
    descKey: 'settings.remove_trailing_period_desc',
    snapshotKey: 'remove_trailing_period',
    command: 'set_remove_trailing_period_setting',
    args: enabledArg,
    failureLog: '设置删除结尾句号失败，将回滚UI:',
    toastOnFailure: false,
  },
  {
    id: KEEP_OUTPUT_ROW_ID,
    labelKey: 'settings.keep_output_in_clipboard',
    descKey: 'settings.keep_output_in_clipboard_desc',
    snapshotKey: 'keep_output_in_clipboard',
    command: 'set_keep_output_in_clipboard_setting',
    args: enabledArg,
    failureLog: '设置保留识别文本到剪贴板失败，将回滚UI:',
    toastOnFailure: false,
  },
  {
    id: SMART_NUMBER_ROW_ID,
    labelKey: 'settings.smart_number',
    descKey: 'settings.smart_number_desc',
    snapshotKey: 'convert_chinese_number',
    command: 'set_convert_chinese_numbers_setting',
    args: enabledArg,
    failureLog: '设置智能数字转换失败，将回滚UI:',
    toastOnFailure: false,
  },
  {
    id: 'filter_filler',
    labelKey: 'settings.filter_filler',
    descKey: 'settings.filter_filler_desc',
    snapshotKey: 'filter_filler_words',
    command: 'set_filter_filler_words_setting',
    args: enabledArg,
    failureLog: '设置填充词过滤失败，将回滚UI:',
    toastOnFailure: true,
  },
  {
    id: 'floating_ball',
    labelKey: 'settings.floating_ball',
    descKey: 'settings.floating_ball_desc',
    snapshotKey: 'floating_ball_enabled',
    command: 'set_floating_ball_enabled',
    args: enabledArg,
    failureLog: '设置悬浮球失败，将回滚UI:',
    toastOnFailure: false,
  },
  {
    id: 'mute_on_recording',
    labelKey: 'settings.mute_on_recording',
    descKey: 'settings.mute_on_recording_desc',
    snapshotKey: 'mute_on_recording',
    command: 'set_mute_on_recording',
    args: enabledArg,
    failureLog: '设置录音时静音失败，将回滚UI:',
    toastOnFailure: false,
  },
  {
    id: 'keep_mic_alive',
    labelKey: 'settings.keep_mic_alive',
    descKey: 'settings.keep_mic_alive_desc',
    snapshotKey: 'keep_microphone_alive',
    command: 'set_keep_microphone_alive_setting',
    args: enabledArg,
    failureLog: '设置麦克风常驻失败，将回滚UI:',
    toastOnFailure: true,
    successToast: { on: 'settings.keep_mic_alive_enabled', off: 'settings.keep_mic_alive_disabled', duration: 3000 },
  },
  {
    id: DATASET_ROW_ID,
    labelKey: 'settings.save_dataset',
    descKey: 'settings.save_dataset_desc',
    snapshotKey: 'save_dataset',
    command: 'set_dataset_settings',
    // The folder setting is left as stored.
    args: (enabled) => ({ payload: { save_dataset: enabled, dataset_dir: null } }),
    failureLog: '设置数据集保存失败:',
    toastOnFailure: true,
    successToast: { on: 'settings.dataset_enabled', off: 'settings.dataset_disabled', duration: 4000 },
  },
]
