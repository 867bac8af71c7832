// The search forms in a real browser: Debian's chromium driven by playwright-core, with a
// real index server and two clients on loopback (the sharer on 127.0.0.2 with a large and a
// small file, the searcher, whose page is driven, on 127.0.0.3 with a search.ini of its
// own). A form search from the Search tab finds only the large file; the quick search beside
// it still finds both. Exit status: 0 passed, 1 failed, 77 skipped (no chromium or no
// playwright-core).
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import os from 'node:os';
import { binDir, chromiumPath, loadChromium, check, sleep, until, freePort, run, startIndexServer, finish, openPage } from './support.mjs';

const chromium = loadChromium();
const shots = path.join(binDir, 'webshell-screenshots');
fs.mkdirSync(shots, { recursive: true });
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tn-forms-browser-'));

const resultNames = (page) => page.evaluate(() => {
  const t = window.tnd4Shell.tables.searchResults;
  return t ? t.order.map((k) => t.rows.get(k).c.join(' ')) : [];
});

async function main() {
  const { link: serverLink } = await startIndexServer();
  const webPort = await freePort('127.0.0.1');

  const shareDir = path.join(scratch, 'to share');
  fs.mkdirSync(shareDir, { recursive: true });
  const big = 'meadow-survey-large.bin';
  const small = 'meadow-survey-small.bin';
  fs.writeFileSync(path.join(shareDir, big), crypto.randomBytes(2 * 1024 * 1024));
  fs.writeFileSync(path.join(shareDir, small), crypto.randomBytes(10 * 1024));
  const sharer = run(path.join(binDir, 'src/trellisnode'),
    ['--dir', path.join(scratch, 'sharer'), '--bind', '127.0.0.2', '--no-browser', '--web-port', '0', '--connect', serverLink], 'sharer');
  sharer.stdin.write(`a ${shareDir}\n`);

  // The searcher's own forms; a label and a caption that look like markup stay text.
  const searcherDir = path.join(scratch, 'searcher');
  fs.mkdirSync(searcherDir, { recursive: true });
  fs.writeFileSync(path.join(searcherDir, 'search.ini'), [
    '; the test\'s forms',
    '[search[0]]',
    'name=Big <img src=x onerror=window.__pwned=1>',
    'hardType[0]=NUMBER', 'hardValue[0]=1', 'hardTag[0]=#SIZE', 'hardComp[0]=>=',
    'softType[0]=NUMBER', 'softCaption[0]=At least <b>bytes</b>', 'softTag[0]=#SIZE', 'softComp[0]=>=',
    'softType[1]=TEXT', 'softCaption[1]=Format', 'softTag[1]=#FORMAT',
    '',
  ].join('\r\n'));
  const searcher = run(path.join(binDir, 'src/trellisnode'),
    ['--dir', searcherDir, '--bind', '127.0.0.3', '--no-browser', '--web-port', String(webPort), '--connect', serverLink], 'searcher');
  await until(() => searcher.output.includes('Trellisnode Connected To'), 'the searcher logs in');
  await until(() => sharer.output.includes('Trellisnode Connected To'), 'the sharer logs in');

  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] });
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.on('pageerror', (e) => check(false, 'page error: ' + e.message));
  await openPage(page, searcherDir, webPort);
  await page.waitForFunction(() => document.title.startsWith('Trellisnode Connected To:'));
  // A link that drops: the toolbar's Connect becomes Reconnect, and the message box says how
  // reconnecting works.
  await page.click('[data-do="disconnect"]');
  await page.waitForFunction(() => document.querySelector('[data-do="connect"]').textContent === 'Reconnect');
  check(true, 'a dropped link turns Connect into Reconnect');
  await page.click('[data-do="connect"]');
  await page.waitForFunction(() => !document.title.endsWith('Offline') && document.title.startsWith('Trellisnode Connected To:')
    && document.querySelector('[data-do="connect"]').textContent === 'Connect');
  check(true, 'Reconnect logs in again');
  await page.click('[data-tab="Search"]');

  // ---- the form list: built-in forms in order, then the base directory's ----
  await page.waitForSelector('[data-view="searchLeft"] select[name="form"] option');
  const labels = await page.$$eval('[data-view="searchLeft"] option', (o) => o.map((x) => x.textContent));
  check(JSON.stringify(labels) === JSON.stringify(['Any', 'Audio', 'Video', 'Images', 'Programs', 'Documents', 'Collections', 'Users',
    'Big <img src=x onerror=window.__pwned=1>']), 'the forms: the built-in ones, then search.ini\'s: ' + JSON.stringify(labels));
  await page.selectOption('[data-view="searchLeft"] select[name="form"]', { index: 8 });
  const captions = await page.$$eval('[data-view="searchLeft"] .forms-fields label', (l) => l.map((x) => x.textContent));
  check(JSON.stringify(captions) === JSON.stringify(['At least <b>bytes</b>', 'Format']), 'the chosen form shows its fields with their captions');
  check(await page.evaluate(() => window.__pwned === undefined && !document.querySelector('[data-view="searchLeft"] b')),
    'labels and captions are shown as text');

  // ---- a form search with the typed words finds only the large file ----
  await page.fill('#searchText', 'meadow');
  await page.fill('[data-view="searchLeft"] input[name="field0"]', '1m');
  await until(async () => {
    await page.click('[data-view="searchLeft"] [data-action="formsSearch"]');
    await sleep(700);
    return (await resultNames(page)).length > 0;
  }, 'a form search result', 60000);
  await sleep(1000);  // any further answer to the same search has come by now
  const formResults = await resultNames(page);
  check(formResults.length === 1 && formResults[0].includes(big), 'the form search finds the large file only: ' + JSON.stringify(formResults));
  check(await page.$('[data-view="searchResults"] .row') !== null, 'the results view shows it');
  await page.screenshot({ path: path.join(shots, 'search-forms.png') });

  // ---- a bad number is refused with a message, and nothing is searched ----
  await page.fill('[data-view="searchLeft"] input[name="field0"]', 'plenty');
  await page.click('[data-view="searchLeft"] [data-action="formsSearch"]');
  await page.waitForFunction(() => document.querySelector('[data-view="msgBox"]').textContent.includes('is not a number'));
  check(true, 'a number field with words is refused with a message');

  // ---- the quick search beside it still works: both files ----
  await until(async () => {
    await page.fill('#searchText', 'meadow');
    await page.click('#searchForm button');
    await sleep(700);
    return (await resultNames(page)).length === 2;
  }, 'the quick search finds both files', 30000);
  const quick = await resultNames(page);
  check(quick.some((r) => r.includes(big)) && quick.some((r) => r.includes(small)), 'the quick search still finds both files');

  // ---- the Any form with no words and no fields asks for everything ----
  await page.fill('#searchText', '');
  await page.selectOption('[data-view="searchLeft"] select[name="form"]', { index: 0 });
  check(await page.$$eval('[data-view="searchLeft"] .forms-fields input', (i) => i.length) === 0, 'the Any form has no fields');
  await browser.close();
}

finish(main);
