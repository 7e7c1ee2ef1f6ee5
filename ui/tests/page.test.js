// The built settings page in Debian's Chromium with a fake bridge: start-up, sections,
// requests and outside texts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser, openPage, waitUntil } from './support/browser.js';
import { FIRST_RUN_REPLIES } from './support/fake_bridge.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');

// Top-level sections in screen order (sub-sections sit inside their card).
const sectionOrder = (page) =>
  page.$$eval('[data-section]', (nodes) =>
    nodes
      .filter((n) => !n.parentElement.closest('[data-section]'))
      .map((n) => n.dataset.section),
  );

const badgeText = (page) => page.$eval('[data-role="version-badge"]', (n) => n.textContent);
const waitForLine = (lines, want) =>
  waitUntil(() => lines.includes(want), () => `console never showed ${JSON.stringify(want)}: ${JSON.stringify(lines)}`);

const calls = (page) => page.evaluate(() => window.__korvanaCalls);

describe('settings page', () => {
  let server;
  let browser;

  before(async () => {
    assert.ok(existsSync(path.join(dist, 'index.html')), 'ui/dist is missing: run npm run build');
    server = await startStaticServer(dist);
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test('start-up subscribes to the tray event, loads the settings, then asks for the version', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, {
      replies: FIRST_RUN_REPLIES,
      held: ['get_app_version'],
    });
    // Before the answer the badge already shows the built-in version.
    assert.equal(await badgeText(page), ' v3.0.1');
    await page.waitForFunction(() =>
      window.__korvanaCalls.some((c) => c.command === 'get_app_version'),
    );
    await page.evaluate(() => window.__korvanaRelease('get_app_version'));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

    const configPath = FIRST_RUN_REPLIES.get_config_path_command;
    assert.deepEqual(await calls(page), [
      { kind: 'listen', event: 'check-for-updates' },
      { kind: 'listen', event: 'close-notice' },
      { kind: 'invoke', command: 'get_config_path_command', args: {} },
      { kind: 'invoke', command: 'get_app_identifier', args: {} },
      { kind: 'invoke', command: 'get_config', args: { configPath } },
      { kind: 'invoke', command: 'get_environment_domain_url', args: {} },
      { kind: 'invoke', command: 'get_app_version', args: {} },
      { kind: 'invoke', command: 'check_for_updates', args: { username: 'korvana' } },
      { kind: 'invoke', command: 'is_autostart_enabled', args: {} },
    ]);
    assert.equal(await badgeText(page), ' v3.0.1');
    assert.equal(
      await page.$eval('header h1', (n) => n.textContent),
      'Printer Configuration',
    );
    assert.deepEqual(errors, []);
    await page.close();
  });

  const { get_app_version: _version, ...WITHOUT_VERSION } = FIRST_RUN_REPLIES;
  const versionCases = [
    { name: 'a newer version replaces the badge', bridge: { replies: { ...FIRST_RUN_REPLIES, get_app_version: '3.1.0' } }, badge: ' v3.1.0' },
    { name: 'an empty reply keeps 3.0.1', bridge: { replies: { ...FIRST_RUN_REPLIES, get_app_version: '' } }, badge: ' v3.0.1' },
    { name: 'a reply that is not a text keeps 3.0.1', bridge: { replies: { ...FIRST_RUN_REPLIES, get_app_version: { v: 1 } } }, badge: ' v3.0.1' },
    {
      name: 'a rejection keeps 3.0.1 and only reaches the console',
      bridge: { replies: WITHOUT_VERSION, rejections: { get_app_version: 'no version' } },
      badge: ' v3.0.1',
      console: 'Could not fetch app version: no version',
    },
    {
      // Without the settings path start-up ends before the version is asked for.
      name: 'without any bridge the page still comes up',
      bridge: null,
      badge: ' v3.0.1',
      console: 'Error getting config path: Command bridge is not available',
    },
  ];
  for (const c of versionCases) {
    test(`version badge: ${c.name}`, async () => {
      const { page, consoleLines, errors } = await openPage(browser.context, server.origin, c.bridge);
      await page.waitForFunction((want) => {
        const badge = document.querySelector('[data-role="version-badge"]');
        return badge && badge.textContent === want;
      }, c.badge);
      if (c.console) await waitForLine(consoleLines, c.console);
      assert.equal(await badgeText(page), c.badge);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('a first run shows the five always-present sections in order, the footer link and nothing else', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, { replies: FIRST_RUN_REPLIES });
    await page.waitForFunction(() =>
      window.__korvanaCalls.some((c) => c.command === 'get_app_version'),
    );
    assert.deepEqual(await sectionOrder(page), [
      'HeaderBar',
      'MessageArea',
      'ConnectionCard',
      'PrinterSetupCard',
      'CashDrawerCard',
      'FooterLink',
    ]);
    // The message area exists but holds no box; no extra-printers section without kitchens.
    assert.equal(await page.$eval('[data-section="MessageArea"]', (n) => n.children.length), 0);
    assert.equal(await page.$('[data-section="ExtraPrintersSection"]'), null);

    const text = (selector) => page.$eval(selector, (n) => n.textContent);
    assert.equal(await text('[data-role="service-pill"]'), ' Disconnected ');
    assert.equal(
      await text('[data-role="mapping-area"] p'),
      ' Click "Refresh Printers" to fetch and configure printer mappings ',
    );
    assert.equal(await text('[data-role="autostart-status"] span:last-child'), ' Autostart: Disabled');
    assert.equal(await text('[data-role="autostart-button"] span:last-child'), 'Enable Autostart');
    assert.equal(await text('[data-role="update-button"] span:last-child'), 'Check Updates');
    assert.equal(await page.$('[data-role="main-status"]'), null);
    assert.equal(await page.$('[data-role="service-status"]'), null);

    // The connection form's two fields, the key masked.
    assert.deepEqual(
      await page.$$eval('[data-section="ConnectionCard"] input', (ns) =>
        ns.map((n) => [n.id, n.type, n.value]),
      ),
      [
        ['domainUrl', 'url', ''],
        ['key', 'password', ''],
      ],
    );
    assert.equal(
      await page.$eval('[data-section="ConnectionCard"] input#key', (n) => n.placeholder),
      'Enter your API key',
    );
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the document: language, title, tab icon, one module script and one style sheet', async () => {
    const { page } = await openPage(browser.context, server.origin, { replies: FIRST_RUN_REPLIES });
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      icon: [...document.querySelectorAll('link[rel="icon"]')].map((l) => [l.type, new URL(l.href).pathname]),
      scripts: [...document.querySelectorAll('script')].map((s) => [s.type, s.hasAttribute('crossorigin'), new URL(s.src).pathname]),
      sheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => [l.hasAttribute('crossorigin'), new URL(l.href).pathname]),
      appChildren: document.getElementById('app') != null,
    }));
    assert.equal(doc.lang, 'en');
    assert.equal(doc.charset, 'UTF-8');
    assert.equal(doc.title, 'Thermal Desktop Printer');
    assert.equal(doc.viewport, 'width=device-width, initial-scale=1.0');
    assert.deepEqual(doc.icon, [['image/svg+xml', '/favicon.svg']]);
    assert.equal(doc.scripts.length, 1);
    assert.equal(doc.scripts[0][0], 'module');
    assert.equal(doc.scripts[0][1], true);
    assert.match(doc.scripts[0][2], /^\/assets\/[^/]+\.js$/);
    assert.equal(doc.sheets.length, 1);
    assert.equal(doc.sheets[0][0], true);
    assert.match(doc.sheets[0][1], /^\/assets\/[^/]+\.css$/);
    await page.close();
  });

  test('every request stays on the page origin and both fonts load from there', async () => {
    const { page, requests, errors } = await openPage(browser.context, server.origin, {
      replies: FIRST_RUN_REPLIES,
    });
    const families = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
    });
    assert.ok(families.includes('Inter'), `loaded fonts: ${families}`);
    assert.ok(families.includes('Material Icons'), `loaded fonts: ${families}`);
    // An icon is drawn as one symbol, not as its ligature name in letters.
    const iconWidth = await page.$eval('[data-section="PrinterSetupCard"] h2 .material-icons', (n) => n.getBoundingClientRect().width);
    assert.ok(iconWidth <= 30, `icon is ${iconWidth}px wide`);

    assert.ok(requests.length > 0);
    for (const url of requests) {
      assert.ok(url.startsWith(`${server.origin}/`), `request left the page origin: ${url}`);
    }
    assert.ok(requests.some((u) => /\/assets\/inter-latin-400-[^/]+\.woff2$/.test(u)), 'Inter was not requested');
    assert.ok(requests.some((u) => /\/assets\/material-icons-[^/]+\.woff2$/.test(u)), 'icon font was not requested');
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a text from outside is shown as text, never as mark-up', async () => {
    const hostile = '<img src=x onerror=alert(1)>';
    const { page, errors } = await openPage(browser.context, server.origin, {
      replies: { ...FIRST_RUN_REPLIES, get_app_version: hostile },
    });
    await page.waitForFunction(
      (want) => document.querySelector('[data-role="version-badge"]').textContent === want,
      ` v${hostile}`,
    );
    assert.equal(await page.$$eval('#app img', (ns) => ns.length), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the tray event reaches the page through the subscription', async () => {
    const { page, consoleLines, errors } = await openPage(browser.context, server.origin, {
      replies: FIRST_RUN_REPLIES,
    });
    await page.waitForFunction(() => window.__korvanaCalls.some((c) => c.kind === 'listen'));
    await page.evaluate(() => window.__korvanaEmitForTest('check-for-updates', null));
    await waitForLine(consoleLines, 'Received update check event from tray');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a path that names no file still gets the page', async () => {
    const { page } = await openPage(browser.context, server.origin, { replies: FIRST_RUN_REPLIES });
    await page.goto(`${server.origin}/settings`, { waitUntil: 'load' });
    await page.waitForSelector('[data-section="HeaderBar"]');
    assert.equal(await badgeText(page), ' v3.0.1');
    await page.close();
  });
});
