export interface FakeCall {
  cmd: string
  args: Record<string, unknown>
}

export type ScriptEntry = { ok: unknown } | { err: unknown }

export interface FakeBridge {
  calls: FakeCall[]
  script: Record<string, ScriptEntry>
  deliver(name: string, payload?: unknown): void
}

export function installFakeBridge(options: { label: string; script?: Record<string, ScriptEntry> }): void

declare global {
  interface Window {
    __FAKE_BRIDGE__?: FakeBridge
  }
}
