// The figures of the statistics page and the fixed settings of its share image.

import { PRODUCT_SITE } from '@/config/site'

/** The address of the product's web site: the share card's QR code and its footer text ("": neither). */
export const SITE_URL = PRODUCT_SITE

export const QR_OPTIONS = { margin: 1, width: 100, errorCorrectionLevel: 'M', type: 'image/png' } as const
export const SHARE_SCALE = 3
export const SHARE_TYPE = 'image/png'
/** The application icon's side on the card, in CSS pixels. */
export const ICON_SIZE = 42

function finiteNumber(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

/** Whole minutes, halves rounded upward; anything but a finite number counts as 0. */
export function savedMinutes(seconds: unknown): number {
  return Math.max(0, Math.round(finiteNumber(seconds) / 60))
}

/** "1时2分" / "1h2m": hours are not limited to a day. */
export function formatSavedTime(seconds: unknown, hoursUnit: string, minutesUnit: string): string {
  const minutes = savedMinutes(seconds)
  return `${Math.floor(minutes / 60)}${hoursUnit}${minutes % 60}${minutesUnit}`
}

export interface StatsFigures {
  totalSec: number
  totalChars: number
  corrections: number
}

/** The all-time figures of a `UsageSummary`; a missing or non-numeric one is 0. */
export function readFigures(summary: unknown): StatsFigures {
  const record = typeof summary === 'object' && summary !== null ? (summary as Record<string, unknown>) : {}
  return {
    totalSec: finiteNumber(record.total_sec),
    totalChars: finiteNumber(record.total_chars),
    corrections: finiteNumber(record.total_corrections),
  }
}
