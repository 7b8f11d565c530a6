// The built page: the hosts it names come from build settings, with the documented defaults,
// and it carries its script and style sheet in itself.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it, expect, afterEach } from 'vitest';
import { build } from 'vite';

const root = path.resolve(__dirname, '..', '..');
const SETTINGS = ['VITE_PT_FONT_ORIGIN', 'VITE_PT_FONT_FILES_ORIGIN'];
const saved = Object.fromEntries(SETTINGS.map((k) => [k, process.env[k]]));

afterEach(() => {
  for (const k of SETTINGS) {
    if (saved[k] === undefined) delete process.env[k];
    else process.env[k] = saved[k];
  }
});

// The built page and what it carries: the fonts are asked for from its script once the page
// has loaded.
async function builtOutputs() {
  const out = await build({
    configFile: path.join(root, 'vite.config.js'),
    logLevel: 'silent',
    build: { write: false, emptyOutDir: false },
  });
  return (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
}

async function builtScript() {
  return (await builtOutputs()).map((o) => (o.type === 'chunk' ? o.code : String(o.source))).join('\n');
}

const SHEET_PATH = '/css2?family=Instrument+Sans:wght@400;500;600;700&family=Krona+One&display=swap';

describe('the web-font service', () => {
  it('is named by the build settings', async () => {
    process.env.VITE_PT_FONT_ORIGIN = 'https://fonts.example.test';
    process.env.VITE_PT_FONT_FILES_ORIGIN = 'https://font-files.example.test';
    const code = await builtScript();
    expect(code).toContain('https://fonts.example.test');
    expect(code).toContain(SHEET_PATH);
    expect(code).toContain('https://font-files.example.test');
    expect(code).not.toMatch(/googleapis|gstatic|VITE_PT_FONT/);
  }, 60_000);

  it('defaults to the public font service', async () => {
    for (const k of SETTINGS) delete process.env[k];
    const code = await builtScript();
    expect(code).toContain('https://fonts.googleapis.com');
    expect(code).toContain(SHEET_PATH);
    expect(code).toContain('https://fonts.gstatic.com');
  }, 60_000);
});

describe('the built page', () => {
  it('carries its script and style sheet, so the start asks for no file but the page', async () => {
    const outputs = await builtOutputs();
    // only the board's drag library stays a file, fetched when a board is drawn
    const files = outputs.filter((o) => /\.(js|css)$/.test(o.fileName)).map((o) => o.fileName);
    expect(files).toEqual([expect.stringMatching(/^assets\/sortable[\w.-]*\.js$/)]);
    const html = String(outputs.find((o) => o.fileName === 'index.html').source);
    expect(html).toContain(`import("/${files[0]}")`);
    expect(html).not.toMatch(/<script[^>]* src=|<link rel="stylesheet"/);
    const scripts = Array.from(html.matchAll(/<script type="module">([\s\S]*?)<\/script>/g), (m) => m[1]);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toContain('pt-first-screen');
    const styles = Array.from(html.matchAll(/<style>([\s\S]*?)<\/style>/g), (m) => m[1]);
    expect(styles).toHaveLength(1);
    // the icon font is still a file of its own, named from the style sheet
    expect(styles[0]).toMatch(/url\(\/assets\/bootstrap-icons-[\w-]+\.woff2[?)]/);
  }, 60_000);
});

describe('the page\'s content security policy', () => {
  const policyOf = (html) => {
    const m = /<meta http-equiv="Content-Security-Policy" content="([^"]*)">/.exec(html);
    if (!m) return null;
    return { at: m.index, directives: Object.fromEntries(m[1].split('; ').map((d) => d.split(' ')).map(([k, ...v]) => [k, v])) };
  };
  const builtPage = async () => String((await builtOutputs()).find((o) => o.fileName === 'index.html').source);
  const sha = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

  it('comes before any script and admits by hash exactly the page\'s own inline script and style elements', async () => {
    for (const k of SETTINGS) delete process.env[k];
    const html = await builtPage();
    const policy = policyOf(html);
    expect(policy.at).toBeLessThan(html.indexOf('<script'));
    expect(policy.at).toBeLessThan(html.indexOf('<style'));
    const { directives } = policy;
    const scripts = Array.from(html.matchAll(/<script type="module">([\s\S]*?)<\/script>/g), (m) => sha(m[1]));
    expect(directives['script-src']).toEqual(["'self'", ...scripts]);
    const style = sha(/<style>([\s\S]*?)<\/style>/.exec(html)[1]);
    // the page's own, and the one each of the tasks board and the quick chat adds
    const added = fs.readdirSync(path.join(root, 'frontend/src')).filter((f) => /\.css\?inline['"]/.test(fs.readFileSync(path.join(root, 'frontend/src', f), 'utf8')));
    expect(added.sort()).toEqual(['quick-chat.js', 'tasks.js']);
    expect(directives['style-src'].slice(0, 3)).toEqual(["'self'", 'https://fonts.googleapis.com', style]);
    expect(directives['style-src']).toHaveLength(3 + added.length);
    expect(directives).toMatchObject({
      'default-src': ["'none'"],
      'style-src-attr': ["'unsafe-inline'"],
      'font-src': ["'self'", 'https://fonts.gstatic.com'],
      'img-src': ["'self'", 'data:', 'https:'],
      'connect-src': ["'self'"],
      'frame-src': ["'none'"],
      'object-src': ["'none'"],
      'base-uri': ["'none'"],
    });
  }, 60_000);

  it('names the font hosts of the build settings, and a setting that is not an origin stops the build', async () => {
    process.env.VITE_PT_FONT_ORIGIN = 'https://fonts.example.test';
    process.env.VITE_PT_FONT_FILES_ORIGIN = 'https://font-files.example.test:8443';
    const { directives } = policyOf(await builtPage());
    expect(directives['style-src'].slice(0, 2)).toEqual(["'self'", 'https://fonts.example.test']);
    expect(directives['font-src']).toEqual(["'self'", 'https://font-files.example.test:8443']);
    process.env.VITE_PT_FONT_ORIGIN = "https://fonts.example.test; script-src 'unsafe-inline'";
    await expect(builtPage()).rejects.toThrow(/VITE_PT_FONT_ORIGIN must be an origin/);
  }, 60_000);

  it('has nothing to refuse in the page itself: no inline handler or script address in its markup or the markup its script writes', async () => {
    for (const k of SETTINGS) delete process.env[k];
    const code = await builtScript();
    expect(code).not.toMatch(/<[a-z][^<>]*\son[a-z]+\s*=/i);
    expect(code).not.toMatch(/javascript:/i);
  }, 60_000);
});
