// Driving the built page in tests: a fixed start time on the page's clock, settling after the
// fake bridge has answered, and reading what the page called and shows.
import { openPage } from './browser.js';

// 12:00:00 UTC; the browser's zone is UTC, so the page shows times of day from 12:00:00 PM.
export const START_TIME = new Date('2026-12-16T12:00:00Z');

// Lets every answered call run on: one task turn drains all pending promise reactions, and the
// fake bridge answers through promises only.
export async function settle(page) {
  for (let i = 0; i < 2; i += 1) {
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(0);
        }),
    );
  }
}

// Moves the page's clock on by ms (its timers fire on the way) and lets the page react.
export async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

// A page on the controlled clock with the fake bridge, settled after its start-up.
export async function startPage(context, origin, bridge, options = {}) {
  const opened = await openPage(context, origin, bridge, { clock: START_TIME, ...options });
  await settle(opened.page);
  return opened;
}

export const invokes = (page, command) =>
  page.evaluate(
    (name) => window.__korvanaCalls.filter((c) => c.kind === 'invoke' && (name == null || c.command === name)),
    command ?? null,
  );

export const commandNames = (page) =>
  page.evaluate(() => window.__korvanaCalls.map((c) => (c.kind === 'invoke' ? c.command : `listen:${c.event}`)));

export const callCount = async (page, command) => (await invokes(page, command)).length;

// The config objects sent by save_config so far, in call order.
export const savedConfigs = async (page) => (await invokes(page, 'save_config')).map((c) => c.args.config);

export const notifications = (page) => page.evaluate(() => window.__notifications);

export const answer = (page, command, reply) => page.evaluate(([c, a]) => window.__korvanaAnswer(c, a), [command, reply]);

export async function release(page, command, count) {
  await page.evaluate(([c, n]) => window.__korvanaRelease(c, n ?? Infinity), [command, count ?? null]);
  await settle(page);
}

// Text of the element with data-role, or null when it is not shown.
export const roleText = (page, role) =>
  page.evaluate((r) => document.querySelector(`[data-role="${r}"]`)?.textContent ?? null, role);

export const isShown = async (page, selector) => (await page.$(selector)) !== null;

// A loaded machine can be slow to lay the page out; a test waits for the state it needs, with a
// generous overall limit, never for a short clock.
export const STATE_LIMIT_MS = 60_000;

// Polls from the test's side: the page's own timers are under the test's clock.
export async function waitForState(page, check, arg, what) {
  const deadline = Date.now() + STATE_LIMIT_MS;
  for (;;) {
    if (await page.evaluate(check, arg)) return;
    if (Date.now() > deadline) throw new Error(`the page never reached the state: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Clicks once the element is on screen and enabled.
export async function click(page, selector) {
  await waitForState(
    page,
    (sel) => {
      const node = document.querySelector(sel);
      return node !== null && node.getClientRects().length > 0 && !node.disabled;
    },
    selector,
    `${selector} shown and enabled`,
  );
  await page.click(selector, { timeout: STATE_LIMIT_MS });
  await settle(page);
}

// Replaces a field's text the way typing does, one input event per character.
export async function typeInto(page, selector, text) {
  await page.fill(selector, '');
  await page.type(selector, text);
  await settle(page);
}

export async function choose(page, selector, value) {
  await page.selectOption(selector, value);
  await settle(page);
}

// Replies shared by the suites.
export const OK_SAVE = { success: true };
export const DOMAIN = 'https://pos.example.com';
export const KEY = 'key-0123456789';

export function completeConfig(extra = {}) {
  return {
    domainUrl: DOMAIN,
    key: KEY,
    printerName: 'POS80',
    printerMappings: { Kitchen: { printerName: 'POS80', isThermal: true } },
    openDrawerAfterPrint: false,
    drawerPin: false,
    ...extra,
  };
}

export function printersReply(printers, localPrinters) {
  return {
    success: true,
    printers: printers.map((p) => p.apiPrinter),
    localPrinters,
    mappedPrinters: printers,
  };
}

// One PrinterMatch the way the native side builds it.
export function match(apiPrinter, suggested, localPrinters) {
  return {
    apiPrinter: { printing_choice: 'directPrint', ...apiPrinter },
    suggestedLocalPrinter: suggested,
    matchType: suggested == null ? 'none' : 'exact',
    allLocalOptions: localPrinters,
  };
}
