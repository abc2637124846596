import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import { DEVELOPMENT_CSP } from './csp.js';

const here = import.meta.dirname;

// What all three pages load: Preact, the bridge, `api`, the language tables
// and provider, and the stylesheet, in one chunk named "shared".
const SHARED = /\/node_modules\/preact\/|\/src\/(bridge|api|storage|strings|i18n)\.jsx?$|\/src\/(styles|fonts)\.css$/;

export default defineConfig({
  // JSX goes straight to Preact's runtime through esbuild; no Babel step.
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  server: {
    port: 1420,
    strictPort: true,
    headers: { 'Content-Security-Policy': DEVELOPMENT_CSP },
  },
  build: {
    outDir: resolve(here, 'dist'),
    emptyOutDir: true,
    target: 'es2022',
    // The web view knows modulepreload; the polyfill would only add bytes.
    modulePreload: { polyfill: false },
    // Fonts stay files of the page table, never data URLs.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(here, 'index.html'),
        popup: resolve(here, 'popup.html'),
        history: resolve(here, 'history.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks: (id) => (SHARED.test(id) ? 'shared' : undefined),
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.{js,jsx}'],
    environment: 'node',
  },
});
