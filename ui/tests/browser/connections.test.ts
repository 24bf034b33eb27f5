/// <reference types="node" />
// The connections screen in a real browser: the list's polling rule (connected, disconnected,
// hidden), its frozen order and rule buttons, the graph's restart and stale legend, usage read
// from a seeded usage.json, statistics, screenshots of every tab, and the narrow layouts where a
// Russian value must stay whole.
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { placeholderOverflow, quietPort, SMALLEST_WINDOW, startApp, until, wordsBrokenInside, type App } from './harness';
import { expected, expectedError, expectedPlural } from './texts';
import { formatBytes } from '../../src/format/figures';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const fixture = (name: string) =>
  JSON.parse(fs.readFileSync(path.resolve(__dirname, '../fixtures', name), 'utf8')) as {
    args?: Record<string, unknown>;
    answer?: unknown;
    rejection?: unknown;
  };

const openConnections = (a: App) => a.page.locator('.nav .nav-item').nth(2).click();
const tab = (a: App, id: string) => a.page.locator(`[data-conn-tab="${id}"]`).click();
const count = async (a: App, cmd: string) => (await a.invokes()).filter((i) => i.cmd === cmd).length;
const argsOf = async (a: App, cmd: string) => (await a.invokes()).filter((i) => i.cmd === cmd).map((i) => i.args as Record<string, unknown>);
const rowAddresses = (a: App) => a.page.locator('.conn-row .conn-address').allTextContents();
const isHidden = (a: App) => a.page.evaluate(() => document.documentElement.hasAttribute('data-ui-hidden'));

const now = () => Date.now();
const conn = (host: string, port: number, process: string | null, route: string, count: number, agoMs: number) => ({
  host,
  port,
  process,
  route,
  count,
  lastSeen: now() - agoMs,
  upload: 1000,
  download: 5000,
});

const connected = {
  status: 'connected',
  nodeId: null,
  mode: 'system_proxy',
  auto: false,
  since: 0,
  error: null,
  delayMs: 48,
  probeFailed: false,
  exit: { ip: '203.0.113.24', countryCode: 'nl' },
  via: null,
  recovering: false,
  stage: null,
};
const disconnected = { ...connected, status: 'disconnected', delayMs: null, exit: null };

describe('connections', () => {
  it('fetches the list by the rule, keeps an opened entry in place and acts on it', async () => {
    const first = [
      conn('2001:db8::1', 443, null, 'proxy', 3, 5_000),
      conn('video.example', 443, 'chrome.exe', 'direct', 12, 70_000),
      conn('ads.example', 80, 'game.exe', 'block', 1, 3_700_000),
    ];
    // The table is the program's own, seeded; only the first answer fails by script.
    app = await startApp({
      before: async (a) => {
        await a.answer('get_connections', { rejection: { code: 'internal', message: 'poisoned' }, times: 1 });
        await a.seed({ connections: first });
      },
    });
    await app.ready();
    await openConnections(app);
    // A failed fetch shows the mark and a retry.
    await app.page.getByText(expected('ru', 'connections.loadFailed')).waitFor();
    await app.page.getByRole('button', { name: expected('ru', 'connections.retry') }).click();
    await expect.poll(() => rowAddresses(app!)).toEqual(['[2001:db8::1]:443', 'video.example:443', 'ads.example:80']);
    expect(await app.page.locator('.conn-failed').count()).toBe(0);
    expect(await app.page.locator('.conn-row').first().locator('.conn-process').textContent()).toBe(expected('ru', 'connections.unknownApp'));
    expect(await app.page.locator('.conn-footer').textContent()).toBe(expected('ru', 'logs.count', { count: 3 }));
    // Disconnected: one fetch per start, none after.
    expect(await count(app, 'get_connections')).toBe(2);

    // Connected: again 2 s after each answer.
    await app.emit('connection', connected);
    await until('a connected fetch', async () => (await count(app!, 'get_connections')) >= 3);
    const t0 = Date.now();
    await until('two more fetches', async () => (await count(app!, 'get_connections')) >= 5, 15_000);
    expect(Date.now() - t0).toBeGreaterThan(3500);

    // An opened entry freezes the order; a new entry goes last.
    await app.page.locator('.conn-row').first().locator('.conn-summary').click();
    await app.page.getByText(expected('ru', 'connections.ruleHint')).waitFor();
    expect(await app.page.locator('.conn-live').textContent()).toBe(expected('ru', 'connections.paused'));
    // The program's order becomes new, video, 2001:db8::1, ads: a new entry and video seen again.
    await app.seed({ connections: [conn('new.example', 443, 'telegram.exe', 'proxy', 1, 1_000), { ...first[1], lastSeen: now() - 2_000 }] });
    await app.answer('add_route_rule', { value: fixture('add_route_rule-direct.json').answer });
    await expect.poll(() => rowAddresses(app!)).toEqual(['[2001:db8::1]:443', 'video.example:443', 'ads.example:80', 'new.example:443']);
    const open = app.page.locator('.conn-row.open');
    expect(await open.getByRole('button', { name: expected('ru', 'connections.toProxy') }).count()).toBe(0);
    await open.getByRole('button', { name: expected('ru', 'connections.toDirect') }).click();
    await open.getByText(expected('ru', 'connections.added.direct')).waitFor();
    expect((await argsOf(app, 'add_route_rule')).at(-1)).toEqual(fixture('add_route_rule-direct.json').args);
    await app.screenshot('connections-list-open-night-ru-1160');
    // Closing it lets the program's order show again.
    await open.locator('.conn-summary').click();
    await expect.poll(() => rowAddresses(app!)).toEqual(['new.example:443', 'video.example:443', '[2001:db8::1]:443', 'ads.example:80']);

    // A refused rule shows under the entry.
    const invalid = fixture('add_route_rule-invalid.json') as { args: { target: string }; rejection: { code: string; message: string } };
    await app.post('/control/reset', {});
    await app.answer('add_route_rule', { rejection: invalid.rejection });
    await app.page.locator('.conn-row', { hasText: 'ads.example' }).locator('.conn-summary').click();
    await app.page.locator('.conn-row.open').getByRole('button', { name: expected('ru', 'connections.toProxy') }).click();
    await expect.poll(() => app!.page.locator('.conn-row.open .conn-report.warn').textContent()).toContain(expectedError('invalid_rule', invalid.rejection.message));
    expect((await argsOf(app, 'add_route_rule')).at(-1)).toEqual({ host: 'ads.example', target: invalid.args.target });
    await app.page.locator('.conn-row.open .conn-summary').click();

    // Hidden: nothing at all; shown again: at once.
    await app.emit('window-visible', false);
    await until('hidden', () => isHidden(app!));
    const whileHidden = await count(app, 'get_connections');
    await app.page.waitForTimeout(2600);
    expect(await count(app, 'get_connections')).toBe(whileHidden);
    await app.emit('window-visible', true);
    await until('a fetch on showing', async () => (await count(app!, 'get_connections')) > whileHidden);

    // Disconnected again: one more fetch, then none.
    await app.emit('connection', disconnected);
    await expect.poll(() => app!.page.locator('.conn-row').count()).toBe(4);
    await app.page.waitForTimeout(2600);
    const settled = await count(app, 'get_connections');
    await app.page.waitForTimeout(2600);
    expect(await count(app, 'get_connections')).toBe(settled);

    // Search and route filters.
    await app.page.locator('.conn-toolbar .search').fill('CHROME');
    await expect.poll(() => rowAddresses(app!)).toEqual(['video.example:443']);
    expect(await app.page.locator('.conn-footer').textContent()).toBe(expected('ru', 'logs.filteredCount', { count: 1, total: 4 }));
    await app.page.locator('[data-route-filter="block"]').click();
    await app.page.getByText(expected('ru', 'logs.noMatch')).waitFor();
    await app.page.getByRole('button', { name: expected('ru', 'logs.reset') }).click();
    await expect.poll(() => app!.page.locator('.conn-row').count()).toBe(4);

    // Clearing asks first and empties the list through the program.
    await app.page.locator('.conn-toolbar').getByRole('button', { name: expected('ru', 'connections.clear') }).click();
    await app.page.locator('[data-dialog="connections-clear"] button.primary').click();
    await app.page.getByText(expected('ru', 'connections.empty')).waitFor();
    await app.page.getByText(expected('ru', 'connections.notConnected')).waitFor();
    expect(await count(app, 'clear_connections')).toBe(1);
  });

  it('restarts the graph when its tab opens again and marks a stale legend', async () => {
    app = await startApp();
    await app.ready();
    await openConnections(app);
    const t = now();
    const points: Record<string, number>[] = [];
    // A minute of samples with a 20 s pause in it.
    for (let s = 60; s >= 0; s--) {
      if (s < 40 && s > 20) continue;
      points.push({ at: t - s * 1000, up: 20_000 + s * 300, down: 400_000 + s * 9000, directUp: 3000, directDown: 90_000 });
    }
    await app.answer('traffic_history', { value: points, times: 1 });
    await tab(app, 'graph');
    const vpn = app.page.locator('[data-legend-item="vpn"] .legend-value');
    await expect.poll(() => vpn.textContent()).toContain('↓');
    await app.screenshot('connections-graph-live-night-ru-1160');
    // The pause and the time before the first sample are hatched, with the stopped text.
    expect(await app.page.locator('.chart-gap').count()).toBeGreaterThanOrEqual(2);
    expect(await app.page.locator('.chart-gap text').first().textContent()).toBe(expected('ru', 'graph.stopped'));
    // The next fetches ask only for what is newer.
    await until('a second fetch', async () => (await count(app!, 'traffic_history')) >= 2);
    const asked = await argsOf(app, 'traffic_history');
    expect(asked[0]).toEqual({ since: null });
    expect(asked[1]).toEqual({ since: points[points.length - 1].at });
    // No newer sample arrives: 3 s after the newest the legend shows a dash.
    await expect.poll(() => vpn.textContent()).toBe('—');
    expect(await app.page.locator('[data-legend-item="direct"] .legend-value').textContent()).toBe('—');

    // The arrow keys select the samples and show their values.
    await app.page.locator('.chart svg').focus();
    await app.page.keyboard.press('ArrowLeft');
    await app.page.locator('[data-readout]').waitFor();
    expect(await app.page.locator('[data-readout]').textContent()).toContain(expected('ru', 'graph.vpn'));
    // The pointer selects the nearest sample within 2.5 s: none in the middle of a pause.
    await app.page.locator('.chart-gap text').first().hover();
    await expect.poll(() => app!.page.locator('[data-readout]').count()).toBe(0);
    const d = (await app.page.locator('.chart-line[data-series="vpn-down"]').getAttribute('d'))!;
    const lastX = Number(d.slice(d.lastIndexOf('L') + 1).split(' ')[0]);
    const box = (await app.page.locator('.chart svg').boundingBox())!;
    await app.page.mouse.move(box.x + lastX, box.y + 60);
    await app.page.locator('[data-readout]').waitFor();

    // Closed and opened again: empty, and the whole history is asked for.
    await tab(app, 'list');
    const before = await count(app, 'traffic_history');
    await tab(app, 'graph');
    await until('a fetch after reopening', async () => (await count(app!, 'traffic_history')) > before);
    expect((await argsOf(app, 'traffic_history'))[before]).toEqual({ since: null });
    expect(await vpn.textContent()).toBe('—');
    expect(await app.page.locator('.chart-line[data-series="vpn-down"]').getAttribute('d')).toBe('');
  });

  it('shows usage from usage.json, clears it, and reads the statistics', async () => {
    const hour = (daysAgo: number, h: number) => {
      const d = new Date();
      d.setDate(d.getDate() - daysAgo);
      d.setHours(h, 10, 0, 0);
      return String(Math.floor(d.getTime() / 3_600_000));
    };
    const MB = 1024 * 1024;
    const hours = {
      [hour(0, 0)]: { up: 10 * MB, down: 200 * MB, directUp: 2 * MB, directDown: 30 * MB, locations: { '🇩🇪 Germany': [10 * MB, 150 * MB], '…': [0, 50 * MB] } },
      [hour(2, 13)]: { up: 1 * MB, down: 40 * MB, directUp: 0, directDown: 8 * MB, locations: { '🇳🇱 Netherlands': [1 * MB, 40 * MB] } },
      [hour(12, 9)]: { up: 0, down: 500 * MB, directUp: 0, directDown: 0, locations: { '🇫🇮 Finland': [0, 500 * MB] } },
    };
    app = await startApp({
      locale: 'en-GB',
      settings: { language: 'en' },
      before: async (a) => fs.writeFileSync(path.join(a.bridge.dataDir, 'usage.json'), JSON.stringify({ hours })),
    });
    await app.ready();
    await openConnections(app);
    await tab(app, 'usage');
    const total = (which: string) => app!.page.locator(`[data-total="${which}"] b`).textContent();
    await expect.poll(() => total('vpn')).toBe(formatBytes(251 * MB, 'en'));
    expect(await total('direct')).toBe(formatBytes(40 * MB, 'en'));
    expect(await app.page.locator('.usage-day').count()).toBe(7);
    expect(await app.page.locator('.usage-title').allTextContents()).toEqual(['Germany', expected('en', 'usage.other'), 'Netherlands']);
    expect(await app.page.locator('.usage-location .conn-flag').first().getAttribute('data-country')).toBe('de');
    await app.page.getByRole('button', { name: expectedPlural('en', 'usage.days', 30) }).click();
    await expect.poll(() => total('vpn')).toBe(formatBytes(751 * MB, 'en'));
    expect(await app.page.locator('.usage-day').count()).toBe(30);
    await app.screenshot('connections-usage-30-night-en-1160');

    await app.page.getByRole('button', { name: expected('en', 'usage.clear') }).click();
    await app.page.locator('[data-dialog="usage-clear"]').getByText(expected('en', 'usage.clearConfirm')).waitFor();
    await app.page.locator('[data-dialog="usage-clear"] button.primary').click();
    await app.page.locator('[data-usage-empty]').getByText(expected('en', 'usage.empty')).waitFor();
    expect(await count(app, 'clear_traffic_usage')).toBe(1);
    expect(fs.existsSync(path.join(app.bridge.dataDir, 'usage.json'))).toBe(false);

    // The real snapshot without an engine: no core, uptime from the start.
    await tab(app, 'stats');
    await app.page.getByText(expected('en', 'stats.core.none')).waitFor();
    await app.page.locator('[data-panel="current"]').getByText(expected('en', 'stats.notConnected')).waitFor();
    await until('stats polled', async () => (await count(app!, 'stats_snapshot')) >= 2);
    expect(await app.page.locator('[data-panel="system"] .fact').nth(1).locator('.fact-value').textContent()).toMatch(
      new RegExp(`\\d+ (${expected('en', 'stats.sec')}|${expected('en', 'stats.min')})`),
    );
    // Connected without counts yet.
    await app.emit('connection', connected);
    await app.page.locator('[data-panel="network"]').getByText(expected('en', 'stats.open.unknown')).waitFor();
    await app.page.locator('[data-panel="current"]').getByText('203.0.113.24').waitFor();
    // Leaving the tab stops the polling.
    await tab(app, 'list');
    const polled = await count(app, 'stats_snapshot');
    await app.page.waitForTimeout(1500);
    expect(await count(app, 'stats_snapshot')).toBe(polled);
  });
});

describe('connections from a controller', () => {
  it('lists what the controllers report by host and program and shows the open counts while connected', async () => {
    // The probe's address, answered on loopback; the engine reaches it through the bridge's door.
    const site = http.createServer((_req, res) => {
      res.statusCode = 204;
      res.end();
    });
    await new Promise<void>((r) => site.listen(0, '127.0.0.1', r));
    // As a controller answers /connections: two programs on one host, an address without a host
    // name, a blocked one without a program, and DNS, which has no class and is not listed.
    const engineReply = JSON.stringify({
      downloadTotal: 90_000,
      uploadTotal: 5_000,
      connections: [
        { id: 'c1', upload: 100, download: 2000, chains: ['b-1', 'proxy'], rule: 'Match', metadata: { network: 'tcp', host: 'video.example', destinationIP: '198.51.100.7', destinationPort: '443', processPath: 'C:\\Program Files\\Browser\\chrome.exe' } },
        { id: 'c2', upload: 50, download: 900, chains: ['proxy'], metadata: { network: 'tcp', host: 'video.example', destinationPort: 443, processPath: '/usr/bin/curl' } },
        { id: 'c3', chains: ['direct'], metadata: { network: 'UDP', host: '', destinationIP: '198.51.100.20', destinationPort: 3478, processPath: 'telegram.exe (4242)' } },
        { id: 'c4', chains: ['REJECT'], metadata: { network: 'tcp', host: 'ads.example', destinationPort: 80, processPath: null } },
        { id: 'c5', chains: ['dns-out'], metadata: { network: 'udp', host: 'dns.example', destinationPort: 53 } },
      ],
    });
    const rows = () =>
      app!.page.evaluate(() =>
        [...document.querySelectorAll('.conn-row')]
          .map((row) => [row.querySelector('.conn-address')!.textContent, row.querySelector('.conn-process')!.textContent, row.getAttribute('data-route')].join(' '))
          .sort(),
      );
    const network = () => app!.page.locator('[data-panel="network"]');
    try {
      app = await startApp({
        provider: true,
        engine: { map: { 'www.gstatic.com:80': (site.address() as net.AddressInfo).port } },
        settings: { mode: 'system_proxy', socksPort: await quietPort(), httpPort: await quietPort() },
      });
      await app.ready();
      const a = app;
      const res = await a.post('/invoke', { cmd: 'set_subscription', args: { url: await a.providerUrl() } });
      expect(res.status).toBe(200);
      await a.page.locator('.home').waitFor();
      await a.page.locator('.power[data-action="connect"]').click();
      await a.page.locator('.power[data-action="disconnect"]').waitFor();
      await expect.poll(() => a.page.locator('[data-status-line]').textContent()).toBe('Защищено');

      // The engine's own controller: one row per host and program, with its route.
      await a.seed({ controller: engineReply });
      await openConnections(a);
      const unknown = expected('ru', 'connections.unknownApp');
      await expect
        .poll(rows)
        .toEqual(['198.51.100.20:3478 telegram.exe direct', `ads.example:80 ${unknown} block`, 'video.example:443 chrome.exe proxy', 'video.example:443 curl proxy'].sort());
      await tab(a, 'stats');
      await network().getByText(expected('ru', 'stats.open.split', { tcp: 3, udp: 1 })).waitFor();
      await network().getByText(expected('ru', 'stats.open.route', { proxy: 2, direct: 1 })).waitFor();

      // The TUN front takes over: the rows without a program go, its counts replace the engine's,
      // and a connection takes its class from the engine's verdict for its host.
      const frontReply = JSON.stringify({
        uploadTotal: 10,
        downloadTotal: 20,
        connections: [
          { id: 'f1', chains: ['proxy'], metadata: { network: 'tcp', host: 'video.example', destinationPort: 443, processPath: 'C:\\Apps\\player.exe' } },
          { id: 'f2', chains: ['proxy'], metadata: { network: 'udp', host: 'xray.example', destinationPort: 443, processPath: 'C:\\cores\\xray.exe' } },
        ],
      });
      await a.seed({ tunFront: frontReply });
      await network().getByText(expected('ru', 'stats.open.split', { tcp: 1, udp: 0 })).waitFor();
      await network().getByText(expected('ru', 'stats.open.route', { proxy: 1, direct: 0 })).waitFor();
      await tab(a, 'list');
      await expect
        .poll(rows)
        .toEqual(['198.51.100.20:3478 telegram.exe direct', 'video.example:443 chrome.exe proxy', 'video.example:443 curl proxy', 'video.example:443 player.exe proxy'].sort());

      // Disconnected: the counts are no longer answered.
      await a.page.locator('.nav .nav-item').nth(0).click();
      await a.page.locator('.power[data-action="disconnect"]').click();
      await expect.poll(() => a.page.locator('[data-status-line]').textContent()).toBe('Не защищено');
      await openConnections(a);
      await tab(a, 'stats');
      await a.page.locator('[data-panel="current"]').getByText(expected('ru', 'stats.notConnected')).waitFor();
      await expect.poll(() => network().locator('.open-figures').count()).toBe(0);
    } finally {
      site.close();
    }
  });
});

describe('connections looks', () => {
  it('shows every tab night and day, in Russian and English, wide and at 380 px', async () => {
    const MB = 1024 * 1024;
    const hourNow = Math.floor(Date.now() / 3_600_000);
    const hours: Record<string, unknown> = {};
    for (let i = 0; i < 30 * 24; i += 7) {
      hours[String(hourNow - i)] = {
        up: (i % 5) * MB,
        down: ((i * 37) % 400) * MB,
        directUp: MB,
        directDown: ((i * 13) % 90) * MB,
        locations: { '🇩🇪 Germany': [MB, ((i * 37) % 300) * MB], '🇳🇱 Netherlands': [0, ((i * 11) % 100) * MB], '…': [0, 5 * MB] },
      };
    }
    const rows = [
      conn('2001:db8::1', 443, null, 'proxy', 3, 5_000),
      conn('video.example', 443, 'chrome.exe', 'direct', 12, 70_000),
      conn('ads.example', 80, 'game.exe', 'block', 1, 3_700_000),
      conn('a-very-long-host-name.cdn.example.com', 8443, 'C:\\Program Files\\Browser\\browser.exe', 'proxy', 240, 20_000),
      conn('198.51.100.20', 3478, 'telegram.exe', 'direct', 8, 9_000),
    ];
    const t = now();
    const points: Record<string, number>[] = [];
    for (let s = 150; s >= 0; s--) {
      if (s < 70 && s > 45) continue;
      points.push({ at: t - s * 1000, up: 30_000 + ((s * 7919) % 40_000), down: 600_000 + ((s * 104_729) % 900_000), directUp: 4000, directDown: 60_000 + ((s * 31) % 50_000) });
    }
    const stats = fixture('stats_snapshot-connected.json').answer as Record<string, unknown>;
    app = await startApp({
      before: async (a) => {
        fs.writeFileSync(path.join(a.bridge.dataDir, 'usage.json'), JSON.stringify({ hours }));
        await a.answer('get_connections', { value: rows });
        await a.answer('stats_snapshot', { value: { ...stats, startedAt: now() - 3_725_000, nextRefreshAt: now() + 5_400_000 } });
      },
    });
    await app.ready();
    const settings = await app.programSettings();
    await app.emit('connection', connected);
    await app.emit('traffic', { up: 31_000, down: 1_250_000, totalUp: 12 * MB, totalDown: 380 * MB, directUp: 4000, directDown: 90_000 });
    await openConnections(app);
    for (const width of [1160, 380]) {
      await app.page.setViewportSize({ width, height: 780 });
      for (const mode of ['night', 'day'] as const) {
        for (const lang of ['ru', 'en'] as const) {
          await app.emit('settings', { ...settings, theme: mode, language: lang });
          await expect.poll(() => app!.page.getAttribute('html', 'data-mode')).toBe(mode);
          await expect.poll(() => app!.page.getAttribute('html', 'lang')).toBe(lang);
          const shot = (what: string) => app!.screenshot(`connections-${what}-${mode}-${lang}-${width}`);
          await tab(app, 'list');
          await app.page.locator('.conn-row').first().waitFor();
          await shot('list');
          await app.answer('traffic_history', { value: points.map((p) => ({ ...p, at: p.at + (now() - t) })), times: 1 });
          await tab(app, 'graph');
          await expect.poll(() => app!.page.locator('[data-legend-item="vpn"] .legend-value').textContent()).toContain('↓');
          await shot('graph');
          await tab(app, 'stats');
          await until('two statistics samples', async () => (await app!.page.locator('.chart-line[data-series="app"]').first().getAttribute('d'))?.includes('L') ?? false);
          await shot('stats');
          await tab(app, 'usage');
          await app.page.locator('.usage-day').first().waitFor();
          await shot('usage');
          // Nothing may stick out sideways.
          expect(await app.page.evaluate(() => document.querySelector('.page')!.scrollWidth <= document.querySelector('.page')!.clientWidth)).toBe(true);
        }
      }
    }
  });
});

describe('connections in narrow windows', () => {
  it('keeps the statistics values whole and the search placeholder uncut', async () => {
    const stats = fixture('stats_snapshot-connected.json').answer as Record<string, unknown>;
    app = await startApp({
      viewport: SMALLEST_WINDOW,
      before: async (a) => {
        await a.seed({ connections: [conn('video.example', 443, 'chrome.exe', 'direct', 12, 70_000)] });
        // No automatic refresh: the system card's longest value ("выключено" in Russian).
        await a.answer('stats_snapshot', { value: { ...stats, startedAt: now() - 3_725_000, nextRefreshAt: null } });
      },
    });
    await app.ready();
    const settings = await app.programSettings();
    // Connected: the toolbar holds the live mark too, and the current connection has its card.
    await app.emit('connection', connected);
    await openConnections(app);
    // The smallest window, and widths where the search field or a statistics card is narrowest
    // (the compact layout and the locations list beside the page).
    for (const width of [SMALLEST_WINDOW.width, 560, 760, 840, 1160]) {
      await app.page.setViewportSize({ width, height: SMALLEST_WINDOW.height });
      for (const lang of ['ru', 'en'] as const) {
        await app.emit('settings', { ...settings, language: lang });
        await expect.poll(() => app!.page.getAttribute('html', 'lang')).toBe(lang);
        const at = `${lang} at ${width} px`;
        await tab(app, 'list');
        await app.page.locator('.conn-row').first().waitFor();
        expect(await placeholderOverflow(app.page, '.conn-toolbar input.search'), at).toEqual({ [expected(lang, 'connections.search')]: 0 });
        // Every tab's label shows whole: the tab row does not scroll.
        expect(await app.page.locator('.connections .tabs').evaluate((el) => el.scrollWidth - el.clientWidth), at).toBe(0);
        if (lang === 'ru') await app.screenshot(`connections-list-narrow-ru-${width}`);
        await tab(app, 'stats');
        const system = app.page.locator('[data-panel="system"]');
        await system.getByText(expected(lang, 'stats.nextRefresh.off')).waitFor();
        expect(await wordsBrokenInside(app.page, '.conn-stats-panel'), at).toEqual([]);
        if (lang === 'ru') {
          await system.scrollIntoViewIfNeeded();
          await app.screenshot(`connections-stats-narrow-ru-${width}`);
        }
      }
    }
  });
});
