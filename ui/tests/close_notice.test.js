// The first close's notice when the desktop has no notification service: the shell sends it to
// the page, the page shows it in its own dialog and hides the window once it is answered.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser, openPage } from './support/browser.js';
import { FIRST_RUN_REPLIES } from './support/fake_bridge.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const TITLE = 'Korvana Printer is still running';
const BODY =
  'Korvana Printer keeps printing in the background. To quit, choose "Quit" in the tray menu. To show the window again, click the tray icon or start Korvana Printer again.';

describe('close notice', () => {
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

  const cases = [
    { name: 'hiding works', minimize: { reply: { success: true, message: 'Application hidden to tray' } } },
    // The dialog still closes and nothing is thrown when the shell cannot hide the window.
    { name: 'hiding is refused', minimize: { rejection: 'no window' } },
  ];
  for (const c of cases) {
    test(`the notice is shown in the page, then the window is hidden (${c.name})`, async () => {
      const { page, errors } = await openPage(browser.context, server.origin, { replies: FIRST_RUN_REPLIES });
      await page.evaluate((answer) => window.__korvanaAnswer('minimize_to_tray', answer), c.minimize);
      await page.waitForFunction(() => window.__korvanaCalls.some((call) => call.kind === 'listen' && call.event === 'close-notice'));
      await page.evaluate(([title, body]) => window.__korvanaEmitForTest('close-notice', { title, body }), [TITLE, BODY]);
      await page.waitForSelector('[data-section="PageDialog"]');
      assert.equal(await page.$eval('[data-role="dialog-text"]', (n) => n.textContent), `${TITLE}\n\n${BODY}`);
      const hides = () => page.evaluate(() => window.__korvanaCalls.filter((call) => call.command === 'minimize_to_tray').length);
      assert.equal(await hides(), 0, 'the window stays until the notice is read');
      await page.click('[data-role="dialog-ok"]');
      await page.waitForFunction(() => window.__korvanaCalls.some((call) => call.command === 'minimize_to_tray'));
      assert.equal(await page.$('[data-section="PageDialog"]'), null);
      assert.equal(await hides(), 1);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
