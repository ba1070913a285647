// Subtitles and plain text of a transcription, as the export writes them.
import type { MediaTranscribeResult, TranscribeSegment } from './media'

const pad = (value: number, width: number) => String(value).padStart(width, '0')

/** HH:MM:SS,mmm; hours of 100 or more take more digits. */
export function srtTime(ms: number): string {
  const hours = Math.floor(ms / 3_600_000)
  const minutes = Math.floor((ms % 3_600_000) / 60_000)
  const seconds = Math.floor((ms % 60_000) / 1000)
  return `${pad(hours, 2)}:${pad(minutes, 2)}:${pad(seconds, 2)},${pad(ms % 1000, 3)}`
}

// Subtitles read better without the full stop that closes each recognised sentence.
const subtitleText = (text: string) => (text.endsWith('。') ? text.slice(0, -1) : text)

/** Numbered blocks separated by one empty line; the text ends with the last block's line feed. */
export function toSrt(segments: readonly TranscribeSegment[]): string {
  return segments
    .map((s, i) => `${i + 1}\n${srtTime(s.startMs)} --> ${srtTime(s.endMs)}\n${subtitleText(s.text)}\n`)
    .join('\n')
}

/** What the export writes to `path`: subtitles for a ".srt" name (any case), else the full text. */
export function exportContents(path: string, result: MediaTranscribeResult): string {
  return path.toLowerCase().endsWith('.srt') ? toSrt(result.segments) : result.fullText
}
