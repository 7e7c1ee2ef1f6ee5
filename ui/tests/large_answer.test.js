// A poll answer of 20,000 records on the page's real timers: the next poll still comes on its
// timer, and the list takes the whole answer in at once. What the answer costs the page (from
// the reply's text to the laid-out screen) and the gap between the two polls are reported as
// diagnostics; the figures themselves are for bench/page_answer_bench, not for this test.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser, openPage } from './support/browser.js';
import { FIRST_RUN_REPLIES } from './support/fake_bridge.js';
import { OK_SAVE, STATE_LIMIT_MS, completeConfig, roleText } from './support/page_driver.js';
import { startStaticServer } from './support/static_server.js';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const COUNT = 20_000;

// The answer's records, made in the page (a few milliseconds, before the first poll).
const cases = [
  {
    name: 'a kitchen with no mapping: every ticket waits',
    kind: 'waiting',
    status: new RegExp(`^play_arrow⏳ ${COUNT} job\\(s\\) waiting - Last check: `),
    top: 'Print job content',
  },
  {
    name: 'every ticket printed',
    kind: 'done',
    status: new RegExp(`^play_arrow✅ Print completed! ${COUNT} job\\(s\\) processed - `),
    top: `Table ${COUNT}: 2x Soup, 1x Bread`,
  },
];

// A page busy with one long task answers no question, so the bound is kept on the test's side.
async function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not come within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

describe('a large poll answer', () => {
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

  for (const c of cases) {
    test(`${COUNT} records (${c.name}) leave the next poll on its timer`, async (t) => {
      // Real timers: the saved configuration starts the service, which polls after 3 s.
      const { page, errors } = await openPage(browser.context, server.origin, {
        replies: {
          ...FIRST_RUN_REPLIES,
          get_config: completeConfig(),
          fetch_printers: { success: false, errorType: 'network_error', error: 'Network error: x' },
          save_config: OK_SAVE,
          set_polling_status: null,
          set_polling_error: null,
          update_tray_status: null,
          poll_print_jobs: { status: 204, message: 'No jobs pending' },
        },
      });
      // The first poll gets the answer as the shell hands it over, a JSON text; the time runs
      // from its reading to the screen laid out after the page has handled it.
      await page.evaluate(([count, kind]) => {
        const records = Array.from({ length: count }, (_, i) =>
          kind === 'waiting'
            ? { job_id: i + 1, status: 'failed', error: 'Empty mapping for API printer: Grill', printer_name: 'Grill', waiting: true }
            : { job_id: i + 1, status: 'done', printer_name: 'Kitchen', payload: `Table ${i + 1}: 2x Soup, 1x Bread`, payload_length: 30 },
        );
        const printed = kind === 'done' ? count : 0;
        const text = JSON.stringify({
          status: 200,
          message: `Processed ${count} jobs: ${printed} successful, ${count - printed} failed, 0 skipped`,
          total_jobs: count,
          successful_jobs: printed,
          failed_jobs: count - printed,
          skipped_jobs: 0,
          processed_jobs: records,
          timestamp: '2026-12-16T12:00:03.000+00:00',
        });
        window.__polls = [];
        const inner = window.korvana.invoke;
        window.korvana.invoke = (command, args) => {
          if (command !== 'poll_print_jobs') return inner(command, args);
          window.__polls.push(performance.now());
          if (window.__polls.length > 1) return inner(command, args);
          return new Promise((resolve) => {
            setTimeout(() => {
              const started = performance.now();
              const reply = JSON.parse(text);
              window.__parse = performance.now() - started;
              resolve(reply);
              setTimeout(() => {
                void document.body.offsetHeight;
                window.__cost = performance.now() - started;
                window.__status = document.querySelector('[data-role="service-status"]')?.textContent;
              }, 0);
            }, 0);
          });
        };
      }, [COUNT, c.kind]);

      await within(STATE_LIMIT_MS, page.waitForFunction(() => window.__polls.length >= 2, null, { polling: 100 }), 'the poll after the answer');
      const { gap, cost, parse } = await page.evaluate(() => ({ gap: window.__polls[1] - window.__polls[0], cost: window.__cost, parse: window.__parse }));
      t.diagnostic(`${COUNT} records: page cost ${cost.toFixed(1)} ms (reading the text ${parse.toFixed(1)} ms), gap to the next poll ${gap.toFixed(0)} ms`);
      // Far from the 3 s the page asks for: only a page that the shell would take for stuck
      // (no poll for 15 s) fails it, as the page with one list change per record did.
      assert.ok(gap < 15_000, `${gap} ms between two polls`);

      assert.match(await page.evaluate(() => window.__status), c.status);
      assert.equal(await roleText(page, 'jobs-badge'), String(COUNT));
      assert.equal(await roleText(page, 'jobs-more'), `Showing latest 8 jobs of ${COUNT} total`);
      const shown = await page.$$eval('[data-role="recent-job"] [data-role="job-content"]', (ns) => ns.map((n) => n.textContent));
      assert.equal(shown.length, 8);
      assert.equal(shown[0], c.top);
      assert.equal(await roleText(page, 'service-pill'), ' Print Service Active ');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
