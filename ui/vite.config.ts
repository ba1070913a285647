import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { iconSubset } from './tooling/iconSubset'

export default defineConfig({
  // Absolute asset paths: the program answers every unknown path (such as /settings)
  // with the entry document, so relative paths would break below the root.
  base: '/',
  plugins: [vue(), iconSubset(fileURLToPath(new URL('./src', import.meta.url)))],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts and images stay files of their own, as the program's asset table serves
    // them, instead of data: URLs inside the stylesheet or the script.
    assetsInlineLimit: 0,
  },
})
