// The escaping that keeps outside texts out of the page-built mapping mark-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { escapeHtml } from '../src/markup.js';

test('escapeHtml makes outside texts safe as element content and attribute values', () => {
  const cases = [
    ['Kitchen 1', 'Kitchen 1'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['a" onclick="x', 'a&quot; onclick=&quot;x'],
    ["it's", 'it&#39;s'],
    ['Fish & Chips', 'Fish &amp; Chips'],
    ['&lt;', '&amp;lt;'],
    ['Küche – 厨房 🍜', 'Küche – 厨房 🍜'],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ];
  for (const [input, want] of cases) assert.equal(escapeHtml(input), want, `input ${JSON.stringify(input)}`);
});
