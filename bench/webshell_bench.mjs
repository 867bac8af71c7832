// Measures the web shell in chromium with 10,000 downloads (all changing every second) and
// 10,000 search results: the time to the first full paint, the time from a change in the core
// to the row on screen (median and 95th percentile), the page's longest main-thread task,
// the shell's CPU and the page's weight.
//   node bench/webshell_bench.mjs BUILD_DIR   (BUILD_DIR holds bench/webshell_bench)
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/webshell/browser/package.json'));
const { chromium } = require('playwright-core');
const build = process.argv[2] || path.join(here, '../build/bench');
const seconds = 10;

const program = spawn(path.join(build, 'bench/webshell_bench'), ['--rows', '10000'], { stdio: ['pipe', 'pipe', 'inherit'] });
let output = '';
program.stdout.on('data', (d) => { output += d; });
const waitFor = async (re) => { for (;;) { const m = output.match(re); if (m) return m; await new Promise((r) => setTimeout(r, 50)); } };
const url = (await waitFor(/URL (\S+)/))[1];
const cpu = async () => {
  const before = output.length;
  program.stdin.write('cpu\n');
  for (;;) {
    const m = output.slice(before).match(/CPU ([\d.]+) ([\d.]+)/);
    if (m) return Number(m[1]) + Number(m[2]);
    await new Promise((r) => setTimeout(r, 20));
  }
};

const browser = await chromium.launch({ executablePath: process.env.TN_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.addInitScript(() => {
  window.__long = [];
  new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); }).observe({ type: 'longtask', buffered: true });
});
const started = Date.now();
await page.goto(url);
// The launch address gives the session and goes on to the page itself.
await page.waitForURL(new URL('/', url).href);
await page.click('[data-tab="Downloads"]');
await page.waitForFunction(() => window.tnd4Shell && window.tnd4Shell.tables.dlView && window.tnd4Shell.tables.dlView.order.length === 10000
  && window.tnd4Shell.tables.searchResults && window.tnd4Shell.tables.searchResults.order.length === 10000
  && document.querySelectorAll('[data-view="dlView"] .row').length > 10, null, { polling: 'raf', timeout: 60000 });
await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const firstPaint = Date.now() - started;

// Change to screen: each time a visible row's cells are redrawn, the row's change stamp
// (set by the core's side when it changed) against the clock.
await page.evaluate(() => {
  window.__lat = [];
  const rows = document.querySelector('[data-view="dlView"] .rows');
  const seen = new Map();
  // Only changes made while watching count: a row first drawn now may show an older one.
  const since = Date.now();
  new MutationObserver(() => {
    const now = Date.now();
    for (const line of rows.children) {
      const r = window.tnd4Shell.tables.dlView.rows.get(line.dataset.key);
      if (!r || r.x.stamp < since || seen.get(line.dataset.key) === r.x.stamp) continue;
      if (line.children[3] && line.children[3].textContent === r.c[3]) {
        seen.set(line.dataset.key, r.x.stamp);
        window.__lat.push(now - r.x.stamp);
      }
    }
  }).observe(rows, { subtree: true, childList: true, characterData: true });
  window.__long.length = 0;
});
const cpuBefore = await cpu();
await new Promise((r) => setTimeout(r, seconds * 1000));
const cpuAfter = await cpu();
const { lat, long } = await page.evaluate(() => ({ lat: window.__lat.slice().sort((a, b) => a - b), long: window.__long.slice() }));
const weight = await page.evaluate(() => performance.getEntriesByType('resource').concat(performance.getEntriesByType('navigation'))
  .filter((e) => !e.name.includes('/events')).reduce((n, e) => n + (e.encodedBodySize || 0), 0));
const q = (p) => lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN;
console.log(JSON.stringify({
  first_full_paint_ms: firstPaint,
  change_to_screen_ms: { samples: lat.length, median: q(0.5), p95: q(0.95) },
  longest_task_ms: long.length ? Math.max(...long) : 0,
  tasks_over_50ms: long.length,
  shell_cpu_percent: +(100 * (cpuAfter - cpuBefore) / seconds).toFixed(1),
  page_weight_bytes: weight,
}, null, 2));
await browser.close();
program.stdin.end();
program.kill('SIGTERM');
