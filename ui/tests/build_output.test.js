// What the program embeds: index.html, one script, one style sheet (the shadow image inside it),
// the two images and fonts, with nothing that points off the page's own origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');

test('the build holds one script, one style sheet, woff2 fonts and the two images', () => {
  assert.ok(existsSync(path.join(dist, 'index.html')), 'ui/dist is missing: run npm run build');
  assert.deepEqual(readdirSync(dist).sort(), ['assets', 'favicon.svg', 'index.html', 'logo.svg']);
  const assets = readdirSync(path.join(dist, 'assets'));
  const byKind = (re) => assets.filter((f) => re.test(f));
  assert.equal(byKind(/\.js$/).length, 1, `scripts: ${byKind(/\.js$/)}`);
  assert.equal(byKind(/\.css$/).length, 1, `style sheets: ${byKind(/\.css$/)}`);
  assert.deepEqual(assets.filter((f) => !/\.(js|css|woff2)$/.test(f)), []);

  const html = readFileSync(path.join(dist, 'index.html'), 'utf8');
  assert.ok(html.includes(`src="/assets/${byKind(/\.js$/)[0]}"`));
  assert.ok(html.includes(`href="/assets/${byKind(/\.css$/)[0]}"`));
});

test('nothing in the page loads from another address', () => {
  const html = readFileSync(path.join(dist, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//);
  const css = readFileSync(
    path.join(dist, 'assets', readdirSync(path.join(dist, 'assets')).find((f) => f.endsWith('.css'))),
    'utf8',
  );
  assert.doesNotMatch(css, /url\(\s*['"]?(https?:)?\/\//);
  assert.doesNotMatch(css, /@import/);
  // Every font the style sheet names is one of the bundled files; the one image in it, the
  // large boxes' shadow, is inline.
  const urls = [...css.matchAll(/url\(\s*['"]?([^)'"]+)['"]?\s*\)/g)].map((m) => m[1]);
  const images = urls.filter((u) => u.startsWith('data:'));
  assert.equal(images.length, 1);
  assert.match(images[0], /^data:image\/png;base64,/);
  const fonts = urls.filter((u) => !u.startsWith('data:'));
  assert.ok(fonts.length > 0);
  for (const font of fonts) {
    assert.match(font, /^\/assets\/[^/]+\.woff2$/);
    assert.ok(existsSync(path.join(dist, font)), `${font} is not in the build`);
  }
});
