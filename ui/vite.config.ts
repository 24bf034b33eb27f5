import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

export default defineConfig({
  plugins: [preact()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The window's view is a current WebKit; the browser tests a current Chromium.
    target: 'es2021',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // One style sheet for the whole interface, the lazily loaded screens' styles included.
    cssCodeSplit: false,
  },
  // Vitest's server by address: a minimal root has no /etc/hosts, and so no "localhost".
  server: { host: '127.0.0.1' },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'scripts/**/*.test.ts'],
    environment: 'node',
  },
});
