/// <reference types="node" />
// The traffic poller through the bridge's real connect: the engines' stand-in answers xray's
// /debug/vars with counters that grow each second; the home screen's rates, the graph and the
// session totals move with them, and after a disconnect the usage tab shows the hours
// traffic_usage answers, until they are cleared.
import http from 'node:http';
import net from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { quietPort, startApp, until, type App } from './harness';
import { expected } from './texts';
import { formatBytes, formatRate } from '../../src/format/figures';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

const MB = 1024 * 1024;

describe('traffic', () => {
  it('moves with the engine counters and keeps the hours of usage', async () => {
    // The probe's address, answered on loopback through the bridge's door.
    const site = http.createServer((_req, res) => {
      res.statusCode = 204;
      res.end();
    });
    await new Promise<void>((r) => site.listen(0, '127.0.0.1', r));
    // Two MiB down and 100 kB up a second through the tunnel, 50 kB down around it; then still.
    const debugVars = Array.from({ length: 40 }, (_, i) => ({
      stats: {
        outbound: {
          proxy: { uplink: i * 100_000, downlink: i * 2 * MB },
          direct: { uplink: 0, downlink: i * 50_000 },
        },
      },
    }));
    try {
      app = await startApp({
        locale: 'en-GB',
        provider: true,
        engine: { map: { 'www.gstatic.com:80': (site.address() as net.AddressInfo).port }, knobs: { debug_vars: debugVars } },
        settings: { language: 'en', mode: 'system_proxy', socksPort: await quietPort(), httpPort: await quietPort() },
      });
      await app.ready();
      const a = app;
      // The page is the window, and it is shown.
      await a.seed({ windowVisible: true });
      const res = await a.post('/invoke', { cmd: 'set_subscription', args: { url: await a.providerUrl() } });
      expect(res.status).toBe(200);
      await a.page.locator('.home').waitFor();
      await a.page.locator('.power[data-action="connect"]').click();
      await a.page.locator('.power[data-action="disconnect"]').waitFor();

      // The home screen's rates: the bytes of each second. Both are read in one task of the page, so
      // they come from one tick, not from two whose times apart may differ on a busy machine.
      const rates = () =>
        a.page.evaluate(() =>
          ['down', 'up'].map((which) => document.querySelector(`[data-stat="${which}"] .stat-value`)?.textContent),
        );
      await expect.poll(rates).toEqual([formatRate(2 * MB, 'en'), formatRate(100_000, 'en')]);

      // The graph draws the samples, and the session totals grow.
      await a.page.locator('.nav .nav-item').nth(2).click();
      await a.page.locator('[data-conn-tab="graph"]').click();
      await expect.poll(() => a.page.locator('[data-legend-item="vpn"] .legend-value').textContent()).toContain('↓');
      await expect
        .poll(async () => ((await a.page.locator('.chart-line[data-series="vpn-down"]').getAttribute('d')) ?? '').split('L').length)
        .toBeGreaterThan(2);
      await a.page.locator('[data-conn-tab="stats"]').click();
      const session = () =>
        a.page.locator('[data-panel="network"] .fact', { hasText: expected('en', 'stats.session') }).locator('.fact-value').textContent();
      const first = await session();
      await expect.poll(session).not.toBe(first);

      // Disconnected: the usage tab shows the hours the program answers.
      await a.page.locator('.nav .nav-item').nth(0).click();
      await a.page.locator('.power[data-action="disconnect"]').click();
      await a.page.locator('.power[data-action="connect"]').waitFor();
      const usage = (await (await a.post('/invoke', { cmd: 'traffic_usage', args: {} })).json()) as {
        hours: Record<string, { up: number; down: number; directUp: number; directDown: number }>;
      };
      const buckets = Object.values(usage.hours);
      const vpn = buckets.reduce((sum, b) => sum + b.up + b.down, 0);
      const direct = buckets.reduce((sum, b) => sum + b.directUp + b.directDown, 0);
      expect(vpn).toBeGreaterThan(2 * MB);
      expect(direct).toBeGreaterThan(0);
      await a.page.locator('.nav .nav-item').nth(2).click();
      await a.page.locator('[data-conn-tab="usage"]').click();
      const total = (which: string) => a.page.locator(`[data-total="${which}"] b`).textContent();
      await expect.poll(() => total('vpn')).toBe(formatBytes(vpn, 'en'));
      expect(await total('direct')).toBe(formatBytes(direct, 'en'));

      // Cleared: empty, here and in the program.
      await a.page.getByRole('button', { name: expected('en', 'usage.clear') }).click();
      await a.page.locator('[data-dialog="usage-clear"] button.primary').click();
      await a.page.locator('[data-usage-empty]').getByText(expected('en', 'usage.empty')).waitFor();
      await until('the program answers no hours', async () => {
        const after = (await (await a.post('/invoke', { cmd: 'traffic_usage', args: {} })).json()) as { hours: Record<string, unknown> };
        return Object.keys(after.hours).length === 0;
      });
    } finally {
      site.close();
    }
  });
});
