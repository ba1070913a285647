// The editing rules of the replace dictionary and of the hotword list.

/** One editor row: the recognised text to look for and its replacement. */
export interface ReplaceRow {
  wrong: string
  correct: string
}

export const emptyRow = (): ReplaceRow => ({ wrong: '', correct: '' })

/** The rows of a stored dictionary in its order; one empty row when it has none. */
export function rowsFromConfig(config: unknown): ReplaceRow[] {
  const map = (config as { replace_map?: unknown } | null)?.replace_map
  const rows =
    typeof map === 'object' && map !== null && !Array.isArray(map)
      ? Object.entries(map).map(([wrong, correct]) => ({
          wrong,
          correct: correct === null || correct === undefined ? '' : String(correct),
        }))
      : []
  return rows.length > 0 ? rows : [emptyRow()]
}

/**
 * The map to save, top to bottom: keys trimmed, rows without a key skipped, values as
 * typed; a repeated key takes the later value at the earlier row's place.
 */
export function buildReplaceMap(rows: readonly ReplaceRow[]): Record<string, string> {
  const map: Record<string, string> = {}
  for (const row of rows) {
    const wrong = row.wrong.trim()
    if (wrong === '') continue
    map[wrong] = row.correct
  }
  return map
}

/** Lines that the replacement field shows before it scrolls. */
export const CORRECT_FIELD_MAX_ROWS = 8

/** The replacement field grows with its lines (one at least), up to the cap. */
export function correctFieldRows(correct: string): number {
  return Math.min(correct.split('\n').length, CORRECT_FIELD_MAX_ROWS)
}

/** Longest hotword, in UTF-16 code units. */
export const HOTWORD_MAX_LENGTH = 20
/** How much of an over-long hotword its error message quotes. */
export const HOTWORD_QUOTE_LENGTH = 10

export type HotwordCleaning = { ok: true; hotwords: string[] } | { ok: false; tooLong: string }

/**
 * Trims the entries and drops the empty ones; refuses the list at its first entry over the
 * limit (quoted by its first code units and "..."); else removes exact duplicates, keeping
 * the first of each in order.
 */
export function cleanHotwords(entries: readonly string[]): HotwordCleaning {
  const trimmed = entries.map((entry) => entry.trim()).filter((entry) => entry !== '')
  const long = trimmed.find((entry) => entry.length > HOTWORD_MAX_LENGTH)
  if (long !== undefined) return { ok: false, tooLong: `${long.slice(0, HOTWORD_QUOTE_LENGTH)}...` }
  return { ok: true, hotwords: [...new Set(trimmed)] }
}

/** The stored list as editor cells: two empty cells for an empty or unreadable list. */
export function hotwordCells(stored: unknown): string[] {
  const list = Array.isArray(stored) ? stored.map((entry) => (typeof entry === 'string' ? entry : String(entry))) : []
  return list.length > 0 ? list : ['', '']
}
