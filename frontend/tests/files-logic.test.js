import { describe, it, expect } from 'vitest';
import {
  loftbinListArgs, loftbinPageInfo, loftbinPagerLabel, shortenFileName, fileIconClass, loftbinFilterIsSet,
} from '../src/files.js';
import { parseUploadLinkPaths } from '../src/hooks.js';
import { parseLoftbinPageSize, readLoftbinPageSize } from '../src/state.js';
import { settingsRows } from '../src/settings.js';

const query = (over = {}) => ({
  loftbinSearchQuery: '', loftbinTypeFilter: '', loftbinDateFrom: '', loftbinDateTo: '',
  loftbinPage: 1, loftbinPageSize: 25, ...over,
});

describe('files list arguments', () => {
  it.each([
    ['page 1 sends no offset', {}, { q: null, fileType: null, dateFrom: null, dateTo: null, limit: 25 }],
    ['page 3 of 25', { loftbinPage: 3 }, { q: null, fileType: null, dateFrom: null, dateTo: null, limit: 25, offset: 50 }],
    ['"all" sends neither limit nor offset', { loftbinPageSize: 'all', loftbinPage: 4 }, { q: null, fileType: null, dateFrom: null, dateTo: null }],
    ['filters pass through', { loftbinSearchQuery: 'q 1', loftbinTypeFilter: 'images', loftbinDateFrom: '2025-01-01', loftbinDateTo: '2025-02-01', loftbinPageSize: 10, loftbinPage: 2 },
      { q: 'q 1', fileType: 'images', dateFrom: '2025-01-01', dateTo: '2025-02-01', limit: 10, offset: 10 }],
  ])('%s', (_, over, args) => {
    expect(loftbinListArgs(query(over))).toEqual(args);
  });

  it('counts any of the four fields as a filter', () => {
    expect(loftbinFilterIsSet(query())).toBe(false);
    for (const key of ['loftbinSearchQuery', 'loftbinTypeFilter', 'loftbinDateFrom', 'loftbinDateTo']) {
      expect(loftbinFilterIsSet(query({ [key]: 'x' }))).toBe(true);
    }
  });
});

describe('pager', () => {
  it.each([
    // total, files on page, page, size -> label
    [11, 11, 1, 25, 'Page 1 of 1 · 1–11 of 11'],
    [60, 25, 3, 25, 'Page 3 of 3 · 51–60 of 60'],
    [60, 25, 9, 25, 'Page 3 of 3 · 51–60 of 60'], // clamped
    [0, 7, 1, 10, 'Page 1 of 1 · 1–7 of 7'], // no total: the files count
    [120, 120, 2, 'all', 'Showing all 120'],
  ])('%i files, page %i of size %s', (total, count, page, size, label) => {
    expect(loftbinPagerLabel(loftbinPageInfo(total, count, page, size), size)).toBe(label);
  });
});

describe('page size', () => {
  it.each([
    ['10', 10], ['25', 25], ['50', 50], ['100', 100], ['all', 'all'],
    ['30', 25], ['abc', 25], ['', 25], ['1e1', 25],
    // only the exact texts count
    ['50px', 25], ['10.5', 25], [' 10', 25], ['010', 25], ['+25', 25], [50, 50], [null, 25],
  ])('%j -> %j', (text, size) => {
    expect(parseLoftbinPageSize(text)).toBe(size);
  });

  it('reads 25 when nothing is stored or storage fails', () => {
    expect(readLoftbinPageSize({ getItem: () => null })).toBe(25);
    expect(readLoftbinPageSize({ getItem: () => { throw new Error('denied'); } })).toBe(25);
  });
});

describe('name shortening', () => {
  const stem = (n) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  it.each([
    ['48 characters stay whole', `${stem(44)}.pdf`, `${stem(44)}.pdf`],
    ['60 with .pdf: 26 + … + 17 + ext', `${stem(56)}.pdf`, `${stem(56).slice(0, 26)}…${stem(56).slice(-17)}.pdf`],
    ['no dot: head 29, tail 18', stem(60), `${stem(60).slice(0, 29)}…${stem(60).slice(-18)}`],
    ['long extension counts as none', `${stem(50)}.extension`, `${`${stem(50)}.extension`.slice(0, 29)}…${`${stem(50)}.extension`.slice(-18)}`],
    ['leading dot is no extension', `.${stem(59)}`, `${`.${stem(59)}`.slice(0, 29)}…${stem(59).slice(-18)}`],
  ])('%s', (_, name, out) => {
    expect(shortenFileName(name, 48)).toBe(out);
    expect(Array.from(shortenFileName(name, 48)).length).toBeLessThanOrEqual(48);
  });

  it('never splits a character made of two code units', () => {
    const name = '😀'.repeat(60);
    expect(shortenFileName(name, 48)).toBe(`${'😀'.repeat(29)}…${'😀'.repeat(18)}`);
  });
});

describe('file icons', () => {
  it.each([
    [null, 'bi-file-earmark'],
    ['', 'bi-file-earmark'],
    ['image/png', 'bi-file-earmark-image'],
    ['video/mp4', 'bi-file-earmark-play'],
    ['audio/mpeg', 'bi-file-earmark-music'],
    ['application/pdf', 'bi-file-earmark-pdf'],
    ['text/csv', 'bi-file-earmark-spreadsheet'],
    ['application/vnd.ms-excel', 'bi-file-earmark-spreadsheet'],
    ['application/vnd.openxmlformats-officedocument.presentationml.presentation', 'bi-file-earmark-word'],
    ['application/msword', 'bi-file-earmark-word'],
    ['application/x-tar', 'bi-file-earmark-zip'],
    ['text/plain', 'bi-file-earmark-text'],
    ['application/octet-stream', 'bi-file-earmark'],
  ])('%j -> %s', (mime, icon) => {
    expect(fileIconClass(mime)).toBe(icon);
  });
});

describe('upload link paths', () => {
  it.each([
    ['plumtrax://loftbin/upload?paths=a%7Cb,c', ['a', 'b,c']],
    ['plumtrax://loftbin/upload?paths=%2Ftmp%2Fa,%2Ftmp%2Fb', ['/tmp/a', '/tmp/b']],
    ['plumtrax://loftbin/upload?paths=a,,b,', ['a', 'b']],
    ['plumtrax://loftbin/upload?paths=%7C%7C', []],
    ['plumtrax://loftbin/upload?paths=', []],
    ['plumtrax://loftbin/upload', []],
    ['plumtrax://loftbin/upload?paths=%2FUsers%2Fme%2FMy+File.txt', ['/Users/me/My File.txt']],
  ])('%s', (link, paths) => {
    expect(parseUploadLinkPaths(link)).toEqual(paths);
  });

  it('throws for a link that is no URL', () => {
    expect(() => parseUploadLinkPaths('not a url')).toThrow();
  });
});

describe('settings rows', () => {
  it('shows dashes without app information and the platform with its architecture', () => {
    expect(settingsRows({ user: null, appInfo: null, inboxItems: [] }))
      .toEqual({ user: '—', version: 'v—', platform: '—', backend: '', inbox: '0 total' });
    expect(settingsRows({
      user: 'me@x.test', appInfo: { version: '0.8.1', platform: 'macos', arch: 'aarch64', base_url: 'https://s.test' }, inboxItems: [{}, {}],
    })).toEqual({ user: 'me@x.test', version: 'v0.8.1', platform: 'macos aarch64', backend: 'https://s.test', inbox: '2 total' });
    expect(settingsRows({ appInfo: { platform: 'macos' }, inboxItems: [] }).platform).toBe('macos');
  });
});
