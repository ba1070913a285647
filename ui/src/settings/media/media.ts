// The records of media transcription as the program sends them, and the page's rules for
// choosing a file, naming an export and reading the AI time limit.

export interface TranscribeSegment {
  startMs: number
  endMs: number
  text: string
}

export interface MediaTranscribeResult {
  segments: TranscribeSegment[]
  fullText: string
}

export interface TranscribeProgress {
  currentSegment: number
  totalSegments: number
  percent: number
  currentText: string
  stage: string
}

export const blankProgress = (): TranscribeProgress => ({
  currentSegment: 0,
  totalSegments: 0,
  percent: 0,
  currentText: '',
  stage: '',
})

/** Used only when the program's own list cannot be read. */
export const FALLBACK_FORMATS: readonly string[] = ['mp3', 'wav', 'flac', 'm4a', 'mp4', 'mkv']

export const EXPORT_FALLBACK_NAME = 'transcription'

/** The failure the program answers when the user discarded the run: not an error to show. */
export function isCancelFailure(error: unknown): boolean {
  if (typeof error !== 'object' || error === null) return false
  const { code, message } = error as { code?: unknown; message?: unknown }
  return code === 0 && message === '转录已取消'
}

/** The program's format list, lower-cased; null when the answer is no list of texts. */
export function formatsFrom(answer: unknown): string[] | null {
  if (!Array.isArray(answer) || !answer.every((f) => typeof f === 'string')) return null
  return answer.map((f) => f.toLowerCase())
}

/** The last component of a path, split at "/" or "\". */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1]
}

/** The text after the name's last ".", or the whole name when it has none; lower-cased. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return (dot < 0 ? name : name.slice(dot + 1)).toLowerCase()
}

export type DropCheck = { ok: true; path: string; name: string } | { ok: false; ext: string }

/** The first dropped path when its extension is one of `formats`; otherwise the refused extension. */
export function checkDrop(path: string, formats: readonly string[]): DropCheck {
  const name = fileNameOf(path)
  const ext = extensionOf(name)
  return formats.includes(ext) ? { ok: true, path, name } : { ok: false, ext }
}

/** The name offered by the save dialog: the chosen name without its extension, plus ".srt". */
export function exportFileName(chosenName: string | null): string {
  if (!chosenName) return `${EXPORT_FALLBACK_NAME}.srt`
  const dot = chosenName.lastIndexOf('.')
  // A name whose only dot leads it (".mp3") is kept whole.
  const base = dot > 0 ? chosenName.slice(0, dot) : chosenName
  return `${base}.srt`
}

export const DEFAULT_AI_TIMEOUT_S = 60
export const MIN_AI_TIMEOUT_S = 1
export const MAX_AI_TIMEOUT_S = 600

/** The stored `timeout_ms` as whole seconds within the limits; 60 for a missing or useless value. */
export function timeoutSecondsFromMs(ms: unknown): number {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return DEFAULT_AI_TIMEOUT_S
  const seconds = Math.max(MIN_AI_TIMEOUT_S, Math.round(ms / 1000))
  return Math.min(MAX_AI_TIMEOUT_S, seconds)
}

/** The typed time limit in seconds, or null unless it is a whole number from 1 to 600. */
export function parseTimeoutSeconds(text: string): number | null {
  const trimmed = text.trim()
  if (!/^[0-9]+$/.test(trimmed)) return null
  const value = Number(trimmed)
  return value >= MIN_AI_TIMEOUT_S && value <= MAX_AI_TIMEOUT_S ? value : null
}

export type ProcessMode = 'correction' | 'summary'
export type MediaType = 'video' | 'recording'

/** The `description` of a summary request: the filled template, or the type word alone. */
export function summaryDescription(
  description: string,
  typeWord: string,
  fillTemplate: (params: { desc: string; type: string }) => string,
): string {
  const desc = description.trim()
  return desc === '' ? typeWord : fillTemplate({ desc, type: typeWord })
}
