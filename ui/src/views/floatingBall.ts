// The capsule's clock: whole seconds since the recording's timer started, shown as mm:ss.

export const TICK_MS = 100

/** Whole seconds from `startMs` to `nowMs` (never negative). */
export function elapsedSeconds(startMs: number, nowMs: number): number {
  return Math.max(0, Math.floor((nowMs - startMs) / 1000))
}

/** Minutes with at least two digits, ":", seconds with two: 00:59, 01:00, 59:59, 100:00. */
export function formatElapsed(seconds: number): string {
  const minutes = Math.floor(seconds / 60)
  const rest = seconds % 60
  return `${String(minutes).padStart(2, '0')}:${String(rest).padStart(2, '0')}`
}

/** The `isRecording` of a "transcribe-state" payload, or null when the event carries no record. */
export function recordingOf(payload: unknown): boolean | null {
  if (typeof payload !== 'object' || payload === null || !('isRecording' in payload)) return null
  return Boolean((payload as { isRecording: unknown }).isRecording)
}
