// The person's path through the website against the terminal's, on loopback in one run: a
// relay serving web/, two agents admitting it, and headless Chromium (Debian's) driving two
// pages through their own controls; beside it `moravine send` -> `moravine receive`.
//
//   node bench/site_flow.mjs [--moravine PATH] [--mib N] [--rounds N] [--upload-sweep]
//
// Defaults: build/release/src/moravine, 1024 MiB, 3 rounds. A site round runs from pressing
// "Get a code" to the browser's download holding the whole file, the receiving page typing the
// code as soon as it shows; "cached" uploads into the sending agent's cache, "live" streams
// through it. A terminal round runs from starting `send` (which hashes the file first) to
// `receive` ending. Printed per round and as the median: MB/s (1 MB = 1,048,576 bytes) and
// the CPU seconds of each process (relay, sending agent, receiving agent, Chromium's whole
// process tree; send and receive) during the round; then the ratio site/terminal.
//
// --upload-sweep also times the page's upload alone (uploadFile of web/upload.js, as the page
// calls it) into the sending agent for several part sizes and numbers of parts in flight.

import { spawn } from 'node:child_process';
import { randomFillSync, createHash } from 'node:crypto';
import { createReadStream, mkdtempSync, openSync, writeSync, closeSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'tests/browser/package.json'))('playwright-core');

const MiB = 1024 * 1024;
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const moravine = resolve(option('moravine', join(root, 'build/release/src/moravine')));
const mib = Number(option('mib', '1024'));
const rounds = Number(option('rounds', '3'));
const sweep = args.includes('--upload-sweep');
const limitMs = Number(option('limit-s', '300')) * 1000;
const ticks = 100; // clock ticks per second in /proc/<pid>/stat

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// CPU seconds used so far by each process whose pid is given, and by every descendant of `tree`.
function cpuOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticks;
  } catch {
    return 0;
  }
}

function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i += 1) for (const [child, parent] of parents) if (parent === out[i]) out.push(child);
  return out;
}

// Chromium's processes: this script's descendants that are not moravine.
function chromiumCpu() {
  const isChromium = (pid) => {
    try {
      return /chrom/.test(readFileSync(`/proc/${pid}/comm`, 'utf8'));
    } catch {
      return false;
    }
  };
  return new Map(descendants(process.pid).filter(isChromium).map((p) => [p, cpuOf(p)]));
}

function treeDelta(before, after) {
  let sum = 0;
  for (const [pid, cpu] of after) sum += cpu - (before.get(pid) || 0);
  return sum;
}

// A child process with its output lines; `line(prefix)` waits for the first line so starting.
function start(argv, cwd) {
  const child = spawn(argv[0], argv.slice(1), { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let err = '';
  let buffered = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      lines.push(buffered.slice(0, at));
      buffered = buffered.slice(at + 1);
      for (const w of [...waiters]) w();
    }
  });
  child.stderr.on('data', (d) => {
    err = (err + d).slice(-20000);
  });
  const exited = new Promise((done) => child.on('exit', (code) => done(code)));
  const line = (prefix) =>
    new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`no ${prefix} line from ${argv[1]}: ${err}`)), limitMs);
      const look = () => {
        const found = lines.find((l) => l.startsWith(prefix));
        if (found === undefined) return false;
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(look), 1);
        done(found.slice(prefix.length));
        return true;
      };
      waiters.push(look);
      look();
    });
  return { child, line, lines, exited, errText: () => err };
}

function randomFile(path, bytes) {
  const fd = openSync(path, 'w');
  const chunk = Buffer.alloc(16 * MiB);
  for (let left = bytes; left > 0; left -= chunk.length) {
    randomFillSync(chunk);
    writeSync(fd, chunk, 0, Math.min(left, chunk.length));
  }
  closeSync(fd);
}

async function digest(path) {
  const hash = createHash('sha256');
  for await (const c of createReadStream(path, { highWaterMark: 4 * MiB })) hash.update(c);
  return hash.digest('hex');
}

function freePort() {
  return 20000 + Math.floor(Math.random() * 20000);
}

const dir = mkdtempSync(join(tmpdir(), 'site-flow-'));
const source = join(dir, 'payload.bin');
const size = mib * MiB;
randomFile(source, size);
const sourceDigest = await digest(source);
console.log(`file: ${mib} MiB of random bytes in ${dir}; moravine ${moravine}`);

const httpAddress = `127.0.0.1:${freePort()}`;
const site = `http://${httpAddress}`;
const relay = start([moravine, 'relay', '--tcp', '0', '--udp', '0', '--http', httpAddress, '--key', join(dir, 'relay.key'),
  '--site-root', join(root, 'web')], dir);
const relayAddress = `/ip4/127.0.0.1/tcp/${await relay.line('RELAY_ADDR=/ip4/127.0.0.1/tcp/')}`;
async function startAgent(name, listen) {
  const p = start([moravine, 'agent', '--relay', relayAddress, '--coordinator', site, '--listen', listen,
    '--data', join(dir, name), '--site', site], dir);
  await p.line('PEER=');
  return { name, listen, p };
}

// A fresh agent on the same address, without the cache files the last one kept: the upload
// sweep would otherwise fill the disk with a copy of the file per setting. The other agent is
// restarted too, since it would try its connection to the killed one first.
async function restartAgent(agent) {
  agent.p.child.kill('SIGKILL');
  await agent.p.exited;
  rmSync(join(dir, agent.name, 'uploads'), { recursive: true, force: true });
  Object.assign(agent, await startAgent(agent.name, agent.listen));
}

async function restartAgents() {
  for (const agent of agents) await restartAgent(agent);
}

const agents = [];
for (const name of ['sending', 'receiving']) agents.push(await startAgent(name, `127.0.0.1:${freePort()}`));
const [sending, receiving] = agents;

const browser = await chromium.launch({ executablePath: process.env.MORAVINE_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'], headless: true });

async function openPage(agent) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${site}/?agent=${agent.listen}`);
  await page.locator('body[data-agent="connected"]').waitFor({ timeout: limitMs });
  return page;
}

function snapshot() {
  return {
    relay: cpuOf(relay.child.pid),
    sending: cpuOf(sending.p.child.pid),
    receiving: cpuOf(receiving.p.child.pid),
    chromium: chromiumCpu(),
  };
}

function cpuText(before, after) {
  return `relay ${(after.relay - before.relay).toFixed(2)}, sending agent ${(after.sending - before.sending).toFixed(2)}, ` +
    `receiving agent ${(after.receiving - before.receiving).toFixed(2)}, chromium ${treeDelta(before.chromium, after.chromium).toFixed(2)} CPU-s`;
}

async function siteRound(live) {
  const sender = await openPage(sending);
  const receiver = await openPage(receiving);
  await sender.locator('#send-files').setInputFiles(source);
  if (live) await sender.locator('#opt-live').check();
  const before = snapshot();
  const started = performance.now();
  await sender.locator('#send-start').click();
  const code = sender.locator('#send-code');
  await code.waitFor({ state: 'visible', timeout: limitMs });
  await receiver.locator('#receive-code').fill((await code.textContent()).trim());
  await receiver.locator('#receive-code').press('Enter');
  await receiver.locator('#offer').waitFor({ state: 'visible', timeout: limitMs });
  let download;
  try {
    [download] = await Promise.all([
      receiver.waitForEvent('download', { timeout: limitMs }),
      receiver.locator('#receive-download').click(),
    ]);
  } catch (err) {
    const text = async (page, id) => page.locator(id).textContent({ timeout: 1000 }).catch(() => '?');
    throw new Error(`no download: ${err.message}\nreceiver: ${await text(receiver, '#receive-status')} / ${await text(receiver, '#receive-error')}` +
      `\nsender: ${await text(sender, '#send-status')} / ${await text(sender, '#send-error')}` +
      `\nsending agent: ${sending.p.errText().slice(-2000)}\nreceiving agent: ${receiving.p.errText().slice(-2000)}`);
  }
  const saved = await download.path();
  const elapsed = (performance.now() - started) / 1000;
  const after = snapshot();
  if (!saved) throw new Error(`download failed: ${await download.failure()}`);
  const path = await receiver.locator('#receive-status').getAttribute('data-path');
  const route = (await receiver.locator('#receive-route').textContent()).trim();
  if (statSync(saved).size !== size || (await digest(saved)) !== sourceDigest) throw new Error('saved bytes differ');
  await download.delete();
  await sender.context().close();
  await receiver.context().close();
  if (!live) await restartAgents();
  return { rate: size / MiB / elapsed, seconds: elapsed, cpu: cpuText(before, after), note: `${route}, saved via ${path}` };
}

async function terminalRound() {
  const out = join(dir, 'received');
  rmSync(out, { recursive: true, force: true });
  const before = { relay: cpuOf(relay.child.pid) };
  const started = performance.now();
  const send = start([moravine, 'send', '--file', source, '--relay', relayAddress, '--coordinator', site,
    '--key', join(dir, 'sender.key')], dir);
  const code = await send.line('CODE=');
  // The receiver's own CPU time, as its shell counts its finished child.
  const receive = start(['bash', '-c', '"$@" >/dev/null; s=$?; times; exit $s', '_', moravine, 'receive', '--code', code,
    '--relay', relayAddress, '--coordinator', site, '--out', out, '--key', join(dir, 'receiver.key')], dir);
  const status = await receive.exited;
  const elapsed = (performance.now() - started) / 1000;
  const sendCpu = cpuOf(send.child.pid);
  const relayCpu = cpuOf(relay.child.pid) - before.relay;
  send.child.kill('SIGKILL');
  await send.exited;
  if (status !== 0) throw new Error(`receive failed: ${receive.errText()}`);
  // `times` prints the shell's own user and system time, then its children's.
  const [user, system] = [...(receive.lines[1] || '').matchAll(/(\d+)m([\d.]+)s/g)].map((m) => Number(m[1]) * 60 + Number(m[2]));
  const saved = join(out, 'payload.bin');
  if ((await digest(saved)) !== sourceDigest) throw new Error('received bytes differ');
  return { rate: size / MiB / elapsed, seconds: elapsed,
    cpu: `relay ${relayCpu.toFixed(2)}, send ${sendCpu.toFixed(2)}, receive ${(user + system).toFixed(2)} CPU-s`, note: '' };
}

async function uploadSweep() {
  const page = await openPage(sending);
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bench-file';
    document.body.append(input);
  });
  await page.locator('#bench-file').setInputFiles(source);
  console.log('upload into the sending agent alone (uploadFile of web/upload.js):');
  for (const parts of [4, 8, 16, 32]) {
    for (const inFlight of [1, 2, 4, 8]) {
      const before = snapshot();
      const seconds = await page.evaluate(async ([p, n]) => {
        const { uploadFile } = await import('./upload.js');
        const file = document.getElementById('bench-file').files[0];
        const t0 = performance.now();
        await uploadFile(file, { live: false, parts: p * 1024 * 1024, inFlight: n }, { onCode() {}, onProgress() {} });
        return (performance.now() - t0) / 1000;
      }, [parts, inFlight]);
      const after = snapshot();
      await restartAgents();
      console.log(`  ${String(parts).padStart(2)} MiB parts, ${inFlight} in flight: ${(size / MiB / seconds).toFixed(1).padStart(7)} MB/s` +
        `  (sending agent ${(after.sending - before.sending).toFixed(2)}, chromium ${treeDelta(before.chromium, after.chromium).toFixed(2)} CPU-s)`);
    }
  }
  await page.context().close();
}

function report(name, results) {
  for (const [i, r] of results.entries()) {
    console.log(`  ${name} round ${i + 1}: ${r.rate.toFixed(1)} MB/s in ${r.seconds.toFixed(2)} s; ${r.cpu}${r.note ? `; ${r.note}` : ''}`);
  }
  const m = median(results.map((r) => r.rate));
  console.log(`${name}: median ${m.toFixed(1)} MB/s`);
  return m;
}

try {
  if (sweep) await uploadSweep();
  const cached = [];
  const live = [];
  const terminal = [];
  // Alternated, so that all three see the same machine.
  for (let i = 0; i < rounds; i += 1) {
    cached.push(await siteRound(false));
    live.push(await siteRound(true));
    terminal.push(await terminalRound());
  }
  const t = report('send -> receive', terminal);
  const c = report('site, cached', cached);
  const l = report('site, live', live);
  console.log(`site/terminal: cached ${(c / t).toFixed(2)}, live ${(l / t).toFixed(2)}`);
} finally {
  await browser.close().catch(() => {});
  for (const a of agents) a.p.child.kill('SIGKILL');
  relay.child.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
