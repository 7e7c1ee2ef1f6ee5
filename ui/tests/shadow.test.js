// Boxes with 12 px corners draw their light shadow from an image instead of a box shadow (a
// box shadow is slow to paint in the window's web view). Here the built page is compared with
// the same page drawing the real box shadow: the two must look the same.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser, openPage } from './support/browser.js';
import { FIRST_RUN_REPLIES } from './support/fake_bridge.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');

// The framework's `shadow` class.
const BOX_SHADOW = '0 1px 3px 0 rgb(0 0 0 / 0.1), 0 1px 2px -1px rgb(0 0 0 / 0.1)';

// Per pixel the largest channel difference of two screenshots, compared in the page itself.
async function difference(page, first, second) {
  return page.evaluate(
    async ([a, b]) => {
      const pixels = async (png) => {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.width;
        canvas.height = image.height;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(image, 0, 0);
        return ctx.getImageData(0, 0, image.width, image.height).data;
      };
      const [pa, pb] = [await pixels(a), await pixels(b)];
      let largest = 0;
      let shadowed = 0; // pixels the shadow darkens at all
      for (let i = 0; i < pa.length; i += 4) {
        const d = Math.max(Math.abs(pa[i] - pb[i]), Math.abs(pa[i + 1] - pb[i + 1]), Math.abs(pa[i + 2] - pb[i + 2]));
        largest = Math.max(largest, d);
      }
      for (let i = 0; i < pb.length; i += 4) if (pb[i] < 245 && pb[i] > 200) shadowed += 1;
      return { largest, shadowed };
    },
    [first.toString('base64'), second.toString('base64')],
  );
}

// The box with 8 px around it, where its shadow lies.
async function shotAround(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return page.screenshot({ clip: { x: box.x - 8, y: box.y - 8, width: box.width + 16, height: box.height + 16 } });
}

const cases = [
  { name: 'a card', selector: '[data-section="ConnectionCard"]', border: false },
  { name: 'a card with a border', selector: '[data-section="ConnectionCard"]', border: true },
  { name: 'the page column', selector: '.fade-in', border: false },
];

describe('light shadow of large boxes', () => {
  let server;
  let browser;

  before(async () => {
    server = await startStaticServer(dist);
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  for (const { name, selector, border } of cases) {
    test(`${name} looks as with the box shadow`, async () => {
      const { page, errors } = await openPage(browser.context, server.origin, { replies: FIRST_RUN_REPLIES });
      // Past the fade-in; a border in a colour the shadow cannot be mistaken for.
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState === 'finished'));
      if (border) await page.$eval(selector, (n) => n.classList.add('border', 'border-green-500'));
      const fromImage = await shotAround(page, selector);

      await page.addStyleTag({ content: '.real-shadow::before { display: none }' });
      await page.$eval(
        selector,
        (n, shadow) => {
          n.classList.add('real-shadow');
          n.style.boxShadow = shadow;
        },
        BOX_SHADOW,
      );
      const fromBoxShadow = await shotAround(page, selector);

      const { largest, shadowed } = await difference(page, fromImage, fromBoxShadow);
      assert.ok(shadowed > 0, 'the box shadow itself did not show');
      // The two blurs round differently at a few corner pixels; a missing, shifted or hidden
      // shadow differs by its whole depth (about 25 levels next to the box).
      assert.ok(largest <= 12, `largest difference ${largest}`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
