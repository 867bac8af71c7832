// What the browser tests share: their checks and waits, free loopback ports, the processes
// they start (stopped when the test ends), and playwright-core with Debian's chromium (a
// missing one skips the test with status 77).
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const require = createRequire(import.meta.url);
export const binDir = process.env.TN_BINARY_DIR;
export const chromiumPath = process.env.TN_CHROMIUM || '/usr/bin/chromium';
if (!binDir) { console.error('TN_BINARY_DIR is not set'); process.exit(1); }

// playwright-core's chromium, or the test skips itself.
export function loadChromium() {
  let chromium;
  try { ({ chromium } = require('playwright-core')); } catch (e) {
    console.log('SKIP: playwright-core is not installed (scripts/bootstrap.sh --test installs it)');
    process.exit(77);
  }
  if (!fs.existsSync(chromiumPath)) { console.log('SKIP: no chromium at ' + chromiumPath); process.exit(77); }
  return chromium;
}

const children = [];
let failures = 0;
export const failed = () => failures;
export function fail(what) { failures++; console.log('FAIL ' + what); }
export function check(ok, what) {
  if (ok) console.log('ok   ' + what);
  else fail(what);
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try { const v = await fn(); if (v) return v; } catch (e) { /* not yet */ }
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await sleep(100);
  }
}
export function freePort(host) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, host, () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
export const listening = (port, host = '127.0.0.1') => new Promise((r) => {
  const s = net.connect(port, host, () => { s.end(); r(true); });
  s.on('error', () => r(false));
});
// A program whose output is kept (child.output); stopped when the test ends.
export function run(program, args, name) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.label = name;
  children.push(child);
  return child;
}
export function cleanUp() { for (const c of children) { try { c.kill('SIGTERM'); } catch (e) { /* gone */ } } }
process.on('exit', cleanUp);

// Runs the test's main and exits with its status; on an error, the programs' last output.
export function finish(main) {
  main().then(() => {
    cleanUp();
    console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
    process.exit(failures ? 1 : 0);
  }).catch((e) => {
    console.log('FAIL ' + e.stack);
    for (const c of children) console.log(`---- ${c.label} ----\n${c.output.slice(-3000)}`);
    cleanUp();
    process.exit(1);
  });
}

// The index server on a free loopback port: its child, its port and its server link.
export async function startIndexServer() {
  const port = await freePort('127.0.0.1');
  const child = run(`${binDir}/indexd/trellis-index`, ['--port', String(port), '--bind', '127.0.0.1'], 'index');
  await until(() => listening(port), 'the index server listens');
  return { child, port, link: `tnd4://|server|127.0.0.1|${port}|` };
}

// Opens the page of the client that runs in `dir` on `port` as its owner does: a second
// `trellisnode --open` asks the client for a fresh launch page (an owner-only file in its
// directory), which sends the browser on to a one-time address that gives it its session.
export async function openPage(page, dir, port) {
  const file = path.join(dir, 'page-open.html');
  await until(async () => {
    const opener = run(`${binDir}/src/trellisnode`, ['--dir', dir, '--open'], 'opener');
    const status = await new Promise((r) => opener.on('exit', r));
    return status === 1 && opener.output.includes('already running') && fs.existsSync(file);
  }, 'the running client writes its launch page');
  await page.goto('file://' + file);
  await until(() => page.url() === `http://127.0.0.1:${port}/`, 'the launch address opens the page');
  await page.waitForLoadState();
}
