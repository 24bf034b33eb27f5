/// <reference types="node" />
// The title bar's window controls are framework calls: through the test bridge they are recorded
// with the names and arguments the window's bridge reads, and answered as the test scripts. The
// page between the bar and the screen's end: each screen opens at its own top.
import fs from 'node:fs';
import path from 'node:path';
import type { Locator } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { SMALLEST_WINDOW, startApp, type App } from './harness';

describe('window controls', () => {
  let app: App;
  beforeAll(async () => {
    app = await startApp();
    await app.ready();
  });
  afterAll(() => app.close());

  it('records minimise, maximise and close in the order clicked', async () => {
    await app.answer('plugin:window|close', { rejection: 'refused', times: 1 });
    for (const button of await app.page.locator('.window-controls button').all()) await button.click();
    await expect
      .poll(() => app.frameworkCalls())
      .toEqual([
        { cmd: 'plugin:window|minimize', args: {} },
        { cmd: 'plugin:window|toggle_maximize', args: {} },
        { cmd: 'plugin:window|close', args: {} },
      ]);
    // A refused close leaves the page as it was.
    expect(await app.page.locator('.title-bar').count()).toBe(1);
  });

  it('moves the window from the bar itself, not from its buttons', async () => {
    const before = (await app.frameworkCalls()).length;
    await app.page.locator('.title-bar .grow').click();
    await app.page.locator('.nav-item').first().click();
    await expect
      .poll(async () => (await app.frameworkCalls()).slice(before))
      .toEqual([{ cmd: 'plugin:window|start_dragging', args: {} }]);
  });
});

const node = (id: string, name: string, country: string) => ({
  id,
  name,
  country,
  protocol: 'vless',
  transport: 'tcp',
  security: 'reality',
  members: [],
  multiplier: null,
  panel: false,
  recommended: false,
  section: null,
  description: null,
  local: false,
});

// The program's own snapshot with three locations, so the home screen shows its power button, and
// the statistics of a running connection, so that tab is long.
async function withLocations(a: App) {
  const snapshot = (await (await a.post('/invoke', { cmd: 'get_snapshot', args: {} })).json()) as Record<string, unknown>;
  const settings = { ...(snapshot.settings as Record<string, unknown>), selected: 'de' };
  const profile = {
    meta: { upload: 0, download: 0, total: 0, expire: null, title: 'Q58', announce: null, tarvel: null },
    nodes: [node('de', '🇩🇪 Germany', 'DE'), node('nl', '🇳🇱 Netherlands', 'NL'), node('fi', '🇫🇮 Finland', 'FI')],
    skipped: [],
    notices: [],
    fetchedAt: Date.now() - 120_000,
    lastError: null,
  };
  await a.answer('get_snapshot', { value: { ...snapshot, settings, profile }, times: 1 });
  const stats = JSON.parse(fs.readFileSync(path.resolve(__dirname, '../fixtures/stats_snapshot-connected.json'), 'utf8'));
  await a.answer('stats_snapshot', { value: stats.answer });
}

describe('screens in the narrow window', () => {
  let app: App | undefined;
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  it('opens each screen at its top, not where the screen before it was scrolled', async () => {
    app = await startApp({ viewport: SMALLEST_WINDOW, before: withLocations });
    await app.ready();
    const page = app.page;
    const scroller = page.locator('main.page');
    const scrollTop = () => scroller.evaluate((el) => el.scrollTop);
    const scrollToEnd = () =>
      scroller.evaluate((el) => {
        el.scrollTop = el.scrollHeight;
        return el.scrollTop;
      });
    // Wholly inside the page's visible part.
    const inSight = async (l: Locator) => {
      const [box, view] = [await l.boundingBox(), await scroller.boundingBox()];
      return !!box && !!view && box.y >= view.y && box.y + box.height <= view.y + view.height;
    };
    const nav = (i: number) => page.locator('.nav .nav-item').nth(i).click();
    const power = page.locator('.power');
    await power.waitFor();

    // Statistics scrolled to its end, then Home: the power button is where Home starts.
    await nav(2);
    await page.locator('[data-conn-tab="stats"]').click();
    await page.locator('[data-panel="system"]').waitFor();
    expect(await scrollToEnd()).toBeGreaterThan(0);
    await app.screenshot('frame-narrow-stats-scrolled');
    await nav(0);
    await power.waitFor();
    expect(await scrollTop()).toBe(0);
    expect(await inSight(power)).toBe(true);
    await app.screenshot('frame-narrow-home-after-stats');

    // Home scrolled to its end, then Settings: its title is in sight.
    expect(await scrollToEnd()).toBeGreaterThan(0);
    await nav(3);
    const title = page.locator('.page-body[data-page="settings"] .page-title');
    await title.waitFor();
    expect(await scrollTop()).toBe(0);
    expect(await inSight(title)).toBe(true);
  });
});
