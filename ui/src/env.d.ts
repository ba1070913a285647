/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

// The product's addresses, given by the build (see src/config/links.ts); absent when not given.
interface ImportMetaEnv {
  readonly VITE_QUORIN_WEBSITE_URL?: string
  readonly VITE_QUORIN_REPOSITORY_URL?: string
  readonly VITE_QUORIN_HELP_CENTRE_URL?: string
  readonly VITE_QUORIN_FEEDBACK_QR_IMAGE_URL?: string
  readonly VITE_QUORIN_SUPPORT_EMAIL?: string
}
