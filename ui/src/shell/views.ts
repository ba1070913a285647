import type { Component } from 'vue'

// Each window's page loads only its own view and what that view imports: the four pages
// share one web process, and every script a page loads is parsed and kept by that page.
const loaders: Record<string, () => Promise<{ default: Component }>> = {
  widget: () => import('@/views/Widget.vue'),
  settings: () => import('@/settings/Settings.vue'),
  floating_ball: () => import('@/views/FloatingBall.vue'),
  onboarding: () => import('@/views/Onboarding.vue'),
}

const loaded = new Map<string, Component>()

export function hasView(label: string): boolean {
  return Object.prototype.hasOwnProperty.call(loaders, label)
}

/** The window's view once loadView has loaded it, else null. */
export function loadedView(label: string): Component | null {
  return loaded.get(label) ?? null
}

/** Loads the window's view; null for a label that has none. */
export async function loadView(label: string): Promise<Component | null> {
  if (!hasView(label)) return null
  const cached = loaded.get(label)
  if (cached) return cached
  const { default: view } = await loaders[label]()
  loaded.set(label, view)
  return view
}
