export interface FakeCall {
  cmd: string
  args: Record<string, unknown>
}

export type ScriptEntry = { ok: unknown } | { err: unknown } | { defer: true }
export type Answer = { ok: unknown } | { err: unknown }

export interface FakeBridge {
  calls: FakeCall[]
  script: Record<string, ScriptEntry>
  deliver(name: string, payload?: unknown): void
  /** Answers the oldest waiting call of `cmd`; false when none waits. */
  settle(cmd: string, answer: Answer): boolean
  waiting(cmd: string): number
}

export function installFakeBridge(options: { label: string; script?: Record<string, ScriptEntry> }): void

declare global {
  interface Window {
    __FAKE_BRIDGE__?: FakeBridge
  }
}
