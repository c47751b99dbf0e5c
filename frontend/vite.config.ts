/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page is served by the desktop module from the app scheme; JSX through esbuild.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    // A busy machine runs the user-event tests slowly; a hung test is ended by ctest's limit.
    testTimeout: 60_000,
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
