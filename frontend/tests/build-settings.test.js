// The built page: the hosts it names come from build settings, with the documented defaults,
// and it carries its script and style sheet in itself.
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
