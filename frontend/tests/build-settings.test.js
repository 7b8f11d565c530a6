// The hosts the built page names come from build settings, with the documented defaults.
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

async function builtPage() {
  const out = await build({
    configFile: path.join(root, 'vite.config.js'),
    logLevel: 'silent',
    build: { write: false, emptyOutDir: false },
  });
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  return outputs.find((o) => o.fileName === 'index.html').source;
}

const fontLinks = (html) => Array.from(html.matchAll(/<link [^>]*href="([^"]+)"/g), (m) => m[1])
  .filter((href) => !href.startsWith('/'));

describe('the web-font service', () => {
  it('is named by the build settings', async () => {
    process.env.VITE_PT_FONT_ORIGIN = 'https://fonts.example.test';
    process.env.VITE_PT_FONT_FILES_ORIGIN = 'https://font-files.example.test';
    const html = await builtPage();
    expect(fontLinks(html)).toEqual([
      'https://fonts.example.test',
      'https://font-files.example.test',
      'https://fonts.example.test/css2?family=Instrument+Sans:wght@400;500;600;700&family=Krona+One&display=swap',
    ]);
    expect(html).not.toMatch(/googleapis|gstatic|%VITE_/);
  }, 60_000);

  it('defaults to the public font service', async () => {
    for (const k of SETTINGS) delete process.env[k];
    const html = await builtPage();
    expect(fontLinks(html)).toEqual([
      'https://fonts.googleapis.com',
      'https://fonts.gstatic.com',
      'https://fonts.googleapis.com/css2?family=Instrument+Sans:wght@400;500;600;700&family=Krona+One&display=swap',
    ]);
  }, 60_000);
});
