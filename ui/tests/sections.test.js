// Which sections and message boxes the page shows for a given state, and that outside texts
// stay text wherever they appear. Runs against a development build of the same page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, waitUntil } from './support/browser.js';
import { buildForStateTests, setPageState } from './support/dev_build.js';
import { FIRST_RUN_REPLIES } from './support/fake_bridge.js';
import { startStaticServer } from './support/static_server.js';

const topSections = (page) =>
  page.$$eval('[data-section]', (nodes) =>
    nodes.filter((n) => !n.parentElement.closest('[data-section]')).map((n) => n.dataset.section),
  );
const messageBoxes = (page) =>
  page.$$eval('[data-section="MessageArea"] > *', (nodes) => nodes.map((n) => n.dataset.role));
const textOf = (page, selector) => page.$eval(selector, (n) => n.textContent);

const JOB = { content: 'Table 4: 2x Soup', printer_name: 'Kitchen', timestamp: '12:00:00', status: 'completed' };
const UPDATE = {
  success: true,
  has_update: true,
  current_version: '3.0.1',
  latest_version: '3.1.0',
  release_date: '2026-12-01',
  download_info: null,
};

const sectionCases = [
  {
    name: 'first run',
    state: {},
    sections: ['HeaderBar', 'MessageArea', 'ConnectionCard', 'PrinterSetupCard', 'CashDrawerCard', 'FooterLink'],
  },
  {
    name: 'service running: the summary takes the form’s place',
    state: { isServiceRunning: true },
    sections: ['HeaderBar', 'MessageArea', 'ConnectedSummary', 'PrinterSetupCard', 'CashDrawerCard', 'FooterLink'],
    texts: { '[data-role="service-pill"]': ' Print Service Active ' },
  },
  {
    name: 'service running in configure mode: the form is back',
    state: { isServiceRunning: true, configureMode: true },
    sections: ['HeaderBar', 'MessageArea', 'ConnectionCard', 'PrinterSetupCard', 'CashDrawerCard', 'FooterLink'],
  },
  {
    name: 'everything that can show at once, in screen order (the dialog over all)',
    state: {
      isServiceRunning: true,
      recentJobs: [JOB],
      logsVisible: true,
      updateModalOpen: true,
      appIdentifier: 'com.korvana.printer',
    },
    sections: [
      'HeaderBar',
      'MessageArea',
      'ConnectedSummary',
      'PrinterSetupCard',
      'CashDrawerCard',
      'RecentJobsCard',
      'SystemLogsCard',
      'FooterLink',
      'UpdateModal',
    ],
  },
  {
    name: 'an identifier without the product word hides the footer link',
    state: { appIdentifier: 'com.example.printer' },
    sections: ['HeaderBar', 'MessageArea', 'ConnectionCard', 'PrinterSetupCard', 'CashDrawerCard'],
  },
];

const messageCases = [
  { name: 'nothing to say', state: {}, boxes: [] },
  {
    name: 'all four boxes in their order',
    state: {
      updateCheck: UPDATE,
      mainStatus: '✅ Printers loaded from saved configuration',
      connectionStatus: '🔄 Testing connection...',
      validationError: '❌ Domain URL is required.',
    },
    boxes: ['update-banner', 'printers-loaded-banner', 'connection-status', 'validation-error'],
  },
  { name: 'the open dialog hides the update banner', state: { updateCheck: UPDATE, updateModalOpen: true }, boxes: [] },
  { name: 'a reply without an update shows no banner', state: { updateCheck: { ...UPDATE, has_update: false } }, boxes: [] },
  { name: 'the service start replaces the printers-loaded text', state: { mainStatus: '🔄 Starting print service...' }, boxes: [] },
];

describe('page by state (development build)', () => {
  let build;
  let server;
  let browser;
  let page;
  let errors;

  before(async () => {
    build = await buildForStateTests();
    server = await startStaticServer(build.dir);
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
    await build?.remove();
  });

  // A fresh page per case, so no state leaks from one case into the next.
  const freshPage = async () => {
    await page?.close();
    ({ page, errors } = await openPage(browser.context, server.origin, { replies: FIRST_RUN_REPLIES }));
    await page.waitForFunction(() => window.__korvanaCalls.some((c) => c.command === 'get_app_version'));
  };

  for (const c of sectionCases) {
    test(`sections: ${c.name}`, async () => {
      await freshPage();
      await setPageState(page, c.state);
      assert.deepEqual(await topSections(page), c.sections);
      for (const [selector, want] of Object.entries(c.texts ?? {})) {
        assert.equal(await textOf(page, selector), want);
      }
      assert.deepEqual(errors, []);
    });
  }

  for (const c of messageCases) {
    test(`message area: ${c.name}`, async () => {
      await freshPage();
      await setPageState(page, c.state);
      assert.deepEqual(await messageBoxes(page), c.boxes);
    });
  }

  test('printers-loaded banner and the status lines carry their texts', async () => {
    await freshPage();
    await setPageState(page, {
      mainStatus: '✅ Printers loaded from saved configuration',
      serviceStatus: '⏳ No jobs pending - Last check: 12:00:00',
    });
    assert.equal(
      await textOf(page, '[data-role="printers-loaded-banner"] > span:last-child'),
      'Printers Loaded - Printer list restored from saved configuration ',
    );
    assert.equal(await textOf(page, '[data-role="main-status"] span:last-child'), '✅ Printers loaded from saved configuration');
    assert.equal(await textOf(page, '[data-role="service-status"] span:last-child'), '⏳ No jobs pending - Last check: 12:00:00');
  });

  test('the extra-printers section appears with kitchens, the fixed close button with full-screen logs', async () => {
    await freshPage();
    assert.equal(await page.$('[data-section="ExtraPrintersSection"]'), null);
    await setPageState(page, { kitchenOptions: [{ value: 'Hot Kitchen', label: 'Grill' }], logsVisible: true });
    assert.ok(await page.$('[data-section="PrinterSetupCard"] [data-section="ExtraPrintersSection"]'));
    assert.equal(await page.$('button[title="Exit Full Screen Logs"]'), null);
    await setPageState(page, { logsFullScreen: true });
    assert.equal(await textOf(page, 'button[title="Exit Full Screen Logs"]'), ' ✖ ');
  });

  // Each dimmed layer lies over the whole window, so nothing under it stays clickable, also at
  // the foot of the window and with the page scrolled.
  for (const c of [
    { name: 'the update dialog', state: { updateModalOpen: true, isCheckingUpdates: true }, layer: '[data-section="UpdateModal"]' },
    { name: 'a page dialog', state: { pageDialog: { kind: 'confirm', text: 'Sure?', resolve: null } }, layer: '[data-section="PageDialog"]' },
  ]) {
    test(`${c.name} covers the whole window`, async () => {
      await freshPage();
      await setPageState(page, { logsVisible: true, logLines: Array.from({ length: 200 }, (_, i) => `line ${i}`), ...c.state });
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      const box = await page.$eval(c.layer, (n) => {
        const r = n.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: window.innerWidth, height: window.innerHeight };
      });
      assert.deepEqual(box, { left: 0, top: 0, right: box.width, bottom: box.height, width: box.width, height: box.height });
      const topmost = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[data-section]')?.dataset.section, [box.width / 2, box.height - 2]);
      assert.equal(topmost, c.layer.match(/"(.*)"/)[1]);
    });
  }

  test('the mapping area shows what it holds in place of its hint', async () => {
    await freshPage();
    await setPageState(page, { mappingArea: { kind: 'progress' } });
    assert.equal(await textOf(page, '[data-role="printers-progress"]'), 'Fetching printers...');
    assert.equal(await page.$$eval('[data-role="mapping-area"] > p', (ns) => ns.length), 0);
  });

  test('showNotification hands title and body to the web view and never waits for it', async () => {
    await freshPage();
    const made = await page.evaluate(() => {
      const made = [];
      window.Notification = function (title, options) {
        made.push({ title, options });
      };
      const result = document.querySelector('#app').__vue_app__._instance.setupState.showNotification(
        'Test Print Successful',
        'Kitchen: Grill\nPrinter: Bar',
      );
      return { made, result: result === undefined ? 'undefined' : String(result) };
    });
    assert.deepEqual(made, {
      made: [
        {
          title: 'Test Print Successful',
          options: { title: 'Test Print Successful', body: 'Kitchen: Grill\nPrinter: Bar', sound: 'default' },
        },
      ],
      result: 'undefined',
    });
    assert.deepEqual(errors, []);
  });

  // Built but refused (the shell found no notification service), or not built at all: the text
  // shows in the page, never in a blocking alert (which would count as an error here).
  const unraised = [
    {
      name: 'a notification that cannot be raised',
      install: () => {
        window.Notification = function () {
          setTimeout(() => this.onerror?.(new Event('error')), 0);
        };
      },
      console: 'the notification could not be raised',
    },
    {
      name: 'a notification that cannot be built',
      install: () => {
        window.Notification = function () {
          throw new Error('notifications are off');
        };
      },
      console: 'notifications are off',
    },
  ];
  for (const c of unraised) {
    test(`${c.name} shows its text in the page until OK`, async () => {
      await freshPage();
      const consoleLines = [];
      page.on('console', (message) => consoleLines.push(message.text()));
      await page.evaluate(c.install);
      await page.evaluate(() => {
        const state = document.querySelector('#app').__vue_app__._instance.setupState;
        state.showNotification('Cash Drawer Failed', 'Error: jammed');
        state.showNotification('Unicode Test Error', 'Error: <b>gone</b>');
      });
      await page.waitForSelector('[data-section="PageDialog"]');
      assert.equal(await textOf(page, '[data-role="dialog-text"]'), 'Cash Drawer Failed: Error: jammed');
      assert.equal(await page.$('[data-role="dialog-cancel"]'), null);
      await page.click('[data-role="dialog-ok"]');
      await page.waitForFunction(() => document.querySelector('[data-role="dialog-text"]')?.textContent === 'Unicode Test Error: Error: <b>gone</b>');
      await page.click('[data-role="dialog-ok"]');
      await page.waitForSelector('[data-section="PageDialog"]', { state: 'detached' });
      await waitUntil(
        () => consoleLines.some((l) => l.startsWith('Failed to show notification:') && l.includes(c.console)),
        () => `console: ${JSON.stringify(consoleLines)}`,
      );
      assert.deepEqual(errors, []);
    });
  }

  test('outside texts are shown literally in every place they reach', async () => {
    const hostile = '<img src=x onerror=alert(1)>';
    await freshPage();
    await setPageState(page, {
      isServiceRunning: true,
      domainUrl: hostile,
      connectionStatus: hostile,
      validationError: hostile,
      mainStatus: hostile,
      serviceStatus: hostile,
      logsVisible: true,
      logLines: [`[2026-12-16T08:00:00+00:00] ${hostile}`],
      osLabel: hostile,
      recentJobs: [{ ...JOB, content: hostile, printer_name: hostile }],
      kitchenOptions: [{ value: hostile, label: hostile }],
      localPrinterOptions: [hostile],
      additionalPrinterMappings: [{ kitchenAlias: hostile, printerName: hostile }],
      updateCheck: { ...UPDATE, latest_version: hostile, current_version: hostile },
    });
    assert.equal(await page.$$eval('#app img', (ns) => ns.length), 0);
    const body = await page.evaluate(() => document.getElementById('app').textContent);
    // Shown as typed in: the summary's URL, the four status boxes, a log line, the OS badge,
    // a job's content and printer, the two option lists and the banner's two versions.
    assert.equal(body.split(hostile).length - 1, 13);
    assert.deepEqual(
      await page.$$eval('[data-section="ExtraPrintersSection"] select', (ns) => ns.map((n) => n.value)),
      [hostile, hostile],
    );
    assert.deepEqual(errors, []);
  });
});
