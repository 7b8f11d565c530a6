import { defineConfig } from 'vite';

// Hosts the page links to; build-time settings, overridable from the environment.
process.env.VITE_PT_SITE_ORIGIN ??= 'https://plumtrax.ai';
process.env.VITE_PT_APP_ORIGIN ??= 'https://app.plumtrax.ai';
process.env.VITE_PT_TELEGRAM_PREFIX ??= 'https://t.me/';
// The web-font service: its style sheet's origin and the origin its font files come from.
process.env.VITE_PT_FONT_ORIGIN ??= 'https://fonts.googleapis.com';
process.env.VITE_PT_FONT_FILES_ORIGIN ??= 'https://fonts.gstatic.com';

export default defineConfig({
  root: 'frontend',
  base: '/',
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The window's web engine is Chromium 102.
    target: 'chrome102',
    cssTarget: 'chrome102',
    // Every asset is its own file in the embedded asset table.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    root: '.',
    include: ['frontend/tests/**/*.test.js'],
    setupFiles: ['frontend/tests/setup.js'],
    environment: 'node',
    // the page's console lines only for failing tests
    silent: 'passed-only',
  },
});
