// eslint's recommended rules over the page, its tests, the end-to-end tests, the benchmarks and
// the build's own scripts, each with the globals of where it runs.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['frontend/dist/', 'build*/', 'node_modules/'] },
  js.configs.recommended,
  {
    rules: {
      // The log lines pad their level to five characters ("INFO  plumtrax_desktop]"), and the
      // tests match them as they are written.
      'no-regex-spaces': 'off',
    },
  },
  {
    // The page runs in the web engine only, as modules built by Vite.
    files: ['frontend/src/**/*.js'],
    languageOptions: { globals: globals.browser },
  },
  {
    // The bridge's script is injected as a classic script, beside Qt's qwebchannel.js.
    files: ['src/framework/bridge.js'],
    languageOptions: {
      sourceType: 'script',
      globals: { ...globals.browser, qt: 'readonly', QWebChannel: 'readonly' },
    },
  },
  {
    // Vitest on Node.js, with happy-dom's window for the rendering tests.
    files: ['frontend/tests/**/*.js'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    files: ['tests/e2e/**/*.mjs', 'bench/**/*.mjs', 'vite.config.js'],
    languageOptions: { globals: globals.node },
  },
  {
    files: ['scripts/**/*.cjs'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
];
