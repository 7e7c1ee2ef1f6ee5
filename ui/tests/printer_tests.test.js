// The row tests of the printer table and the cash-drawer card: each outcome of each native test
// command as the notification it raises, the drawer dialog's two answers, and the card's states.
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
  click,
  invokes,
  isShown,
  match,
  notifications,
  printersReply,
  roleText,
  settle,
  startPage,
} from './support/page_driver.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const ADVICE = 'SHARING_ERROR: Printer "Kitchen" is not shared.\n\nTo fix this:\n1. Open the printer settings\n2. Share it';
const UNICODE_REPLY = {
  success: true,
  message: 'Unicode test printed. Please check the output to verify if characters printed correctly.',
  test_characters: [
    { language: 'Hindi', text: 'नमस्ते', description: 'd', utf8_bytes: 18, char_count: 6 },
    { language: 'Greek', text: 'Γειά σου', description: 'd', utf8_bytes: 15, char_count: 8 },
  ],
  note: 'n',
};
// Row 0 has Kitchen chosen (kitchen names Hot, Cold); row 1 has no printer.
const TABLE = printersReply(
  [
    match({ name: 'Main', kot_details: [{ name: 'Hot' }, { name: 'Cold' }] }, 'Kitchen', ['Kitchen']),
    match({ name: 'Spare' }, null, ['Kitchen']),
  ],
  ['Kitchen'],
);
const note = (title, body) => ({ title, body, sound: 'default' });

describe('row tests', () => {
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

  // A running service restored from a saved configuration, with the table on screen.
  async function tablePage({ running = true, replies = {} } = {}) {
    const opened = await startPage(
      browser.context,
      server.origin,
      {
        replies: {
          ...FIRST_RUN_REPLIES,
          get_config: { domainUrl: DOMAIN, key: KEY, printerMappings: { Main: 'Kitchen' } },
          save_config: OK_SAVE,
          set_polling_status: null,
          update_tray_status: null,
          get_latest_logs: [],
          fetch_printers: TABLE,
          ...replies,
        },
      },
    );
    await advance(opened.page, 0);
    if (!running) await click(opened.page, '[data-role="stop-service"]');
    await opened.page.evaluate(() => window.__korvanaCalls.splice(0));
    return opened;
  }

  const cases = [
    {
      name: 'Test Print succeeds',
      button: '#test-print-0',
      command: ['test_print', { printerName: 'Kitchen' }],
      answer: { reply: { success: true, message: 'Test print completed successfully' } },
      notes: [note('Test Print Successful', 'Kitchen: Hot, Cold\nPrinter: Kitchen')],
    },
    {
      name: 'Test Print fails with the transport’s whole advice text',
      button: '#test-print-0',
      command: ['test_print', { printerName: 'Kitchen' }],
      answer: { reply: { success: false, error: ADVICE } },
      notes: [note('Test Print Failed', `Printer: Kitchen\nError: ${ADVICE}`)],
    },
    {
      name: 'Test Print rejected',
      button: '#test-print-0',
      command: ['test_print', { printerName: 'Kitchen' }],
      answer: { rejection: 'missing printerName' },
      notes: [note('Printer Test Error', 'Error: missing printerName')],
    },
    {
      name: 'Test Unicode succeeds: one notification at once, one after the print',
      button: '#test-unicode-0',
      command: ['test_printer_unicode_support', { printerName: 'Kitchen' }],
      answer: { reply: UNICODE_REPLY },
      notes: [
        note('Testing Unicode Support', 'Testing printer: Kitchen\n\nThis will print test characters from multiple languages.'),
        note(
          'Unicode Test Printed',
          'Printer: Kitchen\n\nTest characters printed:\nHindi: नमस्ते\nGreek: Γειά σου\n\nPlease check the printed output to verify if characters printed correctly.',
        ),
      ],
    },
    {
      name: 'Test Unicode fails',
      button: '#test-unicode-0',
      command: ['test_printer_unicode_support', { printerName: 'Kitchen' }],
      answer: { reply: { success: false, error: 'Print failed: queue stopped' } },
      notes: [
        note('Testing Unicode Support', 'Testing printer: Kitchen\n\nThis will print test characters from multiple languages.'),
        note('Unicode Test Failed', 'Printer: Kitchen\nError: Print failed: queue stopped'),
      ],
    },
    {
      name: 'Test Unicode rejected',
      button: '#test-unicode-0',
      command: ['test_printer_unicode_support', { printerName: 'Kitchen' }],
      answer: { rejection: { message: 'bridge closed' } },
      notes: [
        note('Testing Unicode Support', 'Testing printer: Kitchen\n\nThis will print test characters from multiple languages.'),
        note('Unicode Test Error', 'Error: bridge closed'),
      ],
    },
    {
      name: 'Test Drawer answered OK kicks pin 1',
      button: '#test-drawer-0',
      command: ['open_drawer', { printerName: 'Kitchen', pinValue: true }],
      answer: { reply: { success: true, message: 'Cash drawer opened successfully on printer Kitchen' } },
      notes: [note('Cash Drawer Opened', 'Printer: Kitchen\nPin: 1')],
      dialog: true,
    },
    {
      name: 'Test Drawer answered Cancel still kicks, on pin 2',
      button: '#test-drawer-0',
      confirmAnswer: false,
      command: ['open_drawer', { printerName: 'Kitchen', pinValue: false }],
      answer: { reply: { success: true, message: 'Cash drawer opened successfully on printer Kitchen' } },
      notes: [note('Cash Drawer Opened', 'Printer: Kitchen\nPin: 2')],
      dialog: true,
    },
    {
      name: 'Test Drawer fails',
      button: '#test-drawer-0',
      command: ['open_drawer', { printerName: 'Kitchen', pinValue: true }],
      answer: { reply: { success: false, error: 'Cash drawer task failed: panicked' } },
      notes: [note('Cash Drawer Failed', 'Error: Cash drawer task failed: panicked')],
      dialog: true,
    },
    {
      name: 'Test Drawer rejected',
      button: '#test-drawer-0',
      command: ['open_drawer', { printerName: 'Kitchen', pinValue: true }],
      answer: { rejection: 'invalid args' },
      notes: [note('Cash Drawer Error', 'Error: invalid args')],
      dialog: true,
    },
    {
      name: 'Test Drawer while the service is stopped asks for it and opens no dialog',
      button: '#test-drawer-0',
      running: false,
      command: null,
      notes: [note('Service Required', 'Service must be running to test drawer')],
    },
    ...['#test-print-1', '#test-unicode-1', '#test-drawer-1'].map((button) => ({
      name: `${button} without a printer asks for one`,
      button,
      command: null,
      notes: [note('Printer Selection Required', 'Please select a printer first')],
    })),
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, errors } = await tablePage({ running: c.running !== false });
      if (c.command) await answer(page, c.command[0], c.answer);
      await click(page, c.button);
      await settle(page);
      const calls = () => invokes(page).then((all) => all.filter((x) => x.command !== 'save_config').map((x) => [x.command, x.args]));
      if (c.dialog) {
        // The question is drawn in the page; nothing is sent until it is answered, and the
        // page's timers go on meanwhile (a blocking dialog would count as an error below).
        assert.equal(await roleText(page, 'dialog-text'), 'Test Cash Drawer on Kitchen\n\nClick OK for Pin 1\nClick Cancel for Pin 2');
        assert.deepEqual(await calls(), []);
        await advance(page, 3000);
        assert.equal(await callCount(page, 'poll_print_jobs'), 1);
        await page.evaluate(() => window.__korvanaCalls.splice(0));
        await click(page, c.confirmAnswer === false ? '[data-role="dialog-cancel"]' : '[data-role="dialog-ok"]');
        assert.equal(await isShown(page, '[data-section="PageDialog"]'), false);
      } else {
        assert.equal(await isShown(page, '[data-section="PageDialog"]'), false);
      }
      assert.deepEqual(await calls(), c.command ? [c.command] : []);
      assert.deepEqual(await notifications(page), c.notes);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  const kotCases = [
    { name: 'success', answer: { reply: { success: true, message: 'KOT test print completed successfully' } }, note: note('KOT Test Print Successful', 'Printed to: Kitchen') },
    { name: 'failure', answer: { reply: { success: false, error: 'Print failed: lp' } }, note: note('KOT Test Print Failed', 'Error: Print failed: lp') },
    { name: 'rejection', answer: { rejection: 'gone' }, note: note('KOT Print Error', 'Error: gone') },
  ];
  for (const c of kotCases) {
    test(`the kitchen-ticket test on window: ${c.name}`, async () => {
      const { page } = await tablePage();
      await answer(page, 'test_print_kot', c.answer);
      await page.evaluate(() => window.testKOTPrint('Kitchen'));
      assert.deepEqual((await invokes(page, 'test_print_kot')).map((x) => x.args), [{ printerName: 'Kitchen' }]);
      assert.deepEqual(await notifications(page), [c.note]);
      await page.close();
    });
  }

  test('the four tests are on window; tests on two rows run side by side', async () => {
    const { page } = await tablePage({ replies: { test_print: { success: true } } });
    assert.deepEqual(
      await page.evaluate(() =>
        ['testPrintKitchenName', 'testUnicodeSupport', 'testCashDrawerForPrinter', 'testKOTPrint'].map((n) => typeof window[n]),
      ),
      ['function', 'function', 'function', 'function'],
    );
    await page.evaluate(() => Promise.all([window.testPrintKitchenName('A', 'P1'), window.testPrintKitchenName('B', 'P2')]));
    assert.deepEqual((await notifications(page)).map((n) => n.body), ['Kitchen: A\nPrinter: P1', 'Kitchen: B\nPrinter: P2']);
    await page.close();
  });
});

describe('cash drawer card', () => {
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

  const open = (config) =>
    startPage(browser.context, server.origin, {
      replies: { ...FIRST_RUN_REPLIES, get_config: { domainUrl: DOMAIN, key: KEY, ...config }, save_config: OK_SAVE },
    });
  const card = async (page) => ({
    pins: await page.$$eval('[data-section="CashDrawerCard"] input[type=radio]', (ns) => ns.map((n) => [n.parentElement.textContent, n.checked])),
    note: await roleText(page, 'drawer-note'),
  });
  const OFF = { pins: [], note: 'infoCash drawer will not open automatically after printing' };
  const onWith = (pin, checked) => ({
    pins: [
      ['Pin 2', checked === 2],
      ['Pin 1', checked === 1],
    ],
    note: `info Cash drawer will automatically open after each successful print using ${pin}`,
  });

  const stateCases = [
    { name: 'off', config: { openDrawerAfterPrint: false, drawerPin: false }, want: OFF },
    { name: 'on with pin 2', config: { openDrawerAfterPrint: true, drawerPin: false }, want: onWith('Pin 2', 2) },
    { name: 'on with pin 1', config: { openDrawerAfterPrint: true, drawerPin: true }, want: onWith('Pin 1', 1) },
    { name: 'on with no stored pin: no radio chosen, the note names pin 2', config: { openDrawerAfterPrint: true, drawerPin: null }, want: onWith('Pin 2', 0) },
  ];
  for (const c of stateCases) {
    test(`stored drawer settings: ${c.name}`, async () => {
      const { page } = await open(c.config);
      assert.deepEqual(await card(page), c.want);
      await page.close();
    });
  }

  test('switching off hides the pins; switching on again shows the pin last chosen; each change saves', async () => {
    const { page } = await open({ openDrawerAfterPrint: false, drawerPin: false });
    await page.clock.runFor(1000);
    await page.evaluate(() => window.__korvanaCalls.splice(0));
    const toggle = '[data-section="CashDrawerCard"] label.relative';
    await click(page, toggle);
    await click(page, '[data-role="pin-1"]');
    assert.deepEqual(await card(page), onWith('Pin 1', 1));
    await click(page, toggle);
    assert.deepEqual(await card(page), OFF);
    await click(page, toggle);
    assert.deepEqual(await card(page), onWith('Pin 1', 1));
    await advance(page, 1000);
    assert.equal(await callCount(page, 'save_config'), 4);
    const last = (await invokes(page, 'save_config')).at(-1).args.config;
    assert.deepEqual([last.openDrawerAfterPrint, last.drawerPin], [true, true]);
    await page.close();
  });
});
