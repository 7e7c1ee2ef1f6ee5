// Update check at start and on demand, the banner, the dialog's states, the installer download,
// the version badge and the start-at-login switch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser } from './support/browser.js';
import { FIRST_RUN_REPLIES } from './support/fake_bridge.js';
import { answer, click, invokes, release, roleText, settle, startPage, waitForState } from './support/page_driver.js';
import { startStaticServer } from './support/static_server.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '../dist');
const { updateBaseUrl } = JSON.parse(readFileSync(path.resolve(here, '../app.config.json'), 'utf8'));

const DOWNLOAD = { url: 'https://downloads.example/korvana/setup-3.1.0.exe', filename: 'setup-3.1.0.exe', size: 1048576, platform: 'windows' };
const NEWER = {
  success: true,
  has_update: true,
  current_version: '3.0.1',
  latest_version: '3.1.0',
  release_date: '2026-12-01',
  download_info: DOWNLOAD,
  update_info: {},
};
const EQUAL = { ...NEWER, has_update: false, latest_version: '3.0.1' };
// The texts of an element joined by blanks, so that neighbouring boxes stay apart.
const joinedTexts = (page, selector) =>
  page.evaluate((sel) => {
    const root = document.querySelector(sel);
    if (!root) return null;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const texts = [];
    while (walker.nextNode()) {
      const text = walker.currentNode.textContent.replace(/\s+/g, ' ').trim();
      if (text) texts.push(text);
    }
    return texts.join(' | ');
  }, selector);
const modalState = async (page) => {
  const role = await page.evaluate(() => document.querySelector('[data-section="UpdateModal"] [data-role^="modal-"]')?.dataset.role ?? null);
  if (!(await page.$('[data-section="UpdateModal"]'))) return null;
  return { state: role, text: await joinedTexts(page, `[data-role="${role}"]`) };
};
const banner = (page) => joinedTexts(page, '[data-role="update-banner"]');

describe('updates', () => {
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
  const open = (bridge = {}) =>
    startPage(browser.context, server.origin, { ...bridge, replies: bridge.replies ?? FIRST_RUN_REPLIES });

  const startupCases = [
    {
      name: 'a newer version shows the banner, not the dialog',
      answer: { reply: NEWER },
      banner: 'system_update | Update Available! | Version 3.1.0 is ready to download. | Current: 3.0.1 | Release: 12/1/2026 | View Details | close',
      console: 'Update available on startup:',
    },
    { name: 'the same version shows nothing', answer: { reply: EQUAL }, banner: null },
    { name: 'a failed check shows nothing', answer: { reply: { success: false, error: 'HTTP 404 Not Found: Not Found' } }, banner: null },
    { name: 'a rejected check only reaches the console', answer: { rejection: 'Failed to fetch update info: timeout' }, banner: null, console: 'Could not check for updates on startup: Failed to fetch update info: timeout' },
  ];
  for (const c of startupCases) {
    test(`start-up check: ${c.name}`, async () => {
      const replies = { ...FIRST_RUN_REPLIES };
      delete replies.check_for_updates;
      if (c.answer.reply) replies.check_for_updates = c.answer.reply;
      const { page, consoleLines } = await open({ replies, rejections: c.answer.rejection ? { check_for_updates: c.answer.rejection } : {} });
      assert.equal(await banner(page), c.banner);
      assert.equal(await modalState(page), null);
      if (c.console) assert.ok(consoleLines.some((l) => l.startsWith(c.console)), JSON.stringify(consoleLines));
      await page.close();
    });
  }

  const manualCases = [
    { name: 'up to date', answer: { reply: EQUAL }, state: 'modal-up-to-date', text: "check_circle | You're up to date! | Current version: 3.0.1" },
    {
      name: 'an update with its download',
      answer: { reply: NEWER },
      state: 'modal-update',
      text: 'system_update | Update Available! | Current Version: | 3.0.1 | Latest Version: | 3.1.0 | Release Date: | 12/1/2026 | Download Information | File: | setup-3.1.0.exe | Size: | 1048576 | Platform: | windows | download | Download Update | Later',
    },
    {
      name: 'an update without a download: no information box, the button stays',
      answer: { reply: { ...NEWER, download_info: null } },
      state: 'modal-update',
      text: 'system_update | Update Available! | Current Version: | 3.0.1 | Latest Version: | 3.1.0 | Release Date: | 12/1/2026 | download | Download Update | Later',
    },
    {
      name: 'an update whose date is no date shows the text',
      answer: { reply: { ...NEWER, release_date: 'soon', download_info: null } },
      state: 'modal-update',
      text: 'system_update | Update Available! | Current Version: | 3.0.1 | Latest Version: | 3.1.0 | Release Date: | soon | download | Download Update | Later',
    },
    { name: 'a failure reply', answer: { reply: { success: false, error: 'HTTP 404 Not Found: Not Found' } }, state: 'modal-failed', text: 'error | Failed to check for updates | HTTP 404 Not Found: Not Found | Try Again' },
    { name: 'a plain-text rejection', answer: { rejection: 'Failed to fetch update info: refused' }, state: 'modal-failed', text: 'error | Failed to check for updates | Failed to check for updates | Try Again' },
    { name: 'a rejection with a message', answer: { rejection: { message: 'Invalid latest version: v3' } }, state: 'modal-failed', text: 'error | Failed to check for updates | Invalid latest version: v3 | Try Again' },
  ];
  for (const c of manualCases) {
    test(`on-demand check: ${c.name}`, async () => {
      const { page, errors } = await open({ held: ['check_for_updates'] });
      await release(page, 'check_for_updates');
      await answer(page, 'check_for_updates', c.answer);
      await click(page, '[data-role="update-button"]');
      // Checking: the dialog is open at once and the button waits.
      assert.equal((await modalState(page)).state, 'modal-checking');
      assert.equal(await roleText(page, 'update-button'), 'system_updateChecking...');
      assert.equal(await page.$eval('[data-role="update-button"]', (b) => b.disabled), true);
      await release(page, 'check_for_updates');
      assert.deepEqual(await modalState(page), { state: c.state, text: c.text });
      assert.deepEqual((await invokes(page, 'check_for_updates')).map((x) => x.args), [
        { username: 'korvana' },
        { username: 'korvana', baseUrl: updateBaseUrl },
      ]);
      assert.equal(await roleText(page, 'update-button'), 'system_updateCheck Updates');
      if (c.state === 'modal-failed') {
        // Try Again repeats the check with the same arguments.
        await click(page, '[data-role="try-again"]');
        await release(page, 'check_for_updates');
        assert.deepEqual((await invokes(page, 'check_for_updates')).at(-1).args, { username: 'korvana', baseUrl: updateBaseUrl });
      }
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('the banner: details open the dialog, its close icon forgets the update until the next check', async () => {
    const { page } = await open({ replies: { ...FIRST_RUN_REPLIES, check_for_updates: NEWER } });
    await click(page, '[data-role="view-details"]');
    assert.equal((await modalState(page)).state, 'modal-update');
    assert.equal(await banner(page), null);
    await click(page, '[data-role="later"]');
    assert.equal(await modalState(page), null);
    assert.equal(await banner(page), null);
    // A fresh announcement, closed from the banner, then an on-demand check.
    await page.evaluate(() => window.__korvanaEmitForTest('check-for-updates', null));
    await settle(page);
    await click(page, '[data-role="close-modal"]');
    assert.equal(await banner(page), null);
    await click(page, '[data-role="update-button"]');
    assert.equal((await modalState(page)).state, 'modal-update');
    assert.equal(await callCount(page), 3);
    await page.close();
  });

  test('the tray event opens the dialog and checks, also while a check runs', async () => {
    const { page, consoleLines } = await open({ held: ['check_for_updates'] });
    await release(page, 'check_for_updates');
    await page.evaluate(() => window.__korvanaEmitForTest('check-for-updates', null));
    await settle(page);
    await page.evaluate(() => window.__korvanaEmitForTest('check-for-updates', null));
    await settle(page);
    assert.equal(consoleLines.filter((l) => l === 'Received update check event from tray').length, 2);
    assert.equal((await modalState(page)).state, 'modal-checking');
    assert.equal(await callCount(page), 3);
    await release(page, 'check_for_updates');
    assert.equal((await modalState(page)).state, 'modal-up-to-date');
    await page.close();
  });

  const downloadCases = [
    {
      name: 'saved: the folder opens, the dialog closes and the banner stays away',
      download: { reply: { success: true, file_path: '/root/Downloads/setup-3.1.0.exe', filename: 'setup-3.1.0.exe' } },
      folder: { reply: { success: true, message: 'Downloads folder opened' } },
      calls: ['download_update', 'open_downloads_folder'],
      status: '✅ Update downloaded successfully! File saved to Downloads folder.',
      modal: null,
    },
    {
      name: 'a refused download keeps the dialog with its button',
      download: { reply: { success: false, error: 'HTTP 404 Not Found: Not Found' } },
      calls: ['download_update'],
      status: '❌ Download failed: HTTP 404 Not Found: Not Found',
      modal: 'modal-update',
    },
    {
      name: 'a rejected download',
      download: { rejection: 'Failed to download update: timeout' },
      calls: ['download_update'],
      status: '❌ Download error: Failed to download update: timeout',
      modal: 'modal-update',
    },
    {
      name: 'a folder that cannot be opened reports an error although the file was saved',
      download: { reply: { success: true, file_path: '/x', filename: 'x' } },
      folder: { rejection: 'Failed to open downloads folder: no xdg-open' },
      calls: ['download_update', 'open_downloads_folder'],
      status: '❌ Download error: Failed to open downloads folder: no xdg-open',
      modal: 'modal-update',
    },
  ];
  for (const c of downloadCases) {
    test(`download: ${c.name}`, async () => {
      const { page } = await open({ replies: { ...FIRST_RUN_REPLIES, check_for_updates: NEWER }, held: ['download_update'] });
      await answer(page, 'download_update', c.download);
      if (c.folder) await answer(page, 'open_downloads_folder', c.folder);
      await click(page, '[data-role="view-details"]');
      await click(page, '[data-role="download-update"]');
      assert.equal(await roleText(page, 'downloading'), 'Downloading update...0%');
      assert.equal(await page.$eval('[data-role="downloading"] .bg-blue-600', (n) => n.style.width), '0%');
      assert.equal(await page.$('[data-role="download-update"]'), null);
      await release(page, 'download_update');
      const calls = (await invokes(page)).filter((x) => ['download_update', 'open_downloads_folder'].includes(x.command));
      assert.deepEqual(calls.map((x) => x.command), c.calls);
      assert.deepEqual(calls[0].args, { downloadUrl: DOWNLOAD.url, filename: DOWNLOAD.filename });
      assert.equal(await roleText(page, 'main-status'), `check_circle${c.status}`);
      assert.equal((await modalState(page))?.state ?? null, c.modal);
      assert.equal(await banner(page), null);
      if (c.modal) assert.ok(await page.$('[data-role="download-update"]'));
      await page.close();
    });
  }

  test('Download Update without download information only writes to the console', async () => {
    const { page, consoleLines } = await open({ replies: { ...FIRST_RUN_REPLIES, check_for_updates: { ...NEWER, download_info: null } } });
    await click(page, '[data-role="view-details"]');
    await click(page, '[data-role="download-update"]');
    assert.ok(consoleLines.includes('No download info available'));
    assert.deepEqual((await invokes(page, 'download_update')), []);
    await page.close();
  });

  test('closing the dialog during a download does not stop it', async () => {
    const { page } = await open({
      replies: { ...FIRST_RUN_REPLIES, check_for_updates: NEWER, download_update: { success: true, file_path: '/x', filename: 'x' }, open_downloads_folder: { success: true } },
      held: ['download_update'],
    });
    await click(page, '[data-role="view-details"]');
    await click(page, '[data-role="download-update"]');
    await click(page, '[data-role="close-modal"]');
    await release(page, 'download_update');
    assert.equal(await roleText(page, 'main-status'), 'check_circle✅ Update downloaded successfully! File saved to Downloads folder.');
    assert.equal(await banner(page), null);
    await page.close();
  });
});

describe('start at login', () => {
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
  const look = async (page) => ({
    button: await roleText(page, 'autostart-button'),
    line: await roleText(page, 'autostart-status'),
    status: await roleText(page, 'main-status'),
  });
  const ENABLE = 'power_offEnable Autostart';
  const DISABLE = 'power_settings_newDisable Autostart';

  const statusCases = [
    { name: 'registered', reply: { success: true, enabled: true }, button: DISABLE, line: 'power_settings_new Autostart: Enabled' },
    { name: 'not registered', reply: { success: true, enabled: false }, button: ENABLE, line: 'power_off Autostart: Disabled' },
    { name: 'a rejected query', rejection: 'Failed to check autostart status: x', button: ENABLE, line: 'power_off Autostart: Disabled' },
  ];
  for (const c of statusCases) {
    test(`state at start-up: ${c.name}`, async () => {
      const replies = { ...FIRST_RUN_REPLIES };
      if (c.reply) replies.is_autostart_enabled = c.reply;
      else delete replies.is_autostart_enabled;
      const { page } = await startPage(browser.context, server.origin, { replies, rejections: c.rejection ? { is_autostart_enabled: c.rejection } : {} });
      assert.deepEqual(await look(page), { button: c.button, line: c.line, status: null });
      await page.close();
    });
  }

  const toggleCases = [
    { name: 'enable succeeds', enabled: false, command: 'enable_autostart', answer: { reply: { success: true, message: 'Autostart enabled successfully' } }, button: DISABLE, status: 'check_circle✅ Autostart enabled successfully' },
    { name: 'enable answers no success', enabled: false, command: 'enable_autostart', answer: { reply: { success: false } }, button: ENABLE, status: 'check_circle❌ Failed to enable autostart' },
    {
      name: 'enable rejected: the native text follows the prefix',
      enabled: false,
      command: 'enable_autostart',
      answer: { rejection: 'Failed to enable autostart: read-only file system' },
      button: ENABLE,
      status: 'check_circle❌ Autostart error: Failed to enable autostart: read-only file system',
    },
    { name: 'disable succeeds', enabled: true, command: 'disable_autostart', answer: { reply: { success: true, message: 'Autostart disabled successfully' } }, button: ENABLE, status: 'check_circle✅ Autostart disabled successfully' },
    { name: 'disable answers no success', enabled: true, command: 'disable_autostart', answer: { reply: { success: false } }, button: DISABLE, status: 'check_circle❌ Failed to disable autostart' },
  ];
  for (const c of toggleCases) {
    test(`switch: ${c.name}`, async () => {
      const { page } = await startPage(browser.context, server.origin, {
        replies: { ...FIRST_RUN_REPLIES, is_autostart_enabled: { success: true, enabled: c.enabled } },
        held: [c.command],
      });
      await answer(page, c.command, c.answer);
      // The switch shows the state read at start-up before it is pressed.
      const shown = c.enabled ? DISABLE : ENABLE;
      await waitForState(page, (want) => document.querySelector('[data-role="autostart-button"]')?.textContent === want, shown, shown);
      await click(page, '[data-role="autostart-button"]');
      assert.equal(await roleText(page, 'autostart-button'), (c.enabled ? 'power_settings_new' : 'power_off') + 'Loading...');
      assert.equal(await page.$eval('[data-role="autostart-button"]', (b) => b.disabled), true);
      await release(page, c.command);
      assert.equal((await look(page)).button, c.button);
      assert.equal((await look(page)).status, c.status);
      assert.equal(await page.$eval('[data-role="autostart-button"]', (b) => b.disabled), false);
      await page.close();
    });
  }
});

function callCount(page) {
  return page.evaluate(() => window.__korvanaCalls.filter((c) => c.command === 'check_for_updates').length);
}
