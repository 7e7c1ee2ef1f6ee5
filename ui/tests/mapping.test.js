// The printer mapping table: built from fetch_printers replies as page rows, preselected from the
// saved mappings, saving on changes, the extra-printer rows and the failure boxes.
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
  choose,
  click,
  invokes,
  match,
  notifications,
  printersReply,
  release,
  roleText,
  savedConfigs,
  startPage,
  typeInto,
} from './support/page_driver.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const HOSTILE = '<img src=x onerror=alert(1)>';
const LOCAL = ['POS80', 'Zebra', 'alpha'];

// Grill has two kitchens, Bar one, Cold none.
const THREE_PRINTERS = printersReply(
  [
    match({ name: 'Grill', kot_details: [{ name: 'Bar' }, { name: 'Grill' }] }, 'POS80', LOCAL),
    match({ name: 'Drinks', kot_details: [{ name: 'Bar' }] }, 'Zebra', LOCAL),
    match({ name: 'Cold', kot_details: [] }, null, LOCAL),
  ],
  LOCAL,
);

const tableRows = (page) =>
  page.$$eval('[data-role="printer-row"]', (rows) =>
    rows.map((row) => {
      const cells = row.querySelectorAll('td');
      const select = row.querySelector('select');
      return {
        kitchen: cells[0].textContent,
        alias: cells[1].textContent,
        selectId: select.id,
        options: [...select.options].map((o) => o.textContent),
        selected: select.value,
        thermal: row.querySelector('input[type=checkbox]').checked,
        thermalId: row.querySelector('input[type=checkbox]').id,
        buttons: [...row.querySelectorAll('button')].map((b) => [b.id, b.textContent, b.dataset.kitchenName ?? null]),
      };
    }),
  );
const areaText = (page) => page.$eval('[data-role="mapping-area"]', (n) => n.textContent.replace(/\s+/g, ' ').trim());

describe('printer mapping', () => {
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

  // A page with the connection filled in and the given mappings saved. With a saved mapping the
  // configuration is complete, so start-up itself shows the table and starts the service.
  async function mappingPage({ fetch = THREE_PRINTERS, saved = {}, held = [], extra = [] } = {}) {
    const opened = await startPage(browser.context, server.origin, {
      replies: {
        ...FIRST_RUN_REPLIES,
        get_config: { domainUrl: DOMAIN, key: KEY, printerMappings: saved, additionalPrinterMappings: extra },
        save_config: OK_SAVE,
        set_polling_status: null,
        update_tray_status: null,
        get_latest_logs: [],
        fetch_printers: fetch,
        test_print: { success: true, message: 'Test print completed successfully' },
      },
      held,
    });
    // The binding step of a restored table, then the start-up saves.
    await advance(opened.page, 0);
    await opened.page.clock.runFor(1000);
    await opened.page.evaluate(() => window.__korvanaCalls.splice(0));
    return opened;
  }
  // Refresh, let the binding step run, and forget the calls so far.
  async function refreshed(options) {
    const opened = await mappingPage(options);
    await click(opened.page, '[data-role="refresh-printers"]');
    await advance(opened.page, 0);
    return opened;
  }
  // The connection form, also while the service runs.
  async function typeDomain(page, text) {
    if (!(await page.$('#domainUrl'))) await click(page, '[data-role="configure"]');
    await page.press('#domainUrl', 'End');
    await page.type('#domainUrl', text);
  }

  test('a reply with suggestions becomes one row per printer, with its ids, options and tests', async () => {
    const { page, errors } = await refreshed();
    assert.deepEqual((await invokes(page, 'fetch_printers')).map((c) => c.args), [
      { domainUrl: DOMAIN, key: KEY, configPath: FIRST_RUN_REPLIES.get_config_path_command },
    ]);
    assert.equal(
      await page.$eval('[data-role="printer-table"] h3', (n) => n.textContent),
      'Printer Mappings (3 found)',
    );
    assert.deepEqual(await page.$$eval('[data-role="printer-table"] th', (ns) => ns.map((n) => n.textContent)), [
      'KITCHEN NAME',
      'PRINTER ALIAS',
      'ASSIGNED LOCAL PRINTER',
      'THERMAL',
      'TEST',
    ]);
    const options = ['-- Select Printer --', ...LOCAL];
    const buttons = (i, kitchen) => [
      [`test-print-${i}`, 'printTest Print', kitchen],
      [`test-unicode-${i}`, 'languageTest Unicode', null],
      [`test-drawer-${i}`, 'point_of_saleTest Drawer', null],
    ];
    assert.deepEqual(await tableRows(page), [
      { kitchen: 'Bar, Grill', alias: 'Grill', selectId: 'printer-map-0', options, selected: 'POS80', thermal: true, thermalId: 'thermal-checkbox-0', buttons: buttons(0, 'Bar, Grill') },
      { kitchen: 'Bar', alias: 'Drinks', selectId: 'printer-map-1', options, selected: 'Zebra', thermal: true, thermalId: 'thermal-checkbox-1', buttons: buttons(1, 'Bar') },
      { kitchen: 'Cold', alias: 'Cold', selectId: 'printer-map-2', options, selected: '', thermal: true, thermalId: 'thermal-checkbox-2', buttons: buttons(2, 'Cold') },
    ]);
    // The extra rows' choices: first kitchen names as labels, local printers in code-unit order.
    await click(page, '[data-role="add-extra-row"]');
    assert.deepEqual(
      await page.$$eval('[data-role="extra-kitchen"] option', (ns) => ns.map((n) => [n.value, n.textContent])),
      [['', '-- Select kitchen --'], ['Grill', 'Bar'], ['Drinks', 'Bar'], ['Cold', 'Cold']],
    );
    assert.deepEqual(await page.$$eval('[data-role="extra-printer"] option', (ns) => ns.map((n) => n.textContent)), [
      '-- Select printer --',
      'POS80',
      'Zebra',
      'alpha',
    ]);
    // The binding step kept the suggestions as mappings, saved a second later.
    await advance(page, 1000);
    assert.deepEqual((await savedConfigs(page)).at(-1).printerMappings, {
      Grill: { printerName: 'POS80', isThermal: true },
      Drinks: { printerName: 'Zebra', isThermal: true },
    });
    assert.deepEqual(errors, []);
    await page.close();
  });

  const preselectCases = [
    {
      name: 'a plain text is shown thermal and rewritten as an object',
      saved: { Grill: 'Zebra' },
      row: ['Zebra', true],
      stored: { printerName: 'Zebra', isThermal: true },
    },
    { name: 'isThermal false clears the box', saved: { Grill: { printerName: 'alpha', isThermal: false } }, row: ['alpha', false], stored: { printerName: 'alpha', isThermal: false } },
    { name: 'an object without isThermal reads as thermal', saved: { Grill: { printerName: 'alpha' } }, row: ['alpha', true], stored: { printerName: 'alpha', isThermal: true } },
    { name: 'a printer no longer installed: empty choice although a suggestion exists, entry removed', saved: { Grill: 'Gone' }, row: ['', true], stored: undefined },
    { name: 'an empty text takes the suggestion', saved: { Grill: '' }, row: ['POS80', true], stored: { printerName: 'POS80', isThermal: true } },
  ];
  for (const c of preselectCases) {
    test(`saved mapping: ${c.name}`, async () => {
      // Elsewhere is a service printer that this reply does not list: it stays. Start-up shows
      // the table from the saved configuration.
      const { page } = await mappingPage({ saved: { ...c.saved, Elsewhere: 'POS80' } });
      const [row] = await tableRows(page);
      assert.deepEqual([row.selected, row.thermal], c.row);
      await typeDomain(page, '/');
      await advance(page, 1000);
      const mappings = (await savedConfigs(page)).at(-1).printerMappings;
      assert.deepEqual(mappings.Grill, c.stored);
      assert.equal(mappings.Elsewhere, 'POS80');
      await page.close();
    });
  }

  test('an empty local printer list keeps every saved mapping', async () => {
    const empty = printersReply([match({ name: 'Grill' }, null, []), match({ name: 'Drinks' }, null, [])], []);
    const saved = { Grill: { printerName: 'POS80', isThermal: false }, Drinks: 'Zebra' };
    const { page } = await mappingPage({ fetch: empty, saved });
    assert.deepEqual((await tableRows(page)).map((r) => [r.selected, r.thermal, r.options]), [
      ['', false, ['-- Select Printer --']],
      ['', true, ['-- Select Printer --']],
    ]);
    // Every save since start-up, and the next one, carries the mappings unchanged.
    await typeDomain(page, '/');
    await advance(page, 1000);
    assert.deepEqual((await savedConfigs(page)).at(-1).printerMappings, saved);
    await page.close();
  });

  const changeCases = [
    {
      name: 'choosing a printer stores it and saves at once',
      act: (page) => choose(page, '#printer-map-2', 'alpha'),
      saves: 1,
      mapping: ['Cold', { printerName: 'alpha', isThermal: true }],
    },
    {
      name: 'clearing a select removes the entry and saves at once',
      act: (page) => choose(page, '#printer-map-0', ''),
      saves: 1,
      mapping: ['Grill', undefined],
    },
    {
      name: 'THERMAL on a row with a printer stores the new state and saves',
      act: (page) => click(page, '#thermal-checkbox-1'),
      saves: 1,
      mapping: ['Drinks', { printerName: 'Zebra', isThermal: false }],
    },
    {
      name: 'THERMAL on a row without a printer changes and saves nothing',
      act: (page) => click(page, '#thermal-checkbox-2'),
      saves: 0,
      mapping: ['Cold', undefined],
    },
  ];
  for (const c of changeCases) {
    test(`row change: ${c.name}`, async () => {
      const { page } = await refreshed();
      await advance(page, 1000);
      await page.evaluate(() => window.__korvanaCalls.splice(0));
      await c.act(page);
      assert.equal(await callCount(page, 'save_config'), c.saves);
      if (c.saves > 0) assert.deepEqual((await savedConfigs(page))[0].printerMappings[c.mapping[0]], c.mapping[1]);
      // A real change also gets its delayed save.
      await advance(page, 1000);
      assert.equal(await callCount(page, 'save_config'), c.saves * 2);
      await page.close();
    });
  }

  test('extra rows: adding saves nothing, half a row is not saved, a full row is, removing saves at once', async () => {
    const { page } = await refreshed();
    await advance(page, 1000);
    await page.evaluate(() => window.__korvanaCalls.splice(0));
    const section = '[data-section="ExtraPrintersSection"]';
    assert.match(await page.$eval(section, (n) => n.textContent), /No extra printers added\. Click "Add printer for kitchen" to send the same KOT to another printer\./);
    await click(page, '[data-role="add-extra-row"]');
    assert.equal(await callCount(page, 'save_config'), 0);
    await choose(page, '[data-role="extra-kitchen"]', 'Drinks');
    assert.deepEqual((await savedConfigs(page)).at(-1).additionalPrinterMappings, []);
    await choose(page, '[data-role="extra-printer"]', 'alpha');
    assert.deepEqual((await savedConfigs(page)).at(-1).additionalPrinterMappings, [{ kitchenAlias: 'Drinks', printerName: 'alpha' }]);
    // A second, duplicate row is saved too.
    await click(page, '[data-role="add-extra-row"]');
    await page.selectOption('[data-role="extra-row"]:nth-child(2) [data-role="extra-kitchen"]', 'Drinks');
    await choose(page, '[data-role="extra-row"]:nth-child(2) [data-role="extra-printer"]', 'alpha');
    assert.equal((await savedConfigs(page)).at(-1).additionalPrinterMappings.length, 2);
    const before = await callCount(page, 'save_config');
    await click(page, '[data-role="remove-extra-row"]');
    await click(page, '[data-role="remove-extra-row"]');
    assert.equal(await callCount(page, 'save_config'), before + 2);
    assert.deepEqual((await savedConfigs(page)).at(-1).additionalPrinterMappings, []);
    await page.close();
  });

  test('a stored extra row whose values are not among the options keeps them', async () => {
    const { page } = await refreshed({ extra: [{ kitchenAlias: 'Gone', printerName: 'Old' }] });
    assert.deepEqual(await page.$$eval('[data-role="extra-row"] select', (ns) => ns.map((n) => n.value)), ['', '']);
    await typeDomain(page, '/');
    await advance(page, 1000);
    assert.deepEqual((await savedConfigs(page)).at(-1).additionalPrinterMappings, [{ kitchenAlias: 'Gone', printerName: 'Old' }]);
    await page.close();
  });

  const NOTICE = 'errorNo direct print printers found. Only printers with Printing Choice Direct Print are shown. Configure direct printers first:';
  const noticeCases = [
    { name: 'a trailing slash gives one slash before settings', domain: ' https://pos.example.com/ ', link: 'https://pos.example.com/settings?tab=printer' },
    { name: 'a domain that is not http or https gives no link', domain: 'javascript:alert(1)//', link: null, text: 'javascript:alert(1)//settings?tab=printer' },
  ];
  for (const c of noticeCases) {
    test(`no direct-print printers: ${c.name}`, async () => {
      const { page } = await mappingPage({ fetch: { success: true, printers: [], localPrinters: LOCAL, mappedPrinters: [] } });
      await typeInto(page, '#domainUrl', c.domain);
      await click(page, '[data-role="refresh-printers"]');
      assert.equal(await areaText(page), `${NOTICE} ${c.link ?? c.text}`);
      const links = await page.$$eval('[data-role="direct-print-notice"] a', (ns) => ns.map((n) => [n.getAttribute('href'), n.target, n.rel]));
      assert.deepEqual(links, c.link ? [[c.link, '_blank', 'noopener']] : []);
      assert.equal(await page.$('[data-section="ExtraPrintersSection"]'), null);
      await page.close();
    });
  }

  const errorCases = [
    {
      name: 'a service error with everything',
      fetch: {
        success: false,
        error: 'API returned status 401 (Unauthorized - Invalid API key or authentication failed): {"message":"bad key"}',
        errorType: 'api_error',
        statusCode: 401,
        statusExplanation: 'Unauthorized - Invalid API key or authentication failed',
        responseBody: '{"message":"bad key"}',
        responseHeaders: { 'content-type': 'application/json', server: 'x' },
      },
      roles: {
        'error-type': 'Error Type: api_error',
        'status-code': 'Status Code: 401',
        'status-explanation': 'What this means: Unauthorized - Invalid API key or authentication failed',
        'error-message': 'API returned status 401 (Unauthorized - Invalid API key or authentication failed): {"message":"bad key"}',
        'response-body': '{"message":"bad key"}',
        'response-headers': '{\n  "content-type": "application/json",\n  "server": "x"\n}',
      },
    },
    {
      name: 'a service error whose body is blanks and without headers',
      fetch: {
        success: false,
        error: 'API returned status 500 (Internal Server Error - The API server encountered an error). Response body is empty.',
        errorType: 'api_error',
        statusCode: 500,
        statusExplanation: 'Internal Server Error - The API server encountered an error',
        responseBody: '   ',
        responseHeaders: {},
      },
      roles: { 'error-type': 'Error Type: api_error', 'status-code': 'Status Code: 500', 'response-body': null, 'response-headers': null },
    },
    {
      name: 'a network error shows only its type and message, line breaks kept',
      fetch: { success: false, error: 'Network error: refused\nsecond line', errorType: 'network_error' },
      roles: {
        'error-type': 'Error Type: network_error',
        'status-code': null,
        'status-explanation': null,
        'error-message': 'Network error: refused\nsecond line',
        'response-body': null,
        'response-headers': null,
      },
    },
  ];
  for (const c of errorCases) {
    test(`failure box: ${c.name}`, async () => {
      const { page } = await mappingPage({ fetch: c.fetch });
      await click(page, '[data-role="refresh-printers"]');
      assert.ok(await page.$('[data-role="fetch-printers-error"]'));
      assert.match(await areaText(page), /^errorFailed to fetch printers/);
      for (const [role, want] of Object.entries(c.roles)) assert.equal(await roleText(page, role), want, role);
      await page.close();
    });
  }

  const exceptionCases = [
    { name: 'a rejected call', answer: { rejection: 'Command fetch_printers not found' }, message: 'Command fetch_printers not found', stack: false },
    {
      name: 'a null kitchen entry: nothing of the reply is shown',
      answer: { reply: printersReply([match({ name: 'Grill', kot_details: [null] }, 'POS80', LOCAL)], LOCAL) },
      message: /null/,
      stack: true,
    },
  ];
  for (const c of exceptionCases) {
    test(`exception box: ${c.name}`, async () => {
      const { page } = await mappingPage();
      await answer(page, 'fetch_printers', c.answer);
      await click(page, '[data-role="refresh-printers"]');
      assert.equal(await roleText(page, 'error-type'), 'Error Type: Exception');
      const message = await roleText(page, 'error-message');
      if (typeof c.message === 'string') assert.equal(message, c.message);
      else assert.match(message, c.message);
      assert.equal((await roleText(page, 'stack-trace')) !== null, c.stack);
      assert.equal(await page.$('[data-role="printer-table"]'), null);
      assert.equal(await page.$('[data-section="ExtraPrintersSection"]'), null);
      await page.close();
    });
  }

  test('a failed refresh after a table keeps the mappings and the extra-row choices', async () => {
    const { page } = await refreshed();
    await advance(page, 1000);
    await answer(page, 'fetch_printers', { reply: { success: false, error: 'Network error: x', errorType: 'network_error' } });
    await click(page, '[data-role="refresh-printers"]');
    assert.ok(await page.$('[data-role="fetch-printers-error"]'));
    await click(page, '[data-role="add-extra-row"]');
    assert.equal(await page.$$eval('[data-role="extra-kitchen"] option', (ns) => ns.length), 4);
    await typeDomain(page, '/');
    await advance(page, 1000);
    assert.deepEqual(Object.keys((await savedConfigs(page)).at(-1).printerMappings), ['Grill', 'Drinks']);
    await page.close();
  });

  test('refresh validates first and leaves the area as it was', async () => {
    const { page } = await refreshed();
    await typeInto(page, '#key', '123456789');
    await page.evaluate(() => window.__korvanaCalls.splice(0));
    await click(page, '[data-role="refresh-printers"]');
    assert.equal(await roleText(page, 'validation-error'), '❌ Key is required and must be 10-30 characters.');
    assert.equal(await callCount(page, 'fetch_printers'), 0);
    assert.ok(await page.$('[data-role="printer-table"]'));
    await page.close();
  });

  test('while a fetch waits the area says so; of two refreshes the last answer fills it', async () => {
    const { page } = await mappingPage({ held: ['fetch_printers'] });
    await click(page, '[data-role="refresh-printers"]');
    assert.equal(await roleText(page, 'printers-progress'), 'Fetching printers...');
    await answer(page, 'fetch_printers', { reply: printersReply([match({ name: 'Only' }, 'POS80', LOCAL)], LOCAL) });
    await click(page, '[data-role="refresh-printers"]');
    // Both calls answer with the one-printer reply, released oldest first.
    await release(page, 'fetch_printers', 1);
    await release(page, 'fetch_printers', 1);
    await advance(page, 0);
    assert.deepEqual((await tableRows(page)).map((r) => r.alias), ['Only']);
    await page.close();
  });

  test('outside texts in the table, the options and the failure box are shown literally', async () => {
    const hostileReply = printersReply([match({ name: HOSTILE, kot_details: [{ name: HOSTILE }] }, HOSTILE, [HOSTILE])], [HOSTILE]);
    const { page, errors } = await refreshed({ fetch: hostileReply });
    const [row] = await tableRows(page);
    assert.deepEqual([row.kitchen, row.alias, row.options[1], row.selected, row.buttons[0][2]], [HOSTILE, HOSTILE, HOSTILE, HOSTILE, HOSTILE]);
    await click(page, '#test-print-0');
    assert.deepEqual(await notifications(page), [
      { title: 'Test Print Successful', body: `Kitchen: ${HOSTILE}\nPrinter: ${HOSTILE}`, sound: 'default' },
    ]);
    await answer(page, 'fetch_printers', {
      reply: { success: false, errorType: HOSTILE, error: HOSTILE, statusCode: 400, statusExplanation: HOSTILE, responseBody: HOSTILE, responseHeaders: { [HOSTILE]: HOSTILE } },
    });
    await click(page, '[data-role="refresh-printers"]');
    assert.equal(await roleText(page, 'response-body'), HOSTILE);
    assert.equal(await roleText(page, 'error-message'), HOSTILE);
    assert.equal(await page.$$eval('#app img', (ns) => ns.length), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
