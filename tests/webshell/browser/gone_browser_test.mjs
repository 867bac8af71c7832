// The page when its client goes: the client killed under an open page, the page says the
// client is gone and its controls rest; the client started again on the same port, the page
// says plainly how to open it again (a new run's session), and opened so it works. Also a
// list scrolled down that gets a shorter one raises no script error.
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium or playwright-core).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binDir, chromiumPath, loadChromium, check, fail, until, freePort, run, finish, openPage } from './support.mjs';

const chromium = loadChromium();
const shots = path.join(binDir, 'webshell-screenshots');
fs.mkdirSync(shots, { recursive: true });
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tn-gone-browser-'));

async function main() {
  const dir = path.join(scratch, 'client');
  const webPort = await freePort('127.0.0.1');
  const startClient = () => run(path.join(binDir, 'src/trellisnode'),
    ['--dir', dir, '--bind', '127.0.0.6', '--no-browser', '--web-port', String(webPort)], 'client');
  let client = startClient();
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] });
  const page = await (await browser.newContext({ viewport: { width: 800, height: 600 } })).newPage();
  page.on('pageerror', (e) => fail('page error: ' + e.message));
  await openPage(page, dir, webPort);
  await page.waitForFunction(() => document.title.startsWith('Trellisnode'));

  // ---- a shorter list while scrolled down ----
  await page.click('[data-tab="Search"]');
  await page.evaluate(() => new Promise((done) => {
    const shell = window.tnd4Shell;
    const t = shell.tables.searchResults;
    const rows = (n) => Array.from({ length: n }, (_, i) => ({ k: 'k' + i, c: ['file ' + i, '1 KB', '', ''] }));
    const fill = (n) => { t.rows = new Map(rows(n).map((r) => [r.k, r])); t.order = [...t.rows.keys()]; };
    fill(600);
    shell.draw('searchResults');
    const body = shell.view('searchResults').querySelector('.body');
    body.scrollTop = body.scrollHeight;
    // As a stream event arrives: outside this call, where an error is the page's own.
    setTimeout(() => { fill(3); shell.draw('searchResults'); setTimeout(done, 100); }, 100);
  }));
  check(await page.evaluate(() => window.tnd4Shell.view('searchResults').querySelectorAll('.rows .row').length) <= 3,
    'a shorter list scrolled down to shows only its rows');

  // ---- the client killed under the page ----
  await page.click('[data-tab="Downloads"]');
  await page.evaluate(() => window.MyDispatch.command('dllink tnd4://|file|left-behind.bin|5000|0123456789abcdef0123456789abcdef|'));
  await until(() => page.evaluate(() => [...document.querySelectorAll('[data-view="dlView"] .row')].some((r) => r.textContent.includes('left-behind.bin'))),
    'the download shows');
  client.kill('SIGKILL');
  await until(() => page.evaluate(() => {
    const b = document.getElementById('goneBanner');
    return b && b.textContent.includes('not running');
  }), 'the page says the client is not running', 15000);
  check(true, 'the page says the client is gone');
  check(await page.evaluate(() => [...document.querySelectorAll('#toolbar button')].every((b) => b.disabled)),
    'the toolbar rests while the client is gone');
  check(await page.evaluate(() => !document.title.includes('Connected To')), 'the title no longer claims a connection');
  check(await page.evaluate(() => {
    const t = window.tnd4Shell.tables.dlView;
    const status = t.columns.indexOf('Status');
    return t.order.length === 1 && [...t.rows.values()].every((r) => r.c[status] === 'Stopped');
  }), 'the download no longer claims to transfer');
  await page.screenshot({ path: path.join(shots, 'gone.png') });

  // ---- started again on the same port: a new run, whose page is opened anew ----
  client = startClient();
  await until(() => page.evaluate(() => {
    const b = document.getElementById('goneBanner');
    return b && b.textContent.includes('trellisnode --open');
  }), 'the page says how to open it again', 20000);
  check(true, 'the page tells how to open the new run');
  await page.screenshot({ path: path.join(shots, 'gone-new-run.png') });
  await openPage(page, dir, webPort);
  await page.waitForFunction(() => document.title.startsWith('Trellisnode'));
  check(await page.evaluate(() => !document.getElementById('goneBanner')), 'the page opened again works, without the banner');
  await browser.close();
}

finish(main);
