// The launcher's control page in headless Chromium, against a running launcher whose agent
// child reaches a relay started by the test.
// Usage: node control_page.mjs <control page URL> <launcher data folder>

import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { auditLog } from './audit.mjs';
import { runChecks, check, checkEqual, artifactPath } from './browser.mjs';

const [pageURL, dataDir] = process.argv.slice(2);
const stopped = 'Agent stopped — press Run to connect.';
const running = 'Running — the Moravine website is connected.';

const text = (page, selector) => page.locator(selector).innerText();

async function waitForText(page, selector, wanted, timeout = 15000) {
  await page.waitForFunction(
    ([sel, want]) => document.querySelector(sel)?.innerText === want, [selector, wanted], { timeout });
}

async function buttonStates(page) {
  return page.evaluate(() => ['run', 'stop', 'clear'].map((id) => !document.getElementById(id).disabled));
}

await runChecks(async (browser) => {
  const page = await browser.newPage({ viewport: { width: 800, height: 900 } });
  // The accessibility audit (WCAG 2.1 A and AA) of each state the page shows.
  const audits = new auditLog();
  await page.goto(pageURL);
  await waitForText(page, '#status', stopped);
  await audits.take(page, 'stopped');

  checkEqual(await page.title(), 'Moravine Connect', 'title');
  const captions = [
    ['h1', 'Moravine'], ['.tagline', 'Private file transfer'],
    ['#connection-label', 'CONNECTION'], ['#cache-label', 'TEMPORARY CACHE'],
    ['#run', 'Run & open Moravine'], ['#stop', 'Stop agent'], ['#clear', 'Clear cache'],
    ['.note', 'Live transfers do not create a full disk copy. Stop the agent before manually clearing crash leftovers.'],
    ['footer', 'Moravine Connect · v1.4.0'],
  ];
  for (const [selector, want] of captions) checkEqual(await text(page, selector), want, `caption of ${selector}`);

  // The cache as the launcher measures it: one file of 1536 bytes, then a second one.
  await waitForText(page, '#cacheFiles', '1 cached file');
  checkEqual(await text(page, '#cacheSize'), '1.5 KB', 'size of one cached file');
  mkdirSync(join(dataDir, 'archives'), { recursive: true });
  writeFileSync(join(dataDir, 'archives', `${'b'.repeat(32)}.wire`), Buffer.alloc(1024 * 1024 - 1536));
  await waitForText(page, '#cacheFiles', '2 cached files');
  checkEqual(await text(page, '#cacheSize'), '1.0 MB', 'size of two cached files');

  for (const [bytes, want] of [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1572864, '1.5 MB'],
    [1048575, '1024.0 KB'], [5 * 1024 ** 4, '5.0 TB'], [2048 * 1024 ** 4, '2048.0 TB']]) {
    checkEqual(await page.evaluate((n) => formatBytes(n), bytes), want, `formatBytes(${bytes})`);
  }

  // Which buttons each state enables, from status documents the page is handed.
  const rows = [
    ['stopped', 2, [true, false, true]], ['stopped', 0, [true, false, false]],
    ['error', 1, [true, false, true]], ['error', 0, [true, false, false]],
    ['starting', 1, [false, true, false]], ['running', 1, [false, true, false]],
    ['stopping', 1, [false, false, false]],
  ];
  for (const [state, files, want] of rows) {
    const message = `state ${state} with ${files} files`;
    await page.route('**/status', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ cacheBytes: files * 10, cacheFiles: files, message, state }),
    }));
    await waitForText(page, '#status', message);
    checkEqual(JSON.stringify(await buttonStates(page)), JSON.stringify(want), `buttons in ${message}`);
    await page.unroute('**/status');
  }

  // The real thing: Run starts the agent, Stop ends it and the cache is cleared after it.
  await waitForText(page, '#status', stopped);
  await page.click('#run');
  await waitForText(page, '#status', running, 60000);
  checkEqual(JSON.stringify(await buttonStates(page)), JSON.stringify([false, true, false]), 'buttons while running');
  await audits.take(page, 'running');
  await page.screenshot({ path: artifactPath('control-page-running.png'), fullPage: true });
  await page.click('#stop');
  await waitForText(page, '#status', stopped, 20000);
  await waitForText(page, '#cacheFiles', '0 cached files');
  checkEqual(JSON.stringify(await buttonStates(page)), JSON.stringify([true, false, false]), 'buttons after stop');
  await page.screenshot({ path: artifactPath('control-page-stopped.png'), fullPage: true });

  // A phone-sized window keeps the column inside the screen.
  await page.setViewportSize({ width: 375, height: 740 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
  check(!overflow, 'the page scrolls sideways on a phone-sized window');
  await audits.take(page, 'phone, stopped');
  check(audits.lines.length === 0, `accessibility violations:\n${audits.report()}`);
  // Every enabled button is reached with Tab alone, and the status is announced when it changes.
  const enabled = await page.evaluate(() => [...document.querySelectorAll('button:enabled')].map((b) => b.id));
  const reached = [];
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => document.activeElement.id));
  }
  check(enabled.length > 0, 'a button is enabled while stopped');
  for (const id of enabled) check(reached.includes(id), `Tab reaches #${id}: ${reached.join(', ')}`);
  checkEqual(await page.locator('#status').getAttribute('aria-live'), 'polite', 'the status is announced');
  await page.screenshot({ path: artifactPath('control-page-phone.png'), fullPage: true });
});
