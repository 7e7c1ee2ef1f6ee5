// The print service on the page: start, stop, the one poll timer, every poll reply shape, the
// recent-jobs list and the log view, on a controlled clock with a recording fake bridge.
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
  completeConfig,
  invokes,
  release,
  roleText,
  startPage,
  typeInto,
} from './support/page_driver.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const SERVICE = { save_config: OK_SAVE, set_polling_status: null, set_polling_error: null, update_tray_status: null, get_latest_logs: [] };
const HOSTILE = '<img src=x onerror=alert(1)>';

const status = (page) => roleText(page, 'service-status');
const jobs = (page) =>
  page.$$eval('[data-role="recent-job"]', (rows) =>
    rows.map((row) => ({
      mark: row.querySelector('[data-role="job-mark"]').textContent,
      position: row.querySelector('[data-role="job-position"]').textContent,
      content: row.querySelector('[data-role="job-content"]').textContent,
      printer: row.querySelector('[data-role="job-printer"]').textContent.replace(/^print/, ''),
      time: row.querySelector('[data-role="job-time"]').textContent.replace(/^schedule/, ''),
      ...(row.querySelector('[data-role="job-error"]') ? { error: row.querySelector('[data-role="job-error"]').textContent } : {}),
      ...(row.querySelector('[data-role="job-reason"]') ? { reason: row.querySelector('[data-role="job-reason"]').textContent } : {}),
    })),
  );

// A summary reply of a poll that printed; records as the native print run writes them.
function summary(records) {
  const count = (s) => records.filter((r) => r.status === s).length;
  return {
    status: 200,
    message: `Processed ${records.length} jobs: ${count('done')} successful, ${count('failed')} failed, ${count('skipped')} skipped`,
    total_jobs: records.length,
    successful_jobs: count('done'),
    failed_jobs: count('failed'),
    skipped_jobs: count('skipped'),
    processed_jobs: records,
    timestamp: '2026-12-16T12:00:03.000+00:00',
  };
}
const done = (id, payload, printer = 'Kitchen') => ({ job_id: id, status: 'done', printer_name: printer, payload, payload_length: payload.length });
const failedRecord = (id, extra = {}) => ({ job_id: id, status: 'failed', error: 'Print failed: offline', ...extra });
// A ticket that waits, as the agent reports it: a failed record marked as waiting.
const waitingRecord = (id, printer, error) => ({ job_id: id, status: 'failed', error, printer_name: printer, waiting: true });
const OFF = (printer) => `Printer '${printer}' is not available`;

describe('print service', () => {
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

  // A first run where the user fills the form in; Save & Start is then one click away.
  async function formPage(bridge = {}) {
    const opened = await startPage(browser.context, server.origin, {
      ...bridge,
      replies: { ...FIRST_RUN_REPLIES, ...SERVICE, ...bridge.replies },
    });
    await typeInto(opened.page, '#domainUrl', ` ${DOMAIN} `);
    await typeInto(opened.page, '#key', KEY);
    await opened.page.evaluate(() => window.__korvanaCalls.splice(0));
    return opened;
  }
  // A page whose saved configuration started the service by itself.
  const runningPage = (replies = {}, extra = {}) =>
    startPage(browser.context, server.origin, {
      ...extra,
      replies: { ...FIRST_RUN_REPLIES, ...SERVICE, get_config: completeConfig(), fetch_printers: { success: false, errorType: 'network_error', error: 'Network error: x' }, ...replies },
    });

  test('Save & Start saves, shows the logs at once and polls first after 3000 ms, then every 3000 ms', async () => {
    const { page, errors } = await formPage({ replies: { poll_print_jobs: { status: 204, message: 'No jobs pending' } } });
    await click(page, '[data-role="start-service"]');
    assert.deepEqual(
      (await invokes(page)).map((c) => [c.command, c.args]),
      [
        ['save_config', (await invokes(page, 'save_config'))[0].args],
        ['get_latest_logs', {}],
        ['set_polling_status', { isActive: true }],
        ['update_tray_status', {}],
      ],
    );
    assert.equal(await roleText(page, 'main-status'), 'check_circle✅ Configuration saved successfully!');
    assert.equal(await status(page), 'play_arrow🔄 Starting print service...');
    assert.equal(await roleText(page, 'service-pill'), ' Print Service Active ');
    assert.ok(await page.$('[data-role="stop-service"]'));
    assert.ok(await page.$('[data-role="minimize"]'));
    assert.ok(await page.$('[data-section="SystemLogsCard"]'));
    assert.ok(await page.$('[data-section="ConnectedSummary"]'));

    await advance(page, 2999);
    assert.equal(await callCount(page, 'poll_print_jobs'), 0);
    await advance(page, 1);
    assert.deepEqual((await invokes(page, 'poll_print_jobs')).map((c) => c.args), [{ domainUrl: DOMAIN, key: KEY }]);
    assert.equal(await status(page), 'play_arrow⏳ No jobs pending - Last check: 12:00:03 PM');
    await advance(page, 6000);
    assert.equal(await callCount(page, 'poll_print_jobs'), 3);
    assert.equal(await status(page), 'play_arrow⏳ No jobs pending - Last check: 12:00:09 PM');
    assert.deepEqual(errors, []);
    await page.close();
  });

  const saveFailures = [
    { name: 'a reply with success false', answer: { reply: { success: false, error: 'disk full' } } },
    { name: 'a rejection', answer: { rejection: 'Permission denied (os error 13)' } },
  ];
  for (const c of saveFailures) {
    test(`a failed save before the start (${c.name}) leaves the service stopped`, async () => {
      const { page } = await formPage();
      await answer(page, 'save_config', c.answer);
      await click(page, '[data-role="start-service"]');
      assert.equal(await roleText(page, 'main-status'), 'check_circle❌ Error saving configuration: Failed to save configuration');
      assert.equal(await status(page), null);
      assert.deepEqual(
        (await invokes(page)).map((c2) => [c2.command, c2.args]).filter(([n]) => n !== 'save_config'),
        [['set_polling_status', { isActive: false }]],
      );
      await advance(page, 9000);
      assert.equal(await callCount(page, 'poll_print_jobs'), 0);
      assert.ok(await page.$('[data-role="start-service"]'));
      assert.equal(await page.$('[data-section="SystemLogsCard"]'), null);
      await page.close();
    });
  }

  test('Save & Start with invalid fields starts nothing and shows why', async () => {
    const { page } = await formPage();
    await typeInto(page, '#key', 'short');
    await click(page, '[data-role="start-service"]');
    assert.equal(await roleText(page, 'validation-error'), '❌ Key is required and must be 10-30 characters.');
    await advance(page, 5000);
    assert.deepEqual(
      (await invokes(page)).filter((c) => c.command !== 'save_config').map((c) => c.command),
      [],
    );
    await page.close();
  });

  test('a save that fails at the automatic start does not stop the service; its error stays until a save succeeds', async () => {
    const { page } = await runningPage({ save_config: { success: false }, poll_print_jobs: { status: 204, message: 'No jobs pending' } });
    const saveError =
      '❌ Error saving configuration: Failed to save configuration before auto-start. Printing goes on with the saved settings.';
    assert.equal(await roleText(page, 'save-error'), saveError);
    assert.equal(await roleText(page, 'main-status'), 'check_circle✅ Print Service Active - Polling for print jobs every 3 seconds');
    assert.equal(await roleText(page, 'service-pill'), ' Print Service Active ');
    await advance(page, 9000);
    assert.equal(await callCount(page, 'poll_print_jobs'), 3);
    assert.equal(await status(page), 'play_arrow⏳ No jobs pending - Last check: 12:00:09 PM');
    // A later change that cannot be saved either leaves the line; the first save that works
    // takes it away.
    await click(page, '[data-role="configure"]');
    await typeInto(page, '#domainUrl', `${DOMAIN}/`);
    await advance(page, 1000);
    assert.equal(await roleText(page, 'save-error'), saveError);
    await answer(page, 'save_config', { reply: OK_SAVE });
    await typeInto(page, '#domainUrl', DOMAIN);
    await advance(page, 1000);
    assert.equal(await roleText(page, 'save-error'), null);
    await page.close();
  });

  test('the automatic start says so and polls like a started one', async () => {
    const { page } = await runningPage({ poll_print_jobs: { status: 204, message: 'No jobs pending' } });
    assert.equal(await roleText(page, 'main-status'), 'check_circle✅ Print Service Active - Polling for print jobs every 3 seconds');
    assert.equal(await status(page), 'play_arrow🔄 Starting print service...');
    await advance(page, 3000);
    assert.equal(await callCount(page, 'poll_print_jobs'), 1);
    await page.close();
  });

  test('Stop Service ends the polls, tells the tray and keeps the log refresh', async () => {
    const { page } = await runningPage({ poll_print_jobs: { status: 204, message: 'No jobs pending' } });
    await advance(page, 3000);
    await page.evaluate(() => window.__korvanaCalls.splice(0));
    await click(page, '[data-role="stop-service"]');
    assert.deepEqual(
      (await invokes(page)).map((c) => [c.command, c.args]),
      [
        ['set_polling_status', { isActive: false }],
        ['update_tray_status', {}],
      ],
    );
    assert.equal(await status(page), 'play_arrow⏹️ Print service stopped');
    assert.equal(await roleText(page, 'main-status'), 'check_circle✅ Print Service Active - Polling for print jobs every 3 seconds');
    assert.equal(await roleText(page, 'service-pill'), ' Disconnected ');
    assert.ok(await page.$('[data-role="start-service"]'));
    await advance(page, 12000);
    assert.equal(await callCount(page, 'poll_print_jobs'), 0);
    assert.equal(await callCount(page, 'get_latest_logs'), 6);
    await page.close();
  });

  test('a stop while the start still tells the tray leaves no poll timer', async () => {
    const { page } = await formPage({ held: ['set_polling_status'], replies: { poll_print_jobs: { status: 204 } } });
    await click(page, '[data-role="start-service"]');
    await click(page, '[data-role="stop-service"]');
    await release(page, 'set_polling_status');
    await advance(page, 15000);
    assert.equal(await callCount(page, 'poll_print_jobs'), 0);
    assert.equal(await roleText(page, 'service-pill'), ' Disconnected ');
    await page.close();
  });

  test('overlapping starts and a restart leave one poll timer and one log timer', async () => {
    const { page } = await formPage({ held: ['save_config'], replies: { poll_print_jobs: { status: 204 } } });
    // Two presses while the first save is still out.
    await click(page, '[data-role="start-service"]');
    await click(page, '[data-role="start-service"]');
    await release(page, 'save_config');
    await advance(page, 6000);
    assert.equal(await callCount(page, 'poll_print_jobs'), 2);
    await click(page, '[data-role="stop-service"]');
    await page.evaluate(() => window.__korvanaHold('save_config', false));
    await click(page, '[data-role="start-service"]');
    await page.evaluate(() => window.__korvanaCalls.splice(0));
    await advance(page, 6000);
    assert.equal(await callCount(page, 'poll_print_jobs'), 2);
    assert.equal(await callCount(page, 'get_latest_logs'), 3);
    await page.close();
  });

  test('a rejected tray update only reaches the console; the service starts and stops all the same', async () => {
    const { page, consoleLines } = await formPage({ replies: { poll_print_jobs: { status: 204 } } });
    await answer(page, 'update_tray_status', { rejection: 'no tray' });
    await click(page, '[data-role="start-service"]');
    await advance(page, 3000);
    assert.equal(await callCount(page, 'poll_print_jobs'), 1);
    await click(page, '[data-role="stop-service"]');
    assert.equal(await status(page), 'play_arrow⏹️ Print service stopped');
    assert.equal(consoleLines.filter((l) => l === 'Failed to update backend polling status: no tray').length, 2);
    await page.close();
  });

  const T = '12:00:03 PM';
  const pollCases = [
    { name: '204', answer: { reply: { status: 204, message: 'No jobs pending', timestamp: 't' } }, status: `⏳ No jobs pending - Last check: ${T}`, jobs: [] },
    { name: '200 with no jobs', answer: { reply: { status: 200, message: 'No jobs to process', timestamp: 't' } }, status: `✅ Polling active - Last check: ${T}`, jobs: [] },
    { name: '200 with an empty body', answer: { reply: { status: 200, body: '', timestamp: 't' } }, status: `❌ Poll error (200): empty answer - Last check: ${T}`, jobs: [], failing: true },
    {
      name: 'a refused key with the service’s JSON message',
      answer: { reply: { status: 401, body: '{"message":"Invalid API key"}', timestamp: 't' } },
      status: `❌ Poll error (401): Invalid API key - Last check: ${T}`,
      jobs: [],
      failing: true,
    },
    { name: 'another status with a plain text', answer: { reply: { status: 403, body: 'Forbidden\nmore', timestamp: 't' } }, status: `❌ Poll error (403): Forbidden - Last check: ${T}`, jobs: [], failing: true },
    { name: 'another status with an HTML page', answer: { reply: { status: 500, body: '<html>down</html>', timestamp: 't' } }, status: `❌ Poll error (500) - Last check: ${T}`, jobs: [], failing: true },
    {
      name: 'two printed and one failed: three entries, the last record on top, the failure with its error',
      answer: { reply: summary([done(1, 'first'), failedRecord(2, { printer_name: 'Bar', payload: 'second' }), done(3, 'third')]) },
      status: `✅ Print completed! 2 job(s) processed, 1 failed - ${T}`,
      jobs: [
        { mark: '✓', position: '#1', content: 'third', printer: 'Kitchen', time: T },
        { mark: '✗', position: '#2', content: 'second', printer: 'Bar', time: T, error: 'Print failed: offline' },
        { mark: '✓', position: '#3', content: 'first', printer: 'Kitchen', time: T },
      ],
    },
    {
      name: 'two failed: both listed with their errors, a failure line; the service answered, so no error state',
      answer: { reply: summary([failedRecord(1, { payload: 'a', printer_name: 'Bar' }), failedRecord(2, { payload: 'b', printer_name: 'Bar', error: "Printer 'Bar' is not available" })]) },
      status: `❌ Print failed! 2 job(s) failed - Last check: ${T}`,
      jobs: [
        { mark: '✗', position: '#1', content: 'b', printer: 'Bar', time: T, error: "Printer 'Bar' is not available" },
        { mark: '✗', position: '#2', content: 'a', printer: 'Bar', time: T, error: 'Print failed: offline' },
      ],
    },
    {
      name: 'a ticket that waits: shown as waiting with its reason and printer, not as failed',
      answer: { reply: summary([waitingRecord(1, 'Bar', OFF('Bar'))]) },
      status: `⏳ 1 job(s) waiting - Last check: ${T}`,
      jobs: [{ mark: '⏳', position: '#1', content: 'Print job content', printer: 'Bar', time: T, reason: OFF('Bar') }],
    },
    {
      name: 'printed, failed and waiting in one answer: each counted as what it is',
      answer: {
        reply: summary([
          waitingRecord(1, 'Grill', 'Empty mapping for API printer: Grill'),
          waitingRecord(2, 'Bar', OFF('Bar')),
          failedRecord(3, { payload: 'c', printer_name: 'Kitchen' }),
          done(4, 'd'),
        ]),
      },
      status: `✅ Print completed! 1 job(s) processed, 1 failed, 2 waiting - ${T}`,
      jobs: [
        { mark: '✓', position: '#1', content: 'd', printer: 'Kitchen', time: T },
        { mark: '✗', position: '#2', content: 'c', printer: 'Kitchen', time: T, error: 'Print failed: offline' },
        { mark: '⏳', position: '#3', content: 'Print job content', printer: 'Bar', time: T, reason: OFF('Bar') },
        { mark: '⏳', position: '#4', content: 'Print job content', printer: 'Grill', time: T, reason: 'Empty mapping for API printer: Grill' },
      ],
    },
    {
      name: 'failed and waiting, nothing printed: a failure line that names the wait',
      answer: { reply: summary([waitingRecord(1, 'Bar', OFF('Bar')), failedRecord(2, { payload: 'b', printer_name: 'Kitchen' })]) },
      status: `❌ Print failed! 1 job(s) failed, 1 waiting - Last check: ${T}`,
      jobs: [
        { mark: '✗', position: '#1', content: 'b', printer: 'Kitchen', time: T, error: 'Print failed: offline' },
        { mark: '⏳', position: '#2', content: 'Print job content', printer: 'Bar', time: T, reason: OFF('Bar') },
      ],
    },
    {
      name: 'skipped records are passed over; a failed record without payload or printer gets the stand-in texts',
      answer: { reply: summary([{ job_id: 1, status: 'skipped', reason: 'No printer mappings configured' }, failedRecord(2), done(3, '')]) },
      status: `✅ Print completed! 1 job(s) processed, 1 failed - ${T}`,
      jobs: [
        { mark: '✓', position: '#1', content: 'Print job content', printer: 'Kitchen', time: T },
        { mark: '✗', position: '#2', content: 'Print job content', printer: 'Unknown Printer', time: T, error: 'Print failed: offline' },
      ],
    },
    { name: 'only skipped records', answer: { reply: summary([{ job_id: 1, status: 'skipped', reason: 'No printer mappings configured' }]) }, status: `✅ Polling active - Last check: ${T}`, jobs: [] },
    { name: 'a plain-text rejection, in quotes', answer: { rejection: 'error sending request for url' }, status: '❌ Polling error: "error sending request for url"', jobs: [], failing: true },
    { name: 'a rejection with a message', answer: { rejection: { message: 'bridge gone' } }, status: '❌ Polling error: bridge gone', jobs: [], failing: true },
  ];
  test('the error state ends with the first poll that works, and the tray hears of each change once', async () => {
    const { page } = await runningPage({ poll_print_jobs: { status: 401, body: '{"error":"Invalid API key"}' } });
    await advance(page, 6000);
    assert.equal(await roleText(page, 'service-pill'), ' Print Service Error ');
    await answer(page, 'poll_print_jobs', { reply: { status: 204, message: 'No jobs pending' } });
    await advance(page, 3000);
    assert.equal(await roleText(page, 'service-pill'), ' Print Service Active ');
    const after = (await invokes(page)).map((x) => x.command).filter((x) => x === 'set_polling_error' || x === 'update_tray_status');
    // update_tray_status once at the start, then once per change.
    assert.deepEqual(after, ['update_tray_status', 'set_polling_error', 'update_tray_status', 'set_polling_error', 'update_tray_status']);
    assert.deepEqual((await invokes(page, 'set_polling_error')).map((x) => x.args), [{ hasError: true }, { hasError: false }]);
    await page.close();
  });

  for (const c of pollCases) {
    test(`poll reply: ${c.name}`, async () => {
      const { page, errors } = await runningPage();
      await answer(page, 'poll_print_jobs', c.answer);
      await advance(page, 3000);
      assert.equal(await status(page), `play_arrow${c.status}`);
      assert.deepEqual(await jobs(page), c.jobs);
      // Only a failing poll turns the header, the summary and the tray to error; failed and
      // waiting prints do not.
      assert.equal(await roleText(page, 'service-pill'), c.failing ? ' Print Service Error ' : ' Print Service Active ');
      assert.equal(await roleText(page, 'connection-state'), c.failing ? 'wifi_offConnection Error - Polls are failing' : 'wifiConnected & Polling');
      assert.deepEqual(
        (await invokes(page, 'set_polling_error')).map((x) => x.args),
        c.failing ? [{ hasError: true }] : [],
      );
      // Polls never write the green line, and errors do not stop the timer.
      assert.equal(await roleText(page, 'main-status'), 'check_circle✅ Print Service Active - Polling for print jobs every 3 seconds');
      await advance(page, 3000);
      assert.equal(await callCount(page, 'poll_print_jobs'), 2);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  // One poll after another: what the status line says, the marks of the entries each poll adds
  // (newest first), and that none of it is an error of the header or the tray.
  const RESTING = "Printer 'Bar' did not take its last job; it is tried again shortly";
  const waitSteps = [
    { name: 'a ticket starts to wait', reply: summary([waitingRecord(7, 'Bar', OFF('Bar'))]), status: '⏳ 1 job(s) waiting', added: ['⏳'] },
    { name: 'a poll with no jobs while it waits says it waits', reply: { status: 204, message: 'No jobs pending' }, status: '⏳ 1 job(s) waiting', added: [] },
    { name: 'nor does an answer with no jobs say otherwise', reply: { status: 200, message: 'No jobs to process' }, status: '⏳ 1 job(s) waiting', added: [] },
    { name: 'the same reason again is not listed again', reply: summary([waitingRecord(7, 'Bar', OFF('Bar'))]), status: '⏳ 1 job(s) waiting', added: [] },
    { name: 'a new reason is listed', reply: summary([waitingRecord(7, 'Bar', RESTING)]), status: '⏳ 1 job(s) waiting', added: ['⏳'] },
    {
      name: 'a job with no mapping, and one for two printers that are both off',
      reply: summary([waitingRecord(8, 'Grill', 'Empty mapping for API printer: Grill'), waitingRecord(9, 'Bar', OFF('Bar')), waitingRecord(9, 'Hall', OFF('Hall'))]),
      status: '⏳ 4 job(s) waiting',
      added: ['⏳', '⏳', '⏳'],
    },
    {
      name: 'the first ticket prints; of the two-printer job one prints, the other still waits',
      reply: summary([done(7, 'seven', 'Bar'), done(9, 'nine', 'Hall')]),
      status: '✅ Print completed! 2 job(s) processed, 2 waiting',
      added: ['✓', '✓'],
    },
    {
      name: 'the job without a mapping, once mapped, prints on a local printer',
      reply: summary([done(8, 'eight', 'Kitchen')]),
      status: '✅ Print completed! 1 job(s) processed, 1 waiting',
      added: ['✓'],
    },
    { name: 'the last wait ends as failed when it expires', reply: summary([failedRecord(9, { printer_name: 'Bar', error: 'Expired after 15 minutes' })]), status: '❌ Print failed! 1 job(s) failed', added: ['✗'] },
    { name: 'nothing waits any more', reply: { status: 204, message: 'No jobs pending' }, status: '⏳ No jobs pending', added: [] },
  ];
  test('waiting tickets across polls: shown once per reason, counted until they print or fail, never an error', async () => {
    const { page, errors } = await runningPage();
    let before = 0;
    for (const [i, step] of waitSteps.entries()) {
      await answer(page, 'poll_print_jobs', { reply: step.reply });
      await advance(page, 3000);
      const time = `12:00:${String(3 * (i + 1)).padStart(2, '0')} PM`;
      const shown = await jobs(page);
      const count = Number((await roleText(page, 'jobs-badge')) ?? 0);
      assert.deepEqual(
        { status: await status(page), added: shown.slice(0, count - before).map((j) => j.mark) },
        { status: `play_arrow${step.status} - ${step.status.startsWith('✅') ? '' : 'Last check: '}${time}`, added: step.added },
        step.name,
      );
      before = count;
      assert.equal(await roleText(page, 'service-pill'), ' Print Service Active ', step.name);
      assert.equal(await roleText(page, 'connection-state'), 'wifiConnected & Polling', step.name);
    }
    assert.deepEqual(await invokes(page, 'set_polling_error'), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a failing poll and then one whose prints all failed: the service answered, the error state ends', async () => {
    const { page } = await runningPage({ poll_print_jobs: { status: 500, body: 'down' } });
    await advance(page, 3000);
    assert.equal(await roleText(page, 'service-pill'), ' Print Service Error ');
    await answer(page, 'poll_print_jobs', { reply: summary([failedRecord(1, { payload: 'a', printer_name: 'Bar' })]) });
    await advance(page, 3000);
    assert.equal(await status(page), 'play_arrow❌ Print failed! 1 job(s) failed - Last check: 12:00:06 PM');
    assert.equal(await roleText(page, 'service-pill'), ' Print Service Active ');
    assert.deepEqual((await invokes(page, 'set_polling_error')).map((x) => x.args), [{ hasError: true }, { hasError: false }]);
    await page.close();
  });

  test('recent jobs: eight shown of nine, the badge counts all, long contents are cut at 60', async () => {
    const long = 'x'.repeat(61);
    const records = [done(1, long), ...Array.from({ length: 8 }, (_, i) => done(i + 2, `job ${i + 2}`))];
    const { page } = await runningPage({ poll_print_jobs: summary(records) });
    await advance(page, 3000);
    assert.equal(await roleText(page, 'jobs-badge'), '9');
    const shown = await jobs(page);
    assert.equal(shown.length, 8);
    assert.deepEqual(shown.map((j) => j.content), ['job 9', 'job 8', 'job 7', 'job 6', 'job 5', 'job 4', 'job 3', 'job 2']);
    assert.equal(await roleText(page, 'jobs-more'), 'Showing latest 8 jobs of 9 total');
    // Clear All empties the list; the next printed job shows the card again with one entry.
    await click(page, '[data-role="clear-jobs"]');
    assert.equal(await page.$('[data-section="RecentJobsCard"]'), null);
    await answer(page, 'poll_print_jobs', { reply: summary([done(10, long)]) });
    await advance(page, 3000);
    assert.deepEqual((await jobs(page)).map((j) => [j.content, j.time]), [[`${'x'.repeat(60)}...`, '12:00:06 PM']]);
    assert.equal(await roleText(page, 'jobs-more'), null);
    await page.close();
  });

  test('a poll answered after Stop Service is still shown', async () => {
    const { page } = await runningPage({ poll_print_jobs: summary([done(1, 'late')]) }, { held: ['poll_print_jobs'] });
    await advance(page, 3000);
    await click(page, '[data-role="stop-service"]');
    await release(page, 'poll_print_jobs');
    assert.equal(await status(page), 'play_arrow✅ Print completed! 1 job(s) processed - 12:00:03 PM');
    assert.deepEqual((await jobs(page)).map((j) => j.content), ['late']);
    await page.close();
  });

  test('edits made in the configure view reach the next poll, trimmed', async () => {
    const { page } = await runningPage({ poll_print_jobs: { status: 204 } });
    await click(page, '[data-role="configure"]');
    await typeInto(page, '#domainUrl', ' https://other.example.com ');
    await typeInto(page, '#key', ' other-key-123 ');
    await advance(page, 3000);
    assert.deepEqual((await invokes(page, 'poll_print_jobs')).map((c) => c.args), [
      { domainUrl: 'https://other.example.com', key: 'other-key-123' },
    ]);
    await page.close();
  });

  test('outside texts of a poll are shown literally', async () => {
    const { page, errors } = await runningPage({
      poll_print_jobs: summary([done(1, HOSTILE, HOSTILE)]),
      get_latest_logs: [`[2026-12-16T12:00:00+00:00] ${HOSTILE}`],
    });
    await advance(page, 3000);
    assert.deepEqual((await jobs(page)).map((j) => [j.content, j.printer]), [[HOSTILE, HOSTILE]]);
    assert.deepEqual(await page.$$eval('[data-role="log-line"]', (ns) => ns.map((n) => n.textContent)), [
      `[2026-12-16T12:00:00+00:00] ${HOSTILE}`,
    ]);
    assert.equal(await page.$$eval('#app img', (ns) => ns.length), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('log view', () => {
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
  const runningPage = (replies = {}) =>
    startPage(browser.context, server.origin, {
      replies: { ...FIRST_RUN_REPLIES, ...SERVICE, get_config: completeConfig(), fetch_printers: { success: false, errorType: 'network_error', error: 'x' }, poll_print_jobs: { status: 204 }, ...replies },
    });
  const lines = (page) => page.$$eval('[data-role="log-line"]', (ns) => ns.map((n) => n.textContent));

  const refreshCases = [
    { name: 'an array replaces the lines', answer: { reply: ['[t] one', '[t] two', '[t] three'] }, lines: ['[t] one', '[t] two', '[t] three'] },
    { name: 'a reply that is no array changes nothing', answer: { reply: { lines: [] } }, lines: ['[t] first'] },
    { name: 'a rejection keeps the old lines', answer: { rejection: 'log lock broken' }, lines: ['[t] first'], console: 'Error fetching logs: log lock broken' },
  ];
  for (const c of refreshCases) {
    test(`log refresh: ${c.name}`, async () => {
      const { page, consoleLines } = await runningPage({ get_latest_logs: ['[t] first'] });
      assert.deepEqual(await lines(page), ['[t] first']);
      await answer(page, 'get_latest_logs', c.answer);
      await advance(page, 2000);
      assert.deepEqual(await lines(page), c.lines);
      if (c.console) assert.ok(consoleLines.includes(c.console), JSON.stringify(consoleLines));
      await page.close();
    });
  }

  test('the log box follows the newest line and full screen covers the window', async () => {
    const many = Array.from({ length: 200 }, (_, i) => `[2026-12-16T12:00:00+00:00] line ${i}`);
    const { page } = await runningPage({ get_latest_logs: many });
    const box = () =>
      page.$eval('[data-role="log-box"]', (n) => ({
        atEnd: Math.abs(n.scrollTop + n.clientHeight - n.scrollHeight) <= 1,
        scrolls: n.scrollHeight > n.clientHeight,
        rect: n.getBoundingClientRect().toJSON(),
      }));
    const small = await box();
    assert.ok(small.scrolls && small.atEnd, JSON.stringify(small));
    await click(page, '[data-role="full-screen"]');
    const full = await box();
    assert.deepEqual([full.rect.x, full.rect.y, full.rect.width, full.rect.height], [0, 0, 1200, 900]);
    // Above every card, wherever they lie.
    const hidden = await page.evaluate(() =>
      [[10, 10], [600, 450], [10, 890], [1100, 600]].filter(
        ([x, y]) => !document.elementFromPoint(x, y)?.closest('[data-role="log-box"]'),
      ),
    );
    assert.deepEqual(hidden, []);
    assert.equal(await roleText(page, 'full-screen'), ' 🖥️ Full Screen ');
    await click(page, 'button[title="Exit Full Screen Logs"]');
    assert.equal(await page.$('button[title="Exit Full Screen Logs"]'), null);
    await page.close();
  });

  test('the logs card shows the system and the version', async () => {
    const { page } = await runningPage();
    const badges = await page.$$eval('[data-section="SystemLogsCard"] h2 span.rounded', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(badges, ['Linux', 'v3.0.1']);
    await page.close();
  });

  const trayCases = [
    { name: 'hides the window through the native side', answer: { reply: { success: true, message: 'Application hidden to tray' } } },
    { name: 'a rejection reaches the console only', answer: { rejection: 'no window' }, console: 'Error hiding to tray: no window' },
  ];
  for (const c of trayCases) {
    test(`Minimize to Tray ${c.name}`, async () => {
      const { page, consoleLines, errors } = await runningPage();
      await answer(page, 'minimize_to_tray', c.answer);
      const before = await page.evaluate(() => document.getElementById('app').innerHTML);
      await click(page, '[data-role="minimize"]');
      assert.deepEqual((await invokes(page, 'minimize_to_tray')).map((x) => x.args), [{}]);
      assert.equal(await page.evaluate(() => document.getElementById('app').innerHTML), before);
      if (c.console) assert.ok(consoleLines.includes(c.console));
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
