// The page's dimmed layers and the keyboard: a dialog takes the focus and gives it back, Enter
// answers its default and Escape its cancel, and nothing behind the dim can be reached by a key,
// by focus or by the wheel.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser } from './support/browser.js';
import { FIRST_RUN_REPLIES } from './support/fake_bridge.js';
import {
  DOMAIN,
  KEY,
  OK_SAVE,
  advance,
  answer,
  callCount,
  invokes,
  match,
  printersReply,
  release,
  roleText,
  settle,
  startPage,
  waitForState,
} from './support/page_driver.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const TABLE = printersReply([match({ name: 'Main', kot_details: [{ name: 'Hot' }] }, 'Kitchen', ['Kitchen'])], ['Kitchen']);

// Where the keyboard is: the element's id or data-role, and the layer it lies in.
const focused = (page) =>
  page.evaluate(() => {
    const node = document.activeElement;
    return {
      at: node?.id || node?.dataset?.role || node?.tagName,
      layer: node?.closest('[data-section="PageDialog"], [data-section="UpdateModal"]')?.dataset.section ?? null,
    };
  });
const dialogShown = (page) => page.$('[data-section="PageDialog"]').then((n) => n !== null);
const waitFocus = (page, want) =>
  waitForState(
    page,
    (w) => {
      const node = document.activeElement;
      return (node?.id || node?.dataset?.role) === w;
    },
    want,
    `the focus on ${want}`,
  );
const press = async (page, key) => {
  await page.keyboard.press(key);
  await settle(page);
};

describe('dialogs and the keyboard', () => {
  let server;
  let browser;
  before(async () => {
    server = await startStaticServer(dist);
    // Low enough that the page scrolls behind a dialog.
    browser = await openBrowser({ width: 1200, height: 500 });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  // A running service with the printer table on screen; notifications cannot be raised, so
  // every test outcome shows in a page dialog.
  async function tablePage(replies = {}) {
    const opened = await startPage(browser.context, server.origin, {
      replies: {
        ...FIRST_RUN_REPLIES,
        get_config: { domainUrl: DOMAIN, key: KEY, printerMappings: { Main: 'Kitchen' } },
        save_config: OK_SAVE,
        set_polling_status: null,
        set_polling_error: null,
        update_tray_status: null,
        get_latest_logs: [],
        fetch_printers: TABLE,
        test_print: { success: true, message: 'Test print sent successfully' },
        open_drawer: { success: true, message: 'Cash drawer opened' },
        ...replies,
      },
    });
    await advance(opened.page, 0);
    await opened.page.evaluate(() => {
      window.Notification = function Notification() {
        throw new Error('no notification service');
      };
    });
    return opened;
  }

  test('Enter on the button behind a dialog answers the dialog; the focus stays in it and comes back', async () => {
    const { page, errors } = await tablePage();
    await page.focus('#test-print-0');
    await press(page, 'Enter');
    await waitFocus(page, 'dialog-ok');
    assert.equal(await roleText(page, 'dialog-text'), 'Test Print Successful: Kitchen: Hot\nPrinter: Kitchen');
    assert.equal(await callCount(page, 'test_print'), 1);

    // Neither Tab nor a script's focus reaches the page behind.
    for (let i = 0; i < 6; i += 1) {
      await press(page, 'Tab');
      assert.equal((await focused(page)).layer, 'PageDialog', `after ${i + 1} Tab`);
    }
    await page.evaluate(() => document.querySelector('#test-print-0').focus());
    assert.equal((await focused(page)).layer, 'PageDialog');
    await page.evaluate(() => document.activeElement.blur());
    // Enter with the focus on no button answers the default, OK.
    await press(page, 'Enter');
    await waitFocus(page, 'test-print-0');
    assert.equal(await dialogShown(page), false);
    assert.equal(await callCount(page, 'test_print'), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The drawer test asks OK for pin 1, Cancel for pin 2, then shows its outcome in an alert,
  // which has no cancel: Escape leaves it open, Enter closes it.
  for (const c of [
    { key: 'Enter', pinValue: true, pin: '1' },
    { key: 'Escape', pinValue: false, pin: '2' },
  ]) {
    test(`${c.key} answers the drawer question (pin ${c.pin}); Escape leaves the alert, Enter closes it`, async () => {
      const { page, errors } = await tablePage();
      await page.focus('#test-drawer-0');
      await press(page, 'Enter');
      await waitFocus(page, 'dialog-ok');
      assert.ok(await page.$('[data-role="dialog-cancel"]'));
      await press(page, c.key);
      await waitForState(page, () => document.querySelector('[data-role="dialog-cancel"]') === null, null, 'the alert after the question');
      assert.deepEqual((await invokes(page, 'open_drawer')).map((x) => x.args), [{ printerName: 'Kitchen', pinValue: c.pinValue }]);
      assert.equal(await roleText(page, 'dialog-text'), `Cash Drawer Opened: Printer: Kitchen\nPin: ${c.pin}`);
      await waitFocus(page, 'dialog-ok');
      await press(page, 'Escape');
      assert.equal(await dialogShown(page), true);
      await press(page, 'Enter');
      await waitFocus(page, 'test-drawer-0');
      assert.equal(await dialogShown(page), false);
      assert.equal(await callCount(page, 'open_drawer'), 1);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('queued dialogs are answered one Enter each, each taking the focus', async () => {
    const { page } = await tablePage();
    await page.evaluate(() => Promise.all([window.testPrintKitchenName('A', 'Kitchen'), window.testPrintKitchenName('B', 'Kitchen')]));
    await settle(page);
    for (const kitchen of ['A', 'B']) {
      await waitFocus(page, 'dialog-ok');
      assert.equal(await roleText(page, 'dialog-text'), `Test Print Successful: Kitchen: ${kitchen}\nPrinter: Kitchen`);
      await press(page, 'Enter');
    }
    assert.equal(await dialogShown(page), false);
    assert.equal(await callCount(page, 'test_print'), 2);
    await page.close();
  });

  test('the wheel and the scrolling keys move nothing behind a dialog; without one they do', async () => {
    const { page } = await tablePage();
    await page.evaluate(() => {
      window.__scrolls = [];
      for (const type of ['wheel', 'keydown']) {
        window.addEventListener(type, (e) => window.__scrolls.push({ type, prevented: e.defaultPrevented }));
      }
    });
    const seen = () => page.evaluate(() => window.__scrolls.splice(0));
    await page.evaluate(() => window.testPrintKitchenName('A', 'Kitchen'));
    await waitFocus(page, 'dialog-ok');
    await page.mouse.move(600, 250);
    await page.mouse.wheel(0, 600);
    for (const key of ['PageDown', 'ArrowDown', 'End']) await press(page, key);
    await waitForState(page, () => window.__scrolls.length >= 4, null, 'the wheel and the keys reached the page');
    assert.deepEqual(await seen(), [
      { type: 'wheel', prevented: true },
      { type: 'keydown', prevented: true },
      { type: 'keydown', prevented: true },
      { type: 'keydown', prevented: true },
    ]);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await press(page, 'Enter');
    // The same wheel with the dialog gone scrolls the page.
    await page.mouse.wheel(0, 600);
    await waitForState(page, () => window.scrollY > 0, null, 'the page scrolled by the wheel');
    assert.deepEqual(await seen(), [{ type: 'keydown', prevented: false }, { type: 'wheel', prevented: false }]);
    await page.close();
  });

  const UPDATE = {
    success: true,
    has_update: true,
    current_version: '3.0.1',
    latest_version: '3.1.0',
    release_date: '2026-12-01',
    download_info: { url: 'https://updates.example.com/korvana-printer-3.1.0.deb', filename: 'korvana-printer-3.1.0.deb', size: '40 MB', platform: 'linux' },
  };
  const updateCases = [
    { name: 'up to date: Enter closes it', reply: { success: true, has_update: false, current_version: '3.0.1' }, key: 'Enter', closes: true },
    { name: 'up to date: Escape closes it', reply: { success: true, has_update: false, current_version: '3.0.1' }, key: 'Escape', closes: true },
    { name: 'an update: Enter downloads it', reply: UPDATE, key: 'Enter', closes: true, command: 'download_update' },
    { name: 'an update: Escape is Later', reply: UPDATE, key: 'Escape', closes: true },
    { name: 'a failed check: Enter tries again', reply: { success: false, error: 'HTTP 500' }, key: 'Enter', closes: false, command: 'check_for_updates' },
    { name: 'a failed check: Escape closes it', reply: { success: false, error: 'HTTP 500' }, key: 'Escape', closes: true },
  ];
  for (const c of updateCases) {
    test(`the update dialog takes the focus from Check Updates and gives it back; ${c.name}`, async () => {
      const { page, errors } = await tablePage({ download_update: { success: true }, open_downloads_folder: null });
      await answer(page, 'check_for_updates', { reply: c.reply });
      await page.evaluate(() => window.__korvanaHold('check_for_updates', true));
      await page.focus('[data-role="update-button"]');
      await press(page, 'Enter');
      assert.deepEqual(await focused(page), { at: 'DIV', layer: 'UpdateModal' });
      // While it checks, Enter does nothing and the focus stays in the dialog.
      await press(page, 'Enter');
      assert.ok(await page.$('[data-role="modal-checking"]'));
      await release(page, 'check_for_updates');
      await page.evaluate(() => window.__korvanaHold('check_for_updates', false));
      const calls = { check_for_updates: await callCount(page, 'check_for_updates'), download_update: 0 };
      await press(page, c.key);
      if (c.command) assert.equal(await callCount(page, c.command), calls[c.command] + 1);
      else assert.equal(await callCount(page, 'download_update'), 0);
      if (c.closes) {
        await waitFocus(page, 'update-button');
        assert.equal(await page.$('[data-section="UpdateModal"]'), null);
      } else {
        assert.equal((await focused(page)).layer, 'UpdateModal');
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('a page dialog over the update dialog leaves it inert and gives the focus back into it', async () => {
    const { page } = await tablePage();
    await answer(page, 'check_for_updates', { reply: { success: true, has_update: false, current_version: '3.0.1' } });
    await page.focus('[data-role="update-button"]');
    await press(page, 'Enter');
    await page.focus('[data-role="close-modal"]');
    await page.evaluate(() => window.testPrintKitchenName('A', 'Kitchen'));
    await waitFocus(page, 'dialog-ok');
    await page.evaluate(() => document.querySelector('[data-role="close-modal"]').focus());
    assert.equal((await focused(page)).layer, 'PageDialog');
    // Escape has no cancel to answer in the alert and does not reach the dialog below.
    await press(page, 'Escape');
    assert.ok(await page.$('[data-section="UpdateModal"]'));
    await press(page, 'Enter');
    await waitFocus(page, 'close-modal');
    await press(page, 'Escape');
    await waitFocus(page, 'update-button');
    await page.close();
  });
});
