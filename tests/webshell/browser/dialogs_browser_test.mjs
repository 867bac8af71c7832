// The page's dialogs as a first-time user meets them at 800x600, keyboard first: adding and
// removing a server, the options (checked whole, saved all or nothing, buttons in sight),
// a download's sources and the folder chooser. A real index server and two real clients on
// loopback (the sharer on 127.0.0.6, the fetcher, whose page is driven, on 127.0.0.7).
// Screenshots of each dialog, light and dark, go to $TN_BINARY_DIR/webshell-screenshots.
// Exit status: 0 passed, 1 failed, 77 skipped (no chromium or no playwright-core).
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binDir, chromiumPath, loadChromium, check, fail, sleep, until, freePort, run, finish, openPage, startIndexServer } from './support.mjs';

const chromium = loadChromium();
const shots = path.join(binDir, 'webshell-screenshots');
fs.mkdirSync(shots, { recursive: true });
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tn-dialogs-'));

// The open dialog's text of the field error under the input named `name`.
const fieldError = (page, name) => page.evaluate((n) => {
  const input = document.querySelector(`dialog[open] [name="${n}"]`);
  const error = input && document.getElementById(input.getAttribute('aria-describedby'));
  return error ? error.textContent : null;
}, name);
const dialogTitle = (page) => page.evaluate(() => { const d = document.querySelector('dialog[open] h3'); return d ? d.textContent : null; });
const focusedName = (page) => page.evaluate(() => document.activeElement && (document.activeElement.name || document.activeElement.textContent));

async function main() {
  const index = await startIndexServer();
  const shareDir = path.join(scratch, 'to share');
  fs.mkdirSync(shareDir, { recursive: true });
  const fileName = 'dialog-sources-test.bin';
  fs.writeFileSync(path.join(shareDir, fileName), crypto.randomBytes(2 * 1024 * 1024));
  // The sharer sends at 1 KB/s: the download keeps its source while the test looks.
  const sharer = run(path.join(binDir, 'src/trellisnode'),
    ['--dir', path.join(scratch, 'sharer'), '--bind', '127.0.0.6', '--no-browser', '--web-port', String(await freePort('127.0.0.1')), index.link], 'sharer');
  sharer.stdin.write(`name dialogsharer\na ${shareDir}\ndumax 0 1\nc\n`);
  const fetcherDir = path.join(scratch, 'fetcher');
  const webPort = await freePort('127.0.0.1');
  const fetcher = run(path.join(binDir, 'src/trellisnode'),
    ['--dir', fetcherDir, '--bind', '127.0.0.7', '--no-browser', '--web-port', String(webPort), '--connect', index.link], 'fetcher');
  await until(() => fetcher.output.includes('Trellisnode Connected To'), 'the fetcher logs in');
  await until(() => sharer.output.includes('Trellisnode Connected To'), 'the sharer logs in');

  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] });
  const context = await browser.newContext({ viewport: { width: 800, height: 600 }, colorScheme: 'light' });
  const page = await context.newPage();
  page.on('pageerror', (e) => fail('page error: ' + e.message));
  await openPage(page, fetcherDir, webPort);
  await page.waitForFunction(() => document.title.startsWith('Trellisnode Connected To:'));

  // ---- Add server: Enter submits, a refusal keeps the text and names the field ----
  await page.click('[data-do="addServerDlg"]');
  check(await focusedName(page) === 'address', 'the add-server dialog opens with the focus in the address field');
  await page.keyboard.type('127.0.0.300');
  await page.keyboard.press('Enter');
  check(await dialogTitle(page) === 'Add server', 'Enter on a bad address leaves the dialog open');
  check(await page.inputValue('dialog [name="address"]') === '127.0.0.300', 'the typed address is kept');
  check(/^Address: .*is not an IP address/.test(await fieldError(page, 'address')), 'the fault is named beside the address field: ' + await fieldError(page, 'address'));
  check(await page.getAttribute('dialog [name="address"]', 'aria-invalid') === 'true', 'the address field is marked invalid');
  await page.screenshot({ path: path.join(shots, 'dialog-add-server-error.png') });
  await page.fill('dialog [name="address"]', '127.0.0.1:70000');
  await page.keyboard.press('Enter');
  check(await page.inputValue('dialog [name="address"]') === '127.0.0.1' && await page.inputValue('dialog [name="port"]') === '70000',
    'an address typed with its port is split into the two fields');
  check((await fieldError(page, 'port') || '').startsWith('Port: "70000" is not a port'), 'a port out of range is named beside the port field');
  check(await focusedName(page) === 'port', 'the focus goes to the field to mend');
  // The client checks again whatever a page sends.
  const direct = await page.evaluate(() => window.tnd4Shell.call('dialogAddServer', { host: 'nowhere.invalid', port: '4661' }));
  check(direct.field === 'host' && /can't find the host/.test(direct.error), 'the client refuses a name it cannot find, naming the field: ' + direct.error);
  // A name that resolves: added, and its row is shown, chosen, on the Servers tab.
  await page.fill('dialog [name="address"]', 'localhost');
  await page.fill('dialog [name="port"]', '');
  await page.focus('dialog [name="address"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  const added = await page.waitForSelector('[data-view="serverView"] .row[data-key="127.0.0.1:4661"]', { timeout: 10000 }).catch(() => null);
  check(added !== null, '"localhost" without a port adds the row 127.0.0.1:4661');
  check(await page.evaluate(() => document.querySelector('[data-page="Servers"]').classList.contains('on')), 'the Servers tab shows the new row');
  check((await page.textContent('[data-view="msgBox"]')).includes('localhost (127.0.0.1:4661) added'), 'the message box says what was added');
  await page.click('[data-do="addServerDlg"]');
  await page.keyboard.type('127.0.0.1');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => { const d = document.querySelector('dialog[open] .out'); return d && d.textContent.includes('already'); });
  check((await fieldError(page, 'address')).includes('127.0.0.1:4661 is in the server list already'), 'adding it again says it is listed already');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  check(true, 'Escape closes the dialog');
  // Removed from the page, after a question answered with the keyboard.
  await page.click('[data-view="serverView"] .row[data-key="127.0.0.1:4661"]');
  await page.click('[data-view="serverView"] [data-action="Remove server"]');
  check((await page.textContent('dialog[open] p')).includes('127.0.0.1:4661'), 'removing asks first, naming the server');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-view="serverView"] .row[data-key="127.0.0.1:4661"]', { state: 'detached', timeout: 10000 });
  check(true, 'the server added without a port is removed from the page');

  // ---- Options: every field checked, all or nothing, buttons in sight ----
  const before = await page.evaluate(() => window.tnd4Shell.call('options'));
  await page.click('[data-do="optionsDlg"]');
  await page.waitForSelector('dialog[open] [name="port"]');
  const layout = await page.evaluate(() => {
    const d = document.querySelector('dialog[open]');
    const c = d.querySelector('.content');
    const rect = (s) => d.querySelector(s).getBoundingClientRect();
    return { save: rect('.buttons .primary').bottom, cancel: rect('.buttons button:last-child').bottom, dialog: d.getBoundingClientRect().bottom,
      scrolls: c.scrollHeight > c.clientHeight };
  });
  check(layout.save <= 600 && layout.cancel <= 600 && layout.dialog <= 600, 'Save and Cancel are in sight at 800x600: ' + JSON.stringify(layout));
  check(layout.scrolls, 'the options scroll inside the dialog');
  await page.screenshot({ path: path.join(shots, 'dialog-options.png') });
  await page.fill('dialog [name="name"]', 'dialogtester');
  await page.fill('dialog [name="port"]', '99999');
  await page.click('dialog button:has-text("Save")');
  check(await dialogTitle(page) === 'Options', 'a bad port keeps the options open');
  check((await fieldError(page, 'port')).startsWith('Port for other clients: "99999" is not a port'), 'the bad field is named: ' + await fieldError(page, 'port'));
  check(await page.inputValue('dialog [name="port"]') === '99999' && await page.inputValue('dialog [name="name"]') === 'dialogtester', 'what was typed is kept');
  check((await page.evaluate(() => window.tnd4Shell.call('options'))).name === before.name, 'nothing was saved, not even the good name');
  await page.screenshot({ path: path.join(shots, 'dialog-options-error.png') });
  const refused = await page.evaluate(() => window.tnd4Shell.call('dialogSaveOptions', { name: 'sneaky', port: '0', maxCon: '-1' }));
  check(refused.fields && refused.fields.port && refused.fields.maxCon && !refused.fields.name, 'the client names each bad field itself: ' + JSON.stringify(refused.fields));
  check((await page.evaluate(() => window.tnd4Shell.call('options'))).name === before.name, 'the client saves nothing when a field is bad');

  // The folder chooser from the incoming directory's field: it starts there, the keyboard walks it.
  fs.mkdirSync(path.join(before.incoming, 'alpha'), { recursive: true });
  fs.mkdirSync(path.join(before.incoming, 'beta'), { recursive: true });
  const pick = path.join(scratch, 'picked folder');
  fs.mkdirSync(path.join(pick, 'inner'), { recursive: true });
  await page.click('dialog button[aria-label="Browse for the incoming directory"]');
  await page.waitForFunction((p) => { const i = document.querySelector('dialog[open] [name="path"]'); return i && i.value === p; }, before.incoming);
  check(true, 'the folder chooser starts at the folder already chosen');
  await page.waitForSelector('dialog[open] ul.folders li[data-path]');
  await page.focus('dialog[open] ul.folders');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction((p) => document.querySelector('dialog[open] [name="path"]').value === p, path.join(before.incoming, 'alpha'));
  check(true, 'arrows and Enter open a folder of the list');
  await page.keyboard.press('Backspace');
  await page.waitForFunction((p) => document.querySelector('dialog[open] [name="path"]').value === p, before.incoming);
  check(true, 'Backspace goes up');
  await page.screenshot({ path: path.join(shots, 'dialog-folder-chooser.png') });
  await page.fill('dialog[open] [name="path"]', path.join(scratch, 'not there'));
  await page.press('dialog[open] [name="path"]', 'Enter');
  await page.waitForFunction(() => { const i = document.querySelector('dialog[open] [name="path"]'); return i.getAttribute('aria-invalid') === 'true'; });
  check((await fieldError(page, 'path')).includes('does not exist') && (await page.inputValue('dialog[open] [name="path"]')).endsWith('not there'),
    'a typed folder that is not there is named, and the text stays');
  await page.fill('dialog[open] [name="path"]', pick + '/');
  await page.click('dialog[open] button:has-text("Choose")');
  await page.waitForFunction(() => document.querySelectorAll('dialog[open]').length === 1);
  check(await page.inputValue('dialog [name="incoming"]') === pick, 'Choose takes the folder typed in the path field');
  check(await focusedName(page) === 'incoming', 'the focus comes back to the field chosen for');
  // Mended and saved with Enter: the dialog closes and every field is saved.
  await page.fill('dialog [name="port"]', String(before.port));
  await page.focus('dialog [name="name"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  const after = await page.evaluate(() => window.tnd4Shell.call('options'));
  check(after.name === 'dialogtester' && after.incoming === pick, 'a good save closes the dialog and saves the fields: ' + after.name + ' ' + after.incoming);
  await until(() => fs.readFileSync(path.join(fetcherDir, 'pref.met')).includes('dialogtester'), 'the name reaches pref.met');

  // ---- Sources: a real table, and a download without any says so ----
  await page.evaluate(() => window.MyDispatch.command('dllink tnd4://|file|nobody-has-this.bin|5000|' + 'ef'.repeat(16) + '|'));
  await page.click('[data-tab="Downloads"]');
  const lonely = await page.waitForSelector(`[data-view="dlView"] .row[data-key="${'ef'.repeat(16)}"]`);
  await lonely.click();
  await page.click('[data-view="dlView"] [data-action="Sources"]');
  await page.waitForSelector('dialog[open] .empty');
  check(await page.textContent('dialog[open] .empty') === 'No Sources', 'a download without sources says "No Sources"');
  await page.screenshot({ path: path.join(shots, 'dialog-sources-empty.png') });
  await page.keyboard.press('Escape');
  await page.click('[data-tab="Search"]');
  const result = await until(async () => {
    await page.fill('#searchText', 'dialog-sources');
    await page.click('#searchForm button');
    return page.waitForSelector('[data-view="searchResults"] .row', { timeout: 2000 }).catch(() => null);
  }, 'a search result for the shared file', 60000);
  await result.dblclick();
  const hash = await result.getAttribute('data-key');
  await until(async () => {
    const v = await page.evaluate((h) => window.tnd4Shell.fetchView('sources', h), hash);
    return v && v.rows && v.rows.length > 0;
  }, 'the download finds its source', 60000);
  await page.click('[data-tab="Downloads"]');
  await page.click(`[data-view="dlView"] .row[data-key="${hash}"]`);
  await page.click('[data-view="dlView"] [data-action="Sources"]');
  await page.waitForSelector('dialog[open] table.sources');
  const table = await page.evaluate(() => {
    const t = document.querySelector('dialog[open] table.sources');
    return { display: getComputedStyle(t).display, heads: [...t.querySelectorAll('thead th')].map((th) => th.textContent),
      titles: [...t.querySelectorAll('thead th')].map((th) => th.title),
      rows: [...t.querySelectorAll('tbody tr')].map((tr) => tr.children.length) };
  });
  check(table.display === 'table', 'the sources are laid out as a table: ' + table.display);
  check(table.heads.join('|') === 'User|State|Connection|Waiting for a piece (ms)|First request ends at|Source ID|File name',
    'the columns have readable names: ' + table.heads.join('|'));
  check(table.titles.join('|') === 'Name|State|Connection|pieceWait|endAsk[0]|SourceID|File Name', 'each column keeps its described name as its title');
  check(table.rows.length >= 1 && table.rows.every((n) => n === 7), 'one row per source, a cell per column: ' + JSON.stringify(table.rows));
  check((await page.textContent('dialog[open] table.sources tbody')).includes('dialogsharer'), 'the sharer is listed as a source');
  await page.screenshot({ path: path.join(shots, 'dialog-sources.png') });
  await page.keyboard.press('Escape');

  // ---- the same dialogs in the dark ----
  const dark = await browser.newContext({ viewport: { width: 800, height: 600 }, colorScheme: 'dark' });
  const night = await dark.newPage();
  night.on('pageerror', (e) => fail('page error (dark): ' + e.message));
  await openPage(night, fetcherDir, webPort);
  await night.waitForSelector('[data-view="serverView"]', { state: 'attached' });
  await night.click('[data-do="addServerDlg"]');
  await night.keyboard.type('not a host');
  await night.keyboard.press('Enter');
  await night.waitForFunction(() => document.querySelector('dialog[open] [aria-invalid="true"]'));
  await night.screenshot({ path: path.join(shots, 'dialog-add-server-error-dark.png') });
  await night.keyboard.press('Escape');
  await night.click('[data-do="optionsDlg"]');
  await night.waitForSelector('dialog[open] [name="upload"]');
  await night.fill('dialog [name="upload"]', 'fast');
  await night.click('dialog button:has-text("Save")');
  await night.waitForFunction(() => document.querySelector('dialog[open] [aria-invalid="true"]'));
  check((await fieldError(night, 'upload')).startsWith('Upload limit: "fast" is not a speed'), 'a bad speed is named (dark page)');
  await night.screenshot({ path: path.join(shots, 'dialog-options-error-dark.png') });
  await night.click('dialog button[aria-label="Browse for the temporary directory"]');
  await night.waitForSelector('dialog[open] ul.folders li');
  await night.screenshot({ path: path.join(shots, 'dialog-folder-chooser-dark.png') });
  await night.keyboard.press('Escape');
  await night.keyboard.press('Escape');
  await night.click('[data-tab="Downloads"]');
  await night.click(`[data-view="dlView"] .row[data-key="${hash}"]`);
  await night.click('[data-view="dlView"] [data-action="Sources"]');
  await night.waitForSelector('dialog[open] table.sources');
  await night.screenshot({ path: path.join(shots, 'dialog-sources-dark.png') });

  await browser.close();
  return index;
}

finish(main);
