// Readings of the page's pure helpers that the page tests cannot reach easily: hand-edited
// settings values, the platform word and release dates in a zone west of UTC.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { osLabelFor, readConfigReply } from '../src/settings.js';

test('a printerMappings value that is not an object leaves the mappings as they are', () => {
  for (const stored of [[{ printerName: 'A' }], 'POS80', 7, true, null]) {
    const patch = readConfigReply({ domainUrl: 'd', key: 'k', printerMappings: stored });
    assert.equal('printerMappings' in patch, false, JSON.stringify(stored));
  }
  // Extra rows that are not objects become empty rows, which are never saved.
  assert.deepEqual(readConfigReply({ additionalPrinterMappings: [null, 'x', { kitchenAlias: 5 }] }).additionalPrinterMappings, [
    { kitchenAlias: '', printerName: '' },
    { kitchenAlias: '', printerName: '' },
    { kitchenAlias: '', printerName: '' },
  ]);
  // A reply that is no object reads as empty fields.
  assert.deepEqual(readConfigReply(null), { domainUrl: '', apiKey: '' });
});

test('the platform word comes from the platform text, else from the user agent', () => {
  const cases = [
    ['Win32', '', 'Windows'],
    ['MacIntel', '', 'macOS'],
    ['Linux x86_64', '', 'Linux'],
    ['', 'Mozilla/5.0 (X11; Linux x86_64)', 'Linux'],
    ['', 'Mozilla/5.0 (Windows NT 10.0)', 'Windows'],
    ['FreeBSD amd64', 'Mozilla/5.0 (X11; Linux x86_64)', 'Unknown'],
    ['', '', 'Unknown'],
  ];
  for (const [platform, agent, want] of cases) assert.equal(osLabelFor(platform, agent), want, `${platform} / ${agent}`);
});

test('a date-only release date shows that calendar day also west of UTC', () => {
  const script = `import('./src/release_date.js').then(({ formatReleaseDate }) =>
    console.log(JSON.stringify(['2026-12-01', '2026-12-01T23:30:00Z', 'soon', ''].map(formatReleaseDate))))`;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
    cwd: new URL('..', import.meta.url),
    env: { ...process.env, TZ: 'America/Los_Angeles', LANG: 'en_US.UTF-8', LC_ALL: 'en_US.UTF-8' },
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  // Read as midnight UTC, the first would show as 11/30/2026 there.
  assert.deepEqual(JSON.parse(run.stdout), ['12/1/2026', '12/1/2026', 'soon', '']);
});
