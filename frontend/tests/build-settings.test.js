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

// The built page's script, all chunks together: the fonts are asked for from there once the
// page has loaded.
async function builtScript() {
  const out = await build({
    configFile: path.join(root, 'vite.config.js'),
    logLevel: 'silent',
    build: { write: false, emptyOutDir: false },
  });
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  return outputs.filter((o) => o.type === 'chunk').map((o) => o.code).join('\n');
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
