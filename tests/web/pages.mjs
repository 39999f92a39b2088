// The website in real browsers: two browser contexts, each page talking to its own agent,
// move files from one to the other the way a person would.
//
// node pages.mjs SCENARIO SITE_URL AGENT_A AGENT_B WORK_DIR [EXTRA...]
//   SITE_URL  the relay's coordinator address serving web/ ("http://127.0.0.1:PORT")
//   AGENT_A   the sending agent ("127.0.0.1:PORT"), AGENT_B the receiving one
//   WORK_DIR  a scratch folder for generated and saved files
//   EXTRA     sender-gone: the sending agent's process id; to-disk: a code and the file it
//             offers; lying-sender: a code whose sender's digest does not match its bytes
// Scenarios: file, folder, live, wrong-code, no-agent, sender-gone, to-disk, lying-sender,
// drop-folder, empty-file.

import { auditLog } from '../browser/audit.mjs';
import { artifactPath, check, checkEqual, runChecks } from '../browser/browser.mjs';
import { spawnSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { createReadStream, mkdirSync, readFileSync, readdirSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';

const [scenario, siteURL, agentA, agentB, workDir, ...extra] = process.argv.slice(2);
const MiB = 1024 * 1024;
// Bounds on waits that normally end in seconds; they only keep a broken run from hanging.
const transferLimitMs = 150000;
const stepLimitMs = 30000;

function randomFile(path, size) {
  const chunk = Buffer.alloc(Math.min(size, 16 * MiB));
  const parts = [];
  for (let left = size; left > 0; left -= chunk.length) {
    randomFillSync(chunk);
    parts.push(Buffer.from(chunk.subarray(0, Math.min(left, chunk.length))));
  }
  writeFileSync(path, Buffer.concat(parts, size));
}

function digest(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

// The digest of a file too large to read at once.
async function streamedDigest(path) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(path, { highWaterMark: 4 * MiB })) hash.update(chunk);
  return hash.digest('hex');
}

function filesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out.push(relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}

async function openPage(browser, agent, { width = 1100, height = 900, permissions = [] } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true, permissions });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/Failed to load resource|ERR_CONNECTION_REFUSED|net::/.test(msg.text()))
      problems.push(`console: ${msg.text()}`);
  });
  await page.goto(`${siteURL}/?agent=${agent}`);
  return { page, problems };
}

async function waitForAgent(page) {
  await page.locator('body[data-agent="connected"]').waitFor({ timeout: stepLimitMs });
}

// Offers what `pick` chooses on the sending page; returns the code shown.
async function offer(page, pick, options = {}) {
  await waitForAgent(page);
  await pick();
  await page.locator('#send-start').waitFor({ state: 'visible', timeout: stepLimitMs });
  if (options.compress) await page.locator('#opt-compress').check();
  if (options.live) await page.locator('#opt-live').check();
  if (options.keyboard) {
    checkEqual(await page.evaluate(() => document.activeElement.id), 'send-start', 'focus after choosing');
    await page.keyboard.press('Enter');
  } else {
    await page.locator('#send-start').click();
  }
  const code = page.locator('#send-code');
  await code.waitFor({ state: 'visible', timeout: stepLimitMs });
  const shown = (await code.textContent()).trim();
  check(/^\d{3} \d{3}$/.test(shown), `the code is shown as two groups of three digits: ${shown}`);
  return shown;
}

// Types the code on the receiving page (as read out, with its space) and looks it up.
async function lookUp(page, code) {
  await waitForAgent(page);
  await page.locator('#receive-code').fill(code);
  await page.locator('#receive-code').press('Enter');
}

// Downloads what the receiving page found; returns the saved path and the route shown.
async function downloadTo(page, path, { keyboard = false } = {}) {
  await page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
  if (keyboard) {
    checkEqual(await page.evaluate(() => document.activeElement.id), 'receive-download', 'focus after finding');
  }
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: transferLimitMs }),
    keyboard ? page.keyboard.press('Enter') : page.locator('#receive-download').click(),
  ]);
  await download.saveAs(path);
  const failure = await download.failure();
  check(failure === null, `the browser saved the download: ${failure}`);
  const route = (await page.locator('#receive-route').textContent()).trim();
  check(/^Route: (Direct|Relay)$/.test(route), `the page shows the route: ${route}`);
  await page.locator('#receive-status[data-state="done"]').waitFor({ timeout: stepLimitMs });
  checkEqual(await page.locator('#receive-status').getAttribute('data-path'), 'disk', 'saved straight to disk');
  return { suggested: download.suggestedFilename(), route };
}

function noProblems(...pages) {
  for (const p of pages) check(p.problems.length === 0, p.problems.join('\n'));
}

const scenarios = {
  // One 200 MiB file, sent in parallel parts, saved byte for byte under its name; both pages
  // driven from the keyboard.
  async file(browser) {
    const source = join(workDir, 'holiday-video.bin');
    randomFile(source, 200 * MiB);
    const sender = await openPage(browser, agentA);
    const receiver = await openPage(browser, agentB);
    await sender.page.screenshot({ path: artifactPath('website-start.png'), fullPage: true });
    // The file input takes focus and opens the chooser with the space bar. On a busy machine
    // headless Chromium once opened no chooser for the press (not reproduced since), so the press
    // is repeated while none has opened; focus staying on the input is what the page answers for.
    const pickByKeyboard = async () => {
      const page = sender.page;
      await page.locator('#send-files').focus();
      const opened = page.waitForEvent('filechooser', { timeout: stepLimitMs });
      let chooser = null;
      opened.then((c) => (chooser = c), () => {});
      for (let press = 0; press < 3 && !chooser; ++press) {
        checkEqual(await page.evaluate(() => document.activeElement.id), 'send-files', 'focus on the file input');
        await page.keyboard.press('Space');
        await Promise.race([opened.catch(() => {}), new Promise((done) => setTimeout(done, 5000).unref())]);
      }
      await (await opened).setFiles(source);
    };
    const code = await offer(sender.page, pickByKeyboard, { keyboard: true });
    await sender.page.locator('#send-status[data-state="done"]').waitFor({ timeout: transferLimitMs });
    check((await sender.page.locator('#send-error').isHidden()), 'no send error');
    await sender.page.screenshot({ path: artifactPath('website-send.png'), fullPage: true });

    await lookUp(receiver.page, code);
    await receiver.page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
    checkEqual((await receiver.page.locator('#offer-name').textContent()).trim(), 'holiday-video.bin', 'offered name');
    checkEqual((await receiver.page.locator('#offer-size').textContent()).trim(), '210 MB', 'offered size');
    checkEqual((await receiver.page.locator('#offer-compressed').textContent()).trim(), 'no', 'compressed');
    const saved = join(workDir, 'saved.bin');
    const got = await downloadTo(receiver.page, saved, { keyboard: true });
    checkEqual(got.suggested, 'holiday-video.bin', 'saved under the offered name');
    checkEqual(statSync(saved).size, 200 * MiB, 'saved size');
    checkEqual(digest(saved), digest(source), 'saved bytes');
    await receiver.page.screenshot({ path: artifactPath('website-receive.png'), fullPage: true });

    // The same screens on a phone-sized window.
    await receiver.page.setViewportSize({ width: 390, height: 844 });
    await receiver.page.screenshot({ path: artifactPath('website-receive-phone.png'), fullPage: true });
    await sender.page.setViewportSize({ width: 390, height: 844 });
    await sender.page.screenshot({ path: artifactPath('website-send-phone.png'), fullPage: true });
    const overflow = await receiver.page.evaluate(() => document.documentElement.scrollWidth > innerWidth);
    check(!overflow, 'nothing runs off the side of a phone-sized window');
    noProblems(sender, receiver);
  },

  // A folder of several files, compressed: the download untars into the same files.
  async folder(browser) {
    const folder = join(workDir, 'Project notes');
    mkdirSync(join(folder, 'drafts', 'old'), { recursive: true });
    const files = {
      'readme.txt': Buffer.from('Notes for the trip.\n'.repeat(5000)),
      'drafts/chapter one.md': Buffer.from('# Chapter one\n' + 'Words and more words. '.repeat(40000)),
      'drafts/old/figure.bin': null,
      'empty.txt': Buffer.alloc(0),
      'data.bin': null,
    };
    for (const [name, bytes] of Object.entries(files)) {
      const path = join(folder, name);
      if (bytes) writeFileSync(path, bytes);
      else randomFile(path, name === 'data.bin' ? 24 * MiB + 123 : 3 * MiB);
      utimesSync(path, new Date('2024-05-01T10:00:00Z'), new Date('2024-05-01T10:00:00Z'));
    }
    const sender = await openPage(browser, agentA);
    const receiver = await openPage(browser, agentB);
    await waitForAgent(sender.page);
    const code = await offer(sender.page, () => sender.page.locator('#send-folder').setInputFiles(folder), {
      compress: true,
    });
    await sender.page.locator('#send-status[data-state="done"]').waitFor({ timeout: transferLimitMs });
    await lookUp(receiver.page, code.replace(' ', '-'));
    await receiver.page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
    checkEqual((await receiver.page.locator('#offer-name').textContent()).trim(), 'Project notes.tar', 'offered name');
    check(
      (await receiver.page.locator('#offer-compressed').textContent()).startsWith('yes'),
      'the offer says it is compressed',
    );
    const saved = join(workDir, 'saved.tar');
    const got = await downloadTo(receiver.page, saved);
    checkEqual(got.suggested, 'Project notes.tar', 'saved under the archive name');
    const out = join(workDir, 'untarred');
    mkdirSync(out);
    const tar = spawnSync('tar', ['-xf', saved, '-C', out]);
    checkEqual(tar.status, 0, `tar -xf: ${tar.stderr}`);
    const want = Object.keys(files).map((name) => join('Project notes', name)).sort();
    checkEqual(JSON.stringify(filesUnder(out)), JSON.stringify(want), 'files in the archive');
    for (const name of want) {
      checkEqual(digest(join(out, name)), digest(join(workDir, name)), `bytes of ${name}`);
      checkEqual(statSync(join(out, name)).mtimeMs, Date.parse('2024-05-01T10:00:00Z'), `time of ${name}`);
    }

    // The page's own download link: the browser follows it without an Origin, and the agent
    // serves the code the page looked up.
    const [direct] = await Promise.all([
      receiver.page.waitForEvent('download', { timeout: transferLimitMs }),
      receiver.page.locator('#receive-direct').click(),
    ]);
    const viaLink = join(workDir, 'saved-via-link.tar');
    await direct.saveAs(viaLink);
    check((await direct.failure()) === null, 'the browser saved the linked download');
    checkEqual(direct.suggestedFilename(), 'Project notes.tar', 'the link saves under the archive name');
    checkEqual(digest(viaLink), digest(saved), 'the link saves the same bytes');
    noProblems(sender, receiver);
  },

  // One file streamed live: the sender's upload waits for the receiver, then both finish.
  async live(browser) {
    const source = join(workDir, 'live.bin');
    randomFile(source, 200 * MiB);
    const sender = await openPage(browser, agentA, { permissions: ['clipboard-read', 'clipboard-write'] });
    const receiver = await openPage(browser, agentB);
    const code = await offer(sender.page, () => sender.page.locator('#send-files').setInputFiles(source), {
      live: true,
    });
    // The copy button puts the bare digits on the clipboard.
    await sender.page.locator('#copy-code').click();
    await sender.page.locator('#copy-code', { hasText: 'Copied' }).waitFor({ timeout: stepLimitMs });
    checkEqual(await sender.page.evaluate(() => navigator.clipboard.readText()), code.replace(' ', ''), 'copied code');
    await lookUp(receiver.page, code);
    const saved = join(workDir, 'saved-live.bin');
    const got = await downloadTo(receiver.page, saved);
    checkEqual(got.suggested, 'live.bin', 'saved under the offered name');
    checkEqual(digest(saved), digest(source), 'saved bytes');
    await sender.page.locator('#send-status[data-state="done"]').waitFor({ timeout: transferLimitMs });
    noProblems(sender, receiver);
  },

  // A code nobody offered: the page shows what the agent answered.
  async 'wrong-code'(browser) {
    const receiver = await openPage(browser, agentB, { width: 390, height: 844 });
    // As a local tool asks: with the agent's own origin, which the agent admits.
    const reply = await fetch(`http://${agentB}/api/session/000001`, { headers: { Origin: `http://${agentB}` } });
    checkEqual(reply.status, 404, 'the agent refuses an unknown code');
    const agentText = (await reply.json()).error;
    check(agentText.length > 0, 'the agent gives a reason');
    await lookUp(receiver.page, ' 000 002 ');
    const error = receiver.page.locator('#receive-error');
    await error.waitFor({ state: 'visible', timeout: stepLimitMs });
    checkEqual((await error.textContent()).trim(), `The agent reports: ${agentText}`, 'error shown');
    check(await receiver.page.locator('#offer').isHidden(), 'no offer shown');
    await receiver.page.screenshot({ path: artifactPath('website-wrong-code.png'), fullPage: true });
    // Fewer than six digits never reach the agent.
    await lookUp(receiver.page, '12 34');
    checkEqual((await error.textContent()).trim(), 'A code has six digits.', 'short code');
    noProblems(receiver);
  },

  // No agent at the address: the page says how to start one, and keeps looking until the
  // test starts an agent there (after this script prints HINT_SHOWN).
  async 'no-agent'(browser) {
    const { page, problems } = await openPage(browser, agentA);
    const hint = page.locator('#agent-missing');
    await hint.waitFor({ state: 'visible', timeout: stepLimitMs });
    const text = (await hint.textContent()).replace(/\s+/g, ' ');
    check(text.includes('moravine agent'), 'the hint names the agent command');
    check(text.includes('Run moravine with no argument'), 'the hint names the launcher');
    check(text.includes(agentA), 'the hint names the address tried');
    const origin = new URL(siteURL).origin;
    check(
      text.includes(`--coordinator ${origin} --site ${origin}`),
      "the hint gives this site's origin as the coordinator and for --site",
    );
    checkEqual(await page.locator('body').getAttribute('data-agent'), 'missing', 'agent state');
    check(await page.locator('#receive-find').isDisabled(), 'receiving waits for the agent');
    await page.screenshot({ path: artifactPath('website-no-agent.png'), fullPage: true });
    console.log('HINT_SHOWN');

    await page.locator('body[data-agent="connected"]').waitFor({ timeout: transferLimitMs });
    check(await hint.isHidden(), 'the hint goes once the agent answers');
    check(await page.locator('#receive-find').isEnabled(), 'receiving is possible then');
    check(await page.locator('#receive-error').isHidden(), 'no error was shown for the wait');
    check(problems.length === 0, problems.join('\n'));
  },

  // The sender's agent goes away in the middle of a download: a clear failure, not a hang.
  async 'sender-gone'(browser) {
    // Half of a 64 MiB file reaches the sending agent; the rest never will.
    const size = 64 * MiB;
    // Uploaded as a local tool does it, with the agent's own origin.
    const asTool = { Origin: `http://${agentA}` };
    const begun = await fetch(`http://${agentA}/api/upload`, {
      method: 'POST',
      headers: asTool,
      body: JSON.stringify({ name: 'half.bin', size, wireSize: size, segments: 2 }),
    });
    checkEqual(begun.status, 201, 'upload begun');
    const code = (await begun.json()).code;
    const half = Buffer.alloc(size / 2, 7);
    const part = await fetch(`http://${agentA}/api/upload/${code}?offset=0`, {
      method: 'PUT',
      headers: asTool,
      body: half,
    });
    checkEqual(part.status, 200, 'first half uploaded');

    const receiver = await openPage(browser, agentB);
    await lookUp(receiver.page, code);
    await receiver.page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
    const [download] = await Promise.all([
      receiver.page.waitForEvent('download', { timeout: transferLimitMs }),
      receiver.page.locator('#receive-download').click(),
    ]);
    await receiver.page.locator('#receive-status[data-received]').waitFor({ timeout: transferLimitMs });
    process.kill(Number(extra[0]), 'SIGKILL');
    await expectFailedDownload(receiver.page, download);
    await receiver.page.screenshot({ path: artifactPath('website-sender-gone.png'), fullPage: true });
    noProblems(receiver);
  },

  // A large file saved straight to disk: the browser's own download writes it as it comes, the
  // page shows the route and the progress, and the page's memory stays flat.
  async 'to-disk'(browser) {
    const [code, source] = extra;
    const size = statSync(source).size;
    const receiver = await openPage(browser, agentB);
    const cdp = await receiver.page.context().newCDPSession(receiver.page);
    await cdp.send('Performance.enable');
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { metrics } = await cdp.send('Performance.getMetrics');
      return metrics.find((m) => m.name === 'JSHeapUsedSize').value;
    };
    await lookUp(receiver.page, code);
    await receiver.page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
    const before = await heap();
    const [download] = await Promise.all([
      receiver.page.waitForEvent('download', { timeout: transferLimitMs }),
      receiver.page.locator('#receive-download').click(),
    ]);
    // The heap while the bytes flow, sampled until the page reports the end.
    let peak = before;
    const done = receiver.page.locator('#receive-status[data-state]');
    const deadline = Date.now() + transferLimitMs;
    while (!(await done.count()) && Date.now() < deadline) {
      const { metrics } = await cdp.send('Performance.getMetrics');
      peak = Math.max(peak, metrics.find((m) => m.name === 'JSHeapUsedSize').value);
      await receiver.page.waitForTimeout(200);
    }
    checkEqual(await done.getAttribute('data-state'), 'done', 'the page reports the download done');
    const saved = await download.path();
    check(saved !== null, `the browser saved the download: ${await download.failure()}`);
    const after = await heap();
    console.log(`JS heap: before ${(before / MiB).toFixed(1)} MiB, peak ${(peak / MiB).toFixed(1)} MiB, ` +
      `after ${(after / MiB).toFixed(1)} MiB, for ${(size / MiB).toFixed(0)} MiB saved`);
    const limit = 64 * MiB;
    check(before < limit && peak < limit && after < limit, `the page's heap stays under 64 MiB`);
    checkEqual(await receiver.page.locator('#receive-status').getAttribute('data-path'), 'disk', 'the path taken');
    checkEqual(download.suggestedFilename(), source.split('/').pop(), 'saved under the offered name');
    checkEqual(statSync(saved).size, size, 'saved size');
    checkEqual(await streamedDigest(saved), await streamedDigest(source), 'saved bytes');
    const route = (await receiver.page.locator('#receive-route').textContent()).trim();
    check(/^Route: (Direct|Relay)$/.test(route), `the page shows the route: ${route}`);
    const status = (await receiver.page.locator('#receive-status').textContent()).trim();
    check(status.startsWith('Saved '), `the page says it saved the file: ${status}`);
    noProblems(receiver);
  },

  // A sender whose digest does not match its bytes: every byte but the last reaches the
  // browser, whose download then fails instead of ending as a complete-looking file.
  async 'lying-sender'(browser) {
    const receiver = await openPage(browser, agentB);
    await lookUp(receiver.page, extra[0]);
    await receiver.page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
    const [download] = await Promise.all([
      receiver.page.waitForEvent('download', { timeout: transferLimitMs }),
      receiver.page.locator('#receive-download').click(),
    ]);
    await expectFailedDownload(receiver.page, download);
    noProblems(receiver);
  },
};


// A folder dropped on the Send card, as a file manager drops it: the browser's own drag data
// (the debugging protocol's drag events with the folder's path), which the page reads through
// the entries of the DataTransfer.
async function dropOn(page, selector, paths) {
  const cdp = await page.context().newCDPSession(page);
  const box = await page.locator(selector).boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  await cdp.detach();
}

Object.assign(scenarios, {
  // A folder dropped on the page, with an empty file and an empty folder inside, arrives as
  // the same files.
  async 'drop-folder'(browser) {
    const folder = join(workDir, 'Dropped');
    mkdirSync(join(folder, 'inner', 'deeper'), { recursive: true });
    mkdirSync(join(folder, 'nothing here'));
    const files = { 'a.txt': 'first file\n', 'inner/b.bin': null, 'inner/deeper/c.txt': 'third\n', 'empty.txt': '' };
    for (const [name, text] of Object.entries(files)) {
      if (text === null) randomFile(join(folder, name), 2 * MiB + 5);
      else writeFileSync(join(folder, name), text);
    }
    const sender = await openPage(browser, agentA);
    const receiver = await openPage(browser, agentB);
    const code = await offer(sender.page, () => dropOn(sender.page, '#send', [folder]));
    checkEqual((await sender.page.locator('#send-summary').textContent()).trim(), '4 files · 2.1 MB', 'what was dropped');
    await sender.page.locator('#send-status[data-state="done"]').waitFor({ timeout: transferLimitMs });
    await lookUp(receiver.page, code);
    await receiver.page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
    checkEqual((await receiver.page.locator('#offer-name').textContent()).trim(), 'Dropped.tar', 'offered name');
    const saved = join(workDir, 'dropped.tar');
    await downloadTo(receiver.page, saved);
    const out = join(workDir, 'untarred-drop');
    mkdirSync(out);
    const tar = spawnSync('tar', ['-xf', saved, '-C', out]);
    checkEqual(tar.status, 0, `tar -xf: ${tar.stderr}`);
    const want = Object.keys(files).map((name) => join('Dropped', name)).sort();
    checkEqual(JSON.stringify(filesUnder(out)), JSON.stringify(want), 'files in the archive');
    for (const name of Object.keys(files)) {
      checkEqual(digest(join(out, 'Dropped', name)), digest(join(folder, name)), `bytes of ${name}`);
    }
    noProblems(sender, receiver);
  },

  // A file of no bytes at all goes through like any other and is saved empty.
  async 'empty-file'(browser) {
    const source = join(workDir, 'nothing.txt');
    writeFileSync(source, '');
    const sender = await openPage(browser, agentA);
    const receiver = await openPage(browser, agentB);
    const code = await offer(sender.page, () => sender.page.locator('#send-files').setInputFiles(source));
    await sender.page.locator('#send-status[data-state="done"]').waitFor({ timeout: transferLimitMs });
    await lookUp(receiver.page, code);
    await receiver.page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
    checkEqual((await receiver.page.locator('#offer-size').textContent()).trim(), '0 bytes', 'offered size');
    const saved = join(workDir, 'saved-nothing.txt');
    const got = await downloadTo(receiver.page, saved);
    checkEqual(got.suggested, 'nothing.txt', 'saved under the offered name');
    checkEqual(statSync(saved).size, 0, 'saved size');
    noProblems(sender, receiver);
  },

  // The accessibility audit (WCAG 2.1 A and AA, axe-core) of every screen a person meets, on a
  // wide and a phone-sized window; the keyboard reaches every control; status changes are
  // announced. Every violation is listed with its rule and element.
  async audit(browser) {
    const log = new auditLog();
    const source = join(workDir, 'audit.bin');
    randomFile(source, MiB);
    for (const [width, height, size] of [[1100, 900, 'wide'], [390, 844, 'phone']]) {
      const missing = await openPage(browser, '127.0.0.1:1', { width, height });
      await missing.page.locator('#agent-missing').waitFor({ state: 'visible', timeout: stepLimitMs });
      await log.take(missing.page, `${size}, agent missing`);
      await missing.page.context().close();

      const sender = await openPage(browser, agentA, { width, height });
      const receiver = await openPage(browser, agentB, { width, height });
      await waitForAgent(sender.page);
      await log.take(sender.page, `${size}, send: choose`);
      await sender.page.locator('summary').click();
      await log.take(sender.page, `${size}, agent address open`);
      const code = await offer(sender.page, async () => {
        await sender.page.locator('#send-files').setInputFiles(source);
        await log.take(sender.page, `${size}, send: ready`);
      });
      await log.take(sender.page, `${size}, send: code shown`);
      await sender.page.locator('#send-status[data-state="done"]').waitFor({ timeout: transferLimitMs });
      await log.take(sender.page, `${size}, send: done`);

      await waitForAgent(receiver.page);
      await lookUp(receiver.page, '12');
      await log.take(receiver.page, `${size}, receive: short code`);
      await lookUp(receiver.page, '000 003');
      await receiver.page.locator('#receive-error').waitFor({ state: 'visible', timeout: stepLimitMs });
      await log.take(receiver.page, `${size}, receive: unknown code`);
      await lookUp(receiver.page, code);
      await receiver.page.locator('#offer').waitFor({ state: 'visible', timeout: stepLimitMs });
      await log.take(receiver.page, `${size}, receive: offer`);
      await downloadTo(receiver.page, join(workDir, `audit-${size}.bin`));
      await log.take(receiver.page, `${size}, receive: saved`);
      noProblems(sender, receiver);
      await sender.page.context().close();
      await receiver.page.context().close();
    }
    console.log(`audited: ${log.screens.join('; ')}`);
    check(log.lines.length === 0, `accessibility violations:\n${log.report()}`);

    // Every control is reached with Tab alone, in reading order.
    const { page } = await openPage(browser, agentA);
    await waitForAgent(page);
    const reached = [];
    for (let i = 0; i < 12; i += 1) {
      await page.keyboard.press('Tab');
      reached.push(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName.toLowerCase()));
    }
    const wanted = ['send-files', 'send-folder', 'receive-code', 'receive-find', 'summary'];
    for (const id of wanted) check(reached.includes(id), `Tab reaches ${id}: ${reached.join(', ')}`);
    // What changes without the user's doing is announced: statuses politely, failures at once.
    for (const id of ['send-status', 'receive-status', 'agent-state', 'receive-route', 'send-code']) {
      const live = await page.evaluate((i) => {
        const e = document.getElementById(i);
        return e.getAttribute('aria-live') || (e.getAttribute('role') === 'status' ? 'polite' : null) ||
          (e.closest('[aria-live]') ? e.closest('[aria-live]').getAttribute('aria-live') : null);
      }, id);
      check(live === 'polite', `#${id} is announced when it changes: ${live}`);
    }
    for (const id of ['send-error', 'receive-error']) {
      checkEqual(await page.locator(`#${id}`).getAttribute('role'), 'alert', `#${id} is announced at once`);
    }
  },
});

// The browser's download ended failed, and the page says so and lets the user try again.
async function expectFailedDownload(page, download) {
  const failure = await download.failure();
  check(failure !== null, 'the browser marks the download failed');
  await page.locator('#receive-status[data-state="failed"]').waitFor({ timeout: transferLimitMs });
  const error = (await page.locator('#receive-error').textContent()).trim();
  check(/broke off|ended after|went away/.test(error), `the failure says what happened: ${error}`);
  check(await page.locator('#receive-download').isEnabled(), 'the user may try again');
  checkEqual(await page.locator('#receive-status').getAttribute('data-path'), 'disk', 'the path taken');
}

check(scenario in scenarios, `unknown scenario ${scenario}`);
await runChecks(scenarios[scenario]);
