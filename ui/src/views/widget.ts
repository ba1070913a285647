// The widget's pure rules: the figures it shows, its status line and the request it sends
// to open the speech model view.

/** The one error text the widget shows, whatever went wrong with the models. */
export const MODEL_FAILED = '模型下载失败'

export const MEBIBYTE = 1024 * 1024
/** The download size assumed when the model check names none. */
export const FALLBACK_DOWNLOAD_MB = 535
/** The circumference of the progress ring (radius 28). */
export const RING_CIRCUMFERENCE = 2 * Math.PI * 28

export const FIRST_WATCH_MS = 20_000
export const SECOND_WATCH_MS = 40_000
export const DOWNLOAD_WATCH_MS = 300_000
export const AUTO_HIDE_MS = 300
export const DOTS_INTERVAL_MS = 500
export const RESEND_MS = 120
export const COPIED_MS = 2000
/** How long the answer to a refused hotkey press stays in the status line. */
export const NOTICE_MS = 4000

/** The hotkey shown until the program names its own. */
export function defaultHotkeyLabel(platform: string): string {
  return platform.toLowerCase().includes('mac') ? 'Option+左键' : 'F2'
}

/** Whole minutes (halves upward) of a `today_sec` figure, or null when it is not a number. */
export function minutesSaved(todaySec: unknown): number | null {
  if (typeof todaySec !== 'number' || !Number.isFinite(todaySec)) return null
  return Math.floor(todaySec / 60 + 0.5)
}

/** The bytes a download of `total_size_mb` megabytes expects; a missing or zero size counts as 535. */
export function downloadTotalBytes(totalSizeMb: unknown): number {
  const mb = typeof totalSizeMb === 'number' && Number.isFinite(totalSizeMb) && totalSizeMb !== 0 ? totalSizeMb : FALLBACK_DOWNLOAD_MB
  return mb * MEBIBYTE
}

/** Downloaded over total, at most 1; 0 while the total is 0. */
export function progressFraction(downloaded: number, total: number): number {
  if (total <= 0) return 0
  return Math.min(downloaded / total, 1)
}

/** A byte count in whole megabytes. */
export function megabytes(bytes: number): number {
  return Math.round(bytes / MEBIBYTE)
}

/** The ring's dash offset for a fraction. */
export function ringOffset(fraction: number): number {
  return RING_CIRCUMFERENCE * (1 - fraction)
}

/** The dots counter after `count`: 1, 2, 3, 0, 1, … */
export function nextDotCount(count: number): number {
  return (count + 1) % 4
}

export interface StatusInput {
  errorText: string
  downloadMode: boolean
  loadMode: boolean
  percent: number
  expiredWatches: number
  recording: boolean
  hotkey: string
  /** A short answer that goes before everything else while it is set. */
  notice?: string
}

type Translate = (key: string, params?: Record<string, string | number>) => string

/** The status line under the record button: the first case that applies. */
export function statusLine(s: StatusInput, t: Translate): string {
  if (s.notice) return s.notice
  if (s.errorText) return s.errorText
  if (s.downloadMode) return `${t('widget.downloading_model')} ${Math.round(s.percent)}%`
  if (s.loadMode) return t(s.expiredWatches > 0 ? 'widget.loading_slow' : 'widget.loading_model')
  if (s.recording) return `${t('widget.listening')}（${s.hotkey}）`
  return t('widget.press_to_start', { key: s.hotkey })
}

export interface AdvancedSettingsRequest {
  source: 'widget_manual_download'
  requestId: string
  ts: number
}

function platformRandomUUID(): (() => string) | null {
  const c = globalThis.crypto
  // Only secure contexts have it.
  return typeof c?.randomUUID === 'function' ? () => c.randomUUID() : null
}

/** A random version-4 UUID where the platform has one, else the time and random hex digits. */
export function newRequestId(
  randomUUID: (() => string) | null = platformRandomUUID(),
  now: number = Date.now(),
  random: number = Math.random(),
): string {
  if (randomUUID) return randomUUID()
  return `${now}-${random.toString(16).slice(2)}`
}

export function advancedSettingsRequest(now: number = Date.now()): AdvancedSettingsRequest {
  return { source: 'widget_manual_download', requestId: newRequestId(platformRandomUUID(), now), ts: now }
}

/** A one-shot timer that exists at most once: arming it again cancels the pending run. */
export class OneShot {
  private id: ReturnType<typeof setTimeout> | null = null

  arm(ms: number, run: () => void): void {
    this.cancel()
    this.id = setTimeout(() => {
      this.id = null
      run()
    }, ms)
  }

  cancel(): void {
    if (this.id === null) return
    clearTimeout(this.id)
    this.id = null
  }
}
