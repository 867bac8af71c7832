// The web shell in a real browser: Debian's chromium driven by playwright-core, with a real
// index server and two real clients on loopback (the sharer on 127.0.0.2, the fetcher, whose
// page is driven, on 127.0.0.3). Screenshots of every tab go to
// $TN_BINARY_DIR/webshell-screenshots. Exit status: 0 passed, 1 failed, 77 skipped (no
// chromium or no playwright-core).
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { binDir, chromiumPath, loadChromium, check, fail, sleep, until, freePort, listening, run, finish, openPage } from './support.mjs';

const chromium = loadChromium();
const shots = path.join(binDir, 'webshell-screenshots');
fs.mkdirSync(shots, { recursive: true });
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tn-browser-'));

async function main() {
  const indexPort = await freePort('127.0.0.1');
  const webPort = await freePort('127.0.0.1');
  const index = run(path.join(binDir, 'indexd/trellis-index'), ['--port', String(indexPort), '--bind', '127.0.0.1'], 'index');
  await until(() => new Promise((r) => { const s = net.connect(indexPort, '127.0.0.1', () => { s.end(); r(true); }); s.on('error', () => r(false)); }), 'the index server listens');
  const serverLink = `tnd4://|server|127.0.0.1|${indexPort}|`;

  // The sharer: a 3 MB file, sent at 300 KB/s so that its rows move for a while.
  const shareDir = path.join(scratch, 'to share');
  fs.mkdirSync(shareDir, { recursive: true });
  const fileName = 'sunrise-over-the-trellis.bin';
  const content = crypto.randomBytes(3 * 1024 * 1024);
  fs.writeFileSync(path.join(shareDir, fileName), content);
  const sharerPort = await freePort('127.0.0.1');
  const sharer = run(path.join(binDir, 'src/trellisnode'),
    ['--dir', path.join(scratch, 'sharer'), '--bind', '127.0.0.2', '--no-browser', '--web-port', String(sharerPort), serverLink], 'sharer');
  // The name before the login, so that the index server knows the sharer by it.
  sharer.stdin.write(`name sharerbob\na ${shareDir}\ndumax 0 300\nc\n`);

  const fetcherDir = path.join(scratch, 'fetcher');
  // The proxy test's target is the index server on loopback, never a public host.
  fs.mkdirSync(fetcherDir, { recursive: true });
  fs.writeFileSync(path.join(fetcherDir, 'proxy.conf'), `test_host=127.0.0.1\ntest_port=${indexPort}\n`);
  const fetcher = run(path.join(binDir, 'src/trellisnode'),
    ['--dir', fetcherDir, '--bind', '127.0.0.3', '--no-browser', '--web-port', String(webPort), '--connect', serverLink], 'fetcher');
  await until(() => fetcher.output.includes('Trellisnode Connected To'), 'the fetcher logs in');
  await until(() => sharer.output.includes('Trellisnode Connected To'), 'the sharer logs in');

  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.method() + ' ' + new URL(r.url()).pathname));
  page.on('pageerror', (e) => fail('page error: ' + e.message));
  const base = `http://127.0.0.1:${webPort}/`;
  // The token's answer is held back, as on a busy client: the title already shows the
  // connection, and a tab clicked then is shown.
  let helloSent;
  const helloGone = new Promise((r) => { helloSent = r; });
  const holdHello = async (route) => { await sleep(1500); await route.continue(); helloSent(); };
  await page.route('**/api/hello', holdHello);
  await openPage(page, fetcherDir, webPort);
  await page.waitForFunction(() => document.title.startsWith('Trellisnode Connected To:'));
  check(true, 'the page loads and shows the connection in its title');
  await page.click('[data-tab="Servers"]');
  check(await page.evaluate(() => document.querySelector('[data-page="Servers"]').classList.contains('on')),
    'a tab clicked while the page still waits for its token is shown');
  await helloGone;
  await page.unroute('**/api/hello', holdHello);
  const shot = async (tab) => {
    await page.click(`[data-tab="${tab}"]`);
    await sleep(200);
    await page.screenshot({ path: path.join(shots, tab + '.png') });
  };

  // ---- search and download from the page ----
  await page.click('[data-tab="Search"]');
  check(await page.$('[data-view="searchResults"] .empty') === null, 'no "no results" text before any search');
  // A search that finds nothing says so once the server has answered, in the client's words.
  await page.fill('#searchText', 'zzqxnothingmatches');
  await page.click('#searchForm button');
  const none = await page.waitForSelector('[data-view="searchResults"] .empty', { timeout: 20000 }).catch(() => null);
  check(none && (await none.textContent()) === 'No search results found.', 'an empty answer shows "No search results found."');
  const row = await until(async () => {
    await page.fill('#searchText', 'sunrise');
    await page.click('#searchForm button');
    return page.waitForSelector('[data-view="searchResults"] .row', { timeout: 2000 }).catch(() => null);
  }, 'a search result for the shared file', 60000);
  check((await row.textContent()).includes(fileName), 'the search result shows the file name');
  await shot('Search');

  // Copy link: the described link text, also shown as a status message.
  await row.click();
  await page.click('[data-view="searchResults"] [data-action="Copy link to Clipboard"]');
  const hash = await page.evaluate(() => window.tnd4Shell.selected.searchResults);
  const link = `<a href="tnd4://|file|${fileName}|${content.length}|${hash}|">${fileName}</a>`;
  await page.waitForFunction(() => window.MyDispatch.lastCopied !== '').catch(() => null);
  check(await page.evaluate(() => window.MyDispatch.lastCopied) === link, 'Copy link to Clipboard gives the file link text');
  check((await page.textContent('[data-view="msgBox"]')).includes(link), 'the copied link shows in the message box');

  const beforeDownload = requests.length;
  await row.dblclick();
  await page.click('[data-tab="Downloads"]');
  const seen = new Set();
  await until(async () => {
    const cells = await page.evaluate((h) => { const r = window.tnd4Shell.tables.dlView.rows.get(h); return r ? r.c : null; }, hash);
    if (cells) seen.add(cells.join('|'));
    return fs.existsSync(path.join(fetcherDir, 'incoming', fileName)) && fs.statSync(path.join(fetcherDir, 'incoming', fileName)).size === content.length;
  }, 'the download completes', 90000);
  const got = fs.readFileSync(path.join(fetcherDir, 'incoming', fileName));
  check(got.equals(content), 'the downloaded file is the shared one, byte for byte');
  check(seen.size >= 3, `the download's row moved live over the stream (${seen.size} states seen)`);
  // Clicking a row asks for its details; nothing else is asked while the rows move.
  const during = requests.slice(beforeDownload).filter((r) => r !== 'POST /api/view');
  check(during.length === 1 && during[0] === 'POST /api/call', 'no request but the download itself while the rows moved: ' + JSON.stringify(during));
  check(requests.filter((r) => r === 'GET /events').length === 1, 'one event stream, never polled');
  await shot('Downloads');

  // ---- cancel asks first ----
  const fakeHash = 'ab'.repeat(16);
  await page.evaluate(() => window.MyDispatch.command('dllink tnd4://|file|to-cancel.bin|5000|' + 'ab'.repeat(16) + '|'));
  const cancelRow = await page.waitForSelector(`[data-view="dlView"] .row[data-key="${fakeHash}"]`);
  await cancelRow.click();
  await page.click('[data-view="dlView"] [data-action="Cancel"]');
  const question = await page.textContent('dialog .question');
  check(question === 'Are you sure you want to cancel\nto-cancel.bin', 'cancel asks the string table\'s question with the name: ' + JSON.stringify(question));
  check(await page.textContent('dialog h3') === 'Confirm Cancel', 'the caption is the string table\'s "Confirm Cancel"');
  check(await page.evaluate(() => document.activeElement && document.activeElement.textContent) === 'No', 'the focus starts on No');
  await page.click('dialog button:has-text("Yes")');
  await page.waitForSelector(`[data-view="dlView"] .row[data-key="${fakeHash}"]`, { state: 'detached' });
  check(true, 'the cancelled download leaves the view');
  // With "verifyCancel" off, Cancel cancels without asking.
  await page.evaluate(() => window.tnd4Shell.call('dialogSaveOptions', { verifyCancel: false }));
  await page.evaluate(() => window.MyDispatch.command('dllink tnd4://|file|unasked.bin|5000|' + 'ae'.repeat(16) + '|'));
  const unasked = await page.waitForSelector(`[data-view="dlView"] .row[data-key="${'ae'.repeat(16)}"]`);
  await unasked.click();
  await page.click('[data-view="dlView"] [data-action="Cancel"]');
  await page.waitForSelector(`[data-view="dlView"] .row[data-key="${'ae'.repeat(16)}"]`, { state: 'detached' });
  check(await page.$('dialog') === null, 'with verifyCancel off the download is cancelled without a question');
  await page.evaluate(() => window.tnd4Shell.call('dialogSaveOptions', { verifyCancel: true }));

  // ---- texts are data ----
  const hostile = 'say"hi\\x</script><img src=x onerror=window.__pwned=1>.bin';
  await page.evaluate((name) => window.MyDispatch.command('dllink tnd4://|file|' + name + '|4000|' + 'cd'.repeat(16) + '|'), hostile);
  await page.waitForFunction((text) => document.querySelector('[data-view="msgBox"]').textContent.includes(text), 'Downloading: ' + hostile);
  check(await page.evaluate(() => window.__pwned === undefined), 'a status text with quotes, backslashes and tags shows as it was and runs nothing');

  // ---- MyDispatch.command('?') prints the help ----
  await page.evaluate(() => window.MyDispatch.command('?'));
  await page.waitForFunction(() => document.querySelector('[data-view="msgBox"]').textContent.includes('Commands: (optional arguments)'));
  check(true, "MyDispatch.command('?') prints the help lines in the message box");

  // ---- calls of a skin's script are done in the order they were made ----
  // The first call's request is held back on its way, as a slow network or a busy client would.
  let released;
  const firstGone = new Promise((r) => { released = r; });
  const holdFirst = async (route) => {
    const first = (route.request().postData() || '').includes('name order0');
    if (first) await sleep(700);
    await route.continue();
    if (first) released();
  };
  await page.route('**/api/call', holdFirst);
  await page.evaluate(async () => {
    window.MyDispatch.command('name order0');
    await window.MyDispatch.command('name order1');
  });
  await firstGone;
  await sleep(500);
  await page.unroute('**/api/call', holdFirst);
  const lastName = await page.evaluate(async () => (await window.tnd4Shell.call('options')).name);
  check(lastName === 'order1', 'MyDispatch calls made one after another take effect in that order: ' + lastName);

  // ---- an option saved to pref.met ----
  await page.screenshot({ path: path.join(shots, 'before-options.png') });
  await page.click('[data-do="optionsDlg"]');
  await page.fill('dialog input[name="name"]', 'webtester');
  await page.click('dialog button:has-text("Save")');
  await until(() => fs.readFileSync(path.join(fetcherDir, 'pref.met')).includes('webtester'), 'the name reaches pref.met');
  check(true, 'an option set in the dialog is saved to pref.met');
  // A good save closes the dialog.
  const closed = await page.waitForSelector('dialog[open]', { state: 'detached', timeout: 10000 }).then(() => true).catch(() => false);
  check(closed, 'the options dialog closes after a good save');

  // ---- friends and messages between the two clients' pages ----
  await page.click('[data-tab="Search"]');
  await page.selectOption('#searchType', 'Users');
  const userRow = await until(async () => {
    await page.fill('#searchText', 'sharerbob');
    await page.click('#searchForm button');
    return page.waitForSelector('[data-view="searchResults"] .row:has-text("sharerbob")', { timeout: 2000 }).catch(() => null);
  }, 'a user search finds the sharer', 30000);
  await userRow.click();
  await page.click('[data-view="searchResults"] [data-action="Add to friends"]');
  await page.selectOption('#searchType', '');
  await page.click('[data-tab="Friends"]');
  const friendRow = await page.waitForSelector('[data-view="friendList"] .row:has-text("sharerbob")');
  check(fs.existsSync(path.join(fetcherDir, 'friend.met')), 'the friend is saved to friend.met');
  await friendRow.click();
  await page.click('[data-view="friendList"] [data-action="Browse files"]');
  await page.waitForSelector(`[data-view="friendResults"] .row:has-text("${fileName}")`);
  check(true, "browsing a friend shows the friend's shared files");
  await page.click('[data-view="friendList"] [data-action="Send message"]');
  await page.waitForSelector('.session .session-title:has-text("sharerbob : Connected")');
  check(true, 'the message window is titled with the name and "Connected"');
  await page.fill('.session .session-input', 'hello from the page');
  await page.press('.session .session-input', 'Enter');
  const sharerPage = await context.newPage();
  await openPage(sharerPage, path.join(scratch, 'sharer'), sharerPort);
  await sharerPage.waitForSelector('.session .session-line.in:has-text("hello from the page")', { timeout: 20000 }).catch(async () => {
    // The message came before the page opened its stream: the window is there once asked.
    await sharerPage.evaluate(() => window.tnd4Shell.call('peerSessions'));
  });
  const sharerSessions = await sharerPage.evaluate(async () => (await window.tnd4Shell.call('peerSessions')).sessions);
  check(sharerSessions.length === 1 && sharerSessions[0].lines.some((l) => l.kind === 'in' && l.text === 'hello from the page'),
    'the other client receives the message');
  await sharerPage.evaluate((n) => window.tnd4Shell.call('peerSend', { session: n, text: 'hello back' }), sharerSessions[0].number);
  await page.waitForSelector('.session .session-line.in:has-text("hello back")');
  check(true, "the answer shows in the page's message window");
  const making = await page.$$eval('.session .session-line', (ls) => ls.filter((l) => l.textContent === 'Making Connection. Please wait...').length);
  check(making <= 1, `"Making Connection. Please wait..." shows once at most (${making})`);
  await page.screenshot({ path: path.join(shots, 'Friends.png') });
  // A reload shows the open windows at once, not at the next message.
  await page.reload();
  const back = await page.waitForSelector('.session .session-line.in:has-text("hello back")', { timeout: 5000 }).catch(() => null);
  check(back !== null, 'after a reload the message window is there with its lines');
  await sharerPage.close();

  // ---- pane sizes go to layout.dat ----
  const handle = await page.$('[data-splitter="bottom"]');
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + 200, box.y + 3);
  await page.mouse.down();
  await page.mouse.move(box.x + 200, box.y - 80, { steps: 5 });
  await page.mouse.up();
  const layoutPath = path.join(fetcherDir, 'layout.dat');
  const bottom = await until(() => fs.existsSync(layoutPath) && (JSON.parse(fs.readFileSync(layoutPath, 'utf8')).panes || {}).bottom, 'pane sizes reach layout.dat');
  check(bottom >= 230, 'the dragged pane size is kept in layout.dat (' + bottom + ')');

  // ---- about ----
  await page.click('[data-do="aboutDlg"]');
  const about = await page.textContent('dialog');
  check(about.includes('35.16.59') && /ID: \d+/.test(about), 'the about box shows 35.16.59 and the ID');
  await page.click('dialog button:has-text("OK")');

  // ---- a foreign page cannot drive the client ----
  const evilPort = await freePort('127.0.0.1');
  const evil = http.createServer((q, r) => {
    r.setHeader('Content-Type', 'text/html');
    r.end(`<form id=f method=post action="http://127.0.0.1:${webPort}/api/call" enctype="text/plain">
      <input name='{"op":"command","text":"name hacked","x":"' value='"}'></form>
      <script>
      fetch('http://127.0.0.1:${webPort}/api/call', {method:'POST', mode:'no-cors', body: JSON.stringify({op:'command', text:'name hacked'})});
      fetch('http://127.0.0.1:${webPort}/api/hello').then(r => r.text()).then(t => { document.title = 'stolen ' + t; }).catch(() => { document.title = 'blocked'; });
      setTimeout(() => document.getElementById('f').submit(), 300);
      </script>`);
  }).listen(evilPort, '127.0.0.1');
  const other = await context.newPage();
  await other.goto(`http://localhost:${evilPort}/`);
  await sleep(1500);
  check(!(await other.title()).startsWith('stolen'), 'a foreign page cannot read the token');
  const refused = await fetch(base + 'api/call', { method: 'POST', headers: { Origin: `http://localhost:${evilPort}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ op: 'command', text: 'name hacked' }) });
  check(refused.status === 401, 'a call without a session is refused (' + refused.status + ')');
  // The page opened in a browser the client did not send there: it says how to open the
  // client's page, and nothing can be read through it.
  const stranger = await (await browser.newContext({ viewport: { width: 800, height: 600 } })).newPage();
  await stranger.goto(base);
  const howTo = await stranger.textContent('#how-to-open');
  check(howTo.includes('trellisnode --open'), 'a browser without a session is told to run trellisnode --open');
  const readable = await stranger.evaluate(async () => Promise.all(['/api/hello', '/events', '/shell/shell.js'].map(
    async (p) => (await fetch(p)).status)));
  check(readable.every((s) => s === 401), 'a browser without a session reads nothing (' + readable.join(' ') + ')');
  await stranger.screenshot({ path: path.join(shots, 'HowToOpen.png') });
  await stranger.close();
  const prefs = fs.readFileSync(path.join(fetcherDir, 'pref.met'));
  check(!prefs.includes('hacked') && await page.evaluate(async () => (await window.tnd4Shell.call('options')).name) === 'webtester',
    'a foreign page cannot change the client (the name is still webtester)');
  await other.close();
  evil.close();

  // ---- a skin with CTRL cells: font, size and colours; updatePage moves the views ----
  const skinDir = path.join(fetcherDir, 'ui', 'Fixture');
  fs.mkdirSync(skinDir, { recursive: true });
  // Its own style sheet, relative to its folder, and its own receiver of the client's calls.
  fs.writeFileSync(path.join(skinDir, 'style.css'), 'body { border-top: 3px solid rgb(1, 2, 3); }');
  fs.writeFileSync(path.join(skinDir, 'index.html'), `<!doctype html><html><head><link rel="stylesheet" href="style.css">
    <script>window.skinHeard = { statusMsg: [], connected: [] };
    window.tnd4UI = { statusMsg(t) { skinHeard.statusMsg.push(t); }, connected(n) { skinHeard.connected.push(n); } };</script>
    <script src="/shell/shell.js" defer></script></head><body>
    <table><tr><td id="a" CTRL="dlView" font="Courier New" fontsize="12" colors="#112233,#445566" style="width:600px;height:200px"></td>
    <td id="b" style="width:400px;height:200px"></td></tr>
    <tr><td id="c" CTRL="msgBox" font="Georgia" colors="#ABCDEF,#000000"></td></tr></table></body></html>`);
  const chose = await page.evaluate(async () => (await window.tnd4Shell.call('skin', { name: 'Fixture' })).lines);
  check(JSON.stringify(chose) === JSON.stringify(['Skin will change when you restart the trellis.', 'The page shows the new skin when you reload it.']),
    'choosing a skin says it changes at the next start, and that a reload shows it: ' + JSON.stringify(chose));
  await page.reload();
  await page.waitForSelector('#a [data-view="dlView"]');
  const style = await page.evaluate(() => { const v = document.querySelector('#a [data-view="dlView"]'); return [v.style.fontFamily, v.style.fontSize, getComputedStyle(v).color, getComputedStyle(v).backgroundColor]; });
  check(style[0].includes('Courier New') && style[1] === '12pt' && style[2] === 'rgb(17, 34, 51)' && style[3] === 'rgb(68, 85, 102)',
    'a CTRL cell gives its view the font, size and colours: ' + JSON.stringify(style));
  const msgSize = await page.evaluate(() => document.querySelector('#c [data-view="msgBox"]').style.fontSize);
  check(msgSize === '8pt', 'a font without fontsize is 8 points');
  check(await page.evaluate(() => getComputedStyle(document.body).borderTopColor) === 'rgb(1, 2, 3)', "the skin's own style sheet, linked relative to its folder, is served");
  await page.waitForFunction(() => window.skinHeard.connected.length > 0, null, { timeout: 10000 }).catch(() => null);
  check(await page.evaluate(() => window.skinHeard.connected.join('|')) === 'Trellis index',
    "the skin's connected() hears of the link made before the page opened, once: " + await page.evaluate(() => window.skinHeard.connected.join('|')));
  await page.evaluate(() => window.MyDispatch.command('dllink tnd4://|file|skin-told.bin|4000|' + 'ef'.repeat(16) + '|'));
  await page.waitForFunction(() => window.skinHeard.statusMsg.some((t) => t.includes('skin-told.bin')), null, { timeout: 10000 }).catch(() => null);
  check(await page.evaluate(() => window.skinHeard.statusMsg.some((t) => t.includes('skin-told.bin'))), "a status message reaches the skin's statusMsg");
  check((await page.textContent('#c [data-view="msgBox"]')).includes('skin-told.bin'), '... and the message box too');
  await page.evaluate(() => { document.getElementById('a').removeAttribute('ctrl'); document.getElementById('b').setAttribute('CTRL', 'dlView'); window.MyDispatch.updatePage(); });
  check(await page.$('#b [data-view="dlView"]') !== null && await page.$('#a [data-view="dlView"]') === null, 'updatePage after the table changed moves the view to the new cell');
  await page.screenshot({ path: path.join(shots, 'skin-fixture.png') });
  await page.evaluate(async () => window.tnd4Shell.call('skin', { name: 'Default' }));
  await page.reload();
  await page.waitForSelector('[data-view="dlView"]', { state: 'attached' });

  for (const tab of ['Home', 'Servers', 'Shared', 'Chat', 'Test']) await shot(tab);

  // ---- the proxy dialog: a test through microsocks ----
  const socksPort = await freePort('127.0.0.1');
  run('microsocks', ['-i', '127.0.0.1', '-p', String(socksPort)], 'microsocks');
  await until(() => new Promise((r) => { const s = net.connect(socksPort, '127.0.0.1', () => { s.end(); r(true); }); s.on('error', () => r(false)); }), 'microsocks listens');
  await page.click('[data-do="proxyDlg"]');
  await page.check('dialog input[name="enabled"]');
  await page.selectOption('dialog select[name="protocol"]', 'SOCKSV5');
  await page.fill('dialog input[name="host"]', '127.0.0.1');
  await page.fill('dialog input[name="port"]', String(socksPort));
  await page.click('dialog button:has-text("Test")');
  const result = await page.waitForFunction(() => { const s = document.querySelector('dialog .proxy-status'); return s && s.dataset.result; }, null, { timeout: 20000 });
  check(await result.jsonValue() === 'Test was sucessful!', 'the proxy test through microsocks from the dialog succeeds');
  check(fs.readFileSync(path.join(fetcherDir, 'proxy.conf'), 'utf8').includes('SOCKSV5'), 'the proxy settings are saved to proxy.conf');
  await page.screenshot({ path: path.join(shots, 'proxy.png') });
  // Off again, so that the client's own connections go direct; Save closes the dialog.
  await page.uncheck('dialog input[name="enabled"]');
  await page.click('dialog button:has-text("Save")');
  await page.waitForSelector('dialog', { state: 'detached' });

  // ---- Exit stops the client; closing the page never does ----
  await page.close();
  await sleep(500);
  check(fetcher.exitCode === null, 'closing the page leaves the client running');
  const again = await context.newPage();
  await again.goto(base);
  await again.waitForSelector('[data-do="exit"]');
  const exitAsked = Date.now();
  await again.click('[data-do="exit"]');
  await until(() => fetcher.exitCode !== null, 'Exit stops the client', 60000);
  console.log(`     the client stopped ${Date.now() - exitAsked} ms after Exit`);
  console.log(fetcher.output.split('\n').filter((l) => l.includes('DBG')).join('\n'));
  check(fetcher.exitCode === 0, 'the client stopped in order after Exit');
  await browser.close();
  return index;
}

finish(main);
