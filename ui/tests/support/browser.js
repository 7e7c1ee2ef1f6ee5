// Debian's Chromium driven by playwright-core against the built page; never a browser download.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fake_bridge.js';

export const CHROMIUM = process.env.KP_CHROMIUM ?? '/usr/bin/chromium';
// Nothing but the test's own 127.0.0.1 server is asked for anything: no background or update
// traffic, no look-ups for translation, autofill, safe browsing or hints, and every host name
// fails to resolve. Chromium keeps only the last --disable-features, so playwright-core's own
// list is repeated in this one.
const DISABLED_FEATURES = [
  // playwright-core's
  'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
  'SuppressFullscreenFromUnfocusedView', 'ThirdPartyStoragePartitioning',
  'AvoidCorsURLLoaderRestartOnRedirect', 'OptimizationHints', 'NetworkTimeServiceQuerying',
  'AimEnabled', 'PreconnectToSearch',
  // look-ups of outside hosts
  'Translate', 'AutofillServerCommunication', 'CertificateTransparencyComponentUpdater',
  'DialMediaRouteProvider', 'OptimizationGuideModelDownloading', 'OptimizationHintsFetching',
  'InterestFeedContentSuggestions', 'SafeBrowsingEnhancedProtection', 'SegmentationPlatform',
];
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--no-default-browser-check',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
  '--disable-client-side-phishing-detection',
  '--disable-domain-reliability',
  '--disable-breakpad',
  '--metrics-recording-only',
  '--no-pings',
  '--dns-prefetch-disable',
  `--disable-features=${DISABLED_FEATURES.join(',')}`,
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

// One browser profile per call; close() removes it.
export async function openBrowser({ width = 1200, height = 900 } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'kp-page-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: { width, height },
    // Times of day and dates in one known form.
    locale: 'en-US',
    timezoneId: 'UTC',
    timeout: 30_000,
  });
  // Waits are on states; the limit only ends a test whose state never comes.
  context.setDefaultTimeout(60_000);
  return {
    context,
    close: async () => {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A new page with the fake bridge (or none when bridge is null), recording every request,
// console line and script error. Navigation waits until the page's start-up has settled.
// With clock, the page's timers and Date are under the test's control from the first script
// on: nothing that waits on a timer runs until the test moves the clock (page.clock.runFor).
// With dialogs, blocking dialogs are answered by dialogs.answer(dialog) (true accepts) and
// their texts are kept in dialogs.seen; without, any dialog counts as an error.
export async function openPage(context, origin, bridge = {}, { clock = null, dialogs = null } = {}) {
  const page = await context.newPage();
  const requests = [];
  const consoleLines = [];
  const errors = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('console', (message) => consoleLines.push(message.text()));
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('dialog', (dialog) => {
    if (dialogs) {
      dialogs.seen.push({ type: dialog.type(), message: dialog.message() });
      (dialogs.answer(dialog) ? dialog.accept() : dialog.dismiss()).catch(() => {});
      return;
    }
    errors.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  if (clock) {
    // Installed a little earlier, so that pausing at the start time is never a step back.
    await page.clock.install({ time: new Date(clock.getTime() - 60_000) });
    await page.clock.pauseAt(clock);
  }
  if (bridge) await page.addInitScript(installFakeBridge, bridge);
  await page.goto(`${origin}/`, { waitUntil: 'load' });
  await page.waitForSelector('[data-section="HeaderBar"]');
  return { page, requests, consoleLines, errors };
}

// Waits a bounded time for something the page reports asynchronously (console lines, events).
export async function waitUntil(predicate, describe, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) assert.fail(describe());
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
