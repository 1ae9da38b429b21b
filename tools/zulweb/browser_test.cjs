// Drives Debian's chromium through puppeteer-core against a running zulweb:
//   node browser_test.cjs NODE_DIR URL ZULCTL DATA_DIR CONTROL_FILE [SCREENSHOT.png [TREND_TAG]]
// checks the values page (no console error, a PLC change shown within 1 s,
// a write from the page, a time-out in red, the trend chart drawing points)
// and with SCREENSHOT only takes a picture of the page with the trend open.
// Exit status 0 passed, 1 failed, 77 puppeteer-core or chromium missing.
'use strict';
const path = require('path');
const fs = require('fs');
const os = require('os');
const { execFileSync } = require('child_process');

const [nodeDir, url, zulctl, dataDir, controlFile, screenshot, trendTag = 'live/ramp'] = process.argv.slice(2);
let puppeteer;
try {
  puppeteer = require(path.join(nodeDir, 'node_modules', 'puppeteer-core'));
} catch (e) {
  console.log('SKIP: puppeteer-core is not installed in ' + nodeDir + ' (' + e.message + ')');
  process.exit(77);
}
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromium)) {
  console.log('SKIP: no ' + chromium);
  process.exit(77);
}

let controlGeneration = 0;
function control(words) {
  fs.writeFileSync(controlFile + '.tmp', words + ' #browser' + ++controlGeneration + '\n');
  fs.renameSync(controlFile + '.tmp', controlFile);
}
function zul(...args) {
  return execFileSync(zulctl, ['-d', dataDir, ...args], { encoding: 'utf8', timeout: 10000 });
}
function check(ok, what) {
  if (!ok) throw new Error(what);
  console.log('ok: ' + what);
}
const rowSel = (name) => `tr[data-name="${name}"]`;

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zulweb-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--window-size=1100,800'],
    timeout: 30000,
  });
  const errors = [];
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1100, height: 800 });
    page.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
    page.on('pageerror', (e) => errors.push('page: ' + e.message));
    page.on('response', (r) => { if (r.status() >= 400) errors.push('HTTP ' + r.status() + ': ' + r.url()); });
    page.on('requestfailed', (r) => { if (!r.url().endsWith('/api/events')) errors.push('request failed: ' + r.url()); });
    await page.goto(url, { waitUntil: 'load', timeout: 15000 });
    if (screenshot) {
      await page.waitForSelector(rowSel(trendTag) + '.ok', { timeout: 10000 });
      await page.click(rowSel(trendTag) + ' td.name a');
      await page.waitForFunction(() => zulweb.chart && zulweb.chart.data.datasets[0].data.length >= 20, { timeout: 15000 });
      await page.screenshot({ path: screenshot });
      console.log('screenshot: ' + screenshot);
      return;
    }
    await page.waitForSelector(rowSel('data') + '.ok', { timeout: 10000 });

    // A value changed on the PLC shows within 1 s.
    zul('write', '1:2:word:100:2', '4321', '-7');
    const shown = Date.now();
    await page.waitForFunction((sel) => document.querySelector(sel + ' td.value').textContent === '4321, -7',
                               { timeout: 1000, polling: 20 }, rowSel('data'));
    check(true, 'a PLC change is shown after ' + (Date.now() - shown) + ' ms');

    // A write from the page reaches the PLC and shows done.
    await page.type(rowSel('setpoint') + ' input.write-value', '42.5');
    await page.click(rowSel('setpoint') + ' button.write-button');
    await page.waitForFunction((sel) => /done|time-out|failure|code|nothing|no answer/.test(document.querySelector(sel + ' .result').textContent),
                               { timeout: 10000 }, rowSel('setpoint'));
    const result = await page.$eval(rowSel('setpoint') + ' .result', (e) => e.textContent);
    check(result === 'done', 'the page shows the write as "' + result + '"');
    check(/result 1 \(done\): 425\b/.test(zul('read', '1:2:word:110')), 'the write reached the PLC (425)');

    // The trend chart draws points of the counter.
    await page.click(rowSel('live/counter') + ' td.name a');
    await page.waitForFunction(() => zulweb.chart && zulweb.chart.getDatasetMeta(0).data.length >= 3, { timeout: 10000 });
    const points = await page.evaluate(() => zulweb.chart.getDatasetMeta(0).data.filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y)).length);
    check(points >= 3, 'the trend chart draws ' + points + ' points');

    // A time-out of the station turns its rows red.
    control('timeout');
    await page.waitForSelector(rowSel('live/counter') + '.failed', { timeout: 10000 });
    const colour = await page.$eval(rowSel('live/counter') + ' td.value', (e) => getComputedStyle(e).color);
    check(colour === 'rgb(164, 14, 38)', 'a time-out shows red (' + colour + ')');
    control('');
    await page.waitForSelector(rowSel('live/counter') + '.ok', { timeout: 10000 });

    // The health page loads too.
    await page.goto(url + 'health.html', { waitUntil: 'load', timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('#port tbody').children.length > 3, { timeout: 10000 });
    check(errors.length === 0, 'no console error' + (errors.length ? ': ' + errors.join('; ') : ''));
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.log('FAIL: ' + e.message);
  process.exit(1);
});
