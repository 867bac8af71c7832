// What the browser tests share: the programs under $TN_BINARY_DIR and chromium (a test
// exits 77, skipped, when chromium or playwright-core is missing), a scratch folder, child
// processes stopped at exit, counted checks, waits with a deadline, free loopback ports and
// the index server. Screenshots go to $TN_BINARY_DIR/webshell-screenshots.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
export const binDir = process.env.TN_BINARY_DIR;
export const chromiumPath = process.env.TN_CHROMIUM || '/usr/bin/chromium';
if (!binDir) { console.error('TN_BINARY_DIR is not set'); process.exit(1); }
export let chromium;
try { ({ chromium } = require('playwright-core')); } catch (e) {
  console.log('SKIP: playwright-core is not installed (scripts/bootstrap.sh --test installs it)');
  process.exit(77);
}
if (!fs.existsSync(chromiumPath)) { console.log('SKIP: no chromium at ' + chromiumPath); process.exit(77); }

export const shots = path.join(binDir, 'webshell-screenshots');
fs.mkdirSync(shots, { recursive: true });
export const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tn-browser-'));
export const children = [];
let failures = 0;

export function check(ok, what) {
  if (ok) { console.log('ok   ' + what); return; }
  failures++;
  console.log('FAIL ' + what);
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
export function run(program, args, name) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.label = name;
  children.push(child);
  return child;
}
export function listens(port, host = '127.0.0.1') {
  return new Promise((r) => { const s = net.connect(port, host, () => { s.end(); r(true); }); s.on('error', () => r(false)); });
}
// The index server on a free loopback port; its child and its server link.
export async function startIndexServer() {
  const port = await freePort('127.0.0.1');
  const child = run(path.join(binDir, 'indexd/trellis-index'), ['--port', String(port), '--bind', '127.0.0.1'], 'index');
  await until(() => listens(port), 'the index server listens');
  return { child, port, link: `tnd4://|server|127.0.0.1|${port}|` };
}
function cleanUp() {
  for (const c of children) { try { c.kill('SIGTERM'); } catch (e) { /* gone */ } }
}
process.on('exit', cleanUp);

// Runs the test and exits: 0 when every check passed, else 1 (with the children's output
// after an exception). The scratch folder is removed once the children have ended, and kept
// when a check failed.
export function finish(main) {
  main().then(async () => {
    const ended = children.filter((c) => c.exitCode === null && c.signalCode === null)
      .map((c) => new Promise((r) => c.once('exit', r)));
    cleanUp();
    await Promise.race([Promise.all(ended), sleep(10000)]);
    console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
    if (!failures) fs.rmSync(scratch, { recursive: true, force: true });
    process.exit(failures ? 1 : 0);
  }).catch((e) => {
    console.log('FAIL ' + e.stack);
    for (const c of children) console.log(`---- ${c.label} ----\n${c.output.slice(-3000)}`);
    cleanUp();
    process.exit(1);
  });
}
