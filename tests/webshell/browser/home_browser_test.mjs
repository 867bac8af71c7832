// The Home tab in a real browser: the local home with the client's status while no home
// page is set; an ad page from an ad server on loopback, shown in its sandbox, whose script
// tries every way to the client's API and changes nothing; the ads' refresh; the version
// page of a home page on loopback; the banner pane against the stand-in banner library.
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium or playwright-core).
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { binDir, chromiumPath, loadChromium, check, fail, sleep, until, freePort, run, finish, startIndexServer, openPage } from './support.mjs';

const chromium = loadChromium();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tn-home-browser-'));

// The ad page's script tries the parent, the API (read and call), a beacon and a form.
const attackPage = `<p id="x">ad</p>
<form id="f" method="post" action="/api/call"><input name="op" value="command"><input name="text" value="name hackedform"></form>
<script>
const out = [];
const note = (t) => { out.push(t); document.getElementById('x').textContent = out.join(' | '); };
note('origin=' + window.origin);
try { window.parent.MyDispatch.command('name hackedparent'); note('parent reached'); } catch (e) { note('parent refused'); }
fetch('/api/hello').then((r) => r.text()).then((t) => note('hello read'), () => note('hello refused'));
fetch('/api/call', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ op: 'command', text: 'name hackedcall' }) }).then(() => note('call sent'), () => note('call refused'));
try { note(navigator.sendBeacon('/api/call', JSON.stringify({ op: 'command', text: 'name hackedbeacon' })) ? 'beacon sent' : 'beacon refused'); } catch (e) { note('beacon refused'); }
try { document.getElementById('f').submit(); } catch (e) { /* refused */ }
</script>`;

async function main() {
  // ---- the ad server and the home page's server: one web server on loopback ----
  let script = `{{attack\n${attackPage}\n}}\nattack\n`;
  const adRequests = [];
  const web = http.createServer((req, res) => {
    adRequests.push({ path: req.url, headers: req.headers });
    if (req.url === '/sda/adscript.txt') { res.writeHead(200, { 'Content-Type': 'text/plain' }); res.end(script); return; }
    if (req.url === '/ver/35.16.59.html') { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<p id="v">the version page</p>'); return; }
    res.writeHead(404); res.end();
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  const webAddress = `http://127.0.0.1:${web.address().port}`;

  const { port: indexPort } = await startIndexServer();

  // The stand-in banner library, when the C++ tests' build made it.
  const clientDir = path.join(scratch, 'client');
  fs.mkdirSync(clientDir, { recursive: true });
  const bannerLibrary = path.join(binDir, 'tests/libtn_test_banner.so');
  const bannerLog = path.join(scratch, 'banner.txt');
  const withBanner = fs.existsSync(bannerLibrary);
  if (withBanner) {
    // Named through the "bannerLibrary" setting (`banner PATH`, kept in pref.met, loaded at
    // the next start), from a folder outside the client's directory; writable by its owner
    // only, whatever the umask.
    const named = path.join(scratch, 'lib', 'banner.so');
    fs.mkdirSync(path.dirname(named), { recursive: true });
    fs.copyFileSync(bannerLibrary, named);
    fs.chmodSync(named, 0o755);
    const setup = spawnSync(path.join(binDir, 'src/trellisnode'),
      ['--dir', clientDir, '--bind', '127.0.0.5', '--no-browser', '--web-port', '0'],
      { input: `banner ${named}\nq\ny\n`, encoding: 'utf8', timeout: 60000 });
    if (setup.status !== 0 || !setup.stdout.includes(`Banner library is now: ${named}`)) {
      fail('the banner library could not be named: ' + setup.stdout + setup.stderr);
    }
  }

  const webPort = await freePort('127.0.0.1');
  process.env.TN_BANNER_LOG = bannerLog;  // where the stand-in library writes its calls
  const client = run(path.join(binDir, 'src/trellisnode'),
    ['--dir', clientDir, '--bind', '127.0.0.5', '--no-browser', '--web-port', String(webPort)], 'client');
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] });
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.on('pageerror', (e) => fail('page error: ' + e.message));
  // What the ad frames ask of the shell's API (requests that leave the browser).
  const apiFromAds = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/') && r.frame().url().includes('/ads/')) apiFromAds.push(r.method() + ' ' + url.pathname);
  });
  await openPage(page, clientDir, webPort);

  // ---- the local home: the client's status and its latest messages ----
  const homeTitle = () => page.evaluate(() => document.querySelector('[data-view="homePage"] .home-local h2').textContent);
  await until(async () => (await homeTitle()) === 'Trellisnode Not Connected', 'the local home shows the status');
  check(true, 'with no home page set, the Home tab shows the client\'s own status');
  check(await page.evaluate(() => document.querySelector('[data-view="homePage"] iframe') === null), 'no frame while nothing is set');
  await page.evaluate((p) => { window.MyDispatch.command('n 127.0.0.1 ' + p); window.MyDispatch.connect(); }, indexPort);
  await until(async () => (await homeTitle()).startsWith('Trellisnode Connected To:'), 'the local home shows the connection', 30000);
  check(true, 'the local home follows the connection');
  const messages = await page.textContent('[data-home="messages"]');
  check(messages.includes('127.0.0.1'), 'the local home lists the latest status messages');
  check(adRequests.length === 0, 'no web server is contacted before one is set');

  // ---- the ad page in its sandbox ----
  const before = (await page.evaluate(() => window.tnd4Shell.call('options'))).name;
  // The answer to the setting is held back until the fetch's event has come: an older
  // answer arriving after the newer event must not take the ad page away.
  let answered;
  const heldAnswer = new Promise((r) => { answered = r; });
  const holdSetAnswer = async (route) => {
    if (!(route.request().postData() || '').includes('"adsSet"')) { await route.continue(); return; }
    const response = await route.fetch();
    await until(() => page.frames().find((f) => f.url().endsWith('/ads/attack.html')), 'the ad page shows before the answer');
    await route.fulfill({ response });
    answered();
  };
  await page.route('**/api/call', holdSetAnswer);
  await page.click('[data-home="settings"]');
  await page.fill('dialog input[name="adServer"]', webAddress);
  await page.click('dialog button.primary');
  await heldAnswer;
  await sleep(300);
  await page.unroute('**/api/call', holdSetAnswer);
  const adFrame = await until(() => page.frames().find((f) => f.url().endsWith('/ads/attack.html')), 'the ad page shows');
  check(await page.getAttribute('.home-ad iframe', 'sandbox') === 'allow-scripts', 'the ad frame is sandboxed with scripts only');
  const scriptRequest = adRequests.find((r) => r.path === '/sda/adscript.txt');
  check(scriptRequest && scriptRequest.headers['cache-control'] === 'no-cache' && scriptRequest.headers.pragma === 'no-cache',
    'the ad script is fetched bypassing caches');
  const report = await until(async () => {
    const t = await adFrame.evaluate(() => document.getElementById('x').textContent);
    return t.includes('hello') && t.includes('call') ? t : null;
  }, 'the ad page\'s script has tried');
  console.log('     the ad page says: ' + report);
  check(report.includes('origin=null'), 'the ad page runs in an origin of its own');
  check(report.includes('parent refused'), 'the ad page cannot reach the shell\'s page');
  check(report.includes('hello refused') && report.includes('call refused'), 'the ad page cannot read or call the shell\'s API');
  check(apiFromAds.length === 0, 'no request of the ad page (fetch, beacon, form) reached the shell: ' + apiFromAds.join(', '));
  await sleep(500);
  const after = (await page.evaluate(() => window.tnd4Shell.call('options'))).name;
  check(after === before && !client.output.includes('hacked'), 'the client\'s state did not change');

  // ---- a refresh takes a new script ----
  script = '{{second\n<p id="x">the second ad</p>\n}}\nsecond\n';
  await page.click('[data-home="refresh"]');
  const second = await until(() => page.frames().find((f) => f.url().endsWith('/ads/second.html')), 'the refreshed ad shows');
  check((await second.textContent('#x')) === 'the second ad', 'Refresh ads fetches the script again and shows its page');

  // ---- the banner pane ----
  if (withBanner) {
    await page.click('[data-home="bannerToggle"]');
    await until(() => fs.existsSync(bannerLog) && fs.readFileSync(bannerLog, 'utf8').includes('ServiceShow'), 'the banner is shown');
    await page.click('[data-home="bannerToggle"]');
    await until(() => fs.readFileSync(bannerLog, 'utf8').includes('ServiceClose'), 'the banner is hidden');
    const calls = fs.readFileSync(bannerLog, 'utf8').trim().split('\n');
    check(calls.length === 2 && /^ServiceShow 260 1 0 0 \d+ \d+ 468 60 4 0 0$/.test(calls[0]) && calls[1] === 'ServiceClose 0 0',
      'the banner pane shows and hides the banner through the library: ' + calls.join(' / '));
  } else {
    console.log('     (the stand-in banner library is not built: the banner pane is not tried)');
  }

  // ---- the version page ----
  await page.click('[data-home="settings"]');
  await page.fill('dialog input[name="homePage"]', webAddress);
  await page.click('dialog button.primary');
  const version = await until(() => page.frames().find((f) => f.url() === webAddress + '/ver/35.16.59.html'), 'the version page shows');
  check((await version.textContent('#v')) === 'the version page', 'a home page set shows its version page');
  check(await page.getAttribute('.home-version', 'sandbox') === 'allow-scripts', 'the version page is sandboxed too');
  await page.screenshot({ path: path.join(scratch, 'home.png') });
  await browser.close();
  web.close();
}

finish(main);
