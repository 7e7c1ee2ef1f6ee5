// Start-up, the connection form, the connection test and the delayed saves, driven through the
// built page with a recording fake bridge on a controlled clock.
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
  callCount,
  click,
  commandNames,
  completeConfig,
  invokes,
  match,
  printersReply,
  release,
  roleText,
  savedConfigs,
  settle,
  startPage,
  typeInto,
} from './support/page_driver.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const CONFIG_PATH = FIRST_RUN_REPLIES.get_config_path_command;

const KITCHEN_TABLE = printersReply([match({ name: 'Kitchen' }, 'POS80', ['POS80'])], ['POS80']);
const RUNNING = { save_config: OK_SAVE, set_polling_status: null, update_tray_status: null, get_latest_logs: [] };

describe('start-up', () => {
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
  const open = (bridge, options) => startPage(browser.context, server.origin, bridge, options);

  const orderCases = [
    {
      name: 'empty configuration: the environment domain is asked for, nothing is restored',
      replies: {},
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'get_environment_domain_url',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      console: ['⚠️ No valid configuration found for auto-start', '  - Missing domain URL', '  - Missing API key', '  - No printer mappings'],
    },
    {
      name: 'partial configuration (domain and key, no mapping): no restore',
      replies: { get_config: { domainUrl: DOMAIN, key: KEY, printerMappings: {} }, save_config: OK_SAVE, get_polling_status: false },
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'get_polling_status',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      console: ['⚠️ No valid configuration found for auto-start', '  - No printer mappings'],
      absent: ['  - Missing domain URL', '  - Missing API key'],
    },
    {
      // The page loaded again after its web process ended: the native side still has the
      // service on, so it resumes without mappings too.
      name: 'domain and key, no mapping, the service still on: the service resumes',
      replies: { get_config: { domainUrl: DOMAIN, key: KEY, printerMappings: {} }, get_polling_status: true, fetch_printers: KITCHEN_TABLE, ...RUNNING },
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'get_polling_status',
        'fetch_printers',
        'save_config',
        'get_latest_logs',
        'set_polling_status',
        'update_tray_status',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      pill: ' Print Service Active ',
    },
    {
      name: 'complete configuration: the printer table, then the print service, then the rest',
      replies: { get_config: completeConfig(), fetch_printers: KITCHEN_TABLE, ...RUNNING },
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'fetch_printers',
        'save_config',
        'get_latest_logs',
        'set_polling_status',
        'update_tray_status',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      pill: ' Print Service Active ',
    },
    {
      name: 'a complete configuration whose domain comes from the environment',
      replies: {
        get_config: completeConfig({ domainUrl: '' }),
        get_environment_domain_url: 'https://env.example.com',
        fetch_printers: KITCHEN_TABLE,
        ...RUNNING,
      },
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'get_environment_domain_url',
        'fetch_printers',
        'save_config',
        'get_latest_logs',
        'set_polling_status',
        'update_tray_status',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      fetchDomain: 'https://env.example.com',
    },
    {
      name: 'a complete configuration whose printer service fails still starts polling',
      replies: {
        get_config: completeConfig(),
        fetch_printers: { success: false, error: 'Network error: refused', errorType: 'network_error' },
        ...RUNNING,
      },
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'fetch_printers',
        'save_config',
        'get_latest_logs',
        'set_polling_status',
        'update_tray_status',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      pill: ' Print Service Active ',
      failureBox: true,
    },
    {
      name: 'a stored key outside 10-30 characters is not validated at start-up',
      replies: { get_config: completeConfig({ key: 'abc' }), fetch_printers: KITCHEN_TABLE, ...RUNNING },
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'fetch_printers',
        'save_config',
        'get_latest_logs',
        'set_polling_status',
        'update_tray_status',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      pill: ' Print Service Active ',
    },
  ];
  for (const c of orderCases) {
    test(`call order: ${c.name}`, async () => {
      const { page, consoleLines, errors } = await open({ replies: { ...FIRST_RUN_REPLIES, ...c.replies } });
      assert.deepEqual(await commandNames(page), c.order);
      const [getConfig] = await invokes(page, 'get_config');
      assert.deepEqual(getConfig.args, { configPath: CONFIG_PATH });
      // The start-up check names the product and no origin.
      const [check] = await invokes(page, 'check_for_updates');
      assert.deepEqual(check.args, { username: 'korvana' });
      for (const line of c.console ?? []) assert.ok(consoleLines.includes(line), `console lacks ${line}`);
      for (const line of c.absent ?? []) assert.ok(!consoleLines.includes(line), `console has ${line}`);
      if (c.pill) assert.equal(await roleText(page, 'service-pill'), c.pill);
      if (c.fetchDomain) {
        const [fetch] = await invokes(page, 'fetch_printers');
        assert.deepEqual(fetch.args, { domainUrl: c.fetchDomain, key: KEY, configPath: CONFIG_PATH });
      }
      if (c.failureBox) assert.ok(await page.$('[data-role="fetch-printers-error"]'));
      // No poll before the first tick.
      assert.equal(await callCount(page, 'poll_print_jobs'), 0);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  const failureCases = [
    {
      name: 'no settings path: start-up ends at once',
      rejections: { get_config_path_command: 'Could not create config directory' },
      order: ['listen:check-for-updates', 'listen:close-notice', 'get_config_path_command'],
      mainStatus: null,
    },
    {
      name: 'an unreadable config.json: only its error, no version, update check or autostart state',
      rejections: { get_config: 'expected value at line 1 column 1' },
      replies: { is_autostart_enabled: { success: true, enabled: true }, get_app_version: '9.9.9' },
      order: ['listen:check-for-updates', 'listen:close-notice', 'get_config_path_command', 'get_app_identifier', 'get_config'],
      mainStatus: 'check_circle❌ Error loading configuration: expected value at line 1 column 1',
    },
    {
      name: 'no identifier: the console says so and start-up goes on',
      rejections: { get_app_identifier: 'no handle' },
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'get_environment_domain_url',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      console: 'Error loading app identifier: no handle',
      footer: false,
    },
    {
      name: 'no DOMAIN_URL: the console says so and start-up goes on',
      rejections: { get_environment_domain_url: 'DOMAIN_URL environment variable is required' },
      order: [
        'listen:check-for-updates',
        'listen:close-notice',
        'get_config_path_command',
        'get_app_identifier',
        'get_config',
        'get_environment_domain_url',
        'get_app_version',
        'check_for_updates',
        'is_autostart_enabled',
      ],
      console: 'Failed to load domain URL from environment: DOMAIN_URL environment variable is required',
      footer: true,
    },
  ];
  for (const c of failureCases) {
    test(`start-up failure: ${c.name}`, async () => {
      const replies = { ...FIRST_RUN_REPLIES, ...c.replies };
      for (const name of Object.keys(c.rejections)) delete replies[name];
      const { page, consoleLines, errors } = await open({ replies, rejections: c.rejections });
      await advance(page, 5000);
      assert.deepEqual(await commandNames(page), c.order);
      assert.equal(await roleText(page, 'main-status'), c.mainStatus ?? null);
      assert.equal(await roleText(page, 'version-badge'), ' v3.0.1');
      if (c.console) assert.ok(consoleLines.includes(c.console), JSON.stringify(consoleLines));
      if (c.footer !== undefined) assert.equal((await page.$('[data-section="FooterLink"]')) !== null, c.footer);
      if (!c.console) assert.equal(await roleText(page, 'autostart-button'), 'power_offEnable Autostart');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('a stored configuration is read entry by entry and saved back whole, in the page’s form', async () => {
    const stored = {
      domainUrl: ' https://pos.example.com/ ',
      key: ` ${KEY} `,
      printerName: 'Other',
      printerMappings: {
        Plain: 'POS80',
        NoFlag: { printerName: 'Bar' },
        NullFlag: { printerName: 'Bar', isThermal: null },
        Cold: { printerName: 'Cold', isThermal: false },
        Empty: { printerName: '' },
        Number: 42,
        Null: null,
        Flag: true,
      },
      additionalPrinterMappings: [{ kitchenAlias: 'Plain', printerName: 'Extra' }, { kitchenAlias: 'Plain' }],
      openDrawerAfterPrint: null,
      drawerPin: true,
      deviceId: 'device-1',
      clientSyncKey: 'marker',
    };
    const { page } = await open({
      replies: {
        ...FIRST_RUN_REPLIES,
        get_config: stored,
        fetch_printers: { success: false, error: 'Network error: refused', errorType: 'network_error' },
        ...RUNNING,
      },
    });
    // The save of the automatic start sends the whole Config, keys in order, values as read.
    const [config] = await savedConfigs(page);
    assert.deepEqual(Object.keys(config), [
      'domainUrl',
      'key',
      'printerName',
      'printerMappings',
      'additionalPrinterMappings',
      'openDrawerAfterPrint',
      'drawerPin',
    ]);
    assert.deepEqual(config, {
      domainUrl: 'https://pos.example.com/',
      key: KEY,
      printerName: 'POS80',
      printerMappings: {
        Plain: 'POS80',
        NoFlag: { printerName: 'Bar', isThermal: true },
        NullFlag: { printerName: 'Bar', isThermal: true },
        Cold: { printerName: 'Cold', isThermal: false },
        Empty: '',
      },
      additionalPrinterMappings: [{ kitchenAlias: 'Plain', printerName: 'Extra' }],
      openDrawerAfterPrint: null,
      drawerPin: true,
    });
    const [save] = await invokes(page, 'save_config');
    assert.equal(save.args.configPath, CONFIG_PATH);
    await page.close();
  });

  test('an environment domain with a stored key is written into config.json one second later', async () => {
    const { page } = await open({
      replies: {
        ...FIRST_RUN_REPLIES,
        get_config: { domainUrl: '', key: KEY, printerMappings: {} },
        get_environment_domain_url: ' https://env.example.com ',
        save_config: OK_SAVE,
      },
    });
    await advance(page, 999);
    assert.equal(await callCount(page, 'save_config'), 0);
    await advance(page, 1);
    // The key arrived while the domain was still empty, so only the domain's change saves.
    const saves = await savedConfigs(page);
    assert.equal(saves.length, 1);
    for (const config of saves) assert.equal(config.domainUrl, 'https://env.example.com');
    await page.close();
  });

  test('a first run with an empty key schedules no save', async () => {
    const { page } = await open({ replies: { ...FIRST_RUN_REPLIES, get_config: { domainUrl: DOMAIN, key: '' } } });
    await advance(page, 5000);
    assert.equal(await callCount(page, 'save_config'), 0);
    await page.close();
  });
});

describe('connection form', () => {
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
  const open = (bridge, options) => startPage(browser.context, server.origin, bridge, options);

  const DOMAIN_REQUIRED = '❌ Domain URL is required.';
  const KEY_RULE = '❌ Key is required and must be 10-30 characters.';
  const validationCases = [
    { name: 'empty domain', domain: '', key: KEY, message: DOMAIN_REQUIRED },
    { name: 'a domain of spaces; the key rule does not run', domain: '   ', key: 'abc', message: DOMAIN_REQUIRED },
    { name: 'empty key', domain: DOMAIN, key: '', message: KEY_RULE },
    { name: 'a key of 3 letters', domain: DOMAIN, key: 'abc', message: KEY_RULE },
    { name: 'a key of 9 characters', domain: DOMAIN, key: '123456789', message: KEY_RULE },
    { name: 'a key of 31 characters', domain: DOMAIN, key: 'k'.repeat(31), message: KEY_RULE },
    { name: 'a key of spaces only', domain: DOMAIN, key: ' '.repeat(12), message: KEY_RULE },
    { name: 'a key of exactly 10', domain: DOMAIN, key: '0123456789', message: null, sentKey: '0123456789' },
    { name: 'a key of exactly 30', domain: DOMAIN, key: 'k'.repeat(30), message: null, sentKey: 'k'.repeat(30) },
    { name: '8 letters with a space each side count 10 and are sent trimmed', domain: ` ${DOMAIN} `, key: ' abcdefgh ', message: null, sentKey: 'abcdefgh' },
  ];
  for (const c of validationCases) {
    test(`validation: ${c.name}`, async () => {
      const { page } = await open({
        replies: { ...FIRST_RUN_REPLIES, save_config: OK_SAVE, test_connection: { success: false, status: 401 } },
      });
      await typeInto(page, '#domainUrl', c.domain);
      await typeInto(page, '#key', c.key);
      await click(page, '[data-role="test-connection"]');
      assert.equal(await roleText(page, 'validation-error'), c.message);
      const tests = await invokes(page, 'test_connection');
      if (c.message) {
        assert.equal(tests.length, 0);
        assert.equal(await roleText(page, 'connection-status'), null);
      } else {
        assert.deepEqual(tests.map((t) => t.args), [{ domainUrl: DOMAIN, key: c.sentKey, configPath: CONFIG_PATH }]);
      }
      await page.close();
    });
  }

  const connectionCases = [
    { name: 'an accepted key', answer: { reply: { success: true, status: 200 } }, status: '✅ Connection established successfully!', refreshes: true },
    { name: 'a 401', answer: { reply: { success: false, status: 401 } }, status: '❌ Connection failed (HTTP 401)' },
    { name: 'a failure without status', answer: { reply: { success: false } }, status: '❌ Connection failed (HTTP error)' },
    { name: 'a failure with status 0', answer: { reply: { success: false, status: 0 } }, status: '❌ Connection failed (HTTP error)' },
    { name: 'a plain-text rejection shows in quotes', answer: { rejection: 'timeout' }, status: '❌ Connection failed: "timeout"' },
    { name: 'a rejection with a message shows the message', answer: { rejection: { message: 'refused' } }, status: '❌ Connection failed: refused' },
  ];
  for (const c of connectionCases) {
    test(`connection test: ${c.name}`, async () => {
      const { page, errors } = await open({
        replies: { ...FIRST_RUN_REPLIES, save_config: OK_SAVE, fetch_printers: KITCHEN_TABLE },
        held: ['test_connection', 'fetch_printers'],
      });
      await page.evaluate(([a]) => window.__korvanaAnswer('test_connection', a), [c.answer]);
      await typeInto(page, '#domainUrl', DOMAIN);
      await typeInto(page, '#key', KEY);
      // The form's submit runs the test too, and the page does not navigate.
      await page.$eval('[data-section="ConnectionCard"] form', (form) => form.requestSubmit());
      await settle(page);
      assert.equal(await page.evaluate(() => window.__korvanaHeldCount('test_connection')), 1);
      assert.equal(await roleText(page, 'connection-status'), '🔄 Testing connection...');
      await release(page, 'test_connection');
      assert.equal(await roleText(page, 'connection-status'), c.status);
      if (c.refreshes) {
        assert.equal(await roleText(page, 'printers-progress'), 'Fetching printers...');
        await release(page, 'fetch_printers');
        assert.ok(await page.$('[data-role="printer-table"]'));
      } else {
        assert.equal(await callCount(page, 'fetch_printers'), 0);
      }
      assert.equal(page.url(), `${server.origin}/`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  const summaryCases = [
    { name: 'a 10-character key', domain: DOMAIN, key: '0123456789', url: `URL: ${DOMAIN}`, masked: 'Key: 0123***' },
    { name: 'a 45-character domain', domain: `https://${'a'.repeat(29)}.example`, key: KEY, url: `URL: https://${'a'.repeat(22)}...`, masked: 'Key: key-***' },
  ];
  for (const c of summaryCases) {
    test(`connected summary: ${c.name}`, async () => {
      const { page } = await open({
        replies: {
          ...FIRST_RUN_REPLIES,
          get_config: completeConfig({ domainUrl: c.domain, key: c.key }),
          fetch_printers: KITCHEN_TABLE,
          ...RUNNING,
        },
      });
      const lines = await page.$$eval('[data-section="ConnectedSummary"] > div.text-sm', (ns) => ns.map((n) => n.textContent));
      assert.deepEqual(lines, [c.url, c.masked]);
      assert.ok(!lines[1].includes(c.key));
      // Configure brings the form back with Done; Done hides it again.
      await click(page, '[data-role="configure"]');
      assert.equal(await page.inputValue('#domainUrl'), c.domain);
      await click(page, '[data-role="done"]');
      assert.equal(await page.$('[data-section="ConnectionCard"]'), null);
      await page.close();
    });
  }
});

describe('delayed saves', () => {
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

  // A page with a domain and key but no mapping (so nothing starts), its start-up saves done.
  async function quietPage(config = { domainUrl: DOMAIN, key: KEY, printerMappings: {} }) {
    const opened = await startPage(browser.context, server.origin, {
      replies: { ...FIRST_RUN_REPLIES, get_config: config, save_config: OK_SAVE, fetch_printers: KITCHEN_TABLE },
    });
    await opened.page.clock.runFor(1000);
    await opened.page.evaluate(() => window.__korvanaCalls.splice(0));
    return opened;
  }

  const saveCases = [
    {
      name: 'each keystroke in the domain field gets its own save, each with the state it finds',
      act: async (page) => {
        await page.press('#domainUrl', 'End');
        await page.type('#domainUrl', 'x');
        await advance(page, 500);
        await page.type('#domainUrl', 'y');
      },
      // The first save runs 500 ms after the second keystroke and already sees it.
      steps: [
        [499, 0],
        [1, 1],
        [499, 1],
        [1, 2],
      ],
      check: (saves) => assert.deepEqual(saves.map((s) => s.domainUrl), [`${DOMAIN}xy`, `${DOMAIN}xy`]),
    },
    {
      name: 'a key change saves as typed, also when too short to be valid',
      act: (page) => typeInto(page, '#key', 'abcde'),
      steps: [
        [999, 0],
        [1, 5],
      ],
      check: (saves) => assert.equal(saves.at(-1).key, 'abcde'),
    },
    {
      name: 'the drawer switch, then a pin: two saves',
      act: async (page) => {
        await page.click('[data-section="CashDrawerCard"] label.relative');
        await advance(page, 100);
        await page.check('[data-role="pin-1"]');
      },
      steps: [
        [899, 0],
        [1, 1],
        [99, 1],
        [1, 2],
      ],
      check: (saves) => {
        for (const s of saves) assert.deepEqual([s.openDrawerAfterPrint, s.drawerPin], [true, true]);
      },
    },
    {
      name: 'printing the table writes its choices back and saves them a second later',
      act: (page) => click(page, '[data-role="refresh-printers"]'),
      steps: [
        [0, 0],
        [999, 0],
        [1, 1],
      ],
      check: (saves) => assert.deepEqual(saves[0].printerMappings, { Kitchen: { printerName: 'POS80', isThermal: true } }),
    },
    {
      name: 'a select change saves at once and again a second later',
      act: async (page) => {
        await click(page, '[data-role="refresh-printers"]');
        await advance(page, 1000);
        await page.evaluate(() => window.__korvanaCalls.splice(0));
        await page.selectOption('#printer-map-0', '');
      },
      steps: [
        [0, 1],
        [1000, 1],
      ],
      // Removing the last mapping is saved by the select itself; the delayed save needs an entry.
      check: (saves) => assert.deepEqual(saves[0].printerMappings, {}),
    },
  ];
  for (const c of saveCases) {
    test(`saving: ${c.name}`, async () => {
      const { page, errors } = await quietPage();
      await c.act(page);
      for (const [ms, count] of c.steps) {
        await advance(page, ms);
        assert.equal(await callCount(page, 'save_config'), count, `after +${ms} ms`);
      }
      c.check(await savedConfigs(page));
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('without a key, changes of the domain or the drawer save nothing', async () => {
    const { page } = await quietPage({ domainUrl: DOMAIN, key: '', printerMappings: {} });
    await page.type('#domainUrl', '/x');
    await page.click('[data-section="CashDrawerCard"] label.relative');
    await advance(page, 5000);
    assert.equal(await callCount(page, 'save_config'), 0);
    await page.close();
  });

  test('a failed delayed save shows nothing and the next change saves again', async () => {
    const { page, consoleLines } = await quietPage();
    await answer(page, 'save_config', { reply: { success: false, error: 'disk full' } });
    await page.type('#domainUrl', 'x');
    await advance(page, 1000);
    assert.ok(consoleLines.includes('Error saving configuration to file: disk full'), JSON.stringify(consoleLines));
    assert.equal(await roleText(page, 'main-status'), null);
    await answer(page, 'save_config', { reply: OK_SAVE });
    await page.type('#domainUrl', 'y');
    await advance(page, 1000);
    assert.equal(await callCount(page, 'save_config'), 2);
    await page.close();
  });
});

function answer(page, command, a) {
  return page.evaluate(([c, x]) => window.__korvanaAnswer(c, x), [command, a]);
}
