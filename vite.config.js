import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { defineConfig } from 'vite';

// The icon font's style sheet has a rule for each of its 2,000 icons, and the page names a few
// dozen: only theirs are kept, so the page has less style sheet to read at every start. An icon
// is named in the page's markup or script by its class, written out whole ("bi-robot").
function keepNamedIcons(root = 'frontend') {
  const named = () => {
    const files = [path.join(root, 'index.html')];
    for (const f of readdirSync(path.join(root, 'src'), { recursive: true }))
      if (String(f).endsWith('.js')) files.push(path.join(root, 'src', String(f)));
    const names = new Set();
    for (const f of files) for (const m of readFileSync(f, 'utf8').matchAll(/\bbi-[a-z0-9-]+/g)) names.add(m[0]);
    return names;
  };
  const iconRule = /^\.(bi-[a-z0-9-]+)::?before$/;
  return {
    postcssPlugin: 'keep-named-icons',
    Once(css) {
      let names;
      css.walkRules((rule) => {
        if (!rule.source?.input.file?.includes('bootstrap-icons')) return;
        names ??= named();
        const selectors = rule.selectors.map((s) => s.trim());
        if (!selectors.every((s) => iconRule.test(s))) return;
        const kept = selectors.filter((s) => names.has(iconRule.exec(s)[1]));
        if (kept.length) rule.selectors = kept;
        else rule.remove();
      });
    },
  };
}
keepNamedIcons.postcss = true;

// Hosts the page links to; build-time settings, overridable from the environment.
process.env.VITE_PT_SITE_ORIGIN ??= 'https://plumtrax.ai';
process.env.VITE_PT_APP_ORIGIN ??= 'https://app.plumtrax.ai';
process.env.VITE_PT_TELEGRAM_PREFIX ??= 'https://t.me/';
// The web-font service: its style sheet's origin and the origin its font files come from.
process.env.VITE_PT_FONT_ORIGIN ??= 'https://fonts.googleapis.com';
process.env.VITE_PT_FONT_FILES_ORIGIN ??= 'https://fonts.gstatic.com';

// The page's script and style sheet are written into the page itself: each file the page asks
// its own scheme for is a round trip through the window's main thread, and the script waits for
// the style sheet, so three requests in a row stood between the first byte and the first screen.
function inlineEntry() {
  return {
    name: 'inline-entry',
    enforce: 'post',
    // After Vite's own pass over the chunks, which finishes their dynamic imports.
    generateBundle: { order: 'post', handler: inline },
  };
  function inline(_options, bundle) {
    const page = bundle['index.html'];
    if (!page || page.type !== 'asset') return;
    let html = String(page.source);
    const take = (fileName) => {
      const item = bundle[fileName];
      if (!item) return null;
      delete bundle[fileName];
      return item.type === 'chunk' ? item.code : String(item.source);
    };
    html = html.replace(/<script type="module" crossorigin src="\/([^"]+\.js)"><\/script>/g, (tag, file) => {
      const code = take(file);
      if (code === null) return tag;
      // Its chunks' relative names were relative to the script's folder, not the page's.
      const folder = file.slice(0, file.lastIndexOf('/') + 1);
      const moved = code.replace(/\bimport\((["'])\.\/([^"']+)\1\)/g, (_m, q, name) => `import(${q}/${folder}${name}${q})`);
      // "</script" cannot end the element early, whatever the code holds.
      return `<script type="module">${moved.replace(/<\/(script)/gi, '<\\/$1')}</script>`;
    });
    html = html.replace(/<link rel="stylesheet" crossorigin href="\/([^"]+\.css)">/g, (tag, file) => {
      const css = take(file);
      return css === null ? tag : `<style>${css.replace(/<\/(style)/gi, '<\\/$1')}</style>`;
    });
    page.source = html;
  }
}

// The page's content security policy, written into the page as its first element: scripts
// only from the app's own origin and the page's own inline entry (by its hash); no inline
// handlers, no eval; styles from the app, the font service's style sheet, and by their hashes
// the page's own style element and the two the tasks board and quick chat add once (their
// text is fixed when the page is built, so a hash admits exactly them and no style element
// that found its way into the page); inline style attributes stay allowed; fonts from the app
// and the font service's file host; images from the app, data: and https: (the connected
// apps' logos); no frames, objects, workers or connections beyond the app's own origin.
// Qt 6.4's scheme handler cannot add a response header, so the policy comes as a meta element.
export function contentSecurityPolicy({ fontOrigin, fontFilesOrigin, scriptHashes, styleHashes }) {
  for (const [name, origin] of [['VITE_PT_FONT_ORIGIN', fontOrigin], ['VITE_PT_FONT_FILES_ORIGIN', fontFilesOrigin]]) {
    if (!/^https?:\/\/[A-Za-z0-9.-]+(:\d+)?$/.test(origin)) throw new Error(`${name} must be an origin (scheme://host[:port]), not ${JSON.stringify(origin)}`);
  }
  const hashes = (list) => [...new Set(list)].map((h) => `'sha256-${h}'`).join(' ');
  return [
    "default-src 'none'",
    `script-src 'self' ${hashes(scriptHashes)}`,
    `style-src 'self' ${fontOrigin} ${hashes(styleHashes)}`,
    "style-src-attr 'unsafe-inline'",
    `font-src 'self' ${fontFilesOrigin}`,
    "img-src 'self' data: https:",
    "connect-src 'self'",
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

export const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('base64');

function pagePolicy() {
  let env = {};
  // the style sheets the script adds as style elements of their own, by module
  const inlineStyles = new Map();
  return {
    name: 'page-policy',
    apply: 'build',
    enforce: 'post',
    configResolved(config) {
      env = config.env;
    },
    transform(code, id) {
      if (!/\.css\?inline$/.test(id)) return null;
      const prefix = 'export default ';
      if (!code.startsWith(prefix)) this.error(`the page policy cannot read the text of ${id}`);
      inlineStyles.set(id, JSON.parse(code.slice(prefix.length)));
      return null;
    },
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        const page = bundle['index.html'];
        if (!page || page.type !== 'asset') return;
        // the parser reads a line break as "\n", and so does the hash
        const html = String(page.source).replace(/\r\n?/g, '\n');
        const texts = (tag) => Array.from(html.matchAll(new RegExp(`<${tag}(\\s[^>]*)?>([\\s\\S]*?)</${tag}>`, 'g')))
          .filter((m) => !/\ssrc=/.test(m[1] ?? ''))
          .map((m) => sha256(m[2]));
        const policy = contentSecurityPolicy({
          fontOrigin: env.VITE_PT_FONT_ORIGIN,
          fontFilesOrigin: env.VITE_PT_FONT_FILES_ORIGIN,
          scriptHashes: texts('script'),
          styleHashes: [...texts('style'), ...Array.from(inlineStyles.values(), sha256)],
        });
        const meta = `<meta http-equiv="Content-Security-Policy" content="${policy}">`;
        const charset = /<meta charset="[^"]*">/i.exec(html);
        if (!charset) this.error('the page has no charset element to put its policy after');
        const at = charset.index + charset[0].length;
        page.source = `${html.slice(0, at)}\n  ${meta}${html.slice(at)}`;
      },
    },
  };
}

export default defineConfig({
  root: 'frontend',
  base: '/',
  publicDir: false,
  css: { postcss: { plugins: [keepNamedIcons()] } },
  plugins: [inlineEntry(), pagePolicy()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The window's web engine is Chromium 102.
    target: 'chrome102',
    cssTarget: 'chrome102',
    // Small assets (the logo) are written into the page: as files, the page's load waited for
    // one more request each through the window's main thread. The icon font stays a file, asked
    // for only when drawn.
    assetsInlineLimit: 4096,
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
