// Measures the locations list with 10,000 locations in the real interface: first render, a search,
// a re-sort and a ping round. Not a test: it prints figures (see bench/README.md).
//
//   cd ui && npm ci && npm run build      # the interface the bridge embeds
//   cmake --build build --target q58-test-bridge
//   node ../bench/ui/locations.mjs [path/to/q58-test-bridge]
//
// Times are taken in the page (performance.now): from the change to the DOM showing its result,
// observed by a MutationObserver, and to the frame after it. The 10,000-location events are
// dispatched in the page on the bridge's own event stream (the test bridge takes request bodies of
// at most 1 MB), so transfer time is left out.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const require = createRequire(path.join(repo, 'ui/package.json'));
const { chromium } = require('playwright-core');

const N = 10_000;
const bridgeExe = process.argv[2] || process.env.Q58_TEST_BRIDGE || path.join(repo, 'build/tools/q58-test-bridge');

async function startBridge() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'q58-bench-ui-'));
  for (const d of ['data', 'cores', 'platform']) fs.mkdirSync(path.join(tmp, d));
  const child = spawn(bridgeExe, ['--data', path.join(tmp, 'data'), '--cores', path.join(tmp, 'cores')], {
    env: { ...process.env, Q58_PLATFORM_ROOT: path.join(tmp, 'platform'), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const origin = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(l.trim().replace(/\/$/, '')));
    child.once('exit', (c) => reject(new Error(`bridge exited ${c}`)));
  });
  if (!origin.startsWith('http://127.0.0.1:')) throw new Error(`unexpected bridge address ${origin}`);
  return {
    origin,
    stop() {
      child.kill('SIGTERM');
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

const COUNTRIES = ['DE', 'NL', 'FI', 'FR', 'GB', 'US', 'JP', 'SE', 'PL', 'LV', 'TR', 'KZ', null];
const SECTIONS = [null, null, null, 'Игровые', 'Streaming'];
function profile() {
  const nodes = [];
  for (let i = 0; i < N; i++) {
    const c = COUNTRIES[i % COUNTRIES.length];
    nodes.push({
      id: 'n' + i,
      name: `${c ?? 'XX'} | Server ${i}${i % 97 === 0 ? ' | Авто' : ''}`,
      country: c,
      protocol: i % 7 === 0 ? 'hysteria2' : 'vless',
      transport: ['tcp', 'ws', 'grpc', 'xhttp'][i % 4],
      security: 'reality',
      members: 0,
      multiplier: i % 11 === 0 ? 2 : null,
      panel: false,
      recommended: i % 501 === 0,
      section: SECTIONS[i % SECTIONS.length],
      description: i % 3 === 0 ? `Line ${i}` : null,
      local: false,
    });
  }
  return {
    meta: { upload: 1, download: 2, total: 1e11, expire: Math.floor(Date.now() / 1000) + 30 * 86400, tarvel: {} },
    nodes,
    skipped: [],
    notices: [],
    fetchedAt: Date.now(),
    lastError: null,
  };
}

// In the page: resolves with the ms from `start` until `done()` holds after a DOM change, and to
// the frame after it.
// Keeps the page's event stream so that events can be dispatched on it as the bridge sends them.
const STREAM = () => {
  const Original = window.EventSource;
  window.EventSource = function (url) {
    const es = new Original(url);
    window.__stream = es;
    return es;
  };
  window.__emit = (event, payload) => window.__stream.dispatchEvent(new MessageEvent(event, { data: JSON.stringify(payload) }));
};

const WATCH = `
window.__watch = (done) => new Promise((resolve) => {
  const finish = () => {
    const start = window.__t0;
    const dom = performance.now() - start;
    requestAnimationFrame(() => resolve({ dom, frame: performance.now() - start }));
  };
  if (done()) return finish();
  const mo = new MutationObserver(() => { if (done()) { mo.disconnect(); finish(); } });
  mo.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
});`;

async function main() {
  const bridge = await startBridge();
  const browser = await chromium.launch({
    timeout: 120_000,
    executablePath: process.env.Q58_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const post = (target, body) => fetch(bridge.origin + target, { method: 'POST', body: JSON.stringify(body) });
  const emit = async (event, payload) => {
    const res = await post('/emit', { event, payload });
    if (res.status !== 200) throw new Error(`emit ${event}: ${res.status} ${await res.text()}`);
  };
  const step = (what) => process.stderr.write(what + '\n');
  const out = {};
  try {
    const page = await (await browser.newContext({ viewport: { width: 1160, height: 780 } })).newPage();
    page.on('pageerror', (e) => step('page error: ' + e.message));
    page.on('crash', () => step('page crashed'));
    page.on('console', (m) => m.type() === 'error' && step('console: ' + m.text()));
    await page.addInitScript(STREAM);
    await page.goto(bridge.origin + '/');
    await page.waitForSelector('.app');
    await page.evaluate(WATCH);
    const settings = await (await post('/invoke', { cmd: 'get_snapshot', args: {} })).json().then((s) => s.settings);
    await emit('settings', { ...settings, subscriptionUrl: 'https://sub.example.com/s' });
    await page.waitForSelector('.sidebar');

    // First render: the profile event reaching the page (its transfer included) to the rows drawn.
    const body = profile();
    const first = page.evaluate((n) => window.__watch(() => document.querySelector('.sidebar [data-count]')?.textContent === String(n)), N);
    first.catch(() => undefined);
    step('profile');
    await page.evaluate((b) => {
      window.__t0 = performance.now();
      window.__emit('profile', b);
    }, body);
    out.firstRender = await first;
    step('search');
    out.rowsInDom = await page.locator('.sidebar .loc-row').count();

    // A search: typing a text that matches a tenth of the list.
    out.search = await page.evaluate(() => {
      const input = document.querySelector('.sidebar .loc-search input');
      window.__t0 = performance.now();
      input.value = 'server 12';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return window.__watch(() => {
        const t = document.querySelector('.sidebar .loc-row:not([data-auto]) .loc-title')?.textContent ?? '';
        return /Server 12/.test(t);
      });
    });
    await page.evaluate(() => (window.__t0 = performance.now()));
    await page.fill('.sidebar .loc-search input', '');
    await page.waitForSelector('.sidebar .loc-row[data-id="n0"]');
    // Through playwright's fill: its round trip is included.
    out.searchClear = await page.evaluate(() => ({ dom: performance.now() - window.__t0 }));

    // Latencies for everything, then a re-sort by ping (the saved setting applies at once).
    const pings = {};
    for (let i = 0; i < N; i++) pings['n' + i] = i % 50 === 0 ? null : 20 + ((i * 7919) % 480);
    await page.evaluate((p) => window.__emit('pings', p), pings);
    await page.waitForFunction(() => document.querySelectorAll('.sidebar .loc-ms[data-class="good"], .sidebar .loc-ms[data-class="ok"], .sidebar .loc-ms[data-class="bad"]').length > 5);
    step('sort');
    await page.click('.sidebar [data-menu-button="sort"]');
    out.resort = await page.evaluate(() => {
      const before = document.querySelector('.sidebar .loc-row:not([data-auto])')?.getAttribute('data-id');
      window.__t0 = performance.now();
      document.querySelector('.sidebar [data-sort="ping"]').click();
      return window.__watch(() => {
        const first = Array.from(document.querySelectorAll('.sidebar .loc-row:not([data-auto])')).sort((a, b) => a.dataset.idx - b.dataset.idx)[0];
        return first && first.getAttribute('data-id') !== before;
      });
    });
    out.resortByName = await page.evaluate(async () => {
      document.querySelector('.sidebar [data-menu-button="sort"]').click();
      await new Promise((r) => requestAnimationFrame(r));
      const before = document.querySelector('.sidebar .loc-row:not([data-auto])')?.getAttribute('data-id');
      window.__t0 = performance.now();
      document.querySelector('.sidebar [data-sort="name"]').click();
      return window.__watch(() => {
        const first = Array.from(document.querySelectorAll('.sidebar .loc-row:not([data-auto])')).sort((a, b) => a.dataset.idx - b.dataset.idx)[0];
        return first && first.getAttribute('data-id') !== before;
      });
    });

    // A ping round: every location pinging, then 10,000 results as single events; the page's
    // frames are timed meanwhile.
    await page.evaluate(() => {
      window.__frames = [];
      let last = performance.now();
      const loop = () => {
        const now = performance.now();
        window.__frames.push(now - last);
        last = now;
        if (window.__framesOn) requestAnimationFrame(loop);
      };
      window.__framesOn = true;
      requestAnimationFrame(loop);
    });
    const ids = Object.keys(pings);
    await page.evaluate((all) => window.__emit('pinging', all), ids);
    await page.waitForSelector('.sidebar [data-pinging-count]');
    // Results as single events, 100 per task, about as fast as a round delivers them.
    await page.evaluate(() => (window.__t0 = performance.now()));
    const roundDone = page.evaluate(() => window.__watch(() => !document.querySelector('.sidebar [data-pinging-count]')));
    roundDone.catch(() => undefined);
    step('round');
    out.roundSendMs = await page.evaluate(
      (all) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          let i = 0;
          const send = () => {
            for (let k = 0; k < 100 && i < all.length; k++, i++) window.__emit('ping-result', [all[i], 30 + (i % 300)]);
            if (i < all.length) setTimeout(send, 0);
            else resolve(performance.now() - t0);
          };
          send();
        }),
      ids,
    );
    out.round = await roundDone;
    const frames = await page.evaluate(() => {
      window.__framesOn = false;
      const f = window.__frames.slice(1);
      f.sort((a, b) => a - b);
      return { count: f.length, median: f[Math.floor(f.length / 2)], p99: f[Math.floor(f.length * 0.99)], max: f[f.length - 1] };
    });
    out.roundFrames = frames;
  } finally {
    await browser.close();
    bridge.stop();
  }
  const r = (x) => Math.round(x * 10) / 10;
  console.log(`locations list, ${N} locations (Chromium headless, 1160 x 780)`);
  console.log(`first render (profile event → rows drawn): DOM ${r(out.firstRender.dom)} ms, next frame ${r(out.firstRender.frame)} ms; rows in the DOM: ${out.rowsInDom}`);
  console.log(`search "server 12": DOM ${r(out.search.dom)} ms, frame ${r(out.search.frame)} ms; clearing it: DOM ${r(out.searchClear.dom)} ms`);
  console.log(`re-sort by ping: DOM ${r(out.resort.dom)} ms, frame ${r(out.resort.frame)} ms; by name: DOM ${r(out.resortByName.dom)} ms`);
  console.log(
    `ping round, ${N} single results (sent over ${r(out.roundSendMs)} ms): last row updated ${r(out.round.dom)} ms after the first was sent; ` +
      `frames ${out.roundFrames.count}, median ${r(out.roundFrames.median)} ms, p99 ${r(out.roundFrames.p99)} ms, longest ${r(out.roundFrames.max)} ms`,
  );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
