// Shared pieces of the page tests: the system's Chromium driven headless by playwright-core,
// an assertion that ends the script with a readable reason, and where artifacts go.
//
// A script is run by a C++ test (tests/support/browser_script.hpp) that starts the real
// processes first and passes their addresses as arguments. The script exits 0 when every
// check held; otherwise it prints the failed check and exits 1.

import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

// Debian's chromium; no browser is ever downloaded. Root needs --no-sandbox.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.MORAVINE_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox'],
    headless: true,
  });
}

export class CheckFailed extends Error {}

export function check(condition, message) {
  if (!condition) throw new CheckFailed(message);
}

export function checkEqual(actual, expected, what) {
  if (actual !== expected) {
    throw new CheckFailed(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}

// The folder for screenshots and other files a person may want to look at after a run.
export function artifactPath(name) {
  const dir = process.env.MORAVINE_ARTIFACTS || join(process.cwd(), 'artifacts');
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

// Runs `body(browser)` with a fresh browser, closes it whatever happens, and turns the outcome
// into the exit status. Every wait inside is bounded by playwright's own time limits.
export async function runChecks(body) {
  const browser = await launchBrowser();
  let status = 0;
  try {
    await body(browser);
    console.log('BROWSER_CHECKS=ok');
  } catch (err) {
    console.log(`BROWSER_CHECKS=failed: ${err instanceof CheckFailed ? err.message : err.stack || err}`);
    status = 1;
  } finally {
    await browser.close().catch(() => {});
  }
  process.exit(status);
}
