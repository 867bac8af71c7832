// The Chat tab in a real browser: a real ngircd on loopback, one client whose page is driven,
// and a second chat member speaking IRC from this script over a raw socket. Exit status: 0
// passed, 1 failed, 77 skipped (no chromium, playwright-core or ngircd).
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { binDir, chromiumPath, loadChromium, check, fail, sleep, until, freePort, listening, run, finish, openPage } from './support.mjs';

const chromium = loadChromium();
const ngircdPath = '/usr/sbin/ngircd';
if (!fs.existsSync(ngircdPath)) { console.log('SKIP: no ngircd'); process.exit(77); }
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tn-chat-browser-'));

async function main() {
  const ircPort = await freePort('127.0.0.1');
  const conf = path.join(scratch, 'ngircd.conf');
  fs.writeFileSync(conf, `[Global]\nName = irc.test.local\nInfo = test\nListen = 127.0.0.1\nPorts = ${ircPort}\nMotdPhrase = hello\n[Options]\nPAM = no\nIdent = no\nDNS = no\n`);
  const ircd = run(ngircdPath, ['-n', '-f', conf], 'ngircd');
  await until(() => ircd.output.includes('Now listening'), 'ngircd listens');

  const webPort = await freePort('127.0.0.1');
  const client = run(path.join(binDir, 'src/trellisnode'),
    ['--dir', path.join(scratch, 'client'), '--bind', '127.0.0.4', '--no-browser', '--web-port', String(webPort)], 'client');
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox', '--disable-gpu'] });
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.on('pageerror', (e) => fail('page error: ' + e.message));
  await openPage(page, path.join(scratch, 'client'), webPort);
  await page.click('[data-tab="Chat"]');
  await page.waitForSelector('[data-chat="settings"]');

  // Connect with no server set asks for it: a bad port is named and what was typed stays;
  // Enter connects.
  await page.click('[data-chat="connect"]');
  await page.waitForSelector('dialog[data-dialog="Connect to a chat server"]');
  check(await page.evaluate(() => document.activeElement && document.activeElement.name) === 'server', 'the connect dialog starts in its server field');
  await page.keyboard.type('127.0.0.1');
  await page.fill('dialog input[name="port"]', '70000');
  await page.press('dialog input[name="port"]', 'Enter');
  check((await page.textContent('dialog .out')).startsWith('Port: "70000" is not a port'), 'a bad port is named in the dialog');
  check(await page.inputValue('dialog input[name="server"]') === '127.0.0.1', 'the server typed stays after the error');
  await page.fill('dialog input[name="port"]', String(ircPort));
  await page.press('dialog input[name="port"]', 'Enter');
  await page.waitForSelector('dialog[data-dialog="Connect to a chat server"]', { state: 'detached' });
  check(true, 'Enter with a good server and port closes the dialog and connects');
  await until(() => page.evaluate(() => document.querySelector('.chat-lines').textContent.includes('Welcome')), 'the page shows the welcome');
  await page.fill('.chat-input', '/join music');
  await page.press('.chat-input', 'Enter');
  await until(() => page.evaluate(() => window.MyDispatch.curRoom === '#tnd4-music'), 'curRoom follows the joined channel');
  check(true, 'MyDispatch.curRoom is the joined channel');

  // The second member, over a raw socket.
  const peer = net.connect(ircPort, '127.0.0.1');
  let heard = '';
  peer.on('data', (d) => {
    heard += d;
    for (const m of heard.matchAll(/^PING (.*)$/gm)) peer.write('PONG ' + m[1] + '\r\n');
  });
  peer.write('USER peer x y :Peer\r\nNICK peer\r\n');
  await until(() => heard.includes(' 001 '), 'the peer is welcome');
  peer.write('JOIN #tnd4-music\r\n');
  await until(() => page.evaluate(() => document.querySelector('.chat-lines').textContent.includes('peer has joined')), 'the page sees the peer join');
  peer.write('PRIVMSG #tnd4-music :hi <b>there</b>\r\n');
  await until(() => page.evaluate(() => document.querySelector('.chat-lines').textContent.includes('<peer> hi <b>there</b>')), 'the page shows the peer\'s line');
  check(await page.evaluate(() => document.querySelector('.chat-pane b') === null), 'server text is shown as text, never as HTML');
  check(await page.evaluate(() => [...document.querySelectorAll('.chat-members div')].map((d) => d.textContent).includes('peer')), 'the members list the peer');

  await page.fill('.chat-input', 'hello peer');
  await page.press('.chat-input', 'Enter');
  await until(() => heard.includes('PRIVMSG #tnd4-music :hello peer'), 'the peer hears the page');
  check(true, 'a line typed in the page reaches the other member');
  await page.screenshot({ path: path.join(scratch, 'chat.png') });
  peer.end();
  await browser.close();
}

finish(main);
