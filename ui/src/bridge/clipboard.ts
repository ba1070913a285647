import { invoke } from './core'

export function writeText(text: string): Promise<void> {
  return invoke('plugin:clipboard-manager|write_text', { text })
}

/** Standard Base64 with padding, in slices small enough for `String.fromCharCode`. */
export function bytesToBase64(bytes: Uint8Array): string {
  const SLICE = 0x8000
  let binary = ''
  for (let i = 0; i < bytes.length; i += SLICE) {
    binary += String.fromCharCode(...bytes.subarray(i, i + SLICE))
  }
  return btoa(binary)
}

/** Puts a PNG image on the system clipboard, offered there as image/png. */
export async function writeImage(png: Blob): Promise<void> {
  const bytes = new Uint8Array(await png.arrayBuffer())
  return invoke('plugin:clipboard-manager|write_image', { image: bytesToBase64(bytes) })
}
