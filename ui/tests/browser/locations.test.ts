/// <reference types="node" />
// The locations list against the real commands on the loopback provider (favourites, selection,
// sort saved in the settings, a ping round), and fed by events (two keys, the subscription card),
// with screenshots of its wide, narrow and inline forms.
import { afterEach, describe, expect, it } from 'vitest';
import { startApp, type App } from './harness';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

// Ids of the rows in the order shown (rows are placed by offset, not by document order).
const order = (a: App) =>
  a.page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLElement>('.sidebar .loc-row:not([data-auto])'))
      .sort((x, y) => Number(x.dataset.idx) - Number(y.dataset.idx))
      .map((r) => r.dataset.id!),
  );
const names = (a: App) =>
  a.page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLElement>('.sidebar .loc-row:not([data-auto])'))
      .sort((x, y) => Number(x.dataset.idx) - Number(y.dataset.idx))
      .map((r) => r.querySelector('.loc-title')!.textContent),
  );

async function theme(a: App, mode: 'night' | 'day', extra: Record<string, unknown> = {}) {
  await a.emit('settings', { ...(await a.programSettings()), theme: mode, ...extra });
  await expect.poll(() => a.page.evaluate(() => document.documentElement.dataset.mode)).toBe(mode);
}

describe('locations list', () => {
  it('lists the provider, toggles a favourite, selects a row and holds the ping order during a round', async () => {
    app = await startApp({ provider: true });
    await app.ready();
    const url = await app.providerUrl();
    const res = await app.post('/invoke', { cmd: 'set_subscription', args: { url } });
    expect(res.status).toBe(200);
    await expect.poll(() => names(app!)).toEqual(['Germany', 'Netherlands', 'Finland']);
    expect(await app.page.locator('.sidebar [data-count]').textContent()).toBe('3');
    const [de, nl, fi] = await order(app);

    // The star: the real toggle_favorite, saved in the program's settings; the row moves to
    // the favourites group and back.
    const row = (id: string) => app!.page.locator(`.sidebar .loc-row[data-id="${id}"]`);
    await row(fi).hover();
    await row(fi).locator('[data-action="favorite"]').click();
    await expect.poll(async () => (await app!.programSettings()).favorites).toEqual([fi]);
    await expect.poll(() => order(app!)).toEqual([fi, de, nl]);
    await expect(row(fi).locator('[data-action="favorite"]').getAttribute('aria-pressed')).resolves.toBe('true');
    await expect(app.page.locator('.sidebar .loc-group').allTextContents()).resolves.toEqual(['Избранное1', 'Все локации2']);
    await row(fi).locator('[data-action="favorite"]').click();
    await expect.poll(async () => (await app!.programSettings()).favorites).toEqual([]);
    await expect.poll(() => order(app!)).toEqual([de, nl, fi]);

    // A click selects: select_node, the settings, and the current mark moves off the automatic row.
    expect(await app.page.locator('.sidebar .loc-row[data-auto]').getAttribute('data-current')).toBe('');
    await row(nl).click();
    await expect.poll(async () => (await app!.invokes()).filter((i) => i.cmd === 'select_node').map((i) => i.args)).toEqual([{ id: nl }]);
    await expect.poll(async () => (await app!.programSettings()).selected).toBe(nl);
    await expect.poll(() => row(nl).getAttribute('data-current')).toBe('');
    expect(await app.page.locator('.sidebar .loc-row[data-current]').count()).toBe(1);

    // Sorted by ping: saved through the settings.
    await app.page.locator('.sidebar [data-menu-button="sort"]').click();
    await app.page.locator('.sidebar [data-sort="ping"]').click();
    await expect.poll(async () => ((await app!.programSettings()).locations as { sort: string }).sort).toBe('ping');
    await app.emit('pings', { [de]: 240, [nl]: 120, [fi]: 60 });
    await expect.poll(() => order(app!)).toEqual([fi, nl, de]);
    await expect(row(fi).locator('.loc-ms').textContent()).resolves.toBe('60 мс');
    expect(await row(fi).locator('.loc-ms').getAttribute('data-class')).toBe('good');

    // A round: results arrive, the order holds while one is still pinging.
    await app.emit('pinging', [de, nl, fi]);
    await expect.poll(() => app!.page.locator('.sidebar [data-pinging-count]').getAttribute('data-pinging-count')).toBe('3');
    expect(await app.page.locator('.sidebar [data-action="ping-all"]').isDisabled()).toBe(true);
    await app.emit('ping-result', [de, 15]);
    await app.emit('ping-result', [fi, null]);
    await expect.poll(() => row(fi).locator('.loc-ms').textContent()).toBe('×');
    await expect.poll(() => row(de).locator('.loc-ms').textContent()).toBe('15 мс');
    expect(await row(nl).locator('.loc-spinner').count()).toBe(1);
    expect(await order(app)).toEqual([fi, nl, de]);
    await app.screenshot('locations-pinging-night-ru-1160');
    // The round ends: the list re-sorts, timeouts last.
    await app.emit('pings', { [de]: 15, [nl]: 90, [fi]: null });
    await app.emit('pinging', []);
    await expect.poll(() => order(app!)).toEqual([de, nl, fi]);
    expect(await app.page.locator('.sidebar [data-pinging-count]').count()).toBe(0);

    // The tooltip: after hovering, the chart of the recent pings with its figures.
    await app.emit('ping-history', { [de]: [40, 30, null, 15] });
    await app.page.mouse.move(600, 400);
    await row(de).hover();
    const tip = app.page.locator('.loc-tip');
    await tip.waitFor();
    expect(await tip.locator('.tip-name').textContent()).toBe('Germany');
    expect(await tip.locator('.tip-chart span').count()).toBe(4);
    expect(await tip.locator('.tip-stats').textContent()).toBe('мин. 15 · сред. 28 · макс. 40 мс · Потери 25%');
    await app.screenshot('locations-tooltip-night-ru-1160');
    await app.page.mouse.move(700, 700);
    await tip.waitFor({ state: 'detached' });

    // Keyboard: arrows, End and Home move between rows; Enter selects.
    await row(de).focus();
    await app.page.keyboard.press('ArrowDown');
    await expect.poll(() => app!.page.evaluate(() => (document.activeElement as HTMLElement).dataset.id)).toBe(nl);
    await app.page.keyboard.press('End');
    await expect.poll(() => app!.page.evaluate(() => (document.activeElement as HTMLElement).dataset.id)).toBe(fi);
    await app.page.keyboard.press('ArrowRight');
    await expect.poll(() => app!.page.evaluate(() => (document.activeElement as HTMLElement).dataset.action)).toBe('ping');
    await app.page.keyboard.press('ArrowLeft');
    await app.page.keyboard.press('Home');
    await expect.poll(() => app!.page.evaluate(() => (document.activeElement as HTMLElement).dataset.auto)).toBe('');
    await app.page.keyboard.press('Enter');
    await expect.poll(async () => (await app!.programSettings()).selected ?? null).toBe(null);

    // Search by country name; the count follows what the search shows.
    const count = () => app!.page.locator('.sidebar [data-count]').textContent();
    await app.page.locator('.sidebar .loc-search input').fill('нидерл');
    await expect.poll(() => order(app!)).toEqual([nl]);
    expect(await count()).toBe('1');
    await app.page.locator('.sidebar .loc-search input').fill('zzz');
    await expect.poll(() => order(app!)).toEqual([]);
    expect(await count()).toBe('0');
    await app.page.locator('.sidebar .loc-search input').fill('');
    await expect.poll(count).toBe('3');

    await theme(app, 'day');
    await app.screenshot('locations-wide-day-ru-1160');
    await app.page.setViewportSize({ width: 800, height: 780 });
    await app.page.locator('.sidebar[data-narrow]').waitFor();
    expect(await app.page.locator('.sidebar .loc-tool.icon-only').count()).toBe(2);
    await expect(row(de).locator('.loc-ms').textContent()).resolves.toBe('15');
    await app.screenshot('locations-narrow-day-ru-800');
    await theme(app, 'night');
    await app.screenshot('locations-narrow-night-ru-800');
  });

  it('shows the flag pictures of the countries in the list, the chooser and the connected home screen', async () => {
    app = await startApp();
    await app.ready();
    const base = await app.programSettings();
    await app.emit('settings', { ...base, subscriptionUrl: 'https://sub.example.com/s' });
    const nodes = [
      ['de', '🇩🇪 Frankfurt', 'DE'],
      ['nl', 'Amsterdam', 'nl'],
      ['zz', 'Nowhere', 'ZZ'],
      ['none', 'Somewhere', null],
    ].map(([id, name, country]) => ({
      id,
      name,
      country,
      protocol: 'vless',
      transport: 'tcp',
      security: 'reality',
      members: 0,
      multiplier: null,
      panel: false,
      recommended: false,
      section: null,
      description: null,
      local: false,
    }));
    await app.emit('profile', { meta: null, nodes, skipped: [], notices: [], fetchedAt: Date.now(), lastError: null });
    const side = app.page.locator('.sidebar');
    await side.locator('.loc-row[data-id="zz"]').waitFor();

    // What a flag slot holds: a picture the view loaded, or the badge's text.
    const slot = (selector: string) =>
      app!.page.locator(selector).first().evaluate((el) => {
        const img = el.querySelector('img');
        return img ? { picture: img.complete && img.naturalWidth > 0, alt: img.alt } : { text: el.textContent };
      });
    interface Case {
      name: string;
      selector: string;
      shows: { picture: boolean; alt: string } | { text: string | null };
    }
    const rows: Case[] = [
      { name: 'a code with a flag', selector: '.sidebar .loc-row[data-id="de"] .loc-flag', shows: { picture: true, alt: 'DE' } },
      { name: 'a lower-case code', selector: '.sidebar .loc-row[data-id="nl"] .loc-flag', shows: { picture: true, alt: 'NL' } },
      { name: 'a code without a flag keeps its badge', selector: '.sidebar .loc-row[data-id="zz"] .loc-flag', shows: { text: 'ZZ' } },
    ];
    for (const c of rows) await expect.poll(async () => ({ name: c.name, ...(await slot(c.selector)) })).toEqual({ name: c.name, ...c.shows });
    // No country: the globe, no picture.
    expect(await side.locator('.loc-row[data-id="none"] .loc-flag img').count()).toBe(0);
    expect(await side.locator('.loc-row[data-id="none"] .loc-flag svg').count()).toBe(1);

    // Grouped by country: the headers carry the flags too.
    await side.locator('[data-menu-button="filter"]').click();
    await side.locator('[data-filter="groupByCountry"]').click();
    if ((await side.locator('[data-menu-button="filter"]').getAttribute('aria-expanded')) === 'true') await side.locator('[data-menu-button="filter"]').click();
    await expect.poll(() => slot('.sidebar .loc-group[data-group="country:de"] .loc-flag')).toEqual({ picture: true, alt: 'DE' });
    await expect.poll(() => slot('.sidebar .loc-group[data-group="country:zz"] .loc-flag')).toEqual({ text: 'ZZ' });
    for (const [mode, lang] of [
      ['night', 'ru'],
      ['day', 'ru'],
      ['night', 'en'],
      ['day', 'en'],
    ] as const) {
      await theme(app, mode, { language: lang, subscriptionUrl: 'https://sub.example.com/s' });
      await app.screenshot(`locations-flags-${mode}-${lang}-1160`);
    }
    await theme(app, 'night', { language: 'ru', subscriptionUrl: 'https://sub.example.com/s' });

    // Connected: the location line and the exit address.
    await side.locator('.loc-row[data-id="de"]').click();
    await app.emit('connection', {
      status: 'connected',
      nodeId: 'de',
      mode: 'system_proxy',
      auto: false,
      since: Date.now() - 65_000,
      error: null,
      delayMs: 84,
      probeFailed: false,
      exit: { ip: '203.0.113.7', countryCode: 'nl' },
      via: null,
      recovering: false,
      hint: null,
      stage: null,
      attempt: 0,
      attempts: 0,
      killSwitch: false,
    });
    await expect.poll(() => slot('[data-location-line] .cc')).toEqual({ picture: true, alt: 'DE' });
    await expect.poll(() => slot('[data-stat="exit"] .cc')).toEqual({ picture: true, alt: 'NL' });
    await app.screenshot('home-connected-flags-night-ru-1160');

    // The compact home screen's chooser.
    await app.page.setViewportSize({ width: 700, height: 780 });
    await expect.poll(() => slot('[data-location-button] .cc')).toEqual({ picture: true, alt: 'DE' });
    await app.screenshot('home-chooser-flag-night-ru-700');
  });

  it('names repeated keys, shows the card at 95 % with 10 days left, in English', async () => {
    app = await startApp();
    await app.ready();
    const base = await app.programSettings();
    await app.emit('settings', { ...base, language: 'en', theme: 'day', subscriptionUrl: 'https://sub.example.com/s' });
    const now = Date.now();
    const gb = 1024 ** 3;
    const nodes = [
      ['a', '🇩🇪 Frankfurt', 'DE', null, 'Fast'],
      ['b', 'ачн | Riga', 'LV', null, null],
      ['c', 'Germany 🔥 | Авто (personal)', 'DE', null, null],
      ['d', '🇯🇵 Tokyo', 'JP', 'Games', 'Low latency for games'],
      ['e', 'YouTube Premium', null, null, null],
    ].map(([id, name, country, section, description]) => ({
      id,
      name,
      country,
      protocol: 'vless',
      transport: id === 'd' ? 'xhttp' : 'tcp',
      security: 'reality',
      members: 0,
      multiplier: id === 'd' ? 1.5 : null,
      panel: false,
      recommended: id === 'a',
      section,
      description,
      local: false,
    }));
    await app.emit('profile', {
      meta: {
        upload: 5 * gb,
        download: 90 * gb,
        total: 100 * gb,
        expire: Math.floor(now / 1000) + 10 * 86_400 - 60,
        title: 'Home',
        webPageUrl: 'https://portal.example/',
        tarvel: { topupUrl: 'https://topup.example/', renewUrl: 'https://renew.example/' },
      },
      nodes,
      skipped: [],
      notices: [],
      // 5 min 45 s: the footer's clock may lag the page's by up to 30 s, so this reads 5 minutes.
      fetchedAt: now - 5 * 60_000 - 45_000,
      lastError: null,
    });
    await app.emit('subscriptions', [
      { id: 'k1', name: 'Home', title: null, host: 'a.example', active: true, expire: null, used: 0, total: null, locations: 5, fetchedAt: now, lastError: null },
      { id: 'k2', name: 'Work', title: null, host: 'b.example', active: false, expire: null, used: 0, total: null, locations: 0, fetchedAt: 0, lastError: null },
      { id: 'k3', name: 'Home', title: null, host: 'c.example', active: false, expire: null, used: 0, total: null, locations: 2, fetchedAt: now, lastError: null },
    ]);
    const side = app.page.locator('.sidebar');
    await side.locator('.loc-keys select').waitFor();
    expect(await side.locator('.loc-keys option').evaluateAll((os) => os.map((o) => (o as HTMLElement).dataset.keyName))).toEqual([
      'Home 1',
      'Work',
      'Home 2',
    ]);
    expect(await side.locator('.loc-keys option').nth(1).textContent()).toBe('Work · b.example · not loaded');

    // The names as shown, the automatic kinds first, then the sections.
    await expect.poll(() => names(app!)).toEqual(['Germany · Auto', 'Frankfurt', 'ACN · Riga', 'YouTube Premium', 'Tokyo']);
    expect(await side.locator('.loc-group').allTextContents()).toEqual(['Main3', 'Games1']);
    expect(await side.locator('.loc-row[data-id="a"] .loc-badge').allTextContents()).toEqual(['Recommended']);
    expect(await side.locator('.loc-row[data-id="d"] .loc-badge').allTextContents()).toEqual(['×1.5']);

    // 95 % used, 10 days left: top up, no renewal.
    const card = side.locator('[data-sub-card]');
    expect(await card.locator('[data-action="topup"]').count()).toBe(1);
    expect(await card.locator('[data-action="renew"]').count()).toBe(0);
    expect(await card.locator('.sub-bar').getAttribute('data-level')).toBe('err');
    expect(await card.locator('.sub-days').textContent()).toBe('10 days left');
    expect(await side.locator('[data-updated]').textContent()).toBe('Updated 5 minutes ago');

    // Choosing a key asks the program to switch (scripted: that subsystem answers elsewhere).
    await app.answer('switch_subscription', { value: null, times: 1 });
    await side.locator('.loc-keys select').selectOption('k3');
    await expect.poll(async () => (await app!.invokes()).filter((i) => i.cmd === 'switch_subscription').map((i) => i.args)).toEqual([{ id: 'k3' }]);

    // Filters: hide multiplied, then the transport chips; the hidden count shows.
    await side.locator('[data-menu-button="filter"]').click();
    await side.locator('[data-filter="hideMultiplied"]').click();
    await expect.poll(() => side.locator('.loc-hidden span').textContent()).toBe('1 location hidden');
    expect(await side.locator('[data-transport]').allTextContents()).toEqual(['TCP', 'XHTTP']);
    await app.screenshot('locations-filters-day-en-1160');
    await side.locator('[data-filter="reset"]').click();
    await expect.poll(() => side.locator('.loc-hidden').count()).toBe(0);
    await expect.poll(async () => (await app!.programSettings()).locations).toMatchObject({ hideMultiplied: false });

    await app.screenshot('locations-wide-day-en-1160');
    await theme(app, 'night', { language: 'en', subscriptionUrl: 'https://sub.example.com/s' });
    await app.screenshot('locations-wide-night-en-1160');
    await app.page.setViewportSize({ width: 800, height: 780 });
    await app.page.locator('.sidebar[data-narrow]').waitFor();
    await app.screenshot('locations-narrow-night-en-800');
    await app.page.setViewportSize({ width: 380, height: 780 });
    await app.page.locator('[data-locations="inline"]').waitFor();
    await app.page.locator('[data-locations="inline"]').scrollIntoViewIfNeeded();
    await app.screenshot('locations-inline-night-en-380');
  });
});
