// The Node.js version check that runs before the page build.
import { describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import vm from 'node:vm';

const script = path.resolve(__dirname, '../../scripts/check-node.cjs');

// Runs the check as if under the given Node.js version; returns its exit status and messages.
function checkAs(version) {
  const errors = [];
  let status = null;
  const fakeProcess = {
    version: `v${version}`,
    versions: { node: version },
    execPath: '/opt/old/bin/node',
    exit: (code) => {
      status = code;
      throw new Error('exit');
    },
  };
  try {
    vm.runInNewContext(readFileSync(script, 'utf8'), {
      require: createRequire(script),
      __dirname: path.dirname(script),
      process: fakeProcess,
      console: { error: (line) => errors.push(line) },
    });
  } catch (e) {
    if (e.message !== 'exit') throw e;
  }
  return { status, errors };
}

describe('the Node.js check before the page build', () => {
  it.each(['16.20.2', '14.21.3', '12.22.12'])('stops on Node.js %s with a message naming it', (version) => {
    const { status, errors } = checkAs(version);
    expect(status).toBe(1);
    expect(errors[0]).toBe(
      `The page build needs Node.js 18 or newer (">=18" in package.json), but "node" is v${version} (/opt/old/bin/node).`,
    );
  });

  it.each(['18.0.0', '18.20.4', '20.19.0', '22.12.0'])('lets Node.js %s through silently', (version) => {
    expect(checkAs(version)).toEqual({ status: null, errors: [] });
  });

  it('passes under the Node.js running the tests', () => {
    expect(execFileSync(process.execPath, [script], { encoding: 'utf8' })).toBe('');
  });
});
