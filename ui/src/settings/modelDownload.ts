// The model download started from the advanced settings view. It lives in this module, not
// in one view, so that leaving the view and coming back still shows it and no second
// download can start meanwhile.
import { ref } from 'vue'

/** The model type being downloaded, or null. */
export const downloadingModel = ref<string | null>(null)
/** Its percentage, 0 to 100. */
export const downloadPercent = ref(0)
/** Counts the downloads that succeeded, so that a view other than the starting one reloads too. */
export const finishedDownloads = ref(0)

/** The most a running download shows: 100 % only once the command has returned. */
export const RUNNING_MAX_PERCENT = 99

const positive = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null

/**
 * The percentage of a "model-download-progress" payload {downloadedBytes, totalBytes}:
 * missing or zero bytes count as 0, a missing or zero total as 1 byte.
 */
export function progressPercent(payload: unknown): number {
  const { downloadedBytes, totalBytes } = (typeof payload === 'object' && payload !== null ? payload : {}) as {
    downloadedBytes?: unknown
    totalBytes?: unknown
  }
  const done = positive(downloadedBytes) ?? 0
  const total = positive(totalBytes) ?? 1
  return Math.min(RUNNING_MAX_PERCENT, Math.round((done / total) * 100))
}
